#include "serialport.h"

#include "tracelog.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSerialPort, "batchpanel.link.serialport", QtWarningMsg)

namespace {

speed_t speedFor(int rate)
{
    static const struct { int rate; speed_t speed; } table[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
        {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
        {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
        {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
        {4000000, B4000000},
    };
    for (const auto &entry : table)
        if (entry.rate == rate)
            return entry.speed;
    return B0;
}

int maskedCount(int count)
{
    return int(unsigned(count) & 0xFFFFu);
}

// The abort descriptor's entry of a poll() woke it.
bool aborted(const pollfd &abort)
{
    return abort.revents != 0;
}

} // namespace

SerialPort::SerialPort(const QString &name)
{
    if (!name.isEmpty())
        open(name);
}

SerialPort::~SerialPort()
{
    logLine("\n ~SerialPort() begin");
    close();
    logLine("\n ~SerialPort() end");
}

QString SerialPort::devicePath(const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        return name;
    static const QRegularExpression com(QStringLiteral("^COM([1-9][0-9]*)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = com.match(name);
    if (match.hasMatch()) {
        const QString number = match.captured(1);
        const QString override = qEnvironmentVariable(QByteArray("BATCHPANEL_COM" + number.toLatin1()).constData());
        if (!override.isEmpty())
            return override;
        return QStringLiteral("/dev/ttyS%1").arg(number.toInt() - 1);
    }
    return QStringLiteral("/dev/") + name;
}

bool SerialPort::open(const QString &name)
{
    if (!close())
        return false;
    return openDevice(name);
}

bool SerialPort::openDevice(const QString &name)
{
    m_isOpen = false;
    m_name.clear();

    const QByteArray path = devicePath(name).toLocal8Bit();
    // Non-blocking descriptor: every wait is our own poll() with a time-out.
    m_fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        qCDebug(lcSerialPort) << "open" << path << "failed:" << strerror(errno);
        m_fd = -1;
        return false;
    }
    // Nobody else may write into our transactions; root may still, which is fine.
    if (::ioctl(m_fd, TIOCEXCL) != 0)
        qCDebug(lcSerialPort) << "TIOCEXCL failed:" << strerror(errno);

    bool ok = ::tcgetattr(m_fd, &m_savedTio) == 0;
    m_tio = m_savedTio;
    ok = ok && ::tcflush(m_fd, TCIOFLUSH) == 0;
    if (ok) {
        cfmakeraw(&m_tio);
        m_tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        m_tio.c_cflag |= CS8 | CREAD | CLOCAL;
        m_tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
        m_tio.c_iflag |= IGNBRK;
        m_tio.c_cc[VMIN] = 0;
        m_tio.c_cc[VTIME] = 0;
        const speed_t speed = speedFor(m_baudRate);
        ok = speed != B0 && ::cfsetispeed(&m_tio, speed) == 0 && ::cfsetospeed(&m_tio, speed) == 0;
    }
    ok = ok && ::tcsetattr(m_fd, TCSANOW, &m_tio) == 0;
    ok = ok && ::tcflush(m_fd, TCIOFLUSH) == 0;
    if (!ok) {
        qCDebug(lcSerialPort) << "setting up" << path << "failed:" << strerror(errno);
        dropFd();
        m_settling = true;
        m_settled.setRemainingTime(settleMs, Qt::PreciseTimer);
        return false;
    }

    // DTR stays low; the kernel drives RTS around each transmission where the
    // driver knows RS-485. Ports (and pseudo-terminals) without it keep going.
    const int dtr = TIOCM_DTR;
    if (::ioctl(m_fd, TIOCMBIC, &dtr) != 0)
        qCDebug(lcSerialPort) << "clearing DTR failed:" << strerror(errno);
    m_rs485Changed = false;
    if (::ioctl(m_fd, TIOCGRS485, &m_savedRs485) == 0) {
        serial_rs485 rs485 = m_savedRs485;
        rs485.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        rs485.flags &= ~SER_RS485_RTS_AFTER_SEND;
        if (::ioctl(m_fd, TIOCSRS485, &rs485) == 0)
            m_rs485Changed = true;
        else
            qCDebug(lcSerialPort) << "TIOCSRS485 failed:" << strerror(errno);
    } else {
        qCDebug(lcSerialPort) << "no RS-485 mode on" << path << strerror(errno);
    }

    // Line errors that happened before we opened are none of our business.
    m_haveCounters = ::ioctl(m_fd, TIOCGICOUNT, &m_counters) == 0;

    m_isOpen = true;
    m_name = name;
    return true;
}

bool SerialPort::close()
{
    m_lost = false;
    if (!m_isOpen)
        return true;
    ::tcsetattr(m_fd, TCSANOW, &m_savedTio);
    if (m_rs485Changed)
        ::ioctl(m_fd, TIOCSRS485, &m_savedRs485);
    const int rts = TIOCM_RTS;
    if (::ioctl(m_fd, TIOCMBIC, &rts) != 0)
        qCDebug(lcSerialPort) << "clearing RTS failed:" << strerror(errno);
    ::tcflush(m_fd, TCIOFLUSH);
    logLine("\n comport close before CloseHandle");
    // The exclusive flag outlives our descriptor while anyone else holds the
    // device open; without clearing it we could not open it again ourselves.
    ::ioctl(m_fd, TIOCNXCL);
    // Linux releases the descriptor even when close() reports an error, so
    // the port is closed either way.
    if (::close(m_fd) != 0)
        qCDebug(lcSerialPort) << "close reported:" << strerror(errno);
    logLine("\n comport close after CloseHandle");
    m_fd = -1;
    m_isOpen = false;
    m_name.clear();
    // The device is given its quiet after a close by the next write, on the
    // thread that owns the port (a link's worker), not here: the closing
    // thread may be the GUI's.
    m_settling = true;
    m_settled.setRemainingTime(settleMs, Qt::PreciseTimer);
    return true;
}

void SerialPort::waitSettled()
{
    while (m_settling) {
        const qint64 leftNs = m_settled.remainingTimeNSecs();
        if (leftNs <= 0)
            break;
        pollfd abort{m_abortFd, POLLIN, 0}; // none: a plain sleep
        if (::poll(&abort, 1, int((leftNs + 999999) / 1000000)) > 0)
            return; // its owner is going away; the next write waits out the rest
    }
    m_settling = false;
}

bool SerialPort::loseOn(int error)
{
    if (error != EIO && error != ENODEV && error != ENXIO && error != EBADF)
        return false;
    if (!m_isOpen)
        return true;
    // Nothing to restore on a device that is gone: drop it and say so once.
    // In the 8-bit encoding of the system (UTF-8, but with U+FFFD, not
    // toUtf8's '?', for a broken UTF-16 pair), as these two lines always were.
    const QString name = m_name;
    logLine(QStringLiteral("\n SerialPort: порт %1 пропал (%2), открываю снова раз в секунду")
                .arg(name, QString::fromLocal8Bit(strerror(error)))
                .toLocal8Bit());
    dropFd();
    m_isOpen = false;
    m_name.clear();
    m_lostName = name;
    m_lost = true;
    m_lastReopen.start();
    return true;
}

bool SerialPort::reopenIfDue()
{
    if (!m_lost)
        return m_isOpen;
    if (m_lastReopen.isValid() && m_lastReopen.elapsed() < reopenIntervalMs)
        return false;
    m_lastReopen.start();
    // Still lost while the attempt runs: callers queueing meanwhile keep
    // treating the port as usable instead of meeting a closed one.
    if (!openDevice(m_lostName))
        return false;
    m_lost = false;
    logLine(QStringLiteral("\n SerialPort: порт %1 снова открыт").arg(m_name).toLocal8Bit());
    return true;
}

void SerialPort::dropFd()
{
    if (m_fd >= 0) {
        ::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);
    }
    m_fd = -1;
}

bool SerialPort::lineErrorPending()
{
    if (!m_haveCounters)
        return false;
    serial_icounter_struct counters{};
    if (::ioctl(m_fd, TIOCGICOUNT, &counters) != 0)
        return false;
    const bool pending = counters.frame != m_counters.frame || counters.overrun != m_counters.overrun
        || counters.parity != m_counters.parity || counters.brk != m_counters.brk
        || counters.buf_overrun != m_counters.buf_overrun;
    m_counters = counters;
    return pending;
}

int SerialPort::read(void *buffer, int count)
{
    return transfer(static_cast<char *>(buffer), count, true);
}

int SerialPort::write(const void *buffer, int count)
{
    // transfer() only reads from the buffer when writing.
    return transfer(static_cast<char *>(const_cast<void *>(buffer)), count, false);
}

int SerialPort::transfer(char *bytes, int count, bool reading)
{
    if (!m_isOpen || !bytes)
        return -1;
    count = maskedCount(count);
    if (lineErrorPending()) {
        qCDebug(lcSerialPort) << (reading ? "read" : "write") << "refused: line error";
        return -1;
    }
    if (!reading)
        waitSettled();
    const short event = reading ? POLLIN : POLLOUT;
    int done = 0;
    bool failed = false;
    const QDeadlineTimer deadline(reading ? m_readTimeout.load() : m_writeTimeout.load(), Qt::PreciseTimer);
    while (done < count) {
        const ssize_t n = reading ? ::read(m_fd, bytes + done, size_t(count - done))
                                  : ::write(m_fd, bytes + done, size_t(count - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            qCDebug(lcSerialPort) << (reading ? "read" : "write") << "failed:" << strerror(errno);
            loseOn(errno);
            failed = true;
            break;
        }

        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            break;
        pollfd fds[2] = {{m_fd, event, 0}, {m_abortFd, POLLIN, 0}};
        const pollfd &pfd = fds[0];
        const int r = ::poll(fds, 2, int(left));
        if (r < 0 && errno != EINTR) {
            failed = true;
            break;
        }
        if (r > 0 && aborted(fds[1]))
            break;
        if (r > 0 && !(pfd.revents & event) && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            loseOn(pfd.revents & POLLNVAL ? EBADF : EIO); // a hang-up: the device is gone
            failed = true;
            break;
        }
    }
    // Bytes already moved through the driver count even after an error.
    return failed && done == 0 ? -1 : done;
}

int SerialPort::readAvailable(void *buffer, int count)
{
    if (!m_isOpen || !buffer)
        return -1;
    count = maskedCount(count);
    if (count == 0)
        return 0;
    char *bytes = static_cast<char *>(buffer);
    // Asking the kernel first would cost a read that nearly always finds the
    // reply not there yet; the wait comes first, then one read takes it all.
    const QDeadlineTimer deadline(m_readTimeout.load(), Qt::PreciseTimer);
    int done = 0;
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_abortFd, POLLIN, 0}};
        const pollfd &pfd = fds[0];
        const int r = ::poll(fds, 2, int(std::max<qint64>(deadline.remainingTime(), 0)));
        if (r < 0 && errno != EINTR) {
            qCDebug(lcSerialPort) << "poll failed:" << strerror(errno);
            return -1;
        }
        if (r > 0 && aborted(fds[1]))
            return 0;
        if (r > 0 && !(pfd.revents & POLLIN) && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            loseOn(pfd.revents & POLLNVAL ? EBADF : EIO); // a hang-up: the device is gone
            return -1;
        }
        if (r > 0) {
            const ssize_t n = ::read(m_fd, bytes, size_t(count));
            if (n > 0) {
                done = int(n);
                break;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                qCDebug(lcSerialPort) << "read failed:" << strerror(errno);
                loseOn(errno);
                return -1;
            }
            // Readable with nothing to read: the other end hung up.
            if (n == 0 && (pfd.revents & (POLLHUP | POLLERR))) {
                loseOn(EIO);
                return -1;
            }
        }
        if (deadline.hasExpired())
            break;
    }
    // A chunk short of count is not the end yet: the next call looks.
    if (done < count && done > 0)
        return done;
    if (lineErrorPending()) {
        qCDebug(lcSerialPort) << "read refused: line error";
        return -1;
    }
    return done;
}

void SerialPort::markUnsettled()
{
    m_unsettled = true;
    m_unsettledSince.start();
}

int SerialPort::drainInput()
{
    char sink[256];
    int dropped = 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, sink, sizeof sink);
        if (n > 0) {
            dropped += int(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return dropped;
    }
}

bool SerialPort::waitForQuiet(int quietMs, int limitMs)
{
    if (!m_unsettled)
        return true;
    m_unsettled = false;
    if (!m_isOpen || quietMs <= 0)
        return true;
    const QDeadlineTimer limit(limitMs, Qt::PreciseTimer);
    // Nothing in the driver means nothing came since the transaction ended:
    // that time already counts as quiet. Bytes there came at an unknown
    // moment, so the wait starts afresh.
    const qint64 quietSoFar = drainInput() > 0 ? 0 : m_unsettledSince.elapsed();
    QDeadlineTimer quiet(std::max<qint64>(quietMs - quietSoFar, 0), Qt::PreciseTimer);
    for (;;) {
        if (quiet.hasExpired())
            return true;
        if (limit.hasExpired())
            return false;
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_abortFd, POLLIN, 0}};
        const pollfd &pfd = fds[0];
        const int r = ::poll(fds, 2, int(std::min(quiet.remainingTime(), limit.remainingTime())));
        if (r < 0 && errno != EINTR)
            return true;
        if (r <= 0)
            continue;
        if (aborted(fds[1]))
            return true;
        if ((pfd.revents & POLLIN) && drainInput() > 0)
            quiet.setRemainingTime(quietMs, Qt::PreciseTimer);
        else if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))
            return true; // the write that follows finds out what it is
    }
}

