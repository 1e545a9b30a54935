// The line controller against the doser simulator on a real pseudo-terminal:
// whole batches counted against what the doser delivered, the portion
// arithmetic, errors, pause and stop, a batch that outlives a killed panel,
// and answers the line loses at the moments that matter.
#include "panelharness.h"

#include "kvel21link.h"
#include "lineeditembedded.h"
#include "delivered.h"
#include "simulatorprocess.h"
#include "stderrcapture.h"
#include "w250.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QProgressBar>
#include <QTest>
#include <QTextBrowser>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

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
    void batchSurvivesAKilledPanel_data();
    void batchSurvivesAKilledPanel();
    void cablePullPausesTheBatch();
    void lostLastDoseReadIsReadAgain();
    void lostWeightReadKeepsTheHopperFull();
    void unreadParameterStaysInViewAndIsReadThroughABatch();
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
    QCOMPARE(LineController::phaseDurationFor(minutes, batch, portion), ms);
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
    QCOMPARE(DoserCycle::portionWeightFor(remaining, portion, &n), weight);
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
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("РАБОТА"));
    QCOMPARE(line->controller()->currentTask(), QStringLiteral("1"));

    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QCOMPARE(line->controller()->currentLineState(), STOP_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("ОСТАНОВ"));
    QVERIFY(operatorAnswers.texts.isEmpty());
    const DoserInfo info = line->controller()->doserInfo(0);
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
    compareWithDelivered(done.toDouble(), sim);
}

void TestLineBatch::startRefused_data()
{
    QTest::addColumn<bool>("named");
    QTest::addColumn<QString>("batch");
    QTest::addColumn<QString>("portion");
    QTest::addColumn<bool>("capacityLost");
    QTest::addColumn<bool>("consoleOpen");
    QTest::addColumn<QString>("notice");

    QTest::newRow("no component") << false << "20" << "10" << false << false << incompleteText;
    QTest::newRow("no batch weight") << true << "" << "10" << false << false << incompleteText;
    QTest::newRow("portion weight 0") << true << "20" << "0" << false << false << incompleteText;
    // Everything entered, but the doser's capacity (66/0) never answered:
    // the empty hopper cannot be judged. The notice says what is missing.
    QTest::newRow("capacity not read") << true << "20" << "10" << true << false
                                       << QStringLiteral("дозатор 1: параметры дозатора ещё не прочитаны: НПВ (66/0)");
    // The test console holds the line: nothing would be sent to the doser.
    QTest::newRow("devices not polled") << true << "20" << "10" << false << true
                                        << QStringLiteral("опрос дозаторов остановлен: работа не может быть начата");
}

void TestLineBatch::startRefused()
{
    QFETCH(bool, named);
    QFETCH(QString, batch);
    QFETCH(QString, portion);
    QFETCH(bool, capacityLost);
    QFETCH(bool, consoleOpen);
    QFETCH(QString, notice);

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
    QVERIFY(line->controller()->doserDevice(0)->isWeightDecimalsKnown());
    QCOMPARE(line->controller()->doserDevice(0)->isMaxCapacityKnown(), !capacityLost);
    QCOMPARE(capacityReads > 0, capacityLost);

    if (named)
        line->W250ComponentChanged(1, component);
    if (!batch.isEmpty())
        widget<LineEditEmbedded>(*line, "taskWeight_1")->enterText(batch);
    if (!portion.isEmpty())
        widget<LineEditEmbedded>(*line, "doseWeight_2")->enterText(portion);
    line->TotalWorkTimeEntered(QStringLiteral("0.05"));

    if (consoleOpen)
        line->ShowKvel21TestGui();
    StderrCapture capture;
    press(*line, "startButton");
    const QString written = capture.text();

    // A portion weight of 0 is refused as it is entered, naming the field; the start then finds none.
    QTRY_COMPARE(operatorAnswers.texts.size(), portion == QLatin1String("0") ? 2 : 1);
    QCOMPARE(operatorAnswers.texts.last(), notice);
    if (portion == QLatin1String("0"))
        QVERIFY2(operatorAnswers.texts.first().startsWith(QStringLiteral("дозатор 1, вес порции: значение вне")),
                 qPrintable(operatorAnswers.texts.first()));
    QCOMPARE(line->controller()->currentLineState(), STOP_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("ОСТАНОВ"));
    QVERIFY(line->controller()->currentTask().isEmpty());
    QVERIFY(storeRows(roots, "SELECT id FROM ButchInfoTable").isEmpty());
    QCOMPARE(written.contains(QStringLiteral("дозатор 1: параметры дозатора ещё не прочитаны")), capacityLost);
}

