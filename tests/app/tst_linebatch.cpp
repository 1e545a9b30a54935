// The line controller against the doser simulator on a real pseudo-terminal:
// whole batches counted against what the doser delivered, the portion
// arithmetic, errors, pause and stop, a batch that outlives a killed panel,
// and answers the line loses at the moments that matter.
#include "boxanswerer.h"
#include "stderrcapture.h"
#include "kvel21link.h"
#include "line.h"
#include "lineeditembedded.h"
#include "linetap.h"
#include "simulatorprocess.h"
#include "temporarydataroots.h"
#include "w250.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Operator = BoxAnswerer;

// Bounds that only keep a broken run from hanging: every wait below ends on
// its event, long before these on a busy machine that works.
constexpr int readyBoundMs = 30000; // the doser's parameters read after the connection came up
constexpr int batchBoundMs = 90000; // a batch of a few portions
constexpr int eventBoundMs = 20000;

// The panel reads with a 50 ms time-out, made for a doser that answers in a
// few milliseconds. A simulator starved on a busy machine may answer later,
// and two late answers in a row read as a lost connection, which pauses a
// batch. A late answer is not what these tests are about; the silences they
// mean are real silences and last the whole time-out either way.
constexpr int patientReadTimeoutMs = 1000;

const char panelChildArgument[] = "--panel-child";
const QString component = QStringLiteral("мука");
const QString batchFinished = QStringLiteral("ЗАДАНИЕ ЗАВЕРШЕНО");
const QString incompleteText = QStringLiteral("укажите дозаторы, вес партии, вес порции и компонент");

// The batch the killed panel runs: six portions of 25 / 6, 0.6 s per phase.
const QString childBatch = QStringLiteral("25");
const QString childPortion = QStringLiteral("5");
const QString childMinutes = QStringLiteral("0.1");



// Rows of a query on the batch store, read the way a second program would:
// read-only and without taking a lock, so that a panel writing meanwhile in
// another process never finds the file busy. Empty while the file or the
// table is not there yet, or while a write is half done.
QList<QStringList> storeRows(const TemporaryDataRoots &roots, const char *sql)
{
    const QString path = roots.dataDir() + QStringLiteral("/miscdb/data.db");
    if (!QFile::exists(path))
        return {};
    const QByteArray uri = "file:" + QUrl::toPercentEncoding(path, "/") + "?mode=ro&nolock=1";
    QList<QStringList> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
            int result;
            while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
                QStringList row;
                for (int c = 0; c < sqlite3_column_count(statement); ++c)
                    row << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, c)));
                rows << row;
            }
            if (result != SQLITE_DONE)
                rows.clear();
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

template <typename T = QWidget>
T *widget(Line &line, const char *name)
{
    T *w = line.findChild<T *>(QLatin1String(name));
    if (!w)
        qWarning("no widget %s", name);
    return w;
}

QString logText(Line &line)
{
    return widget<QTextBrowser>(line, "errorTextBrowser")->toPlainText();
}

QString stateText(Line &line)
{
    return widget<QLabel>(line, "lineStateLabel")->text();
}

void patient(Line &line)
{
    if (W250 *doser = line.doser(0))
        doser->deviceLink()->setReadTimeout(patientReadTimeoutMs);
}

// The panel on the line at path, started as main() starts it.
std::unique_ptr<Line> startPanel(const QString &path)
{
    qputenv("BATCHPANEL_COM1", QFile::encodeName(path));
    auto line = std::make_unique<Line>();
    line->show();
    line->InitSystem();
    patient(*line);
    return line;
}

// The connection came up and the doser's parameters were read once.
bool connectionUp(Line &line)
{
    return line.doser(0) && logText(line).contains(QStringLiteral("дозатор 1: Связь установлена"));
}

bool waitForDoserParameters(Line &line)
{
    return QTest::qWaitFor(
        [&] {
            W250 *doser = line.doser(0);
            return connectionUp(line) && doser->isWeightDecimalsKnown() && doser->isMaxCapacityKnown();
        },
        readyBoundMs);
}

// The operator's entries for a batch: component, batch and portion weight, batch time.
void enterBatch(Line &line, const QString &batch, const QString &portion, const QString &minutes)
{
    line.W250ComponentChanged(1, component);
    widget<LineEditEmbedded>(line, "taskWeight_1")->enterText(batch);
    widget<LineEditEmbedded>(line, "doseWeight_2")->enterText(portion);
    line.TotalWorkTimeEntered(minutes);
}

void press(Line &line, const char *button)
{
    widget<QPushButton>(line, button)->click();
}

// Until the batch is closed, or the line paused on its own (which ends a wait for the batch early).
bool waitForBatchEnd(Line &line)
{
    (void)QTest::qWaitFor(
        [&] { return logText(line).contains(batchFinished) || line.currentLineState() == PAUSE_STATE; }, batchBoundMs);
    // The stop state writes the end of the batch on the pass after the last one.
    return logText(line).contains(batchFinished)
           && QTest::qWaitFor([&] { return line.currentTask().isEmpty(); }, eventBoundMs);
}

bool isWeightRead(const TappedRequest &r)
{
    return r.code == 0 && r.param == 0 && !r.write;
}

QString describe(const TappedRequest &r)
{
    return QStringLiteral("%1 %2/%3").arg(r.write ? QStringLiteral("write") : QStringLiteral("read")).arg(r.code).arg(r.param);
}

// The first request after index that is not a weight read: what the portion cycle did next.
QString nextCycleRequest(const QList<TappedRequest> &requests, int index)
{
    for (qsizetype i = index + 1; i < requests.size(); ++i)
        if (!isWeightRead(requests.at(i)))
            return describe(requests.at(i));
    return QString();
}

