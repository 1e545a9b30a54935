// The batch record equals what went into the batch: each way a count can go
// wrong on a real line, against what the doser simulator unloaded, and the
// operator's entries that make no sense, refused before they reach the doser
// or the store.
#include "panelharness.h"

#include "lineeditembedded.h"
#include "notifysocket.h"
#include "portionlogcheck.h"
#include "simulatorprocess.h"
#include "w250.h"

#include <QApplication>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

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

// A portion counted and the next one ordered and under way in the doser:
// the moment a power cut or a stop leaves a dose in the hopper.
bool secondPortionUnderWay(const TemporaryDataRoots &roots, SimulatorProcess &sim)
{
    const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight, weightInHopperState FROM DoserInfoTable_1000");
    return !rows.isEmpty() && rows[0][0].toDouble() > 0 && rows[0][1] == QLatin1String("1")
           && sim.status().contains(QStringLiteral("working"));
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
    const DoserInfo &d = line.controller()->doserInfo(0);
    return d.workPhase == 1 && d.weightInHopperState == 1;
}

} // namespace

class TestBatchRecord : public QObject
{
    Q_OBJECT

private slots:
    void recordEqualsUnloaded_data();
    void recordEqualsUnloaded();
    void killedWithAPortionInTheHopper_data();
    void killedWithAPortionInTheHopper();
    void terminatedMidBatchLosesNothing();
    void entriesThatMakeNoSenseAreRefused();
};

enum RecordCase { LostOrder, LateAnswer, RefusedOrder, DoseCutShort, StopInPause, CutShortThenStopped, ReaderHoldsStore, DiskFull, LargeBatch,
                  UnloadUnanswered, UnloadNotCarriedOut, OrderIgnored, StrayFrames, StrayDose };

void TestBatchRecord::recordEqualsUnloaded_data()
{
    QTest::addColumn<int>("what");
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QString>("portion");
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QString>("countedBy"); // a portion the log holds counted so
    QTest::addColumn<int>("n");             // the fault's own figure: divisions of drift, a share of echoed answers

    QTest::newRow("order without an answer") << int(LostOrder) << "20" << "10" << "0.05" << "dose" << 0;
    QTest::newRow("late answer to another read") << int(LateAnswer) << "20" << "10" << "0.05" << "dose" << 0;
    QTest::newRow("order taken, no dose made") << int(RefusedOrder) << "20" << "10" << "0.05" << "none" << 0;
    QTest::newRow("dose cut short by an error") << int(DoseCutShort) << "20" << "10" << "0.05" << "hopper" << 0;
    // The dose under way at the pause ends in the doser, which answers for it at the stop.
    QTest::newRow("stopped in pause with a full hopper") << int(StopInPause) << "30" << "10" << "0.05" << "dose" << 0;
    QTest::newRow("dose cut short, then stopped") << int(CutShortThenStopped) << "30" << "10" << "0.05" << "stop" << 0;
    QTest::newRow("reader holding the store") << int(ReaderHoldsStore) << "20" << "10" << "0.05" << "dose" << 0;
    QTest::newRow("full disk") << int(DiskFull) << "20" << "10" << "0.05" << "dose" << 0;
    QTest::newRow("above 1000 kg") << int(LargeBatch) << "1234.567" << "50" << "0.2" << "dose" << 0;
    // The batch's last unload; a second batch follows, and each record is held against its own unloads.
    QTest::newRow("unload carried out, answer lost") << int(UnloadUnanswered) << "10" << "5" << "0.05" << "dose" << 0;
    QTest::newRow("unload answered, not carried out") << int(UnloadNotCarriedOut) << "10" << "5" << "0.05" << "dose" << 0;
    // The empty hopper's drift is no product: the ignored order stops the line.
    for (int divisions : {0, 1, 2})
        QTest::addRow("order ignored, empty hopper reading %d divisions", divisions)
            << int(OrderIgnored) << "20" << "10" << "0.05" << "none" << divisions;
    for (int share : {5, 20})
        QTest::addRow("stray copies of %d %% of the answers", share) << int(StrayFrames) << "20" << "5" << "0.05" << "dose" << share;
    // A repeater's frame of the doser's own, well formed, ahead of the answer to the read of the last dose.
    QTest::newRow("stray last dose ahead of the answer") << int(StrayDose) << "20" << "5" << "0.05" << "dose" << 0;
}

