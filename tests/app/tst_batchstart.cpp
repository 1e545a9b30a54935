// A batch's start is all of its rows or none: the panel killed as each
// statement on the store after "пуск" begins leaves no batch row without its
// line and doser rows, and a batch row an older panel left without doser rows
// is closed at the restart instead of being offered to the operator.
#include "panelharness.h"

#include "batchstore.h"
#include "database.h"
#include "simulatorprocess.h"

#include <QApplication>
#include <QFile>
#include <QTest>

#include <sqlite3.h>

#include <cstdio>
#include <signal.h>

namespace {

// The statement, counted from "пуск", at whose beginning the child panel dies.
const char killAtVariable[] = "BATCHSTART_KILL_AT";
const char killedMark[] = "killed as statement";

int statementsSincePress = 0;
int killAt = 0;

int killAtStatement(unsigned, void *, void *, void *sql)
{
    if (++statementsSincePress == killAt) {
        std::fprintf(stderr, "%s %d began: %s\n", killedMark, killAt, static_cast<const char *>(sql));
        std::fflush(stderr);
        ::raise(SIGKILL);
    }
    return 0;
}

// runPanelChild()'s batch, started with the store's connection set to kill the process.
int runKilledChild()
{
    killAt = qEnvironmentVariableIntValue(killAtVariable);
    return runPanelChild([](Line &line) {
        // On the store's own thread, after the start-up's statements.
        line.controller()->store().run(
            line.controller(),
            [](BatchStore &store) {
                return sqlite3_trace_v2(store.database().connection(), SQLITE_TRACE_STMT, killAtStatement, nullptr)
                       == SQLITE_OK;
            },
            [](const StoreAnswer &) {});
    });
}

} // namespace

class TestBatchStart : public QObject
{
    Q_OBJECT

private slots:
    void killedInTheStart_data();
    void killedInTheStart();
    void batchWithoutDoserRowsIsClosed();
};

void TestBatchStart::killedInTheStart_data()
{
    QTest::addColumn<int>("statement");
    // The start's statements and the first of the batch's run after them.
    for (int k = 1; k <= 9; ++k)
        QTest::addRow("statement %d", k) << k;
}

void TestBatchStart::killedInTheStart()
{
    QFETCH(int, statement);
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 31);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));
    qputenv(killAtVariable, QByteArray::number(statement));
    ChildPanel panel;
    QVERIFY2(QTest::qWaitFor([&] { return !panel.isRunning(); }, batchBoundMs), qPrintable(panel.log()));
    QVERIFY2(panel.log().contains(QLatin1String(killedMark)), qPrintable(panel.log()));
    recoverStore(roots);

    QCOMPARE(storeRows(roots, "SELECT count(*) FROM sqlite_master WHERE name IN "
                              "('ButchInfoTable', 'LineInfoTable', 'DoserInfoTable_1000')"),
             (QList<QStringList>{{QStringLiteral("3")}}));
    const QList<QStringList> incomplete =
        storeRows(roots, "SELECT id FROM ButchInfoTable WHERE endDate = '' AND (id NOT IN (SELECT idButch FROM "
                         "DoserInfoTable_1000) OR id NOT IN (SELECT idButch FROM LineInfoTable))");
    QVERIFY2(incomplete.isEmpty(), qPrintable(QStringLiteral("batch %1 without its rows; %2")
                                                  .arg(incomplete.value(0).value(0), panel.log().right(400))));
}

// A batch row alone, as a panel killed in its start left it before a start
// was one transaction: nothing was dosed into it, so the restart closes it
// without a question and the next batch is numbered after it.
void TestBatchStart::batchWithoutDoserRowsIsClosed()
{
    TemporaryDataRoots roots;
    {
        BatchStore store(BatchStore::panelPath());
        QCOMPARE(store.createTables({BatchStore::doserTable(QStringLiteral("1000"))}), int(BatchStore::TablesReady));
        QCOMPARE(store.database().query("INSERT INTO ButchInfoTable VALUES (NULL, '2026.01.05', '08:00', '', '');"), 0);
    }
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 32);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(operatorAnswers.texts.isEmpty(), qPrintable(operatorAnswers.texts.join(QLatin1Char('\n'))));
    QTRY_VERIFY2(logText(*line).contains(QStringLiteral("задание № 1 без записей дозаторов закрыто")), qPrintable(logText(*line)));
    QCOMPARE(line->controller()->currentLineState(), STOP_STATE);
    QVERIFY(line->controller()->currentTask().isEmpty());
    QCOMPARE(storeRows(roots, "SELECT id, endDate != '' FROM ButchInfoTable"),
             (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("1")}}));

    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    enterBatch(*line, QStringLiteral("10"), QStringLiteral("5"), QStringLiteral("0.05"));
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentTask(), QStringLiteral("2"));
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    line.reset();
    QCOMPARE(storeRows(roots, "SELECT b.id, count(d.idButch) FROM ButchInfoTable b LEFT JOIN DoserInfoTable_1000 d "
                              "ON d.idButch = b.id WHERE b.endDate != '' GROUP BY b.id"),
             (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("0")}, {QStringLiteral("2"), QStringLiteral("1")}}));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(resources);
    if (argc > 1 && qstrcmp(argv[1], panelChildArgument) == 0)
        return runKilledChild();
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestBatchStart test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_batchstart.moc"
