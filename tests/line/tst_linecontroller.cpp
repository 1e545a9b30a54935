// The line controller on its own, without a window, against the doser
// simulator on a real pseudo-terminal: a whole batch counted against what the
// doser delivered, a pause and a resume, a stop in pause that the operator
// confirms through the question hook.
#include "batchstore.h"
#include "kvel21link.h"
#include "linecontroller.h"
#include "serialport.h"
#include "delivered.h"
#include "doserlist.h"
#include "portionlogcheck.h"
#include "simulatorprocess.h"
#include "temporarydataroots.h"
#include "w250.h"

#include <QSet>
#include <QDateTime>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Bounds that only keep a broken run from hanging; every wait ends on its event.
constexpr int readyBoundMs = 30000;
constexpr int batchBoundMs = 90000;
constexpr int eventBoundMs = 20000;
// A simulator starved on a busy machine may answer late; two late answers
// would read as a lost connection, which is not what these tests are about.
constexpr int patientReadTimeoutMs = 1000;

const QString component = QStringLiteral("мука");

// The controller on the simulator's line, as the window sets it up, with what it logs kept.
struct Bench
{
    // addresses: the line's dosers, as BATCHPANEL_DOSERS lists them.
    // holdQuestions: the questions wait for the test's own answerQuestion().
    explicit Bench(const QString &path, const QString &addresses = QStringLiteral("1"), bool holdQuestions = false)
        : holdAnswers(holdQuestions)
    {
        port.open(path);
        link = std::make_unique<KVEL21Link>(&port);
        link->setReadTimeout(patientReadTimeoutMs);
        controller = std::make_unique<LineController>();
        QObject::connect(controller.get(), &LineController::messageLogged, controller.get(),
                         [this](const QString &line) { log << line; });
        QObject::connect(controller.get(), &LineController::noticeRaised, controller.get(),
                         [this](const QString &text) { notices << text; });
        // Answered as the window does, from the event loop once the question is out.
        QObject::connect(controller.get(), &LineController::questionAsked, controller.get(),
                         [this](LineController::Question question, const QString &text) {
                             questions << text;
                             if (holdAnswers)
                                 return;
                             QMetaObject::invokeMethod(
                                 controller.get(),
                                 [this, question] { controller->answerQuestion(question, answers.contains(question)); },
                                 Qt::QueuedConnection);
                         });
        controller->setUp();
        controller->createDosers(link.get(), doserListSetting(addresses));
        QSignalSpy opened(controller.get(), &LineController::storeOpened);
        controller->InitDataDb();
        storeReady = opened.wait(eventBoundMs) && opened.first().first().toBool();
        unfinishedAtStart = controller->CheckUnfinishedTask();
        controller->startKernel();
    }
    ~Bench()
    {
        // The dosers go before the link they talk through, the link before the port.
        controller.reset();
        link.reset();
        port.close();
    }

    bool logged(const QString &text) const
    {
        for (const QString &line : log)
            if (line.contains(text))
                return true;
        return false;
    }
    // Waits for the batch to run to its end (not to a pause on the way) and be closed.
    bool batchEnds() const
    {
        const QString ended = QStringLiteral("ЗАДАНИЕ ЗАВЕРШЕНО");
        if (!QTest::qWaitFor([&] { return logged(ended) || controller->currentLineState() == PAUSE_STATE; },
                             batchBoundMs))
            return false;
        // The stop state closes the batch on the pass after the last one.
        return logged(ended) && QTest::qWaitFor([&] { return controller->currentTask().isEmpty(); }, eventBoundMs);
    }
    bool doserReady() const
    {
        for (int i = 0; i < controller->doserCount(); ++i) {
            const W250 *doser = controller->doserDevice(i);
            if (!logged(doser->name() + QStringLiteral(": Связь установлена")) || !doser->isWeightDecimalsKnown()
                || !doser->isMaxCapacityKnown())
                return false;
        }
        return controller->doserCount() > 0;
    }
    // Every doser of a line of several its own component and weights.
    void enterLineBatch(double batch, double portion, double minutes)
    {
        for (int i = 0; i < controller->doserCount(); ++i) {
            const int address = controller->doserInfo(i).doserId;
            controller->W250ComponentChanged(address, component + QString::number(address));
            controller->setDoserWeight(i, 4, batch + address);
            controller->setDoserWeight(i, 5, portion);
        }
        controller->setTotalWorkTime(minutes);
    }
    void enterBatch(double batch, double portion, double minutes)
    {
        controller->W250ComponentChanged(1, component);
        controller->setDoserWeight(0, 4, batch);
        controller->setDoserWeight(0, 5, portion);
        controller->setTotalWorkTime(minutes);
    }

