/*
 * Opens a raw pseudo-terminal pair and gives the test bounded reads and writes on its master side.
 * The master is non-blocking, so the transfer methods try first and poll only when the line is
 * full or empty. A closed master is marked by -1, which ends their loops.
 */
#include "ptypair.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    char name[128] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    // Raw mode keeps the terminal layer from echoing or translating bytes, which would corrupt
    // binary frames.
    termios tio{};
    ::tcgetattr(m_slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_slave, TCSANOW, &tio);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_slavePath = QString::fromLocal8Bit(name);
}

PtyPair::~PtyPair()
{
    closeMaster();
    if (m_slave >= 0)
        ::close(m_slave);
}

bool PtyPair::writeMaster(const QByteArray &bytes)
{
    qsizetype done = 0;
    const QDeadlineTimer deadline(5000);
    while (done < bytes.size() && m_master >= 0) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The deadline is looked at only when no progress is possible, so it does not
            // interrupt a write that keeps moving.
            if (deadline.hasExpired())
                return false;
            pollfd pfd{m_master, POLLOUT, 0};
            ::poll(&pfd, 1, 10);
        } else {
            return false;
        }
    }
    return done == bytes.size();
}

QByteArray PtyPair::readMaster(int count, int timeoutMs)
{
    QByteArray out;
    const QDeadlineTimer deadline(timeoutMs);
    while (out.size() < count && m_master >= 0) {
        char buffer[256];
        // Never asks for more than is still missing, so bytes beyond count stay in the line for
        // the next call.
        const ssize_t n = ::read(m_master, buffer, size_t(qMin<qsizetype>(sizeof buffer, count - out.size())));
        if (n > 0) {
            out.append(buffer, n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            break;
        pollfd pfd{m_master, POLLIN, 0};
        ::poll(&pfd, 1, int(left));
    }
    return out;
}

void PtyPair::drainMaster()
{
    char buffer[256];
    while (m_master >= 0 && ::read(m_master, buffer, sizeof buffer) > 0) {
    }
}

void PtyPair::closeMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    // Lets the destructor call this again after a test already has, without closing the descriptor
    // twice.
    m_master = -1;
}
