/*
 * Runs a real mosquitto and a mosquitto_sub as child processes, so that tests talk to a live
 * broker. The broker's port is picked once; start() writes the configuration into the temporary
 * folder and waits until that port accepts a connection. useTls() and requireLogin() prepare what
 * start() writes, so they have to come before it. Port and folder outlive stop(), which lets a
 * second start() bring back the same broker. The subscriber's output is sorted into messages and
 * debug text whenever messages() is called.
 */
#include "mosquittobroker.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Milliseconds. Bounds an openssl run, the wait for the broker to listen, its shutdown and the
// wait for the subscription.
constexpr int startBoundMs = 20000;

// Makes a real TCP connection and closes it at once: true means that something listens on the
// loopback port.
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

// openssl with its arguments; its output goes into errorText when it fails.
bool openssl(const QStringList &arguments, QString &errorText)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when the program could not be started, so a missing openssl
    // ends here too, with errorString() giving the reason.
    if (!p.waitForFinished(startBoundMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        errorText = QStringLiteral("openssl %1: %2%3")
                        .arg(arguments.join(QLatin1Char(' ')), p.errorString(), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

// Small EC keys: quick to make, and every TLS library takes them.
const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                           QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

} // namespace

// -x509 makes req issue a self-signed certificate instead of a request, and -nodes leaves the key
// without a passphrase, so no prompt can stall the run.
bool MosquittoBroker::makeAuthority(const QString &dir, QString &errorText)
{
    const QDir d(dir);
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                       + QStringList{QStringLiteral("-keyout"), d.filePath(QStringLiteral("ca.key")), QStringLiteral("-out"),
                                     d.filePath(QStringLiteral("ca.crt")), QStringLiteral("-days"), QStringLiteral("2"),
                                     QStringLiteral("-subj"), QStringLiteral("/CN=batchpanel test CA")},
                   errorText);
}

bool MosquittoBroker::useTls()
{
    const QDir d(m_dir.path());
    const QString csr = d.filePath(QStringLiteral("server.csr"));
    const QString extensions = d.filePath(QStringLiteral("server.ext"));
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n") < 0) {
        m_errorText = QStringLiteral("cannot write %1").arg(extensions);
        return false;
    }
    ext.close();
    m_certFile = d.filePath(QStringLiteral("server.crt"));
    m_keyFile = d.filePath(QStringLiteral("server.key"));
    // The order matters: the authority's files and the request must exist before the last step
    // signs one with the other. The first failure ends the chain and leaves its text in
    // m_errorText.
    if (!makeAuthority(m_dir.path(), m_errorText)
        || !openssl(QStringList{QStringLiteral("req")} + ecKey
                        + QStringList{QStringLiteral("-keyout"), m_keyFile, QStringLiteral("-out"), csr,
                                      QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
                    m_errorText)
        || !openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
                     d.filePath(QStringLiteral("ca.crt")), QStringLiteral("-CAkey"), d.filePath(QStringLiteral("ca.key")),
                     QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), extensions, QStringLiteral("-out"), m_certFile},
                    m_errorText))
        return false;
    // Set last, because a non-empty m_caFile is what switches start() and url() to TLS; after a
    // failure above both stay with plain MQTT.
    m_caFile = d.filePath(QStringLiteral("ca.crt"));
    return true;
}

// The port in the address stays 0, so the kernel picks an unused one, and getsockname() reads it
// back. The socket is closed again to leave the port to whoever binds it next.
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
    // The wait makes sure that the process is gone before the temporary folder it writes to is
    // removed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

QString MosquittoBroker::log()
{
    // Reading empties the process's buffer, so the text is gathered in m_log, which runs on across
    // restarts.
    m_log += QString::fromUtf8(m_process.readAll());
    return m_log;
}

bool MosquittoBroker::start()
{
    // Persistence keeps the sessions for the next start, and max_queued_messages 0 lifts the limit
    // on what is held for a client that is away.
    QString conf = QStringLiteral("listener %1 127.0.0.1\n"
                                  "persistence true\npersistence_location %2/\n"
                                  "max_queued_messages 0\nlog_dest stdout\nlog_type all\n"
                                  // Run as root it would become "mosquitto" and lose its own folder.
                                  "user %3\n")
                       .arg(m_port)
                       .arg(m_dir.path(), QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
    if (!m_caFile.isEmpty())
        conf += QStringLiteral("certfile %1\nkeyfile %2\n").arg(m_certFile, m_keyFile);
    if (m_user.isEmpty()) {
        conf += QStringLiteral("allow_anonymous true\n");
    } else {
        const QString passwords = m_dir.filePath(QStringLiteral("passwd"));
        // The password file is made at the first start; a restart finds it in the folder and uses
        // it again.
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
    // The wait also ends when the process dies, so a rejected configuration fails at once instead
    // of after 20 s. The state is checked again below to tell the two cases apart.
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
    // Keeps what the broker wrote while it was ending.
    log();
    return ended;
}

MosquittoSubscriber::MosquittoSubscriber(int port, const QString &clientId, const QString &caFile)
    : m_port(port), m_clientId(clientId), m_caFile(caFile)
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
    QStringList arguments{QStringLiteral("-oL"), QStringLiteral("mosquitto_sub"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(m_port),
                          QStringLiteral("-t"), QStringLiteral("batchpanel/#"), QStringLiteral("-v"), QStringLiteral("-q"),
                          QStringLiteral("1"), QStringLiteral("-c"), QStringLiteral("-i"), m_clientId, QStringLiteral("-d")};
    if (!m_caFile.isEmpty())
        arguments << QStringLiteral("--cafile") << m_caFile;
    m_process.start(QStringLiteral("stdbuf"), arguments);
    if (!m_process.waitForStarted())
        return false;
    // messages() has to run inside the condition, as it moves the child's output into m_debug. An
    // early exit ends the wait too, hence the last check of the state.
    return QTest::qWaitFor([&] {
        messages();
        return m_debug.contains(QLatin1String("SUBACK")) || m_process.state() == QProcess::NotRunning;
    }, startBoundMs) && m_process.state() == QProcess::Running;
}

// Returns the whole list since the start, not just what is new. A line still without its newline
// stays in m_buffer for the next call.
QList<QPair<QString, QByteArray>> MosquittoSubscriber::messages()
{
    m_buffer += m_process.readAllStandardOutput();
    m_debug += QString::fromUtf8(m_process.readAllStandardError());
    int end;
    while ((end = int(m_buffer.indexOf('\n'))) >= 0) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        // The debug lines of -d can share standard output with the messages; the topic prefix
        // tells them apart.
        if (!line.startsWith("batchpanel/")) {
            m_debug += QString::fromUtf8(line) + QLatin1Char('\n');
            continue;
        }
        // Split at the first space, so spaces inside the payload stay: "batchpanel/L1/state {"a":
        // 1}" gives the topic and {"a": 1}.
        const int space = int(line.indexOf(' '));
        m_messages.append({QString::fromUtf8(line.left(space)), line.mid(space + 1)});
    }
    return m_messages;
}