    SerialPort port;
    std::unique_ptr<KVEL21Link> link;
    std::unique_ptr<LineController> controller;
    QStringList log;
    QStringList notices;
    QStringList questions;
    QList<LineController::Question> answers; // answered with their first choice
    bool holdAnswers = false;                // questions wait for the test's own answer
    bool storeReady = false;
    bool unfinishedAtStart = false;
};

// The doser's row of batch id as the store reads it back; found tells whether there is one.
StoredDoserRow storedRow(const QString &id, int address = 1, bool *found = nullptr)
{
    BatchStore store(BatchStore::panelPath());
    StoredDoserRow row;
    bool read = false; // stays false when the read fails
    store.readDoserRow(BatchStore::doserTable(QString::number(address) + QStringLiteral("000")), id, &row, &read);
    if (found)
        *found = read;
    return read ? row : StoredDoserRow();
}

// Each doser's row of a finished batch: its own component and weights, done, and what its simulated doser delivered.
void compareLineRecords(const QString &id, SimulatorProcess &sim, const QList<int> &addresses,
                        double batch, double portion)
{
    for (int address : addresses) {
        const StoredDoserRow row = storedRow(id, address);
        QCOMPARE(row.doserId, address);
        QCOMPARE(row.productName, component + QString::number(address));
        QCOMPARE(row.taskWeight, batch + address);
        QCOMPARE(row.doseWeight, portion);
        QCOMPARE(row.decimals, 3);
        QVERIFY(row.butchFinished);
        QCOMPARE(row.weightInHopperState, 0);
        QVERIFY2(row.haveDoneWeight >= batch + address - 0.05, qPrintable(row.haveDoneWeightText));
        compareWithDelivered(row.haveDoneWeight, sim, address);
    }
    // Every doser's portions in the log, numbered on their own and summing to its record.
    const QString disagreement = portionLogDisagreement(BatchStore::panelPath(), id);
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
}

QStringList unfinishedBatches()
{
    BatchStore store(BatchStore::panelPath());
    QStringList ids;
    store.unfinishedBatches(&ids);
    return ids;
}

} // namespace

class TestLineController : public QObject
{
    Q_OBJECT

private slots:
    void wholeBatch();
    void pauseAndResume();
    void stopInPauseIsAsked();
    void resumeQuestionHoldsTheBatch();
    void lineOfThree();
    void errorOnOneDoserPausesTheLine();
    void silentDoserPausesTheLine();
    void doserLeftOutGetsNoRecord();
    void refusedListMakesNoDoser();
    void stoppedLineRests();
};