// What the doser delivered against what the store counted. The panel counts
// each portion as the doser reports it, with the doser's 3 decimals.
void compareWithDelivered(const QString &counted, SimulatorProcess &sim)
{
    const double delivered = sim.savedValue(0, 6); // weight total
    const double doses = sim.savedValue(0, 5);     // doses total
    QVERIFY2(doses >= 1, qPrintable(sim.statePath()));
    QVERIFY2(qAbs(counted.toDouble() - delivered) <= 0.0006 * doses,
             qPrintable(QStringLiteral("counted %1, delivered %2 in %3 doses").arg(counted).arg(delivered).arg(doses)));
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

// The batch's recorded weight against what went out of the hopper, to the
// doser's rounding of each count.
void compareWithUnloaded(const QString &recorded, double unloaded, int counts)
{
    QVERIFY2(qAbs(recorded.toDouble() - unloaded) <= 0.0006 * qMax(1, counts),
             qPrintable(QStringLiteral("recorded %1, unloaded %2").arg(recorded).arg(unloaded, 0, 'f', 6)));
}

// Holds a read transaction on the batch store from a connection of its own,
// as the journal or an export does, until released.
class StoreReader
{
public:
    explicit StoreReader(const TemporaryDataRoots &roots)
    {
        const QByteArray path = QFile::encodeName(roots.dataDir() + QStringLiteral("/miscdb/data.db"));
        if (sqlite3_open_v2(path.constData(), &m_db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
            m_holding = sqlite3_exec(m_db, "BEGIN; SELECT count(*) FROM ButchInfoTable;", nullptr, nullptr, nullptr)
                        == SQLITE_OK;
    }
    ~StoreReader() { release(); }
    bool isHolding() const { return m_holding; }
    void release()
    {
        if (m_db) {
            sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(m_db);
        }
        m_db = nullptr;
        m_holding = false;
    }

private:
    sqlite3 *m_db = nullptr;
    bool m_holding = false;
};

// A full disk, as the store meets it: no file of this process may grow past a
// few hundred bytes until released.
class FullDisk
{
public:
    FullDisk()
    {
        ::signal(SIGXFSZ, SIG_IGN); // the write fails with EFBIG instead of ending the process
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit full = m_old;
        full.rlim_cur = 512;
        m_full = ::setrlimit(RLIMIT_FSIZE, &full) == 0;
    }
    ~FullDisk() { release(); }
    bool isFull() const { return m_full; }
    void release()
    {
        if (m_full)
            ::setrlimit(RLIMIT_FSIZE, &m_old);
        m_full = false;
    }

private:
    rlimit m_old{};
    bool m_full = false;
};

// A portion was ordered and is not counted yet.
bool portionPending(Line &line)
{
    const DoserInfo &d = line.doserInfo(0);
    return d.workPhase == 1 && d.weightInHopperState == 1;
}

const char doserRowSql[] = "SELECT idButch, doserId, productName, taskWeight, doseWeight, haveDoneWeight, "
                           "butchFinished, weightInHopperState FROM DoserInfoTable_1000";

// The killed panel of batchSurvivesAKilledPanel: starts its batch and works until it is killed.
int runPanelChild()
{
    Line line;
    line.show();
    line.InitSystem();
    patient(line);
    if (!waitForDoserParameters(line))
        return 3;
    enterBatch(line, childBatch, childPortion, childMinutes);
    press(line, "startButton");
    if (line.currentLineState() != WORK_STATE)
        return 4;
    return QApplication::exec();
}

} // namespace

class TestLineBatch : public QObject
{
    Q_OBJECT

private slots:
    void phaseDuration_data();
    void phaseDuration();
    void portionWeight_data();
    void portionWeight();
    void wholeBatch();
    void startRefused_data();
    void startRefused();
    void errorPausesStartResumesStopEnds();
    void batchSurvivesAKilledPanel();
    void cablePullPausesTheBatch();
    void lostLastDoseReadIsReadAgain();
    void lostWeightReadKeepsTheHopperFull();
    void recordEqualsUnloaded_data();
    void recordEqualsUnloaded();
    void abandonedHopperGoesIntoTheNextBatch();
    void entriesThatMakeNoSenseAreRefused();
};

void TestLineBatch::phaseDuration_data()
{
    QTest::addColumn<double>("minutes");
    QTest::addColumn<double>("batch");
    QTest::addColumn<double>("portion");
    QTest::addColumn<int>("ms");

    QTest::newRow("30 min, 100 in portions of 10") << 30.0 << 100.0 << 10.0 << 90000;
    QTest::newRow("3 s, 20 in portions of 10") << 0.05 << 20.0 << 10.0 << 750;
    QTest::newRow("truncated") << 0.05 << 7.0 << 2.0 << 428;
    QTest::newRow("one portion") << 1.0 << 10.0 << 10.0 << 30000;
}

void TestLineBatch::phaseDuration()
{
    QFETCH(double, minutes);
    QFETCH(double, batch);
    QFETCH(double, portion);
    QFETCH(int, ms);
    QCOMPARE(Line::phaseDurationFor(minutes, batch, portion), ms);
}

void TestLineBatch::portionWeight_data()
{
    QTest::addColumn<double>("remaining");
    QTest::addColumn<double>("portion");
    QTest::addColumn<int>("portions");
    QTest::addColumn<double>("weight");

    // An exact multiple still gives one portion more, so none exceeds the portion weight.
    QTest::newRow("100 by 10") << 100.0 << 10.0 << 11 << 100.0 / 11;
    QTest::newRow("9 by 3") << 9.0 << 3.0 << 4 << 2.25;
    QTest::newRow("25 by 10") << 25.0 << 10.0 << 3 << 25.0 / 3;
    QTest::newRow("less than a portion") << 0.07 << 10.0 << 1 << 0.07;
}

void TestLineBatch::portionWeight()
{
    QFETCH(double, remaining);
    QFETCH(double, portion);
    QFETCH(int, portions);
    QFETCH(double, weight);
    double n = 0;
    QCOMPARE(Line::portionWeightFor(remaining, portion, &n), weight);
    QCOMPARE(n, double(portions));
}

void TestLineBatch::wholeBatch()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 11);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    QCOMPARE(stateText(*line), QStringLiteral("ОСТАНОВ"));

    enterBatch(*line, QStringLiteral("20"), QStringLiteral("10"), QStringLiteral("0.05"));
    QCOMPARE(widget<LineEditEmbedded>(*line, "taskWeight_1")->text(), QStringLiteral("20.0"));
    QCOMPARE(widget<LineEditEmbedded>(*line, "doseWeight_2")->text(), QStringLiteral("10.0"));
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("РАБОТА"));
    QCOMPARE(line->currentTask(), QStringLiteral("1"));

    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QCOMPARE(line->currentLineState(), STOP_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("ОСТАНОВ"));
    QVERIFY(operatorAnswers.texts.isEmpty());
    const DoserInfo info = line->doserInfo(0);
    QVERIFY(info.butchFinished);
    QCOMPARE(info.doseFaultMinus, 0.05); // read back from the doser
    QVERIFY2(info.haveDoneWeight >= 20 - info.doseFaultMinus, qPrintable(QString::number(info.haveDoneWeight)));
    QTRY_COMPARE(widget<LineEditEmbedded>(*line, "taskWeight_2")->text(), QString::number(info.haveDoneWeight, 'f', 3));
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    const QList<QStringList> batches = storeRows(roots, "SELECT id, startDate, startTime, endDate, endTime FROM ButchInfoTable");
    QCOMPARE(batches.size(), 1);
    const QRegularExpression date(QStringLiteral("^\\d{4}\\.\\d{2}\\.\\d{2}$"));
    const QRegularExpression time(QStringLiteral("^\\d{2}:\\d{2}$"));
    QCOMPARE(batches[0][0], QStringLiteral("1"));
    QVERIFY2(date.match(batches[0][1]).hasMatch() && date.match(batches[0][3]).hasMatch(), qPrintable(batches[0].join('|')));
    QVERIFY2(time.match(batches[0][2]).hasMatch() && time.match(batches[0][4]).hasMatch(), qPrintable(batches[0].join('|')));
    QCOMPARE(storeRows(roots, "SELECT idButch, totalWorkTime FROM LineInfoTable"),
             (QList<QStringList>{{QStringLiteral("1"), QStringLiteral("0.05")}}));

    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    const QString done = QString::number(info.haveDoneWeight, 'f', 3);
    QCOMPARE(dosers[0], (QStringList{"1", "1", component, "20.000", "10.000", done, "1", "0"}));
    compareWithDelivered(done, sim);
}

