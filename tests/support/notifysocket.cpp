/*
 * Binds a non-blocking datagram socket in a temporary folder and turns what arrives into timed
 * lines. The constructor binds it, exportTo() publishes its path, and collect() fills the list
 * that count() and pingGapProblem() examine. Of the queries, only waitFor() collects by itself.
 */
#include "notifysocket.h"

#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifySocket::NotifySocket()
{
    m_clock.start();
    if (!m_folder.isValid())
        return;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray name = path();
    // The name must leave room for its terminating zero; a longer one leaves m_fd at -1, so
    // isValid() is false.
    if (size_t(name.size()) >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

NotifySocket::~NotifySocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
}

QByteArray NotifySocket::path() const
{
    return QFile::encodeName(m_folder.filePath(QStringLiteral("notify")));
}

void NotifySocket::exportTo(qint64 watchdogUsec) const
{
    qputenv("NOTIFY_SOCKET", path());
    if (watchdogUsec > 0)
        qputenv("WATCHDOG_USEC", QByteArray::number(watchdogUsec));
    else
        qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
}

void NotifySocket::collect()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n < 0)
            return;
        // One datagram may carry several assignments, a line each.
        for (const QByteArray &line : QByteArray(buffer, int(n)).split('\n'))
            if (!line.isEmpty())
                m_messages.append({m_clock.elapsed(), line});
    }
}

bool NotifySocket::waitFor(const QByteArray &text, int boundMs)
{
    return QTest::qWaitFor(
        [&] {
            collect();
            return count(text) > 0;
        },
        boundMs);
}

QString NotifySocket::pingGapProblem(qint64 fromMs, qint64 periodMs) const
{
    QList<qint64> times;
    for (const Message &m : m_messages)
        if (m.text == "WATCHDOG=1" && m.atMs >= fromMs)
            times << m.atMs;
    // Each ping is compared with the one two places back: for a period of 1000, pings at 0, 400
    // and 1100 are reported, as 1100 - 0 exceeds it. Fewer than three pings give nothing to
    // compare.
    for (int k = 2; k < times.size(); ++k)
        if (times[k] - times[k - 2] > periodMs)
            return QStringLiteral("pings at %1 and %2 ms: one in %3 ms").arg(times[k - 2]).arg(times[k]).arg(periodMs);
    return QString();
}

int NotifySocket::count(const QByteArray &text, qint64 fromMs, qint64 toMs) const
{
    int n = 0;
    // The start is included and the end is not, so adjoining spans count no message twice; a
    // negative toMs means no end.
    for (const Message &m : m_messages)
        if (m.text == text && m.atMs >= fromMs && (toMs < 0 || m.atMs < toMs))
            ++n;
    return n;
}