void TestLineController::wholeBatch()
{
    TemporaryDataRoots roots;
    // Traced, so each dose the doser was ordered and made can be read back from its side of the line.
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 11, {QStringLiteral("--trace")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    double done = -1;
    QStringList published; // each portion event's number and ordered weight
    {
        Bench bench(sim.linkPath());
        LineController &c = *bench.controller;
        QVERIFY(bench.storeReady);
        QVERIFY(!bench.unfinishedAtStart);
        QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
        QCOMPARE(c.currentLineState(), STOP_STATE);
        // The batch starts from a resting kernel.
        QTRY_VERIFY_WITH_TIMEOUT(c.isResting(), eventBoundMs);

        QSignalSpy states(&c, &LineController::lineStateChanged);
        QSignalSpy started(&c, &LineController::batchStarted);
        QSignalSpy portions(&c, &LineController::portionCounted);
        QSignalSpy finished(&c, &LineController::batchFinished);
        bench.enterBatch(20, 10, 0.05);
        c.StartButtonPressed();
        QVERIFY2(bench.notices.isEmpty(), qPrintable(bench.notices.join('\n')));
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        QCOMPARE(c.currentTask(), QStringLiteral("1"));
        QCOMPARE(started.size(), 1);
        QCOMPARE(states.size(), 1);

        QVERIFY2(bench.batchEnds(), qPrintable(bench.log.join('\n')));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toString(), QStringLiteral("1"));
        QCOMPARE(c.currentLineState(), STOP_STATE);
        QVERIFY(bench.questions.isEmpty());

        const DoserInfo &info = c.doserInfo(0);
        QVERIFY(info.butchFinished);
        QVERIFY2(info.haveDoneWeight >= 20 - info.doseFaultMinus, qPrintable(QString::number(info.haveDoneWeight)));
        // Every portion published is in the total.
        double counted = 0;
        for (const QList<QVariant> &portion : std::as_const(portions))
            counted += portion.at(2).toDouble();
        QVERIFY(portions.size() >= 2);
        QCOMPARE(portions.last().at(3).toDouble(), info.haveDoneWeight);
        QVERIFY(qAbs(counted - info.haveDoneWeight) < 0.0005 * portions.size());
        done = info.haveDoneWeight;
        for (const QList<QVariant> &portion : std::as_const(portions))
            published << portion.at(5).toString() + QLatin1Char(' ') + portion.at(6).toString();
    }
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    QVERIFY(unfinishedBatches().isEmpty());
    const StoredDoserRow row = storedRow(QStringLiteral("1"));
    QCOMPARE(row.productName, component);
    QCOMPARE(row.taskWeight, 20.0);
    QCOMPARE(row.doseWeight, 10.0);
    QCOMPARE(row.decimals, 3);
    QCOMPARE(row.haveDoneWeight, done);
    QVERIFY(row.butchFinished);
    QCOMPARE(row.weightInHopperState, 0);
    compareWithDelivered(row.haveDoneWeight, sim);

    // The log, portion by portion, is what the doser was ordered (37/0) and answered for its last dose (0/1).
    QStringList ordered;
    QStringList made;
    static const QRegularExpression order(QStringLiteral("write 37/0 = (\\S+)"));
    static const QRegularExpression lastDose(QStringLiteral("<- 0/1 = (\\S+)"));
    for (const QString &line : sim.output()) {
        if (const auto m = order.match(line); m.hasMatch())
            ordered << m.captured(1);
        else if (const auto m = lastDose.match(line); m.hasMatch() && !ordered.isEmpty())
            made << m.captured(1);
    }
    BatchStore store(BatchStore::panelPath());
    BatchPortions portions;
    QVERIFY(store.portionsOf(QStringLiteral("1"), &portions));
    QStringList loggedOrders;
    QStringList loggedMade;
    QStringList loggedEvents;
    for (const PortionRow &r : std::as_const(portions.rows)) {
        loggedEvents << QString::number(r.number) + QLatin1Char(' ') + r.ordered;
        QCOMPARE(r.countedBy, PortionCountedBy::LastDose);
        QVERIFY(!r.doseCounter.isEmpty());
        QVERIFY(QDateTime::fromString(r.orderedAt, Qt::ISODateWithMs) <= QDateTime::fromString(r.countedAt, Qt::ISODateWithMs));
        loggedOrders << r.ordered;
        loggedMade << r.made;
    }
    QCOMPARE(loggedOrders, ordered);
    QCOMPARE(loggedMade, made);
    QCOMPARE(published, loggedEvents);
    const QString disagreement = portionLogDisagreement(BatchStore::panelPath(), QStringLiteral("1"));
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
}