// Every way a count can go wrong, each ending with the batch's record
// against what the doser unloaded during the batch.
void TestBatchRecord::recordEqualsUnloaded()
{
    QFETCH(int, what);
    QFETCH(QString, batch);
    QFETCH(QString, portion);
    QFETCH(QString, minutes);
    QFETCH(QString, countedBy);
    QFETCH(int, n);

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
    if (what == OrderIgnored)
        QVERIFY(sim.command(QStringLiteral("offset %1").arg(n), QStringLiteral("weight reads")));
    if (what == StrayFrames)
        QVERIFY(sim.command(QStringLiteral("echo 5 %1").arg(n), QStringLiteral("sent again")));
    const double before = sim.unloaded();

    int orders = 0;
    bool fired = false;
    bool refusing = false;
    tap.setInspector([&](const TappedRequest &r) {
        // The first order meets a capacity changed on the doser's keypad for
        // that one request only, so no read of the panel's ever sees it.
        if (refusing && what == RefusedOrder)
            refusing = !sim.command(QStringLiteral("set 66/0 50"), QStringLiteral("66/0 = 50"));
        if (r.write && r.code == 37 && ++orders == 1 && what == RefusedOrder)
            fired = refusing = sim.command(QStringLiteral("set 66/0 5"), QStringLiteral("66/0 = 5"));
        if (r.write && r.code == 37 && orders == 1 && what == LostOrder)
            fired = sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored"));
        if (r.write && r.code == 37 && orders == 1 && what == OrderIgnored)
            fired = sim.command(QStringLiteral("ignore-order"), QStringLiteral("not carried out"));
        // The unload of the portion that completes the batch.
        if (r.write && r.code == 38 && !fired && (what == UnloadUnanswered || what == UnloadNotCarriedOut)
            && line->controller()->doserInfo(0).haveDoneWeight >= batch.toDouble() - 0.05)
            fired = what == UnloadUnanswered ? sim.command(QStringLiteral("mute-unload"), QStringLiteral("without an answer"))
                                             : sim.command(QStringLiteral("ignore-unload"), QStringLiteral("not carried out"));
        // The read of the last dose goes unheard, and an answer to an earlier
        // weight read turns up in its wait instead.
        if (what == LateAnswer && !fired && r.code == 0 && r.param == 1 && !r.write
            && sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored"))) {
            fired = true;
            emit line->controller()->doserDevice(0)->hasGotDeviceAnswer(0, 0, QStringLiteral("4.286"), 1, 0, 0, 0);
        }
        if (what == StrayDose && !fired && r.code == 0 && r.param == 1 && !r.write) {
            tap.sendToPanel(LineTap::replyFrame(1, 0, 1, 7.777, 3));
            fired = true;
        }
        if ((what == DoseCutShort || what == CutShortThenStopped) && !fired && isWeightRead(r) && line->controller()->doserInfo(0).isWorking
            && line->controller()->doserInfo(0).weightInHopper > 1)
            fired = sim.command(QStringLiteral("error 3"), QStringLiteral("error 3"));
    });

    enterBatch(*line, batch, portion, minutes);
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);

    switch (what) {
    case LostOrder:
    case LateAnswer:
    case LargeBatch:
        break;
    case UnloadUnanswered:
    case UnloadNotCarriedOut:
    case StrayFrames:
    case StrayDose:
        break;
    case OrderIgnored:
    case RefusedOrder:
        // The doser idles with its counter unchanged: the line stops to say so.
        QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, batchBoundMs);
        QVERIFY2(logText(*line).contains(QStringLiteral("команда \"набрать вес\" (37/0) принята, но не выполнена")),
                 qPrintable(logText(*line)));
        QCOMPARE(line->controller()->doserInfo(0).haveDoneWeight, 0.0);
        QVERIFY(fired && !refusing);
        if (what == OrderIgnored)
            QVERIFY(sim.command(QStringLiteral("offset 0"), QStringLiteral("true weight")));
        press(*line, "startButton");
        QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
        break;
    case DoseCutShort:
        QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, batchBoundMs);
        QVERIFY(fired);
        press(*line, "startButton");
        QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
        break;
    case StopInPause:
    case CutShortThenStopped:
        if (what == StopInPause) {
            QVERIFY(QTest::qWaitFor([&] { return line->controller()->doserInfo(0).haveDoneWeight > 0 && portionPending(*line); },
                                    batchBoundMs));
            press(*line, "stopButton");
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, batchBoundMs);
            QVERIFY(fired);
        }
        QCOMPARE(line->controller()->currentLineState(), PAUSE_STATE);
        operatorAnswers.choose(QStringLiteral("остановить работу"));
        press(*line, "stopButton");
        QTRY_COMPARE(line->controller()->currentLineState(), STOP_STATE);
        QVERIFY2(QTest::qWaitFor([&] { return line->controller()->currentTask().isEmpty(); }, batchBoundMs), qPrintable(logText(*line)));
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
        QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, batchBoundMs);
        QVERIFY2(logText(*line).contains(QStringLiteral("не записан в базу данных")), qPrintable(logText(*line)));
        const double counted = line->controller()->doserInfo(0).haveDoneWeight;
        QVERIFY(counted > 0);
        reader.reset();
        disk.reset();
        press(*line, "startButton");
        QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
        QCOMPARE(line->controller()->doserInfo(0).haveDoneWeight, counted); // not reloaded stale from the store
        break;
    }
    }
    if (what != StopInPause && what != CutShortThenStopped)
        QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    if (what == LateAnswer)
        QVERIFY(fired);
    if (what == LostOrder) {
        QVERIFY(fired);
        QVERIFY(orders >= 3); // the lost one was sent once more
    }

    if (what == UnloadUnanswered || what == UnloadNotCarriedOut || what == StrayDose)
        QVERIFY(fired);
    const double unloaded = unloadedSince(sim, before);
    if (what == UnloadUnanswered || what == UnloadNotCarriedOut) {
        // A second batch takes nothing of the first's.
        QVERIFY2(QTest::qWaitFor([&] { return line->controller()->currentTask().isEmpty(); }, eventBoundMs), qPrintable(logText(*line)));
        enterBatch(*line, batch, portion, minutes);
        press(*line, "startButton");
        QTRY_COMPARE(line->controller()->currentTask(), QStringLiteral("2"));
        QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
        const double second = unloadedSince(sim, before + unloaded);
        const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight FROM DoserInfoTable_1000 WHERE idButch = 2");
        QCOMPARE(rows.size(), 1);
        compareWithUnloaded(rows[0][0], second, 4);
        QVERIFY2(!logText(*line).contains(QStringLiteral("от прерванного задания")), qPrintable(logText(*line)));
    }
    tap.setInspector({});
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    const QList<QStringList> dosers = storeRows(roots, doserRowSql + QByteArray(" WHERE idButch = 1"));
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][7], QStringLiteral("0"));
    compareWithUnloaded(dosers[0][5], unloaded, orders + 2);
    const QString store = roots.dataDir() + QStringLiteral("/miscdb/data.db");
    const QString disagreement = portionLogDisagreement(store, QStringLiteral("1"));
    QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
    const QStringList counts = portionCountedBy(store, QStringLiteral("1"));
    QVERIFY2(counts.contains(countedBy), qPrintable(counts.join(QLatin1Char(' '))));
    QVERIFY2(!counts.contains(QString()), qPrintable(counts.join(QLatin1Char(' ')))); // no order left open
    if (what == LargeBatch) {
        QCOMPARE(dosers[0][3], QStringLiteral("1234.567"));
        QVERIFY2(dosers[0][5].toDouble() >= 1234.517, qPrintable(dosers[0][5]));
        QVERIFY2(!dosers[0][5].contains(QLatin1Char('e')), qPrintable(dosers[0][5]));
    }
}