void TestLineBatch::errorPausesStartResumesStopEnds()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 13);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    W250 *doser = line->controller()->doserDevice(0);
    enterBatch(*line, QStringLiteral("20"), QStringLiteral("10"), QStringLiteral("0.05"));
    int weightReads = 0;
    int resets = 0;
    QObject counting; // goes before the counters, and with it the connection
    connect(doser, &Device::hasGotDeviceAnswer, &counting, [&](int code, int param) {
        weightReads += code == 0 && param == 0 && doser->lastReplyAnswered();
        resets += code == 17 && doser->lastReplyAnswered();
    });
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    // The start resets the doser's errors; a fault raised before that reset is answered would be cleared by it.
    QTRY_VERIFY_WITH_TIMEOUT(resets >= 1, eventBoundMs);

    // A portion outside its tolerance (6) is logged once and reset once: the line works on.
    QSignalSpy errors(doser, &KVEL21Device::hasErrorMes);
    QVERIFY(sim.command(QStringLiteral("error 6"), QStringLiteral("error 6")));
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), eventBoundMs);
    QCOMPARE(errors.first().first().toInt(), 6);
    const int seen = weightReads;
    QTRY_VERIFY_WITH_TIMEOUT(weightReads >= seen + 3, eventBoundMs); // the kernel went on a few passes since
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY(!line->controller()->doserInfo(0).hasError);
    QCOMPARE(logText(*line).count(QStringLiteral("дозатор 1: ") + doser->errorText(6)), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!sim.status().contains(QStringLiteral("error 6")), eventBoundMs); // reset by the panel
    QVERIFY(widget<QLabel>(*line, "error_1")->isHidden());

    // Any other error pauses the line and shows in the log.
    QVERIFY(sim.command(QStringLiteral("error 3"), QStringLiteral("error 3")));
    QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, eventBoundMs);
    QCOMPARE(stateText(*line), QStringLiteral("ПАУЗА"));
    QCOMPARE(widget<QPushButton>(*line, "stopButton")->text(), QStringLiteral("останов"));
    QVERIFY(line->controller()->doserInfo(0).hasError);
    QVERIFY(!widget<QLabel>(*line, "error_1")->isHidden());
    QVERIFY2(logText(*line).contains(QStringLiteral("дозатор 1: ") + doser->errorText(3)), qPrintable(logText(*line)));

    // Start resets the doser's error and resumes the batch.
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("РАБОТА"));
    QCOMPARE(widget<QPushButton>(*line, "stopButton")->text(), QStringLiteral("пауза"));
    QTRY_VERIFY_WITH_TIMEOUT(!line->controller()->doserInfo(0).hasError, eventBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(sim.status().contains(QStringLiteral(", phase ")), eventBoundMs); // no error standing
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);

    // Stop pauses; a second stop asks, and only "остановить работу" ends the batch.
    press(*line, "stopButton");
    QCOMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    operatorAnswers.choose(QStringLiteral("отмена"));
    press(*line, "stopButton");
    QTRY_COMPARE(operatorAnswers.texts, QStringList{QStringLiteral("текущее задание не завершено")});
    QTRY_VERIFY(!line->controller()->pendingQuestion());
    QCOMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    operatorAnswers.choose(QStringLiteral("остановить работу"));
    press(*line, "stopButton");
    QTRY_COMPARE(operatorAnswers.texts.size(), 2);
    QTRY_COMPARE(line->controller()->currentLineState(), STOP_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("ОСТАНОВ"));
    QTRY_VERIFY_WITH_TIMEOUT(line->controller()->currentTask().isEmpty(), eventBoundMs);
    QVERIFY(!logText(*line).contains(batchFinished));
    // The log tells the batch's story as the operator made it.
    const QString log = logText(*line);
    QStringList told;
    for (const char *event : {"НАЧАТО", "ПРОДОЛЖЕНО", "ПРИОСТАНОВЛЕНО", "ОСТАНОВЛЕНО"}) {
        const QString line = QStringLiteral(")  ЗАДАНИЕ %1 № 1 \"").arg(QString::fromUtf8(event));
        told << QStringLiteral("%1 %2").arg(QString::fromUtf8(event)).arg(log.count(line));
    }
    QCOMPARE(told, (QStringList{"НАЧАТО 1", "ПРОДОЛЖЕНО 1", "ПРИОСТАНОВЛЕНО 1", "ОСТАНОВЛЕНО 1"}));

    const QList<QStringList> batches = storeRows(roots, "SELECT id, endDate, endTime FROM ButchInfoTable");
    QCOMPARE(batches.size(), 1);
    QVERIFY2(!batches[0][1].isEmpty() && !batches[0][2].isEmpty(), qPrintable(batches[0].join('|')));
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][6], QStringLiteral("0")); // not finished, only stopped
}