void TestLineController::pauseAndResume()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 17);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    double done = -1;
    {
        Bench bench(sim.linkPath());
        LineController &c = *bench.controller;
        QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
        bench.enterBatch(25, 5, 0.1);
        QSignalSpy portions(&c, &LineController::portionCounted);
        QSignalSpy paused(&c, &LineController::batchPaused);
        QSignalSpy resumed(&c, &LineController::batchResumed);
        c.StartButtonPressed();
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);

        // Paused once a portion is in the batch; the dose under way finishes in the doser.
        QTRY_VERIFY_WITH_TIMEOUT(!portions.isEmpty(), batchBoundMs);
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        c.StopButtonPressed();
        QCOMPARE(c.currentLineState(), PAUSE_STATE);
        QCOMPARE(paused.size(), 1);
        QCOMPARE(paused.first().at(1).toString(), QStringLiteral("оператор"));
        QVERIFY(bench.logged(QStringLiteral("ЗАДАНИЕ ПРИОСТАНОВЛЕНО № 1")));
        QVERIFY(bench.questions.isEmpty());
        const double atPause = c.doserInfo(0).haveDoneWeight;
        QVERIFY(atPause > 0);
        QVERIFY(atPause < 25);
        // The kernel goes on polling in pause, and counts nothing.
        const int seen = portions.size();
        QTRY_VERIFY_WITH_TIMEOUT(!c.doserInfo(0).isWorking, eventBoundMs);
        QCOMPARE(portions.size(), seen);
        QCOMPARE(c.currentTask(), QStringLiteral("1"));
        QVERIFY(unfinishedBatches().contains(QStringLiteral("1")));

        c.StartButtonPressed();
        QVERIFY2(bench.notices.isEmpty(), qPrintable(bench.notices.join('\n')));
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        QCOMPARE(resumed.size(), 1);
        QCOMPARE(resumed.first().first().toString(), QStringLiteral("1"));
        QVERIFY(bench.logged(QStringLiteral("ЗАДАНИЕ ПРОДОЛЖЕНО № 1")));
        QVERIFY(c.doserInfo(0).haveDoneWeight >= atPause);

        QVERIFY2(bench.batchEnds(), qPrintable(bench.log.join('\n')));
        QVERIFY(c.doserInfo(0).haveDoneWeight >= 25 - c.doserInfo(0).doseFaultMinus);
        done = c.doserInfo(0).haveDoneWeight;
    }
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    QVERIFY(unfinishedBatches().isEmpty());
    const StoredDoserRow row = storedRow(QStringLiteral("1"));
    QCOMPARE(row.haveDoneWeight, done);
    QVERIFY(row.butchFinished);
    compareWithDelivered(row.haveDoneWeight, sim);
    const QString disagreement = portionLogDisagreement(BatchStore::panelPath(), QStringLiteral("1"));
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
}

void TestLineController::stopInPauseIsAsked()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 19);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Bench bench(sim.linkPath());
    LineController &c = *bench.controller;
    QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
    bench.enterBatch(25, 5, 0.1);
    QSignalSpy portions(&c, &LineController::portionCounted);
    QSignalSpy finished(&c, &LineController::batchFinished);
    c.StartButtonPressed();
    QTRY_COMPARE(c.currentLineState(), WORK_STATE);
    QTRY_VERIFY_WITH_TIMEOUT(!portions.isEmpty(), batchBoundMs);
    c.StopButtonPressed();
    QCOMPARE(c.currentLineState(), PAUSE_STATE);

    // Unconfirmed, the batch stays paused.
    c.StopButtonPressed();
    QCOMPARE(bench.questions, QStringList{QStringLiteral("текущее задание не завершено")});
    QTRY_VERIFY_WITH_TIMEOUT(!c.pendingQuestion(), eventBoundMs);
    QCOMPARE(c.currentLineState(), PAUSE_STATE);

    bench.answers << LineController::Question::StopUnfinished;
    c.StopButtonPressed();
    QCOMPARE(bench.questions.size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(c.currentLineState(), STOP_STATE, eventBoundMs);
    QVERIFY(bench.logged(QStringLiteral("ЗАДАНИЕ ОСТАНОВЛЕНО № 1")));
    // What lies in the hopper goes into the batch before it is closed.
    QTRY_VERIFY_WITH_TIMEOUT(c.currentTask().isEmpty(), eventBoundMs);
    QCOMPARE(finished.size(), 1);
    QVERIFY(!bench.logged(QStringLiteral("ЗАДАНИЕ ЗАВЕРШЕНО")));
    QVERIFY(unfinishedBatches().isEmpty());
    QCOMPARE(storedRow(QStringLiteral("1")).haveDoneWeight, c.doserInfo(0).haveDoneWeight);
    const QString disagreement = portionLogDisagreement(BatchStore::panelPath(), QStringLiteral("1"));
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
}

