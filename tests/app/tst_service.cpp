// The panel as a systemd service: READY and the watchdog's pings on a
// notification socket the test owns, SIGTERM ending it in order, and the
// training panel on a doser of its own.
#include "batchpublisher.h"
#include "demodoser.h"
#include "linehistorywriter.h"
#include "notifysocket.h"
#include "panelharness.h"
#include "servicenotifier.h"
#include "simulatorprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QThread>

namespace {

// The panel program itself, started as the kiosk starts it.
class PanelProgram
{
public:
    explicit PanelProgram(const QStringList &arguments = {})
    {
        m_process.setProgram(QStringLiteral(BATCHPANEL_PATH));
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start();
        m_process.waitForStarted();
    }
    ~PanelProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    QString output()
    {
        if (m_process.isOpen())
            m_output += QString::fromUtf8(m_process.readAll());
        return m_output;
    }
    bool waitForOutput(const QString &text)
    {
        return QTest::qWaitFor([&] { return output().contains(text) || m_process.state() == QProcess::NotRunning; },
                               readyBoundMs)
               && output().contains(text);
    }
    // SIGTERM; the exit status, or -1 when it did not end in order.
    int terminate()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(eventBoundMs) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        output();
        return m_process.exitCode();
    }

private:
    QProcess m_process;
    QString m_output;
};

} // namespace

class TestService : public QObject
{
    Q_OBJECT

private slots:
    void watchdogFollowsTheEnvironment_data();
    void watchdogFollowsTheEnvironment();
    void watchdogPingsComeFromTheGuiThread();
    void readyComesBeforeTheResumeQuestion();
    void demoPanelRunsOnADoserOfItsOwn();
};

void TestService::watchdogFollowsTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("usec");
    QTest::addColumn<QByteArray>("pid");
    QTest::addColumn<int>("interval");
    QTest::newRow("watched") << QByteArray("3000000") << QByteArray() << 1000;
    QTest::newRow("this process") << QByteArray("600000") << QByteArray::number(QCoreApplication::applicationPid()) << 200;
    QTest::newRow("another process") << QByteArray("3000000") << QByteArray("1") << 0;
    QTest::newRow("no watchdog") << QByteArray() << QByteArray() << 0;
}

void TestService::watchdogFollowsTheEnvironment()
{
    QFETCH(QByteArray, usec);
    QFETCH(QByteArray, pid);
    QFETCH(int, interval);
    NotifySocket socket;
    socket.exportTo(usec.toLongLong());
    if (!pid.isEmpty())
        qputenv("WATCHDOG_PID", pid);
    ServiceNotifier notifier;
    qunsetenv("WATCHDOG_PID");
    QCOMPARE(notifier.isWatched(), interval > 0);
    QCOMPARE(notifier.pingIntervalMs(), interval);
}

// A GUI thread stuck for longer than the watchdog period sends nothing, so
// systemd sees it; once it runs again, so do the pings.
void TestService::watchdogPingsComeFromTheGuiThread()
{
    NotifySocket socket;
    QVERIFY(socket.isValid());
    socket.exportTo(300000);
    ServiceNotifier notifier;
    notifier.notifyReady();
    QVERIFY(socket.waitFor("READY=1", eventBoundMs));
    QVERIFY(QTest::qWaitFor([&] { socket.collect(); return socket.count("WATCHDOG=1") >= 3; }, eventBoundMs));

    socket.clear();
    QThread::msleep(1000); // the GUI thread blocked for more than three periods
    socket.collect();
    QCOMPARE(socket.count("WATCHDOG=1"), 0);
    QVERIFY(socket.waitFor("WATCHDOG=1", eventBoundMs));
}

