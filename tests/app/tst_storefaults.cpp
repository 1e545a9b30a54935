// The batch record through a store that really refuses a count: a full disk,
// another program holding data.db, the store's disk read-only. Whether the
// batch goes on, is stopped, or the panel is ended by SIGTERM or killed, the
// record equals what the doser simulator unloaded once the store takes
// writes again. And the window answers while another program holds the store.
#include "panelharness.h"

#include "portionlogcheck.h"
#include "simulatorprocess.h"
#include "smalldisk.h"
#include "stderrcapture.h"
#include "storeholder.h"
#include "storeworker.h"
#include "unsavedcounts.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// main() made the test's mounts its own before anything else ran; else why not.
bool privateMounts = false;
QString privateMountsWhy;

// A few megabytes: the panel's files are small, and the filler is quick to write.
constexpr qint64 diskBytes = 4 * 1024 * 1024;
// Another program's transaction, well past the panel's busy time-out.
constexpr int holdMs = 2000;
constexpr int longHoldMs = 20000;

// A few portions; the second one's count meets the fault, one is counted
// before it and at least one after.
const QString batchWeight = QStringLiteral("15");
const QString portionWeight = QStringLiteral("5");
const QString batchMinutes = QStringLiteral("0.05");
constexpr int faultedPortion = 2;
constexpr int mostPortions = 5; // the line spreads the batch over portions of 5 at most

enum Fault { DiskFull, StoreHeld, ReadOnly };
enum Ending { GoesOn, Stopped, Terminated, Killed };

QString storePath(const TemporaryDataRoots &roots)
{
    return roots.dataDir() + QStringLiteral("/miscdb/data.db");
}

// What the doser unloaded since `from`, once it is idle with an empty hopper
// (the last unload of a batch runs on after the batch is closed).
double unloadedSince(SimulatorProcess &sim, double from)
{
    (void)QTest::qWaitFor(
        [&] {
            const QString status = sim.status();
            return status.contains(QStringLiteral("hopper-empty")) && !status.contains(QStringLiteral("working"));
        },
        eventBoundMs);
    return sim.unloaded() - from;
}

// The recorded weight against what went out of the hopper, to the doser's rounding of each count.
void compareWithUnloaded(const QString &recorded, double unloaded, int counts)
{
    QVERIFY2(qAbs(recorded.toDouble() - unloaded) <= 0.0006 * qMax(1, counts),
             qPrintable(QStringLiteral("recorded %1, unloaded %2").arg(recorded).arg(unloaded, 0, 'f', 6)));
}

bool isLastDoseRead(const TappedRequest &r)
{
    return r.code == 0 && r.param == 1 && !r.write;
}

// The fault the count meets, made at the test's word; end() gives the store
// back. A full disk and a read-only one stay until then; another program's
// hold ends when its transaction does.
class StoreFault
{
public:
    StoreFault(Fault kind, SmallDisk *disk, const QString &store) : m_kind(kind), m_disk(disk), m_store(store) {}

    bool begin()
    {
        switch (m_kind) {
        case DiskFull:
            return m_disk->fill() || fail(m_disk->errorText());
        case ReadOnly:
            return m_disk->makeReadOnly() || fail(m_disk->errorText());
        case StoreHeld:
            m_holder = std::make_unique<StoreHolder>(m_store, holdMs);
            return m_holder->start() || fail(m_holder->errorText());
        }
        return false;
    }
    bool end()
    {
        switch (m_kind) {
        case DiskFull:
            return m_disk->unfill() || fail(m_disk->errorText());
        case ReadOnly:
            return m_disk->makeWritable() || fail(m_disk->errorText());
        case StoreHeld:
            return !m_holder || m_holder->waitForRelease(holdMs + eventBoundMs) || fail(m_holder->errorText());
        }
        return false;
    }
    // Stays until end(), however long the panel takes.
    bool lastsUntilEnded() const { return m_kind != StoreHeld; }
    QString errorText() const { return m_error; }

private:
    bool fail(const QString &why)
    {
        m_error = why;
        return false;
    }

    Fault m_kind;
    SmallDisk *m_disk;
    QString m_store;
    std::unique_ptr<StoreHolder> m_holder;
    QString m_error;
};