void TestLineBatch::startRefused_data()
{
    QTest::addColumn<bool>("named");
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QString>("portion");
    QTest::addColumn<bool>("capacityLost");

    QTest::newRow("no component") << false << "20" << "10" << false;
    QTest::newRow("no batch weight") << true << "" << "10" << false;
    QTest::newRow("portion weight 0") << true << "20" << "0" << false;
    // Everything entered, but the doser's capacity (66/0) never answered:
    // the empty hopper cannot be judged.
    QTest::newRow("capacity not read") << true << "20" << "10" << true;
}

void TestLineBatch::startRefused()
{
    QFETCH(bool, named);
    QFETCH(QString, batch);
    QFETCH(QString, portion);
    QFETCH(bool, capacityLost);

    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 12);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    LineTap tap(sim.linkPath());
    QVERIFY(tap.isValid());
    int capacityReads = 0;
    if (capacityLost) {
        tap.setInspector([&](const TappedRequest &r) {
            if (r.code == 66 && r.param == 0 && !r.write && sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored")))
                ++capacityReads;
        });
    }
    Operator operatorAnswers;
    auto line = startPanel(tap.panelPath());
    QVERIFY2(QTest::qWaitFor([&] { return connectionUp(*line); }, readyBoundMs), qPrintable(logText(*line)));
    QVERIFY(line->doser(0)->isWeightDecimalsKnown());
    QCOMPARE(line->doser(0)->isMaxCapacityKnown(), !capacityLost);
    QCOMPARE(capacityReads > 0, capacityLost);

    if (named)
        line->W250ComponentChanged(1, component);
    if (!batch.isEmpty())
        widget<LineEditEmbedded>(*line, "taskWeight_1")->enterText(batch);
    if (!portion.isEmpty())
        widget<LineEditEmbedded>(*line, "doseWeight_2")->enterText(portion);
    line->TotalWorkTimeEntered(QStringLiteral("0.05"));

    StderrCapture capture;
    press(*line, "startButton");
    const QString written = capture.text();

    // A portion weight of 0 is refused as it is entered, naming the field; the start then finds none.
    QCOMPARE(operatorAnswers.texts.last(), incompleteText);
    QCOMPARE(operatorAnswers.texts.size(), portion == QLatin1String("0") ? 2 : 1);
    if (portion == QLatin1String("0"))
        QVERIFY2(operatorAnswers.texts.first().startsWith(QStringLiteral("дозатор 1, вес порции: значение вне")),
                 qPrintable(operatorAnswers.texts.first()));
    QCOMPARE(line->currentLineState(), STOP_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("ОСТАНОВ"));
    QVERIFY(line->currentTask().isEmpty());
    QVERIFY(storeRows(roots, "SELECT id FROM ButchInfoTable").isEmpty());
    QCOMPARE(written.contains(QStringLiteral("дозатор 1: параметры дозатора")) && written.contains(QStringLiteral("не прочитаны")),
             capacityLost);
}

