#include "demodoser.h"

#include "doserlist.h"

#include "datapaths.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <cstring>
#include <sys/prctl.h>

namespace {

// The simulator comes up in a few milliseconds; this only bounds a broken start.
constexpr int simulatorStartBoundMs = 10000;

} // namespace

DemoDoser::~DemoDoser()
{
    if (m_simulator.state() == QProcess::NotRunning)
        return;
    m_simulator.terminate(); // it removes its link and saves its state
    if (!m_simulator.waitForFinished(3000))
        m_simulator.kill();
}

bool DemoDoser::requested(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--demo") == 0)
            return true;
    return qEnvironmentVariable("BATCHPANEL_DEMO").trimmed() == QLatin1String("1");
}

QString DemoDoser::linkPath() const
{
    return m_runtime.filePath(QStringLiteral("com1"));
}

// Installed beside the panel, or in the build tree's sim/ folder, or on PATH.
QString DemoDoser::simulatorPath()
{
    const QString configured = qEnvironmentVariable("BATCHPANEL_W250SIM");
    if (!configured.isEmpty())
        return configured;
    const QDir here(QCoreApplication::applicationDirPath());
    for (const QString &candidate : {here.filePath(QStringLiteral("w250sim")), here.filePath(QStringLiteral("../sim/w250sim"))})
        if (QFileInfo(candidate).isExecutable())
            return QDir::cleanPath(candidate);
    return QStandardPaths::findExecutable(QStringLiteral("w250sim"));
}

void DemoDoser::pointEnvironmentAtDemo()
{
    qputenv("BATCHPANEL_COM1", QFile::encodeName(linkPath()));
    const QString fallback = fallbackDataRoot();
    qputenv("BATCHPANEL_DATA_DIR", QFile::encodeName(primaryDataRoot() + QStringLiteral("/demo")));
    if (!fallback.isEmpty())
        qputenv("BATCHPANEL_FALLBACK_DIR", QFile::encodeName(fallback + QStringLiteral("/demo")));
    qunsetenv("BATCHPANEL_MQTT_URL");
    qunsetenv("BATCHPANEL_MODBUS_LISTEN");
}

bool DemoDoser::start(QString *error)
{
    const QString program = simulatorPath();
    if (program.isEmpty()) {
        *error = QStringLiteral("w250sim not found (BATCHPANEL_W250SIM, beside the panel or on PATH)");
        return false;
    }
    if (!m_runtime.isValid()) {
        *error = QStringLiteral("no folder for the demo doser's port: ") + m_runtime.errorString();
        return false;
    }
    pointEnvironmentAtDemo();
    QStringList arguments = {QStringLiteral("--link"), linkPath(), QStringLiteral("--speed"), QStringLiteral("1")};
    // A training line of several dosers; a list the panel refuses gets one.
    const DoserListSetting dosers = doserListFromEnvironment();
    if (dosers.addresses.size() > 1) {
        QStringList addresses;
        for (int address : dosers.addresses)
            addresses << QString::number(address);
        arguments << QStringLiteral("--address") << addresses.join(QLatin1Char(','));
    }
    const QString stateFolder = dataDirectory(QStringLiteral("miscdb"));
    if (QFileInfo(stateFolder).isDir())
        arguments << QStringLiteral("--state") << stateFolder + QStringLiteral("w250sim.state");
    m_simulator.setProgram(program);
    m_simulator.setArguments(arguments);
    m_simulator.setStandardInputFile(QProcess::nullDevice());
    // Its lines go where the panel's go: the kiosk's journal.
    m_simulator.setProcessChannelMode(QProcess::ForwardedChannels);
    // A panel that dies does not leave its demo doser behind.
    m_simulator.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_simulator.start();
    if (!m_simulator.waitForStarted()) {
        *error = program + QStringLiteral(": ") + m_simulator.errorString();
        return false;
    }
    // Its link appears once it serves the pseudo-terminal.
    const QDeadlineTimer deadline(simulatorStartBoundMs);
    while (!QFileInfo::exists(linkPath())) {
        if (m_simulator.state() == QProcess::NotRunning || deadline.hasExpired()) {
            *error = program + QStringLiteral(" did not start");
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}
