#include "mosquittobroker.h"

#include <QFile>
#include <QTest>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int startBoundMs = 20000;

bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

int MosquittoBroker::freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

MosquittoBroker::MosquittoBroker()
    : m_port(freePort())
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

MosquittoBroker::~MosquittoBroker()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QString MosquittoBroker::log()
{
    m_log += QString::fromUtf8(m_process.readAll());
    return m_log;
}

bool MosquittoBroker::start()
{
    QString conf = QStringLiteral("listener %1 127.0.0.1\n"
                                  "persistence true\npersistence_location %2/\n"
                                  "max_queued_messages 0\nlog_dest stdout\nlog_type all\n"
                                  // Run as root it would become "mosquitto" and lose its own folder.
                                  "user %3\n")
                       .arg(m_port)
                       .arg(m_dir.path(), QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
    if (m_user.isEmpty()) {
        conf += QStringLiteral("allow_anonymous true\n");
    } else {
        const QString passwords = m_dir.filePath(QStringLiteral("passwd"));
        if (!QFile::exists(passwords)
            && QProcess::execute(QStringLiteral("mosquitto_passwd"), {QStringLiteral("-b"), QStringLiteral("-c"), passwords, m_user, m_password}) != 0) {
            m_errorText = QStringLiteral("mosquitto_passwd failed");
            return false;
        }
        conf += QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords);
    }
    QFile file(m_dir.filePath(QStringLiteral("mosquitto.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf.toUtf8()) < 0) {
        m_errorText = QStringLiteral("cannot write the broker's configuration");
        return false;
    }
    file.close();
    // Line-buffered, so that the log can be waited on.
    m_process.start(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("mosquitto"), QStringLiteral("-c"), file.fileName()});
    if (!m_process.waitForStarted()) {
        m_errorText = QStringLiteral("mosquitto did not start: %1").arg(m_process.errorString());
        return false;
    }
    const bool up = QTest::qWaitFor([&] { return accepts(m_port) || m_process.state() == QProcess::NotRunning; }, startBoundMs);
    if (!up || m_process.state() == QProcess::NotRunning) {
        m_errorText = QStringLiteral("mosquitto does not listen on %1: %2").arg(m_port).arg(log());
        return false;
    }
    return true;
}

bool MosquittoBroker::stop()
{
    m_process.terminate();
    const bool ended = m_process.waitForFinished(startBoundMs);
    log();
    return ended;
}

MosquittoSubscriber::MosquittoSubscriber(int port, const QString &clientId)
    : m_port(port), m_clientId(clientId)
{
}

MosquittoSubscriber::~MosquittoSubscriber()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

bool MosquittoSubscriber::start()
{
    // -d: the SUBACK line says when the subscription stands; line-buffered
    // so that it and every message reach us as they happen.
    m_process.start(QStringLiteral("stdbuf"),
                    {QStringLiteral("-oL"), QStringLiteral("mosquitto_sub"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port),
                     QStringLiteral("-t"), QStringLiteral("batchpanel/#"), QStringLiteral("-v"), QStringLiteral("-q"),
                     QStringLiteral("1"), QStringLiteral("-c"), QStringLiteral("-i"), m_clientId, QStringLiteral("-d")});
    if (!m_process.waitForStarted())
        return false;
    return QTest::qWaitFor([&] {
        messages();
        return m_debug.contains(QLatin1String("SUBACK")) || m_process.state() == QProcess::NotRunning;
    }, startBoundMs) && m_process.state() == QProcess::Running;
}

QList<QPair<QString, QByteArray>> MosquittoSubscriber::messages()
{
    m_buffer += m_process.readAllStandardOutput();
    m_debug += QString::fromUtf8(m_process.readAllStandardError());
    int end;
    while ((end = int(m_buffer.indexOf('\n'))) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        if (!line.startsWith("batchpanel/")) {
            m_debug += QString::fromUtf8(line) + QLatin1Char('\n');
            continue;
        }
        const int space = int(line.indexOf(' '));
        m_messages.append({QString::fromUtf8(line.left(space)), line.mid(space + 1)});
    }
    return m_messages;
}