void TestLineBatch::errorPausesStartResumesStopEnds()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 13);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    W250 *doser = line->doser(0);
    enterBatch(*line, QStringLiteral("20"), QStringLiteral("10"), QStringLiteral("0.05"));
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);

    // A portion outside its tolerance (6) is logged once and reset once: the line works on.
    QSignalSpy errors(doser, &KVEL21Device::hasErrorMes);
    int weightReads = 0;
    QObject counting; // goes before weightReads, and with it the connection
    connect(doser, &Device::hasGotDeviceAnswer, &counting, [&](int code, int param) {
        weightReads += code == 0 && param == 0 && doser->lastReplyAnswered();
    });
    QVERIFY(sim.command(QStringLiteral("error 6"), QStringLiteral("error 6")));
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), eventBoundMs);
    QCOMPARE(errors.first().first().toInt(), 6);
    const int seen = weightReads;
    QTRY_VERIFY_WITH_TIMEOUT(weightReads >= seen + 3, eventBoundMs); // the kernel went on a few passes since
    QCOMPARE(line->currentLineState(), WORK_STATE);
    QVERIFY(!line->doserInfo(0).hasError);
    QCOMPARE(logText(*line).count(QStringLiteral("дозатор 1: ") + doser->errorText(6)), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!sim.status().contains(QStringLiteral("error 6")), eventBoundMs); // reset by the panel
    QVERIFY(widget<QLabel>(*line, "error_1")->isHidden());

    // Any other error pauses the line and shows in the log.
    QVERIFY(sim.command(QStringLiteral("error 3"), QStringLiteral("error 3")));
    QTRY_COMPARE_WITH_TIMEOUT(line->currentLineState(), PAUSE_STATE, eventBoundMs);
    QCOMPARE(stateText(*line), QStringLiteral("ПАУЗА"));
    QCOMPARE(widget<QPushButton>(*line, "stopButton")->text(), QStringLiteral("останов"));
    QVERIFY(line->doserInfo(0).hasError);
    QVERIFY(!widget<QLabel>(*line, "error_1")->isHidden());
    QVERIFY2(logText(*line).contains(QStringLiteral("дозатор 1: ") + doser->errorText(3)), qPrintable(logText(*line)));

    // Start resets the doser's error and resumes the batch.
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("РАБОТА"));
    QCOMPARE(widget<QPushButton>(*line, "stopButton")->text(), QStringLiteral("пауза"));
    QTRY_VERIFY_WITH_TIMEOUT(!line->doserInfo(0).hasError, eventBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(sim.status().contains(QStringLiteral(", phase ")), eventBoundMs); // no error standing
    QCOMPARE(line->currentLineState(), WORK_STATE);

    // Stop pauses; a second stop asks, and only "остановить работу" ends the batch.
    press(*line, "stopButton");
    QCOMPARE(line->currentLineState(), PAUSE_STATE);
    operatorAnswers.choose(QStringLiteral("отмена"));
    press(*line, "stopButton");
    QCOMPARE(operatorAnswers.texts, QStringList{QStringLiteral("текущее задание не завершено")});
    QCOMPARE(line->currentLineState(), PAUSE_STATE);
    operatorAnswers.choose(QStringLiteral("остановить работу"));
    press(*line, "stopButton");
    QCOMPARE(operatorAnswers.texts.size(), 2);
    QCOMPARE(line->currentLineState(), STOP_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("ОСТАНОВ"));
    QTRY_VERIFY_WITH_TIMEOUT(line->currentTask().isEmpty(), eventBoundMs);
    QVERIFY(!logText(*line).contains(batchFinished));

    const QList<QStringList> batches = storeRows(roots, "SELECT id, endDate, endTime FROM ButchInfoTable");
    QCOMPARE(batches.size(), 1);
    QVERIFY2(!batches[0][1].isEmpty() && !batches[0][2].isEmpty(), qPrintable(batches[0].join('|')));
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][6], QStringLiteral("0")); // not finished, only stopped
}