// The operator answers the resume question at leisure: the kernel passes on
// meanwhile, and none of its passes closes the batch being asked about.
void TestLineController::resumeQuestionHoldsTheBatch()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 23);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    {
        Bench bench(sim.linkPath());
        LineController &c = *bench.controller;
        QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
        bench.enterBatch(25, 5, 0.1);
        QSignalSpy portions(&c, &LineController::portionCounted);
        c.StartButtonPressed();
        QTRY_VERIFY_WITH_TIMEOUT(!portions.isEmpty(), batchBoundMs);
        c.StopButtonPressed();
        QTRY_VERIFY_WITH_TIMEOUT(!c.doserInfo(0).isWorking, eventBoundMs);
    }
    const double atPause = storedRow(QStringLiteral("1")).haveDoneWeight;
    QVERIFY(atPause > 0);

    Bench bench(sim.linkPath(), QStringLiteral("1"), true);
    LineController &c = *bench.controller;
    QVERIFY(bench.unfinishedAtStart);
    QCOMPARE(c.pendingQuestion(), LineController::Question::UnfinishedAtStart);
    QCOMPARE(bench.questions.size(), 1);
    QVERIFY(bench.questions.first().startsWith(QStringLiteral("последнее задание не завершено")));
    QSignalSpy passes(&c, &LineController::kernelPassEnded);
    QTRY_VERIFY_WITH_TIMEOUT(passes.size() >= 10 && bench.doserReady(), readyBoundMs);
    QVERIFY(unfinishedBatches().contains(QStringLiteral("1")));

    c.answerQuestion(LineController::Question::UnfinishedAtStart, true);
    QVERIFY(!c.pendingQuestion());
    QTRY_COMPARE(c.currentLineState(), PAUSE_STATE);
    QCOMPARE(c.currentTask(), QStringLiteral("1"));
    QCOMPARE(c.doserInfo(0).haveDoneWeight, atPause);
    QCOMPARE(c.doserInfo(0).taskWeight, 25.0);
    QVERIFY(unfinishedBatches().contains(QStringLiteral("1")));
}

// A line of three on one bus: all three dose at once, the batch ends when the
// last reaches its weight, and each record is what its doser delivered.
void TestLineController::lineOfThree()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 31, {QStringLiteral("--address"), QStringLiteral("1,2,3")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    {
        Bench bench(sim.linkPath(), QStringLiteral("1,2,3"));
        LineController &c = *bench.controller;
        QCOMPARE(c.doserCount(), 3);
        QVERIFY(bench.storeReady);
        QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
        QSignalSpy portions(&c, &LineController::portionCounted);
        QSignalSpy finished(&c, &LineController::batchFinished);
        QList<std::pair<int, QString>> published;
        connect(&c, &LineController::lineStatePublished, this,
                [&](const QString &, const QString &, const QString &, const QList<std::pair<int, QString>> &dosers) {
                    published = dosers;
                });
        bench.enterLineBatch(10, 4, 0.05);
        c.StartButtonPressed();
        QVERIFY2(bench.notices.isEmpty(), qPrintable(bench.notices.join('\n')));
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        // The plant's state names every doser's component.
        QCOMPARE(published.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(published.at(i), std::make_pair(i + 1, c.doserInfo(i).productName));
        QVERIFY(!published.at(1).second.isEmpty());
        // Interleaved: every doser has a portion counted before any has its batch done.
        QVERIFY2(bench.batchEnds(), qPrintable(bench.log.join('\n')));
        QCOMPARE(finished.size(), 1);
        QSet<int> firstThree;
        for (int k = 0; k < 3; ++k)
            firstThree << portions.at(k).at(1).toInt();
        QCOMPARE(firstThree, (QSet<int>{1, 2, 3}));
        for (int i = 0; i < 3; ++i)
            QVERIFY(c.doserInfo(i).butchFinished);
    }
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    QVERIFY(unfinishedBatches().isEmpty());
    compareLineRecords(QStringLiteral("1"), sim, {1, 2, 3}, 10, 4);
}

// An error of doser 2 mid-batch pauses the line and names it; "пуск" resets
// it and the batch goes on to its end, every record what its doser delivered.
void TestLineController::errorOnOneDoserPausesTheLine()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 32, {QStringLiteral("--address"), QStringLiteral("1,2,3")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    {
        Bench bench(sim.linkPath(), QStringLiteral("1,2,3"));
        LineController &c = *bench.controller;
        QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
        QSignalSpy portions(&c, &LineController::portionCounted);
        QSignalSpy paused(&c, &LineController::batchPaused);
        QSignalSpy errors(&c, &LineController::doserError);
        bench.enterLineBatch(12, 4, 0.1);
        c.StartButtonPressed();
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        QTRY_VERIFY_WITH_TIMEOUT(portions.size() >= 3, batchBoundMs);

        QVERIFY(sim.command(QStringLiteral("error 3 @2"), QStringLiteral("error 3")));
        QTRY_COMPARE_WITH_TIMEOUT(c.currentLineState(), PAUSE_STATE, eventBoundMs);
        QVERIFY(c.doserInfo(1).hasError);
        QVERIFY(!c.doserInfo(0).hasError);
        QVERIFY(!c.doserInfo(2).hasError);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().at(0).toInt(), 2);
        QCOMPARE(errors.first().at(1).toInt(), 3);
        const QString text = c.doserDevice(1)->errorText(3);
        QVERIFY2(bench.logged(QStringLiteral("дозатор 2: ") + text), qPrintable(bench.log.join('\n')));
        QCOMPARE(paused.last().at(1).toString(), text);

        // The others keep what they counted; "пуск" resets the error and the batch goes on.
        c.StartButtonPressed();
        QVERIFY2(bench.notices.isEmpty(), qPrintable(bench.notices.join('\n')));
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        QVERIFY2(bench.batchEnds(), qPrintable(bench.log.join('\n')));
    }
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    compareLineRecords(QStringLiteral("1"), sim, {1, 2, 3}, 12, 4);
}