void TestLineBatch::batchSurvivesAKilledPanel_data()
{
    QTest::addColumn<QString>("dosers");
    QTest::newRow("one doser") << QString();
    QTest::newRow("three dosers") << QStringLiteral("1,2,3");
}

void TestLineBatch::batchSurvivesAKilledPanel()
{
    QFETCH(QString, dosers);
    // The line's dosers: the simulator serves them all, the panels (the killed one too) take them from the setting.
    QList<int> addresses{1};
    QStringList simArguments;
    if (!dosers.isEmpty()) {
        addresses.clear();
        for (const QString &address : dosers.split(QLatin1Char(',')))
            addresses << address.toInt();
        simArguments << QStringLiteral("--address") << dosers;
        qputenv("BATCHPANEL_DOSERS", dosers.toLatin1());
    }
    const auto unsetDosers = qScopeGuard([] { qunsetenv("BATCHPANEL_DOSERS"); });
    TemporaryDataRoots roots;
    const auto doserRows = [&](int address) {
        const QByteArray sql = QByteArray(doserRowSql).replace("DoserInfoTable_1000", "DoserInfoTable_" + QByteArray::number(address) + "000");
        return storeRows(roots, sql.constData());
    };
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 14, simArguments);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));

    // A panel of its own runs the batch until the power goes.
    ChildPanel panel;
    const QString journal = roots.dataDir() + QStringLiteral("/miscdb/data.db-journal");
    const bool counted = QTest::qWaitFor(
        [&] {
            // Read without a lock, a count may be one still being written: it is
            // in the store once the write's journal is gone.
            const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight FROM DoserInfoTable_1000");
            return (!rows.isEmpty() && rows[0][0].toDouble() > 0 && !QFile::exists(journal)) || !panel.isRunning();
        },
        batchBoundMs);
    QVERIFY2(counted && panel.isRunning(), qPrintable(panel.log()));
    QVERIFY(panel.kill());
    // A write the kill cut short is rolled back from its journal, as the next panel's store does on opening.
    recoverStore(roots);

    for (int address : std::as_const(addresses))
        QCOMPARE(doserRows(address).size(), 1);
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
    QTRY_COMPARE(operatorAnswers.texts.size(), 1);
    QVERIFY2(operatorAnswers.texts[0].startsWith(QStringLiteral("последнее задание не завершено\nзадание № 1: мука, набрано ")),
             qPrintable(operatorAnswers.texts[0]));
    QVERIFY2(operatorAnswers.texts[0].endsWith(QStringLiteral(" из 25.000")), qPrintable(operatorAnswers.texts[0]));
    QCOMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    QCOMPARE(stateText(*line), QStringLiteral("ПАУЗА"));
    QCOMPARE(line->controller()->currentTask(), QStringLiteral("1"));
    QCOMPARE(widget<LineEditEmbedded>(*line, "taskWeight_1")->text(), QStringLiteral("25.0"));
    QCOMPARE(widget<LineEditEmbedded>(*line, "doseWeight_2")->text(), QStringLiteral("5.0"));
    QCOMPARE(widget<QGroupBox>(*line, "doserGroupBox_1")->title(), component);
    QCOMPARE(line->controller()->doserInfo(0).productName, component);
    QCOMPARE(line->controller()->doserInfo(0).haveDoneWeight, doneAtKill);
    QTRY_COMPARE_WITH_TIMEOUT(widget<LineEditEmbedded>(*line, "taskWeight_2")->text(),
                              QString::number(doneAtKill, 'f', 3), eventBoundMs);

    // A shorter batch time for the rest: stored now, taken up when the batch resumes.
    line->TotalWorkTimeEntered(QStringLiteral("0.03"));
    QTRY_COMPARE(storeRows(roots, "SELECT totalWorkTime FROM LineInfoTable"),
             (QList<QStringList>{{QStringLiteral("0.03")}}));
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QCOMPARE(operatorAnswers.texts.size(), 1);
    const double done = line->controller()->doserInfo(0).haveDoneWeight;
    // Each frame shows its own doser's done weight, and its bar that part of the batch weight: all of it.
    for (int i = 0; i < line->controller()->doserCount(); ++i) {
        const DoserInfo &d = line->controller()->doserInfo(i);
        QTRY_COMPARE_WITH_TIMEOUT(doserField(*line, 8, d.doserId)->text(), QString::number(d.haveDoneWeight, 'f', 3),
                                  eventBoundMs);
        const auto *bar = line->findChild<QProgressBar *>(QStringLiteral("doserProgress_%1").arg(d.doserId));
        QVERIFY(bar);
        QCOMPARE(bar->value(), qBound(0, qRound(bar->maximum() * d.haveDoneWeight / d.taskWeight), bar->maximum()));
        QVERIFY2(bar->value() >= bar->maximum() * 99 / 100, qPrintable(QString::number(bar->value())));
    }
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    // One batch, resumed, not a second one.
    const QList<QStringList> batches = storeRows(roots, "SELECT id, endDate FROM ButchInfoTable");
    QCOMPARE(batches.size(), 1);
    QVERIFY(!batches[0][1].isEmpty());
    const QList<QStringList> rows = storeRows(roots, doserRowSql);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0], (QStringList{"1", "1", component, "25.000", "5.000", QString::number(done, 'f', 3), "1", "0"}));
    QVERIFY2(done >= childBatch.toDouble() - 0.05, qPrintable(rows[0].join('|')));
    if (dosers.isEmpty()) {
        compareWithDelivered(rows[0][5].toDouble(), sim);
        return;
    }
    // Each doser's own row, resumed and finished, equal to what it delivered.
    for (int address : std::as_const(addresses)) {
        const QList<QStringList> row = doserRows(address);
        QCOMPARE(row.size(), 1);
        QCOMPARE(row[0].mid(0, 5), (QStringList{"1", QString::number(address), component, "25.000", "5.000"}));
        QCOMPARE(row[0].mid(6), (QStringList{"1", "0"}));
        QVERIFY2(row[0][5].toDouble() >= childBatch.toDouble() - 0.05, qPrintable(row[0].join('|')));
        compareWithDelivered(row[0][5].toDouble(), sim, address);
    }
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
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QTRY_VERIFY_WITH_TIMEOUT(line->controller()->doserInfo(0).haveDoneWeight > 0, batchBoundMs);

    // The cable goes: the line's device and its path vanish under the open port.
    const int upBefore = int(logText(*line).count(QStringLiteral("Связь установлена")));
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, eventBoundMs);
    QVERIFY(line->controller()->doserInfo(0).hasError);
    const double doneAtPull = line->controller()->doserInfo(0).haveDoneWeight;
    const QList<QStringList> atPull = storeRows(roots, doserRowSql);
    QCOMPARE(atPull.size(), 1);
    QCOMPARE(atPull[0][5].toDouble(), doneAtPull);
    QCOMPARE(atPull[0][6], QStringLiteral("0"));

    // Plugged back: a new device under the same path, found without anyone's help.
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    QTRY_VERIFY_WITH_TIMEOUT(logText(*line).count(QStringLiteral("Связь установлена")) > upBefore, readyBoundMs);
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    QCOMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    QCOMPARE(line->controller()->doserInfo(0).haveDoneWeight, doneAtPull);

    // The operator resumes: the batch ends as one, counted as delivered.
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    const double done = line->controller()->doserInfo(0).haveDoneWeight;
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    QCOMPARE(storeRows(roots, "SELECT count(*) FROM ButchInfoTable"), (QList<QStringList>{{QStringLiteral("1")}}));
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][6], QStringLiteral("1"));
    QVERIFY2(done >= 30 - 0.05, qPrintable(dosers[0].join('|')));
    compareWithDelivered(dosers[0][5].toDouble(), sim);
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
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);

    // The doser does not hear the first read of the weight it made (0/1).
    int silenced = -1;
    double doneBefore = -1;
    tap.setInspector([&](const TappedRequest &r) {
        if (silenced < 0 && r.code == 0 && r.param == 1 && !r.write
            && sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored"))) {
            silenced = int(tap.requests().size()) - 1;
            doneBefore = line->controller()->doserInfo(0).haveDoneWeight;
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
    const double done = line->controller()->doserInfo(0).haveDoneWeight;
    tap.setInspector({});
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][5], QString::number(done, 'f', 3));
    compareWithDelivered(dosers[0][5].toDouble(), sim);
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
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);

    // After the first portion is unloaded something falls into the hopper;
    // the panel sees it, then misses the weight read of the very pass that
    // looks at the hopper before the next portion.
    enum { Waiting, Filled, Silenced } stage = Waiting;
    int silenced = -1;
    double weightAfterMiss = -1;
    tap.setInspector([&](const TappedRequest &r) {
        if (!isWeightRead(r))
            return;
        const DoserInfo &d = line->controller()->doserInfo(0);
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
    QVERIFY2(!logText(*line).contains(line->controller()->doserDevice(0)->errorText(9)), qPrintable(logText(*line)));
    const double done = line->controller()->doserInfo(0).haveDoneWeight;
    tap.setInspector({});
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    // What fell in was unloaded, not counted.
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QCOMPARE(dosers[0][5], QString::number(done, 'f', 3));
    compareWithDelivered(dosers[0][5].toDouble(), sim);
}

// A parameter the doser never gives is read again about once a second on a
// clock of its own (a start does not put it off), and its notice stays in
// the doser's column while good answers come.
void TestLineBatch::unreadParameterStaysInViewAndIsReadThroughABatch()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 17);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    LineTap tap(sim.linkPath());
    QVERIFY(tap.isValid());
    int reads = 0;
    tap.setInspector([&](const TappedRequest &r) {
        if (r.code == 92 && r.param == 0 && !r.write && sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored")))
            ++reads;
    });
    Operator operatorAnswers;
    auto line = startPanel(tap.panelPath());
    // A silence must end as a missed answer well within the walk's own second
    // per read, or every walk fails on it and starts over.
    line->controller()->doserDevice(0)->deviceLink()->setReadTimeout(200);
    const auto noInspectorOnceThePanelGoes = qScopeGuard([&] { tap.setInspector({}); });
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    const QString unread = QStringLiteral("не удалось прочитать параметры: 92/0");
    QTRY_VERIFY_WITH_TIMEOUT(logText(*line).contains(unread), readyBoundMs);
    // Idle for a few re-reads: a clock a start restarts would put the next ones off as long.
    const int walkReads = reads;
    QTRY_VERIFY_WITH_TIMEOUT(reads >= walkReads + 4, readyBoundMs);

    enterBatch(*line, QStringLiteral("20"), QStringLiteral("10"), QStringLiteral("0.05"));
    press(*line, "startButton");
    const int atStart = reads;
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QVERIFY2(reads > atStart, qPrintable(QStringLiteral("%1 reads before the start, %2 after").arg(atStart).arg(reads)));
    QVERIFY2(widget<QTextBrowser>(*line, "w250TextBrowser")->toPlainText().contains(unread),
             qPrintable(widget<QTextBrowser>(*line, "w250TextBrowser")->toPlainText()));
    tap.setInspector({});
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
}

PANEL_TEST_MAIN(TestLineBatch)

#include "tst_linebatch.moc"