void TestLineBatch::batchSurvivesAKilledPanel()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 14);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));

    // A panel of its own runs the batch until the power goes.
    QTemporaryDir logs;
    QProcess panel;
    panel.setProgram(QCoreApplication::applicationFilePath());
    panel.setArguments({QString::fromLatin1(panelChildArgument)});
    panel.setProcessChannelMode(QProcess::MergedChannels);
    panel.setStandardOutputFile(logs.filePath(QStringLiteral("panel.log")));
    panel.start();
    QVERIFY(panel.waitForStarted());
    auto panelLog = [&] {
        QFile file(logs.filePath(QStringLiteral("panel.log")));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll().right(3000));
    };
    const bool counted = QTest::qWaitFor(
        [&] {
            const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight FROM DoserInfoTable_1000");
            return (!rows.isEmpty() && rows[0][0].toDouble() > 0) || panel.state() == QProcess::NotRunning;
        },
        batchBoundMs);
    QVERIFY2(counted && panel.state() == QProcess::Running, qPrintable(panelLog()));
    ::kill(pid_t(panel.processId()), SIGKILL);
    QVERIFY(panel.waitForFinished());
    QCOMPARE(panel.exitStatus(), QProcess::CrashExit);

    const QList<QStringList> atKill = storeRows(roots, doserRowSql);
    QCOMPARE(atKill.size(), 1);
    const double doneAtKill = atKill[0][5].toDouble();
    QVERIFY2(doneAtKill > 0 && doneAtKill < childBatch.toDouble() - 0.05, qPrintable(atKill[0].join('|')));
    QCOMPARE(storeRows(roots, "SELECT id, endDate FROM ButchInfoTable"),
             (QList<QStringList>{{QStringLiteral("1"), QString()}}));

    // Power back: the panel offers the unfinished batch, the operator resumes it.
    Operator operatorAnswers;
    operatorAnswers.choose(QStringLiteral("возобновить работу"));
    auto line = std::make_unique<Line>();
    operatorAnswers.beforeAnswer = [&] { // the doser exists once the question comes
        if (line)
            patient(*line);
    };
    line->show();
    line->InitSystem();
    // The question names the batch it means.
    QCOMPARE(operatorAnswers.texts.size(), 1);
    QVERIFY2(operatorAnswers.texts[0].startsWith(QStringLiteral("последнее задание не завершено\nзадание № 1: мука, набрано ")),
             qPrintable(operatorAnswers.texts[0]));
    QVERIFY2(operatorAnswers.texts[0].endsWith(QStringLiteral(" из 25.000")), qPrintable(operatorAnswers.texts[0]));
    QCOMPARE(line->currentLineState(), PAUSE_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("ПАУЗА"));
    QCOMPARE(line->currentTask(), QStringLiteral("1"));
    QCOMPARE(widget<LineEditEmbedded>(*line, "taskWeight_1")->text(), QStringLiteral("25.0"));
    QCOMPARE(widget<LineEditEmbedded>(*line, "doseWeight_2")->text(), QStringLiteral("5.0"));
    QCOMPARE(widget<QGroupBox>(*line, "doserGroupBox_1")->title(), component);
    QCOMPARE(line->doserInfo(0).productName, component);
    QCOMPARE(line->doserInfo(0).haveDoneWeight, doneAtKill);
    QTRY_COMPARE_WITH_TIMEOUT(widget<LineEditEmbedded>(*line, "taskWeight_2")->text(),
                              QString::number(doneAtKill, 'f', 3), eventBoundMs);

    // A shorter batch time for the rest: stored now, taken up when the batch resumes.
    line->TotalWorkTimeEntered(QStringLiteral("0.03"));
    QCOMPARE(storeRows(roots, "SELECT totalWorkTime FROM LineInfoTable"),
             (QList<QStringList>{{QStringLiteral("0.03")}}));
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QCOMPARE(operatorAnswers.texts.size(), 1);
    const double done = line->doserInfo(0).haveDoneWeight;
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    // One batch, resumed, not a second one.
    const QList<QStringList> batches = storeRows(roots, "SELECT id, endDate FROM ButchInfoTable");
    QCOMPARE(batches.size(), 1);
    QVERIFY(!batches[0][1].isEmpty());
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0], (QStringList{"1", "1", component, "25.000", "5.000", QString::number(done, 'f', 3), "1", "0"}));
    QVERIFY2(done >= childBatch.toDouble() - 0.05, qPrintable(dosers[0].join('|')));
    compareWithDelivered(dosers[0][5], sim);
}

void TestLineBatch::cablePullPausesTheBatch()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 16);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    enterBatch(*line, QStringLiteral("30"), QStringLiteral("5"), QStringLiteral("0.1"));
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);
    QTRY_VERIFY_WITH_TIMEOUT(line->doserInfo(0).haveDoneWeight > 0, batchBoundMs);

    // The cable goes: the line's device and its path vanish under the open port.
    const int upBefore = int(logText(*line).count(QStringLiteral("Связь установлена")));
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    QTRY_COMPARE_WITH_TIMEOUT(line->currentLineState(), PAUSE_STATE, eventBoundMs);
    QVERIFY(line->doserInfo(0).hasError);
    const double doneAtPull = line->doserInfo(0).haveDoneWeight;
    const QList<QStringList> atPull = storeRows(roots, doserRowSql);
    QCOMPARE(atPull.size(), 1);
    QCOMPARE(atPull[0][5].toDouble(), doneAtPull);
    QCOMPARE(atPull[0][6], QStringLiteral("0"));

    // Plugged back: a new device under the same path, found without anyone's help.
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    QTRY_VERIFY_WITH_TIMEOUT(logText(*line).count(QStringLiteral("Связь установлена")) > upBefore, readyBoundMs);
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    QCOMPARE(line->currentLineState(), PAUSE_STATE);
    QCOMPARE(line->doserInfo(0).haveDoneWeight, doneAtPull);

    // The operator resumes: the batch ends as one, counted as delivered.
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    const double done = line->doserInfo(0).haveDoneWeight;
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    QCOMPARE(storeRows(roots, "SELECT count(*) FROM ButchInfoTable"), (QList<QStringList>{{QStringLiteral("1")}}));
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][6], QStringLiteral("1"));
    QVERIFY2(done >= 30 - 0.05, qPrintable(dosers[0].join('|')));
    compareWithDelivered(dosers[0][5], sim);
}