void TestBatchRecord::killedWithAPortionInTheHopper_data()
{
    QTest::addColumn<bool>("resume");
    QTest::addColumn<bool>("unloaded"); // the doser's keypad unloaded the dose while the panel was down
    QTest::addColumn<QString>("leftover"); // closed: the operator's answer for what its hopper holds
    QTest::newRow("closed: the hopper into the closed batch") << false << false << "в партию № 1";
    QTest::newRow("closed: the hopper to waste") << false << false << "в отход";
    QTest::newRow("resumed: the dose made goes into the batch") << true << false << "";
    QTest::newRow("resumed after the dose was unloaded") << true << true << "";
}

// A power cut leaves a portion ordered and not counted: the doser ends the
// dose on its own (and may even unload it). Resumed, the batch settles the
// order from the doser's own count before anything new is sent: the dose
// counter moved since the order, so its last dose goes into the batch;
// abandoned, the hopper goes into the next batch, never out unrecorded, and
// closing the old batch is asked twice, and where its hopper goes: into the
// closed batch or to waste, never into the next batch (of another component).
// Either way the portion log says how it was counted and sums to the record.
void TestBatchRecord::killedWithAPortionInTheHopper()
{
    QFETCH(bool, resume);
    QFETCH(bool, unloaded);
    QFETCH(QString, leftover);
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 22);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));
    ChildPanel panel;
    // Killed while the doser makes a portion ordered after the first was counted.
    const bool pending = QTest::qWaitFor([&] { return secondPortionUnderWay(roots, sim) || !panel.isRunning(); }, batchBoundMs);
    QVERIFY2(pending && panel.isRunning(), qPrintable(panel.log()));
    QVERIFY(panel.kill());
    QVERIFY(QTest::qWaitFor([&] { return !sim.status().contains(QStringLiteral("working")); }, eventBoundMs));
    if (unloaded) {
        QVERIFY(sim.command(QStringLiteral("unload"), QStringLiteral("keypad")));
        QVERIFY(QTest::qWaitFor([&] { return !sim.status().contains(QStringLiteral("working")); }, eventBoundMs));
    }
    const QString store = roots.dataDir() + QStringLiteral("/miscdb/data.db");

    Operator operatorAnswers;
    if (resume) {
        operatorAnswers.chooseInTurn({QStringLiteral("возобновить работу")});
        auto line = std::make_unique<Line>();
        line->show();
        line->InitSystem();
        QTRY_COMPARE(line->controller()->currentTask(), QStringLiteral("1"));
        QTRY_COMPARE(line->controller()->currentLineState(), PAUSE_STATE);
        patient(*line);
        QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
        press(*line, "startButton");
        QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
        QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
        QVERIFY2(!logText(*line).contains(QStringLiteral("от набранной порции")), qPrintable(logText(*line)));
        const double unloadedInAll = unloadedSince(sim, 0);
        line.reset();
        QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
        const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight FROM DoserInfoTable_1000");
        QCOMPARE(rows.size(), 1);
        compareWithUnloaded(rows[0][0], unloadedInAll, 12);
        const QString disagreement = portionLogDisagreement(store, QStringLiteral("1"));
        QVERIFY2(disagreement.isEmpty(), qPrintable(disagreement));
        // Every portion by the doser's own count; none marked not carried out.
        const QStringList counts = portionCountedBy(store, QStringLiteral("1"));
        QVERIFY2(counts.size() >= 3 && counts.count(QStringLiteral("dose")) == counts.size(),
                 qPrintable(counts.join(QLatin1Char(' '))));
        return;
    }
    operatorAnswers.chooseInTurn({QStringLiteral("новое задание"), QStringLiteral("отмена"), QStringLiteral("новое задание"),
                                  QStringLiteral("закрыть задание"), leftover});
    auto line = std::make_unique<Line>();
    line->show();
    line->InitSystem();
    // "новое задание", "отмена" on the second question, again, then "закрыть задание".
    QTRY_COMPARE(operatorAnswers.texts.size(), 4);
    QVERIFY(operatorAnswers.texts[1].startsWith(QStringLiteral("закрыть задание № 1 незавершённым?")));
    QCOMPARE(line->controller()->currentLineState(), STOP_STATE);
    QCOMPARE(line->controller()->currentTask(), QStringLiteral("1"));
    // What is entered while it closes is for the next batch, not the closing one's record.
    line->W250ComponentChanged(1, QStringLiteral("добавка"));
    widget<LineEditEmbedded>(*line, "taskWeight_1")->enterText(QStringLiteral("7"));
    patient(*line);
    // The batch is closed once the operator has said where its hopper goes and it is unloaded.
    QVERIFY2(QTest::qWaitFor([&] { return line->controller()->currentTask().isEmpty(); }, batchBoundMs), qPrintable(logText(*line)));
    QCOMPARE(operatorAnswers.texts.size(), 5);
    QVERIFY2(operatorAnswers.texts[4].startsWith(QStringLiteral("дозатор 1: в бункере ")), qPrintable(operatorAnswers.texts[4]));
    QVERIFY2(operatorAnswers.texts[4].endsWith(QStringLiteral(" кг от задания № 1")), qPrintable(operatorAnswers.texts[4]));
    QCOMPARE(operatorAnswers.buttons[4], QStringLiteral("в партию № 1|в отход"));
    const double unloadedBefore = unloadedSince(sim, 0);

    // A batch of another component takes nothing of the first's.
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    enterBatch(*line, QStringLiteral("10"), QStringLiteral("5"), QStringLiteral("0.05"));
    line->W250ComponentChanged(1, QStringLiteral("добавка"));
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentTask(), QStringLiteral("2"));
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QCOMPARE(operatorAnswers.texts.size(), 5);
    const double unloadedInSecond = unloadedSince(sim, unloadedBefore);
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight FROM DoserInfoTable_1000 ORDER BY idButch");
    QCOMPARE(rows.size(), 2);
    QCOMPARE(storeRows(roots, "SELECT productName, taskWeight FROM DoserInfoTable_1000 WHERE idButch = 1"),
             (QList<QStringList>{{component, QStringLiteral("%1.000").arg(childBatch)}}));
    for (const QString &id : {QStringLiteral("1"), QStringLiteral("2")}) {
        const QString disagreement = portionLogDisagreement(store, id);
        QVERIFY2(disagreement.isEmpty(), qPrintable(id + QStringLiteral(": ") + disagreement));
    }
    const bool waste = leftover == QStringLiteral("в отход");
    // The abandoned order goes the way the operator said: counted in its batch by the doser's count, or to waste.
    QCOMPARE(portionCountedBy(store, QStringLiteral("1")), (QStringList{"dose", waste ? "waste" : "dose"}));
    const QList<QStringList> wasted = storeRows(roots, "SELECT madeWeight FROM PortionLog WHERE countedBy = 'waste'");
    QCOMPARE(wasted.size(), waste ? 1 : 0);
    compareWithUnloaded(rows[0][0], unloadedBefore - (waste ? wasted[0][0].toDouble() : 0), 3);
    compareWithUnloaded(rows[1][0], unloadedInSecond, 3);
    const QStringList second = portionCountedBy(store, QStringLiteral("2"));
    QVERIFY2(second.size() >= 2 && second.count(QStringLiteral("dose")) == second.size(), qPrintable(second.join(QLatin1Char(' '))));
}