// Doser 3 goes silent for a while: the line pauses on its lost connection,
// the others keep what they counted, and once it answers again the batch is
// resumed and finished.
void TestLineController::silentDoserPausesTheLine()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 33, {QStringLiteral("--address"), QStringLiteral("1,2,3")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    {
        Bench bench(sim.linkPath(), QStringLiteral("1,2,3"));
        LineController &c = *bench.controller;
        QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
        QSignalSpy portions(&c, &LineController::portionCounted);
        bench.enterLineBatch(12, 4, 0.1);
        c.StartButtonPressed();
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        QTRY_VERIFY_WITH_TIMEOUT(portions.size() >= 3, batchBoundMs);

        QVERIFY(sim.command(QStringLiteral("silence 4 @3"), QStringLiteral("ignored")));
        QTRY_COMPARE_WITH_TIMEOUT(c.currentLineState(), PAUSE_STATE, eventBoundMs);
        QVERIFY(c.doserInfo(2).hasError);
        QVERIFY2(bench.logged(QStringLiteral("дозатор 3: ")), qPrintable(bench.log.join('\n')));
        QVERIFY(!c.doserInfo(0).hasError && !c.doserInfo(1).hasError);
        const double first = c.doserInfo(0).haveDoneWeight;
        const double second = c.doserInfo(1).haveDoneWeight;
        QVERIFY(first > 0 && second > 0);

        // Back on the line: its connection comes up, its parameters are read again.
        QTRY_VERIFY_WITH_TIMEOUT(!c.doserInfo(2).hasError, eventBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
        QVERIFY(c.doserInfo(0).haveDoneWeight >= first);
        QVERIFY(c.doserInfo(1).haveDoneWeight >= second);
        c.StartButtonPressed();
        QVERIFY2(bench.notices.isEmpty(), qPrintable(bench.notices.join('\n')));
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        QVERIFY2(bench.batchEnds(), qPrintable(bench.log.join('\n')));
    }
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    compareLineRecords(QStringLiteral("1"), sim, {1, 2, 3}, 12, 4);
}

// A doser left out of the batch doses nothing and gets no row.
void TestLineController::doserLeftOutGetsNoRecord()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 34, {QStringLiteral("--address"), QStringLiteral("1,2,3")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    {
        Bench bench(sim.linkPath(), QStringLiteral("1,2,3"));
        LineController &c = *bench.controller;
        QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
        QSignalSpy portions(&c, &LineController::portionCounted);
        bench.enterLineBatch(8, 4, 0.05);
        c.SetDoserEnable(2, false);
        c.StartButtonPressed();
        QTRY_COMPARE(c.currentLineState(), WORK_STATE);
        QVERIFY2(bench.batchEnds(), qPrintable(bench.log.join('\n')));
        for (const QList<QVariant> &portion : std::as_const(portions))
            QVERIFY(portion.at(1).toInt() != 2);
    }
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    bool found = true;
    storedRow(QStringLiteral("1"), 2, &found);
    QVERIFY(!found);
    compareLineRecords(QStringLiteral("1"), sim, {1, 3}, 8, 4);
    QVERIFY(!(sim.savedValue(0, 5, 2) >= 1)); // doser 2 made no dose
}

// A list the line cannot run makes no doser; the controller still runs.
void TestLineController::refusedListMakesNoDoser()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 35);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Bench bench(sim.linkPath(), QStringLiteral("1,1"));
    LineController &c = *bench.controller;
    QCOMPARE(c.doserCount(), 0);
    QVERIFY(bench.storeReady);
    QVERIFY2(bench.logged(doserListSetting(QStringLiteral("1,1")).refusal), qPrintable(bench.log.join('\n')));
    QSignalSpy passes(&c, &LineController::kernelPassEnded);
    QTRY_VERIFY_WITH_TIMEOUT(passes.size() >= 3, eventBoundMs);
    c.StartButtonPressed();
    QCOMPARE(c.currentLineState(), STOP_STATE);
    QCOMPARE(bench.notices, QStringList{QStringLiteral("укажите дозаторы, вес партии, вес порции и компонент")});
}