void TestLineBatch::lostLastDoseReadIsReadAgain()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 15);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    LineTap tap(sim.linkPath());
    QVERIFY(tap.isValid());
    auto line = startPanel(tap.panelPath());
    const auto noInspectorOnceThePanelGoes = qScopeGuard([&] { tap.setInspector({}); });
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    enterBatch(*line, QStringLiteral("20"), QStringLiteral("10"), QStringLiteral("0.05"));
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);

    // The doser does not hear the first read of the weight it made (0/1).
    int silenced = -1;
    double doneBefore = -1;
    tap.setInspector([&](const TappedRequest &r) {
        if (silenced < 0 && r.code == 0 && r.param == 1 && !r.write
            && sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored"))) {
            silenced = int(tap.requests().size()) - 1;
            doneBefore = line->doserInfo(0).haveDoneWeight;
        }
    });
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QVERIFY(silenced >= 0);
    QCOMPARE(doneBefore, 0.0);
    // The portion is neither counted as 0 nor left behind: the same phase asks
    // again (the dose counter, then the dose), then unloads.
    const QList<TappedRequest> requests = tap.requests();
    QCOMPARE(nextCycleRequest(requests, silenced), QStringLiteral("read 0/5"));
    qsizetype next = silenced + 1;
    while (isWeightRead(requests.at(next)))
        ++next;
    QCOMPARE(nextCycleRequest(requests, int(next)), QStringLiteral("read 0/1"));
    const double done = line->doserInfo(0).haveDoneWeight;
    tap.setInspector({});
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][5], QString::number(done, 'f', 3));
    compareWithDelivered(dosers[0][5], sim);
}

void TestLineBatch::lostWeightReadKeepsTheHopperFull()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 16);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    LineTap tap(sim.linkPath());
    QVERIFY(tap.isValid());
    Operator operatorAnswers;
    auto line = startPanel(tap.panelPath());
    const auto noInspectorOnceThePanelGoes = qScopeGuard([&] { tap.setInspector({}); });
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    // Two portions of 5, 1.2 s per phase.
    enterBatch(*line, QStringLiteral("10"), QStringLiteral("10"), QStringLiteral("0.04"));
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);

    // After the first portion is unloaded something falls into the hopper;
    // the panel sees it, then misses the weight read of the very pass that
    // looks at the hopper before the next portion.
    enum { Waiting, Filled, Silenced } stage = Waiting;
    int silenced = -1;
    double weightAfterMiss = -1;
    tap.setInspector([&](const TappedRequest &r) {
        if (!isWeightRead(r))
            return;
        const DoserInfo &d = line->doserInfo(0);
        const bool hopperCheckThisPass = d.workPhase == 0 && d.lastTick - d.phaseStart >= d.phaseDuration;
        if (stage == Waiting && d.workPhase == 0 && d.haveDoneWeight > 0 && !d.isWorking && d.weightInHopper < 0.1
            && !hopperCheckThisPass) {
            if (sim.command(QStringLiteral("weight 5"), QStringLiteral("hopper weight 5")))
                stage = Filled;
        } else if (stage == Filled && hopperCheckThisPass && d.weightInHopper > 4) {
            if (sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored"))) {
                stage = Silenced;
                silenced = int(tap.requests().size()) - 1;
            }
        } else if (stage == Silenced && weightAfterMiss < 0) {
            weightAfterMiss = d.weightInHopper;
        }
    });
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QCOMPARE(int(stage), int(Silenced));
    QVERIFY(operatorAnswers.texts.isEmpty());
    // The missed read left the weight as it was, so the hopper was unloaded, not dosed into.
    QCOMPARE(weightAfterMiss, 5.0);
    QCOMPARE(nextCycleRequest(tap.requests(), silenced), QStringLiteral("write 38/0"));
    QVERIFY2(!logText(*line).contains(line->doser(0)->errorText(9)), qPrintable(logText(*line)));
    const double done = line->doserInfo(0).haveDoneWeight;
    tap.setInspector({});
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    // What fell in was unloaded, not counted.
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][5], QString::number(done, 'f', 3));
    compareWithDelivered(dosers[0][5], sim);
}

enum RecordCase { LostOrder, LateAnswer, RefusedOrder, DoseCutShort, StopInPause, ReaderHoldsStore, DiskFull, LargeBatch };

void TestLineBatch::recordEqualsUnloaded_data()
{
    QTest::addColumn<int>("what");
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QString>("portion");
    QTest::addColumn<QString>("minutes");

    QTest::newRow("order without an answer") << int(LostOrder) << "20" << "10" << "0.05";
    QTest::newRow("late answer to another read") << int(LateAnswer) << "20" << "10" << "0.05";
    QTest::newRow("order taken, no dose made") << int(RefusedOrder) << "20" << "10" << "0.05";
    QTest::newRow("dose cut short by an error") << int(DoseCutShort) << "20" << "10" << "0.05";
    QTest::newRow("stopped in pause with a full hopper") << int(StopInPause) << "30" << "10" << "0.05";
    QTest::newRow("reader holding the store") << int(ReaderHoldsStore) << "20" << "10" << "0.05";
    QTest::newRow("full disk") << int(DiskFull) << "20" << "10" << "0.05";
    QTest::newRow("above 1000 kg") << int(LargeBatch) << "1234.567" << "50" << "0.2";
}