// READY comes while the resume question waits for the operator, the pings go
// on under it, and SIGTERM then ends the panel with the batch left as it was.
void TestService::readyComesBeforeTheResumeQuestion()
{
    TemporaryDataRoots roots;
    QVERIFY(QDir().mkpath(roots.dataDir() + QStringLiteral("/miscdb")));
    {
        LineHistoryWriter history(roots.dataDir() + QStringLiteral("/miscdb/data.db"));
        QVERIFY(history.init());
        const QString id = history.startBatch(QStringLiteral("2026.12.14"), QStringLiteral("08:00"), QStringLiteral("30"),
                                              {{QStringLiteral("DoserInfoTable_1000"), QStringLiteral("1"), component,
                                                QStringLiteral("25"), QStringLiteral("5")}});
        QCOMPARE(id, QStringLiteral("1"));
        QVERIFY(history.countPortion(id, QStringLiteral("DoserInfoTable_1000"), QStringLiteral("5.01")));
    }
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 41);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));
    NotifySocket socket;
    QVERIFY(socket.isValid());
    const qint64 periodMs = 1500;
    socket.exportTo(periodMs * 1000);

    PanelProgram panel;
    QVERIFY2(socket.waitFor("READY=1", readyBoundMs), qPrintable(panel.output()));
    QVERIFY2(panel.waitForOutput(QStringLiteral("есть не завершенное задание")), qPrintable(panel.output()));
    const qint64 questionShown = socket.elapsedMs();
    QVERIFY(QTest::qWaitFor([&] { socket.collect(); return socket.count("WATCHDOG=1", questionShown) >= 7; }, batchBoundMs));
    const QString gap = socket.pingGapProblem(questionShown, periodMs);
    QVERIFY2(gap.isEmpty(), qPrintable(gap));

    QCOMPARE(panel.terminate(), 0);
    socket.collect();
    QCOMPARE(socket.count("STOPPING=1"), 1);
    const QList<QStringList> batches = storeRows(roots, "SELECT id, endDate FROM ButchInfoTable");
    QCOMPARE(batches, (QList<QStringList>{{QStringLiteral("1"), QString()}}));
    QCOMPARE(storeRows(roots, "SELECT haveDoneWeight FROM DoserInfoTable_1000"), (QList<QStringList>{{QStringLiteral("5.01")}}));
}

// The training panel: its own simulator as "COM1", its own data root, no
// plant broker, "ДЕМО" on the window; the simulator ends with the panel.
void TestService::demoPanelRunsOnADoserOfItsOwn()
{
    TemporaryDataRoots roots;
    qputenv("BATCHPANEL_W250SIM", W250SIM_PATH);
    qputenv("BATCHPANEL_MQTT_URL", "mqtt://127.0.0.1:1883");
    qputenv("BATCHPANEL_COM1", "/nonexistent/plant-line");
    {
        PanelProgram panel({QStringLiteral("--demo")});
        QVERIFY2(panel.waitForOutput(QStringLiteral(" дозатор 1: Связь установлена")), qPrintable(panel.output()));
        QVERIFY(QFileInfo::exists(roots.dataDir() + QStringLiteral("/demo/miscdb/data.db")));
        QVERIFY(!QFileInfo::exists(roots.dataDir() + QStringLiteral("/miscdb")));
        const QString link = panel.output().section(QStringLiteral("w250sim: ready on "), 1).section(QLatin1Char(' '), 0, 0);
        QVERIFY2(QFileInfo::exists(link), qPrintable(panel.output()));
        QCOMPARE(panel.terminate(), 0);
        QVERIFY2(!QFileInfo::exists(link), qPrintable(link)); // the simulator ended with the panel
    }
    {
        // What the demo leaves of the environment: no broker, and a window that says it.
        DemoDoser demo;
        QString problem;
        QVERIFY2(demo.start(&problem), qPrintable(problem));
        QCOMPARE(qEnvironmentVariable("BATCHPANEL_COM1"), demo.linkPath());
        std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
        QVERIFY(!publisher);
        Line line;
        line.setDemoMode(true);
        line.show();
        QLabel *mark = widget<QLabel>(line, "demoLabel");
        QVERIFY(mark->isVisible());
        QCOMPARE(mark->text(), QStringLiteral("ДЕМО"));
        QVERIFY(mark->fontMetrics().horizontalAdvance(mark->text()) <= mark->contentsRect().width());
    }
    qunsetenv("BATCHPANEL_W250SIM");
    qunsetenv("BATCHPANEL_MQTT_URL");
    qunsetenv("BATCHPANEL_COM1");
}

PANEL_TEST_MAIN(TestService)
#include "tst_service.moc"
