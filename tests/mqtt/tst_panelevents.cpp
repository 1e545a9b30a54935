// The panel's events as the plant reads them, through a consumer that drops
// repeated event numbers: a panel killed mid-batch and started again, against
// the doser simulator and a real broker.
#include "eventconsumer.h"
#include "mosquittobroker.h"
#include "panelharness.h"
#include "simulatorprocess.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <signal.h>

namespace {

const QString lineName = QStringLiteral("L1");

} // namespace

class TestPanelEvents : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void killedPanelTellsTheBatchAsTheJournal();
};

void TestPanelEvents::cleanup()
{
    for (const char *name : {"BATCHPANEL_MQTT_URL", "BATCHPANEL_MQTT_LINE", "BATCHPANEL_COM1"})
        qunsetenv(name);
}

void TestPanelEvents::killedPanelTellsTheBatchAsTheJournal()
{
    TemporaryDataRoots roots;
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    MosquittoSubscriber sub(broker.port(), QStringLiteral("tst-panel"));
    QVERIFY(sub.start());
    auto taken = [&] { return takenMessages(sub.messages()); };
    auto held = [&] { return stateFields(heldState(taken())); };
    qputenv("BATCHPANEL_MQTT_URL", broker.url().toUtf8());
    qputenv("BATCHPANEL_MQTT_LINE", lineName.toUtf8());
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 23);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));

    // A panel of its own runs the batch until the power goes, a portion out.
    const QString batch = QStringLiteral("1");
    ChildPanel panel;
    const bool portionOut = QTest::qWaitFor(
        [&] { return batchStory(taken(), batch).contains(QLatin1String("portion")) || !panel.isRunning(); },
        batchBoundMs);
    QVERIFY2(portionOut && panel.isRunning(), qPrintable(panel.log()));
    QCOMPARE(held(), lineState(QStringLiteral("work"), batch, component));
    QVERIFY(panel.kill());
    // The broker saw the connection go and sent the will.
    QVERIFY(QTest::qWaitFor([&] { return !held().value(QLatin1String("online")).toBool(); }, eventBoundMs));

    // Started again, the panel asks about the batch; meanwhile the plant sees it paused.
    const QJsonObject paused = lineState(QStringLiteral("pause"), batch, component);
    QJsonObject heldWhileAsked;
    QStringList storyWhileAsked;
    Operator operatorAnswers;
    operatorAnswers.choose(QStringLiteral("возобновить работу"));
    std::unique_ptr<Line> line;
    operatorAnswers.beforeAnswer = [&] {
        if (line)
            patient(*line);
        (void)QTest::qWaitFor([&] { return held() == paused; }, eventBoundMs);
        heldWhileAsked = held();
        storyWhileAsked = batchStory(taken(), batch);
    };
    line = std::make_unique<Line>();
    line->show();
    line->InitSystem();
    QTRY_COMPARE(operatorAnswers.texts.size(), 1);
    QCOMPARE(heldWhileAsked, paused);
    QVERIFY2(storyWhileAsked.endsWith(QStringLiteral("paused")), qPrintable(storyWhileAsked.join(QLatin1Char(' '))));

    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    const QJsonObject stopped = lineState(QStringLiteral("stop"), QString(), component);
    QVERIFY2(QTest::qWaitFor([&] { return held() == stopped; }, eventBoundMs), qPrintable(describe(held())));

    QString problems;
    const QList<TakenMessage> all = takenMessages(sub.messages(), &problems);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
    QStringList story = batchStory(all, batch);
    story.removeAll(QStringLiteral("portion"));
    QCOMPARE(story, (QStringList{QStringLiteral("started"), QStringLiteral("paused"), QStringLiteral("resumed"),
                                 QStringLiteral("finished")}));
    // Weights with the doser's three decimals; the record's total as the store keeps it.
    const QRegularExpression weights(QStringLiteral("\"doneWeight\":\\d+\\.\\d{3},.*\"weight\":\\d+\\.\\d{3}\\}$"));
    QByteArray finished;
    for (const TakenMessage &m : all) {
        if (m.topic.endsWith(QLatin1String("/portion")))
            QVERIFY2(weights.match(QString::fromUtf8(m.text)).hasMatch(), m.text.constData());
        if (m.topic.endsWith(QLatin1String("/finished")))
            finished = m.text;
    }
    const QList<QStringList> dosers = storeRows(roots, doserRowSql);
    QCOMPARE(dosers.size(), 1);
    QVERIFY2(finished.contains("\"doneWeight\":" + dosers[0][5].toUtf8() + ','), finished.constData());
    line.reset();
}

PANEL_TEST_MAIN(TestPanelEvents)

#include "tst_panelevents.moc"