// Every way a count can go wrong, each ending with the batch's record
// against what the doser unloaded during the batch.
void TestLineBatch::recordEqualsUnloaded()
{
    QFETCH(int, what);
    QFETCH(QString, batch);
    QFETCH(QString, portion);
    QFETCH(QString, minutes);

    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 21);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    LineTap tap(sim.linkPath());
    QVERIFY(tap.isValid());
    Operator operatorAnswers;
    auto line = startPanel(tap.panelPath());
    const auto noInspectorOnceThePanelGoes = qScopeGuard([&] { tap.setInspector({}); });
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    if (what == LargeBatch) // a fast feed, so 25 portions take seconds
        QVERIFY(sim.command(QStringLiteral("set 44/0 3000"), QStringLiteral("44/0 = 3000")));
    if (what == RefusedOrder) // changed on the doser's keypad after the panel read it
        QVERIFY(sim.command(QStringLiteral("set 66/0 5"), QStringLiteral("66/0 = 5")));
    const double before = sim.unloaded();

    int orders = 0;
    bool fired = false;
    tap.setInspector([&](const TappedRequest &r) {
        if (r.write && r.code == 37 && ++orders == 1 && what == LostOrder)
            fired = sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored"));
        // The read of the last dose goes unheard, and an answer to an earlier
        // weight read turns up in its wait instead.
        if (what == LateAnswer && !fired && r.code == 0 && r.param == 1 && !r.write
            && sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored"))) {
            fired = true;
            emit line->doser(0)->hasGotDeviceAnswer(0, 0, QStringLiteral("4.286"), 1, 0, 0, 0);
        }
        if (what == DoseCutShort && !fired && isWeightRead(r) && line->doserInfo(0).isWorking
            && line->doserInfo(0).weightInHopper > 1)
            fired = sim.command(QStringLiteral("error 3"), QStringLiteral("error 3"));
    });

    enterBatch(*line, batch, portion, minutes);
    press(*line, "startButton");
    QCOMPARE(line->currentLineState(), WORK_STATE);

    switch (what) {
    case LostOrder:
    case LateAnswer:
    case LargeBatch:
        break;
    case RefusedOrder:
        // The doser idles with its counter unchanged: the line stops to say so.
        QTRY_COMPARE_WITH_TIMEOUT(line->currentLineState(), PAUSE_STATE, batchBoundMs);
        QVERIFY2(logText(*line).contains(QStringLiteral("команда \"набрать вес\" (37/0) принята, но не выполнена")),
                 qPrintable(logText(*line)));
        QCOMPARE(line->doserInfo(0).haveDoneWeight, 0.0);
        QVERIFY(sim.command(QStringLiteral("set 66/0 50"), QStringLiteral("66/0 = 50")));
        press(*line, "startButton");
        break;
    case DoseCutShort:
        QTRY_COMPARE_WITH_TIMEOUT(line->currentLineState(), PAUSE_STATE, batchBoundMs);
        QVERIFY(fired);
        press(*line, "startButton");
        break;
    case StopInPause:
        QVERIFY(QTest::qWaitFor([&] { return line->doserInfo(0).haveDoneWeight > 0 && portionPending(*line); },
                                batchBoundMs));
        press(*line, "stopButton");
        QCOMPARE(line->currentLineState(), PAUSE_STATE);
        operatorAnswers.choose(QStringLiteral("остановить работу"));
        press(*line, "stopButton");
        QCOMPARE(line->currentLineState(), STOP_STATE);
        QVERIFY2(QTest::qWaitFor([&] { return line->currentTask().isEmpty(); }, batchBoundMs), qPrintable(logText(*line)));
        QVERIFY2(logText(*line).contains(QStringLiteral("выгружено в партию")), qPrintable(logText(*line)));
        break;
    case ReaderHoldsStore:
    case DiskFull: {
        QVERIFY(QTest::qWaitFor([&] { return portionPending(*line); }, batchBoundMs));
        std::optional<StoreReader> reader;
        std::optional<FullDisk> disk;
        if (what == ReaderHoldsStore)
            reader.emplace(roots);
        else
            disk.emplace();
        QVERIFY(what == ReaderHoldsStore ? reader->isHolding() : disk->isFull());
        // The count stays in memory, the line stops until the store takes it.
        QTRY_COMPARE_WITH_TIMEOUT(line->currentLineState(), PAUSE_STATE, batchBoundMs);
        QVERIFY2(logText(*line).contains(QStringLiteral("не записан в базу данных")), qPrintable(logText(*line)));
        const double counted = line->doserInfo(0).haveDoneWeight;
        QVERIFY(counted > 0);
        reader.reset();
        disk.reset();
        press(*line, "startButton");
        QCOMPARE(line->currentLineState(), WORK_STATE);
        QCOMPARE(line->doserInfo(0).haveDoneWeight, counted); // not reloaded stale from the store
        break;
    }
    }
    if (what != StopInPause)
        QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    if (what == LateAnswer)
        QVERIFY(fired);
    if (what == LostOrder) {
        QVERIFY(fired);
        QVERIFY(orders >= 3); // the lost one was sent once more
    }

    const double unloaded = unloadedSince(sim, before);
    tap.setInspector({});
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][7], QStringLiteral("0"));
    compareWithUnloaded(dosers[0][5], unloaded, orders + 2);
    if (what == LargeBatch) {
        QCOMPARE(dosers[0][3], QStringLiteral("1234.567"));
        QVERIFY2(dosers[0][5].toDouble() >= 1234.517, qPrintable(dosers[0][5]));
        QVERIFY2(!dosers[0][5].contains(QLatin1Char('e')), qPrintable(dosers[0][5]));
    }
}