// The record once the store took everything: the doser's row holds what
// went out of the hopper, with no portion pending; the portion log sums to it
// without a gap or an open order; the batch is ended in the store; the count
// journal keeps nothing.
void checkRecord(const TemporaryDataRoots &roots, double unloaded)
{
    const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight, weightInHopperState FROM DoserInfoTable_1000");
    QCOMPARE(rows.size(), 1);
    compareWithUnloaded(rows[0][0], unloaded, mostPortions);
    QCOMPARE(rows[0][1], QStringLiteral("0"));
    const QList<QStringList> ends = storeRows(roots, "SELECT endDate FROM ButchInfoTable WHERE id = 1");
    QCOMPARE(ends.size(), 1);
    QVERIFY2(!ends[0][0].isEmpty(), "batch 1 is not ended in the store");
    const QString disagreement = portionLogDisagreement(storePath(roots), QStringLiteral("1"));
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
    const QStringList counts = portionCountedBy(storePath(roots), QStringLiteral("1"));
    QVERIFY2(counts.count(QStringLiteral("dose")) >= faultedPortion && !counts.contains(QString()),
             qPrintable(counts.join(QLatin1Char(' '))));
    UnsavedCounts journal(storePath(roots));
    QVERIFY2(journal.open(), qPrintable(journal.errorText()));
    QVERIFY(journal.entries().isEmpty());
}

} // namespace

class TestStoreFaults : public QObject
{
    Q_OBJECT

private slots:
    void countMeetsTheFault_data();
    void countMeetsTheFault();
    void windowAnswersWhileAnotherProgramHoldsTheStore();
};

void TestStoreFaults::countMeetsTheFault_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("ending");
    QTest::addColumn<QString>("reason"); // SQLite's, as the panel names it

    const struct {
        Fault fault;
        const char *name;
        const char *reason;
    } faults[] = {{DiskFull, "full disk", "database or disk is full"},
                  {StoreHeld, "another program holding the store", "database is locked"},
                  {ReadOnly, "read-only disk", "unable to open database file"}};
    const struct {
        Ending ending;
        const char *name;
    } endings[] = {{GoesOn, "goes on"}, {Stopped, "stopped"}, {Terminated, "SIGTERM"}, {Killed, "kill -9"}};
    for (const auto &f : faults)
        for (const auto &e : endings)
            QTest::addRow("%s, %s", f.name, e.name) << int(f.fault) << int(e.ending) << QString::fromLatin1(f.reason);
}