bool SerialPort::setBaudRate(int rate)
{
    if (!m_isOpen)
        return false;
    const speed_t speed = speedFor(rate);
    if (speed == B0)
        return false;
    termios tio = m_tio;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0
        || ::tcsetattr(m_fd, TCSANOW, &tio) != 0)
        return false;
    m_tio = tio;
    m_baudRate = rate;
    return true;
}

bool SerialPort::setReadTimeout(int ms)
{
    if (!m_isOpen || ms < 0)
        return false;
    m_readTimeout = ms;
    return true;
}

bool SerialPort::setWriteTimeout(int ms)
{
    if (!m_isOpen || ms < 0)
        return false;
    m_writeTimeout = ms;
    return true;
}

int SerialPort::baudRate() const
{
    // Values change only through a successful setter or open, so these are in force.
    return m_baudRate;
}

int SerialPort::readTimeout() const
{
    return m_readTimeout;
}

int SerialPort::writeTimeout() const
{
    return m_writeTimeout;
}

// Reads and writes are synchronous calls bounded by their own time-outs, so
// there is nothing in flight to abort: aborting drops what is queued.
bool SerialPort::abortReads()
{
    return clearInput();
}

int SerialPort::waitIdle(int wakeFd, int ms)
{
    pollfd fds[3] = {{wakeFd, POLLIN, 0}, {m_isOpen ? m_fd : -1, POLLIN, 0}, {m_abortFd, POLLIN, 0}};
    const int n = ::poll(fds, 3, std::max(ms, 0));
    if (n < 0)
        return errno == EINTR ? Woken : -1;
    return (fds[0].revents || aborted(fds[2]) ? Woken : 0) | (fds[1].revents ? InputWaiting : 0);
}

bool SerialPort::clearInput()
{
    return m_isOpen && ::tcflush(m_fd, TCIFLUSH) == 0;
}

int SerialPort::dropInput()
{
    // A read that fails for a device gone is left to the write that follows.
    return m_isOpen ? drainInput() : -1;
}

bool SerialPort::abortWrites()
{
    return clearOutput();
}

bool SerialPort::clearOutput()
{
    return m_isOpen && ::tcflush(m_fd, TCOFLUSH) == 0;
}

bool SerialPort::clearBuffers()
{
    return m_isOpen && ::tcflush(m_fd, TCIOFLUSH) == 0;
}