// A stopped line with nothing to do: the link keeps reading the weight, the
// kernel does not pass until a reply changes, and then shows the change.
void TestLineController::stoppedLineRests()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 36,
                         {QStringLiteral("--trace"), QStringLiteral("--address"), QStringLiteral("1,2")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Bench bench(sim.linkPath(), QStringLiteral("1,2"));
    LineController &c = *bench.controller;
    QTRY_VERIFY_WITH_TIMEOUT(bench.doserReady(), readyBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(c.isResting(), eventBoundMs);
    QVERIFY(c.isKernelRunning()); // the console and a start see a polled line

    QSignalSpy passes(&c, &LineController::kernelPassEnded);
    const auto weightReads = [&sim](int address) {
        sim.collectLines();
        const QString read = QStringLiteral("-> [%1.0.0.0] read 0/0").arg(address);
        return int(std::count_if(sim.output().cbegin(), sim.output().cend(),
                                 [&read](const QString &line) { return line.contains(read); }));
    };
    const int before1 = weightReads(1), before2 = weightReads(2);
    QTRY_VERIFY_WITH_TIMEOUT(weightReads(1) >= before1 + 10 && weightReads(2) >= before2 + 10, eventBoundMs);
    QCOMPARE(passes.size(), 0);

    QVERIFY(sim.command(QStringLiteral("weight 2.5 @2"), QStringLiteral("hopper weight")));
    QTRY_COMPARE_WITH_TIMEOUT(c.doserInfo(1).weightInHopper, 2.5, eventBoundMs);
    QCOMPARE(c.doserInfo(0).weightInHopper, 0.0);
    QVERIFY(passes.size() >= 1);
    QTRY_VERIFY_WITH_TIMEOUT(c.isResting(), eventBoundMs);

    // A missed answer wakes it too, and its passes read the doser again.
    const qsizetype woken = passes.size();
    QVERIFY(sim.command(QStringLiteral("silence 1 @1")));
    QTRY_VERIFY_WITH_TIMEOUT(passes.size() > woken, eventBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(c.isResting(), eventBoundMs);

    // What the operator asks wakes it at once.
    c.EnterDoseFault(0, 33, 0, 0.2);
    QVERIFY(!c.isResting());
}

QTEST_GUILESS_MAIN(TestLineController)
#include "tst_linecontroller.moc"