// The second portion's count meets the fault, at the panel's read of its last
// dose: the store refuses it, the line pauses and the count is kept. Then the
// operator goes on or stops the batch, or the panel is ended or killed and
// started again, and the store comes back at the point the case says.
void TestStoreFaults::countMeetsTheFault()
{
    QFETCH(int, fault);
    QFETCH(int, ending);
    QFETCH(QString, reason);
    if (fault != StoreHeld && !privateMounts)
        QSKIP(qPrintable(QStringLiteral("no disk of the test's own without a private mount namespace: ")
                         + privateMountsWhy));

    TemporaryDataRoots roots;
    QVERIFY(roots.isValid());
    std::unique_ptr<SmallDisk> disk;
    if (privateMounts) {
        disk = std::make_unique<SmallDisk>(roots.dataDir(), diskBytes);
        QVERIFY2(disk->isMounted(), qPrintable(disk->errorText()));
    }
    StoreFault storeFault(Fault(fault), disk.get(), storePath(roots));
    const auto storeBack = qScopeGuard([&] { storeFault.end(); });

    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), quint32(40 + fault * 4 + ending));
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    LineTap tap(sim.linkPath());
    QVERIFY(tap.isValid());
    const double before = sim.unloaded();
    int orders = 0;
    bool fired = false;
    QString faultError;
    tap.setInspector([&](const TappedRequest &r) {
        if (r.write && r.code == 37)
            ++orders;
        if (!fired && orders == faultedPortion && isLastDoseRead(r)) {
            fired = true;
            if (!storeFault.begin())
                faultError = storeFault.errorText();
        }
    });
    const auto noInspectorOnceThePanelGoes = qScopeGuard([&] { tap.setInspector({}); });
    const QString refused = QStringLiteral("дозатор 1: учтённый вес ");
    const QString refusedEnd = QStringLiteral(" не записан в базу данных (%1): работа приостановлена").arg(reason);
    Operator operatorAnswers;
    // What the operator is told names SQLite's reason; checked once the record is, so a wrong text hides nothing else.
    QStringList misnamed;
    const auto named = [&](const QString &shown, const QString &due) {
        if (shown != due)
            misnamed << QStringLiteral("shown \"%1\" where \"%2\" was due").arg(shown, due);
    };

    if (ending == GoesOn || ending == Stopped) {
        auto line = startPanel(tap.panelPath());
        QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
        enterBatch(*line, batchWeight, portionWeight, batchMinutes);
        press(*line, "startButton");
        QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
        QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, batchBoundMs);
        QVERIFY2(fired && faultError.isEmpty(), qPrintable(faultError));
        const double counted = line->controller()->doserInfo(0).haveDoneWeight;
        const QString weight = storedWeight(counted, line->controller()->doserInfo(0).decimals);
        QVERIFY2(logText(*line).contains(refused + weight + refusedEnd), qPrintable(logText(*line)));
        QVERIFY2(counted > 5, qPrintable(QString::number(counted)));
        if (fault == ReadOnly)
            QVERIFY(disk->remountRefused()); // the kernel's answer while the store's files are open for writing

        if (ending == GoesOn) {
            if (storeFault.lastsUntilEnded()) {
                press(*line, "startButton");
                const auto notice = [&] {
                    for (const QString &text : std::as_const(operatorAnswers.texts))
                        if (text.startsWith(QStringLiteral("учтённый вес не записан в базу данных (")))
                            return text;
                    return QString();
                };
                QTRY_VERIFY2(!notice().isEmpty(), qPrintable(operatorAnswers.texts.join(QLatin1Char('\n'))));
                named(notice(),
                      QStringLiteral("учтённый вес не записан в базу данных (%1): работа не может быть продолжена").arg(reason));
                QCOMPARE(line->controller()->currentLineState(), PAUSE_STATE);
            }
            QVERIFY2(storeFault.end(), qPrintable(storeFault.errorText()));
            press(*line, "startButton");
            QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
            QCOMPARE(line->controller()->doserInfo(0).haveDoneWeight, counted);
            QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
        } else {
            operatorAnswers.choose(QStringLiteral("остановить работу"));
            press(*line, "stopButton");
            QTRY_COMPARE(line->controller()->currentLineState(), STOP_STATE);
            const QRegularExpression held(
                QStringLiteral("задание № 1 не закрыто: учтённый вес не записан в базу данных \\(.*\\)$"),
                QRegularExpression::MultilineOption);
            QTRY_VERIFY2_WITH_TIMEOUT(held.match(logText(*line)).hasMatch(), qPrintable(logText(*line)), batchBoundMs);
            named(held.match(logText(*line)).captured(),
                  QStringLiteral("задание № 1 не закрыто: учтённый вес не записан в базу данных (%1)").arg(reason));
            if (storeFault.lastsUntilEnded()) {
                // Pass after pass the batch stays open while the store refuses its counts.
                const quint32 passes = line->controller()->kernelPassCount();
                QTRY_VERIFY(line->controller()->kernelPassCount() > passes + 10);
                QCOMPARE(line->controller()->currentTask(), QStringLiteral("1"));
            }
            QVERIFY2(storeFault.end(), qPrintable(storeFault.errorText()));
            QTRY_VERIFY2_WITH_TIMEOUT(line->controller()->currentTask().isEmpty(), qPrintable(logText(*line)),
                                      batchBoundMs);
            QVERIFY2(logText(*line).contains(QStringLiteral("ЗАДАНИЕ ОСТАНОВЛЕНО № 1")), qPrintable(logText(*line)));
            QCOMPARE(line->controller()->doserInfo(0).haveDoneWeight, counted);
        }
        const double unloaded = unloadedSince(sim, before);
        line.reset();
        QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
        checkRecord(roots, unloaded);
        QVERIFY2(misnamed.isEmpty(), qPrintable(misnamed.join(QLatin1Char('\n'))));
        return;
    }

    // The panel in a process of its own, ended or killed once it refused the count.
    qputenv("BATCHPANEL_COM1", QFile::encodeName(tap.panelPath()));
    ChildPanel panel;
    const QRegularExpression refusal(QRegularExpression::escape(refused) + QStringLiteral("(\\S+)")
                                     + QRegularExpression::escape(refusedEnd));
    QRegularExpressionMatch match;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     match = refusal.match(panel.log());
                     return match.hasMatch() || !panel.isRunning();
                 },
                 batchBoundMs),
             qPrintable(panel.log()));
    QVERIFY2(match.hasMatch() && panel.isRunning(), qPrintable(panel.log()));
    QVERIFY2(fired && faultError.isEmpty(), qPrintable(faultError));
    const QString counted = match.captured(1);
    if (fault == ReadOnly)
        QVERIFY(disk->remountRefused());
    if (ending == Terminated) {
        QCOMPARE(panel.terminate(), 0);
        if (storeFault.lastsUntilEnded()) {
            const QRegularExpression atEnd(QStringLiteral("учтённый вес не записан в базу данных при завершении: .*$"),
                                           QRegularExpression::MultilineOption);
            QVERIFY2(atEnd.match(panel.log()).hasMatch(), qPrintable(panel.log()));
            named(atEnd.match(panel.log()).captured(),
                  QStringLiteral("учтённый вес не записан в базу данных при завершении: ") + reason);
        }
    } else {
        QVERIFY(panel.kill());
    }
    tap.setInspector({});
    QVERIFY(QTest::qWaitFor([&] { return !sim.status().contains(QStringLiteral("working")); }, eventBoundMs));
    QVERIFY2(storeFault.end(), qPrintable(storeFault.errorText()));

    // The next start writes what the journal kept before it asks about the batch.
    operatorAnswers.chooseInTurn({QStringLiteral("возобновить работу")});
    std::unique_ptr<Line> line;
    QString trace;
    {
        StderrCapture capture;
        line = startPanel(tap.panelPath());
        const bool asked = QTest::qWaitFor([&] { return !operatorAnswers.texts.isEmpty(); }, eventBoundMs);
        trace = capture.text();
        QVERIFY2(asked, qPrintable(trace));
    }
    // SIGTERM may meet a hold already over: then the end stored it, and there is nothing to write.
    if (ending == Killed || storeFault.lastsUntilEnded())
        QVERIFY2(trace.contains(
                     QStringLiteral("InitDataDb: учтённый вес из журнала записан в базу данных: DoserInfoTable_1000 1")),
                 qPrintable(trace));
    QVERIFY2(operatorAnswers.texts[0].startsWith(QStringLiteral("последнее задание не завершено")),
             qPrintable(operatorAnswers.texts[0]));
    QVERIFY2(operatorAnswers.texts[0].contains(QStringLiteral("набрано %1 из 15.000").arg(counted)),
             qPrintable(operatorAnswers.texts[0]));
    QTRY_COMPARE(line->controller()->currentTask(), QStringLiteral("1"));
    QTRY_COMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    const double unloaded = unloadedSince(sim, before);
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    checkRecord(roots, unloaded);
    QVERIFY2(misnamed.isEmpty(), qPrintable(misnamed.join(QLatin1Char('\n'))));
}