// A batch abandoned by a power cut leaves a portion in the hopper; it goes
// into the next batch, never out unrecorded, and closing the old batch is asked twice.
void TestLineBatch::abandonedHopperGoesIntoTheNextBatch()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 22);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));
    QProcess panel;
    panel.setProgram(QCoreApplication::applicationFilePath());
    panel.setArguments({QString::fromLatin1(panelChildArgument)});
    panel.start();
    QVERIFY(panel.waitForStarted());
    // Killed with a portion ordered after the first was counted.
    const bool pending = QTest::qWaitFor(
        [&] {
            const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight, weightInHopperState FROM DoserInfoTable_1000");
            return (!rows.isEmpty() && rows[0][0].toDouble() > 0 && rows[0][1] == QLatin1String("1"))
                   || panel.state() == QProcess::NotRunning;
        },
        batchBoundMs);
    QVERIFY(pending && panel.state() == QProcess::Running);
    ::kill(pid_t(panel.processId()), SIGKILL);
    QVERIFY(panel.waitForFinished());
    QVERIFY(QTest::qWaitFor([&] { return !sim.status().contains(QStringLiteral("working")); }, eventBoundMs));

    Operator operatorAnswers;
    operatorAnswers.chooseInTurn({QStringLiteral("новое задание"), QStringLiteral("отмена"), QStringLiteral("новое задание"),
                                  QStringLiteral("закрыть задание")});
    auto line = std::make_unique<Line>();
    line->show();
    line->InitSystem();
    // "новое задание", "отмена" on the second question, again, then "закрыть задание".
    QCOMPARE(operatorAnswers.texts.size(), 4);
    QVERIFY(operatorAnswers.texts[1].startsWith(QStringLiteral("закрыть задание № 1 незавершённым?")));
    QCOMPARE(line->currentLineState(), STOP_STATE);
    QVERIFY(line->currentTask().isEmpty());
    patient(*line);
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    enterBatch(*line, QStringLiteral("10"), QStringLiteral("5"), QStringLiteral("0.05"));
    press(*line, "startButton");
    QCOMPARE(line->currentTask(), QStringLiteral("2"));
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QVERIFY2(logText(*line).contains(QStringLiteral("от прерванного задания: учтён в партии")), qPrintable(logText(*line)));
    const double unloaded = unloadedSince(sim, 0);
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight FROM DoserInfoTable_1000 ORDER BY idButch");
    QCOMPARE(rows.size(), 2);
    compareWithUnloaded(QString::number(rows[0][0].toDouble() + rows[1][0].toDouble(), 'f', 3), unloaded, 12);
}

// Every entry field against values that make no sense: each refused with a
// notice naming the field and its limit, nothing sent to the doser or stored.
void TestLineBatch::entriesThatMakeNoSenseAreRefused()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 23);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    LineTap tap(sim.linkPath());
    QVERIFY(tap.isValid());
    Operator operatorAnswers;
    auto line = startPanel(tap.panelPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    enterBatch(*line, QStringLiteral("100"), QStringLiteral("10"), QStringLiteral("30"));
    press(*line, "startButton");
    press(*line, "stopButton"); // in pause the fields are open and every entry is stored
    QCOMPARE(line->currentLineState(), PAUSE_STATE);
    const QList<QStringList> stored = storeRows(roots, doserRowSql);
    const QList<QStringList> storedTime = storeRows(roots, "SELECT totalWorkTime FROM LineInfoTable");

    const struct {
        const char *field;
        const char *name;
        const char *limit;
    } fields[] = {{"taskWeight_1", "дозатор 1, вес партии: ", "от 0.001 до 999999.999"},
                  {"doseWeight_2", "дозатор 1, вес порции: ", "от 0.001 до 50.000 (НПВ)"},
                  {"doseFaultPlus_1", "дозатор 1, погрешность \"+\": ", "от 0.001 до 50.000 (НПВ)"},
                  {"doseFaultMinus_1", "дозатор 1, погрешность \"-\": ", "от 0.001 до 50.000 (НПВ)"},
                  {"totalWorkTime", "время набора партии: ", "от 0.01 до 9999.00"}};
    const QStringList values = {"", "0", "-5", "nan", "inf", "1e30", "0.0001", "99999999"};
    for (const auto &f : fields) {
        auto *field = widget<LineEditEmbedded>(*line, f.field);
        const QString shown = field->text();
        QStringList tried = values;
        if (qstrcmp(f.field, "taskWeight_1") && qstrcmp(f.field, "totalWorkTime"))
            tried << QStringLiteral("60"); // above the doser's capacity
        for (const QString &value : tried) {
            const int writesBefore = int(std::count_if(tap.requests().cbegin(), tap.requests().cend(),
                                                       [](const TappedRequest &r) { return r.write; }));
            operatorAnswers.texts.clear();
            field->enterText(value);
            const QString expected = QString::fromUtf8(f.name) + QStringLiteral("значение вне допустимого диапазона: ")
                                     + QString::fromUtf8(f.limit);
            QVERIFY2(QTest::qWaitFor([&] { return !operatorAnswers.texts.isEmpty(); }, eventBoundMs),
                     qPrintable(QString::fromUtf8(f.field) + QStringLiteral(" = ") + value));
            QCOMPARE(operatorAnswers.texts, QStringList{expected});
            QCOMPARE(field->text(), shown);
            // A pass of the kernel sends what an entry queued.
            const int weightReads = int(tap.requests().size());
            QVERIFY(QTest::qWaitFor([&] { return tap.requests().size() >= weightReads + 2; }, eventBoundMs));
            const QList<TappedRequest> requests = tap.requests();
            QCOMPARE(int(std::count_if(requests.cbegin(), requests.cend(), [](const TappedRequest &r) { return r.write; })),
                     writesBefore);
        }
    }
    QCOMPARE(storeRows(roots, doserRowSql), stored);
    QCOMPARE(storeRows(roots, "SELECT totalWorkTime FROM LineInfoTable"), storedTime);

    // Digits beyond the doser's decimals are rounded as the doser would, and shown as used.
    widget<LineEditEmbedded>(*line, "doseWeight_2")->enterText(QStringLiteral("1.2345"));
    QCOMPARE(widget<LineEditEmbedded>(*line, "doseWeight_2")->text(), QStringLiteral("1.235"));
    QCOMPARE(line->doserInfo(0).doseWeight, 1.235);
    QCOMPARE(storeRows(roots, "SELECT doseWeight FROM DoserInfoTable_1000"), (QList<QStringList>{{QStringLiteral("1.235")}}));
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
}

// By hand rather than QTEST_MAIN: run with panelChildArgument the program is
// the panel that batchSurvivesAKilledPanel kills.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(resources);
    if (argc > 1 && qstrcmp(argv[1], panelChildArgument) == 0)
        return runPanelChild();
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestLineBatch test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_linebatch.moc"