// systemd's stop mid-batch: the panel pauses the batch as the operator's
// "пауза" does (the dose under way finishes in the doser) and ends with
// status 0, its watchdog pinged all along; the next start resumes the batch,
// and the record equals what the doser unloaded.
void TestBatchRecord::terminatedMidBatchLosesNothing()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 25);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));
    NotifySocket socket;
    QVERIFY(socket.isValid());
    const qint64 periodMs = 1500;
    socket.exportTo(periodMs * 1000);
    ChildPanel panel;
    QVERIFY2(socket.waitFor("READY=1", readyBoundMs), qPrintable(panel.log()));
    const qint64 ready = socket.elapsedMs();
    const bool pending = QTest::qWaitFor(
        [&] {
            socket.collect(); // pings are timed as they are taken
            return secondPortionUnderWay(roots, sim) || !panel.isRunning();
        },
        batchBoundMs);
    QVERIFY2(pending && panel.isRunning(), qPrintable(panel.log()));
    QVERIFY(socket.count("WATCHDOG=1", ready) >= 3);
    const QString gap = socket.pingGapProblem(ready, periodMs);
    QVERIFY2(gap.isEmpty(), qPrintable(gap));

    QCOMPARE(panel.terminate(), 0);
    QVERIFY2(panel.log().contains(QStringLiteral("ЗАДАНИЕ ПРИОСТАНОВЛЕНО № 1")), qPrintable(panel.log()));
    socket.collect();
    QCOMPARE(socket.count("STOPPING=1"), 1);
    QVERIFY(QTest::qWaitFor([&] { return !sim.status().contains(QStringLiteral("working")); }, eventBoundMs));

    Operator operatorAnswers;
    operatorAnswers.chooseInTurn({QStringLiteral("возобновить работу")});
    auto line = std::make_unique<Line>();
    line->show();
    line->InitSystem();
    QTRY_COMPARE(line->controller()->currentTask(), QStringLiteral("1"));
    QTRY_COMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    patient(*line);
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QVERIFY2(logText(*line).contains(batchFinished), qPrintable(logText(*line)));
    const double unloaded = unloadedSince(sim, 0);
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight, weightInHopperState FROM DoserInfoTable_1000");
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][1], QStringLiteral("0"));
    compareWithUnloaded(rows[0][0], unloaded, 8);
}

// Every entry field against values that make no sense: each refused with a
// notice naming the field and its limit, nothing sent to the doser or stored.
void TestBatchRecord::entriesThatMakeNoSenseAreRefused()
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
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    press(*line, "stopButton"); // in pause the fields are open and every entry is stored
    QCOMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    // The start's error reset goes out on its own; only what the entries would send counts below.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QList<TappedRequest> requests = tap.requests();
            return std::any_of(requests.cbegin(), requests.cend(), [](const TappedRequest &r) { return r.write && r.code == 17; });
        },
        eventBoundMs));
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
    QCOMPARE(line->controller()->doserInfo(0).doseWeight, 1.235);
    QTRY_COMPARE(storeRows(roots, "SELECT doseWeight FROM DoserInfoTable_1000"), (QList<QStringList>{{QStringLiteral("1.235")}}));
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
}

PANEL_TEST_MAIN(TestBatchRecord)

#include "tst_batchrecord.moc"