// "пуск" while another program holds data.db: the start's transaction waits
// for it on the store's thread, and the window goes on answering meanwhile;
// a call posted right after the press runs while the start is still with the
// store. Once the other program is done, the batch starts.
void TestStoreFaults::windowAnswersWhileAnotherProgramHoldsTheStore()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 60);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    enterBatch(*line, QStringLiteral("10"), portionWeight, batchMinutes);
    StoreHolder holder(storePath(roots), longHoldMs);
    QVERIFY2(holder.start(), qPrintable(holder.errorText()));

    press(*line, "startButton");
    bool answered = false;
    linestate stateThen = WORK_STATE;
    int withTheStore = 0;
    QTimer::singleShot(0, line.get(), [&] {
        answered = true;
        stateThen = line->controller()->currentLineState();
        withTheStore = line->controller()->store().pendingCalls();
    });
    QTRY_VERIFY(answered);
    QCOMPARE(stateThen, STOP_STATE);
    QVERIFY(withTheStore > 0);

    // The start the store refused is said so; nothing started.
    const QString refused = QStringLiteral("задание не начато: база данных истории недоступна (database is locked)");
    QVERIFY2(QTest::qWaitFor([&] { return operatorAnswers.texts.contains(refused); }, eventBoundMs),
             qPrintable(operatorAnswers.texts.join(QLatin1Char('\n'))));
    QCOMPARE(line->controller()->currentLineState(), STOP_STATE);
    QVERIFY(line->controller()->currentTask().isEmpty());

    QVERIFY2(holder.waitForRelease(longHoldMs + eventBoundMs), qPrintable(holder.errorText()));
    press(*line, "startButton");
    QVERIFY2(QTest::qWaitFor([&] { return line->controller()->currentTask() == QLatin1String("1"); }, eventBoundMs),
             qPrintable(QStringLiteral("no batch after the other program's commit; the message log:\n") + logText(*line)));
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
}

int main(int argc, char *argv[])
{
    if (argc > 3 && qstrcmp(argv[1], storeHolderArgument) == 0)
        return runStoreHolder(argv[2], QByteArray(argv[3]).toInt());
    const bool panelChild = argc > 1 && qstrcmp(argv[1], panelChildArgument) == 0;
    // Before any thread starts; the panel it runs as a child shares its mounts.
    if (!panelChild)
        privateMounts = enterPrivateMountNamespace(&privateMountsWhy);
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(resources);
    if (panelChild)
        return runPanelChild([](Line &line) { enterBatch(line, batchWeight, portionWeight, batchMinutes); });
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestStoreFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_storefaults.moc"
