/*
 * Serves one or more simulated dosers on a single serial line or pseudo-terminal with one loop in
 * run(), which sleeps in ppoll until a signal, line bytes, console input or a deadline wakes it.
 * Line bytes go to all responders, which append timed answers to the shared queue m_pending;
 * writeDue() sends them once their time has come. Start commands and console lines both pass
 * through runCommand(), which picks the doser and lets applyRunTimeCommand() do the work. Saved
 * state is loaded before the line opens and written a last time after the loop ends. Times are
 * microseconds of the monotonic clock.
 */
#include "simulator.h"

#include "runtimecommands.h"
#include "statefile.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

// Read end first, write end second. At file scope because a signal handler is handed no object;
// run() creates the pipe and sets both back to -1 once the loop is over.
int signalPipe[2] = {-1, -1};

// Does no more than write one byte, as few calls are allowed in a signal handler. The byte stays
// in the pipe, so a signal that arrives just before ppoll starts to wait still wakes it. The pipe
// is non-blocking: if it is full, the lost byte does not matter, since others are waiting there.
void onSignal(int)
{
    // write() may change errno, and the interrupted code may be just about to test its own.
    const int saved = errno;
    const char c = 1;
    (void)!::write(signalPipe[1], &c, 1);
    errno = saved;
}

// Setting the wall clock does not move this time, so due times and intervals stay right. Example:
// 2 s and 500000 ns give 2000500.
qint64 monotonicUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// B0 stands for a rate without a constant here, 0 included; makeRaw() then leaves the speed as it
// is. It must not reach cfsetospeed(), where B0 means hang up.
speed_t speedConstant(int baud)
{
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

// Raw 8N1 without echo or line editing: the bytes of a frame are data, not text.
// VMIN 1 so that a non-blocking read with nothing there says EAGAIN, not 0 (end of file).
bool makeRaw(int fd, int baud)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    // CLOCAL ignores the modem lines, so an adapter without carrier detect works too; CREAD
    // switches the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    const speed_t s = speedConstant(baud);
    if (s != B0) {
        cfsetispeed(&tio, s);
        cfsetospeed(&tio, s);
    }
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Call it before anything else that may change errno: the failure paths build their warning first
// and close descriptors afterwards.
QString errnoText()
{
    return QString::fromLocal8Bit(strerror(errno));
}

} // namespace

// Builds the dosers but opens nothing; that is left to run(). The responder gets a bare pointer to
// its model, which lives on the heap, so moving the pair into m_dosers does not change that
// address.
Simulator::Simulator(const SimOptions &options)
    : m_options(options)
{
    // A given seed makes a run repeatable. The sum with the index wraps: after seed 4294967295 the
    // second doser gets 0.
    const quint32 seed = options.seedGiven ? options.seed : std::random_device{}();
    for (int i = 0; i < options.addresses.size(); ++i) {
        const int address = options.addresses.at(i);
        SimulatedDoser doser;
        // Each doser its own noise: the same seed would make them dose alike.
        doser.model = std::make_unique<DoserModel>(seed + quint32(i));
        doser.model->setSpeed(options.speed);
        doser.responder = std::make_unique<LineResponder>(doser.model.get(), address);
        doser.responder->setTiming(options.baud, options.turnaroundMs);
        // With addresses 1, 2 and 3, doser 2 is told of 1 and 3.
        QList<int> siblings = options.addresses;
        siblings.removeAll(address);
        doser.responder->setSiblings(siblings);
        doser.responder->setSeed(seed + quint32(i));
        if (options.trace) {
            // The callback holds this, so the simulator must stay where it was built. The time
            // shown is seconds since run() started.
            doser.responder->setTrace([this](const QString &line) {
                print(QStringLiteral("[%1] %2").arg((monotonicUs() - m_startUs) / 1e6, 0, 'f', 6).arg(line));
            });
        }
        m_dosers.push_back(std::move(doser));
    }
}

// The pointers stay owned by m_dosers. The order is that of the options, which decides whose
// values the unheaded lines of the state file are.
QList<AddressedDoser> Simulator::addressedDosers() const
{
    QList<AddressedDoser> dosers;
    for (const SimulatedDoser &d : m_dosers)
        dosers.append({d.responder->address(), d.model.get()});
    return dosers;
}

// For "x 2 @3" the line becomes "x 2", word becomes "@3" and the doser at address 3 is returned. A
// lone "@3" has fewer than two words, so it stays as it is and goes to the first doser. Needs at
// least one doser.
Simulator::SimulatedDoser *Simulator::commandTarget(QString &line, QString *word)
{
    QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2 || !words.last().startsWith(QLatin1Char('@')))
        return &m_dosers.front();
    *word = words.takeLast();
    line = words.join(QLatin1Char(' '));
    bool ok = false;
    // "@" or "@x" is no number: ok stays false, no doser matches and the result is null.
    const int address = word->mid(1).toInt(&ok);
    for (SimulatedDoser &d : m_dosers)
        if (ok && d.responder->address() == address)
            return &d;
    return nullptr;
}

// Covers the early returns of run(). After a normal end both calls find nothing left to do, as
// closeLine() resets the descriptors and removeLink() clears its flag.
Simulator::~Simulator()
{
    closeLine();
    removeLink();
}

// Flushed at once, because output into a pipe or file would otherwise sit in the buffer.
void Simulator::print(const QString &line) const
{
    std::fprintf(stdout, "w250sim: %s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

void Simulator::warn(const QString &line) const
{
    std::fprintf(stderr, "w250sim: %s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

// The link is made last, so whoever finds it finds a terminal that is already raw. Members are set
// only after everything has worked; until then each failure closes what was opened here.
bool Simulator::openPseudoTerminal()
{
    const QByteArray linkPath = QFile::encodeName(m_options.linkPath);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and judge its target.
    if (lstat(linkPath.constData(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        warn(QStringLiteral("%1 exists and is not a symlink; not replacing it").arg(m_options.linkPath));
        return false;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        warn(QStringLiteral("cannot create a pseudo-terminal: %1").arg(errnoText()));
        if (master >= 0)
            ::close(master);
        return false;
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        warn(QStringLiteral("cannot name the pseudo-terminal: %1").arg(errnoText()));
        ::close(master);
        return false;
    }
    // This hold stays open for the whole run. On Linux a read from the master fails with EIO while
    // nobody has the slave open, and readLine() would take that for a lost line. The rate given
    // here paces nothing; the timing is the responder's.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || !makeRaw(slave, 115200)) {
        warn(QStringLiteral("cannot set up %1: %2").arg(QString::fromLocal8Bit(name), errnoText()));
        if (slave >= 0)
            ::close(slave);
        ::close(master);
        return false;
    }
    // readLine() reads until EAGAIN, and writeDue() needs a full buffer to fail instead of
    // blocking the loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // A link left behind by a killed run points at a dead pty: replace it.
    ::unlink(linkPath.constData());
    if (symlink(name, linkPath.constData()) != 0) {
        warn(QStringLiteral("cannot create %1: %2").arg(m_options.linkPath, errnoText()));
        ::close(slave);
        ::close(master);
        return false;
    }
    m_lineFd = master;
    m_slaveFd = slave;
    m_slaveName = name;
    m_linkCreated = true;
    return true;
}

bool Simulator::openDevice()
{
    const QByteArray path = QFile::encodeName(m_options.ttyDevice);
    // O_NONBLOCK also keeps open() from waiting for a carrier.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Said once: a device that stays away is retried quietly.
        if (!m_openFailedReported)
            warn(QStringLiteral("cannot open %1: %2").arg(m_options.ttyDevice, errnoText()));
        m_openFailedReported = true;
        return false;
    }
    // From here on a new failure is worth a warning again.
    m_openFailedReported = false;
    // A failure here is only reported; the line is then used with the settings it has.
    if (isatty(fd) && !makeRaw(fd, m_options.baud))
        warn(QStringLiteral("cannot set line settings on %1: %2").arg(m_options.ttyDevice, errnoText()));
    // Bytes that queued up before the opening would otherwise be read as the start of a request.
    if (isatty(fd))
        tcflush(fd, TCIOFLUSH);
    m_lineFd = fd;
    return true;
}

bool Simulator::openLine()
{
    // The pseudo-terminal wins when both paths are set.
    return m_options.linkPath.isEmpty() ? openDevice() : openPseudoTerminal();
}

// A descriptor of -1 tells the rest that there is no line. Waiting answers go too: they belong to
// requests made on the line now closed.
void Simulator::closeLine()
{
    if (m_lineFd >= 0)
        ::close(m_lineFd);
    if (m_slaveFd >= 0)
        ::close(m_slaveFd);
    m_lineFd = m_slaveFd = -1;
    m_pending.clear();
}

void Simulator::removeLink()
{
    if (!m_linkCreated)
        return;
    m_linkCreated = false;
    // Only our own link: another run may have taken the name meanwhile.
    const QByteArray linkPath = QFile::encodeName(m_options.linkPath);
    char target[128];
    // readlink() adds no terminating zero, so the length n bounds the comparison.
    const ssize_t n = readlink(linkPath.constData(), target, sizeof target - 1);
    if (n > 0 && QByteArray(target, int(n)) == m_slaveName)
        ::unlink(linkPath.constData());
}

void Simulator::readLine(qint64 nowUs)
{
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(m_lineFd, buffer, sizeof buffer);
        if (n > 0) {
            m_lastRequestUs = nowUs;
            const int before = m_pending.size();
            // As on a shared bus, each responder sees all the bytes.
            for (SimulatedDoser &d : m_dosers)
                d.responder->receive(QByteArray(buffer, int(n)), nowUs, m_pending);
            // writeDue() looks only at the front, so the queue must be ordered by due time. The
            // stable sort keeps chunks due at the same moment in the order they were added.
            if (m_pending.size() != before)
                std::stable_sort(m_pending.begin(), m_pending.end(),
                                 [](const OutChunk &a, const OutChunk &b) { return a.dueUs < b.dueUs; });
            // Those due first are given up: of 260 chunks the first 4 go.
            while (m_pending.size() > maxPending)
                m_pending.removeFirst();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // The device went away (adapter unplugged, socat ended): try again later.
        warn(QStringLiteral("line %1 lost (%2); reopening").arg(m_options.ttyDevice, n == 0 ? QStringLiteral("end of file") : errnoText()));
        closeLine();
        m_reopenAtUs = nowUs + qint64(reopenDelayMs) * 1000;
        return;
    }
}

// Has an effect only with a pseudo-terminal; for a serial device m_slaveFd stays -1.
void Simulator::releaseStaleExclusive(qint64 nowUs)
{
    // A panel killed while it held the port in exclusive mode leaves the flag
    // on the pty (our own hold keeps the tty alive), and its restart could not
    // open it again. A live panel polls far more often than this.
    if (m_slaveFd < 0 || nowUs - m_lastRequestUs < qint64(exclusiveReleaseMs) * 1000)
        return;
    int exclusive = 0;
    if (ioctl(m_slaveFd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        ioctl(m_slaveFd, TIOCNXCL);
}

void Simulator::writeDue(qint64 nowUs)
{
    while (!m_pending.isEmpty() && m_pending.first().dueUs <= nowUs) {
        const QByteArray bytes = m_pending.takeFirst().bytes;
        // Taken off the queue and dropped, so that it cannot go out late on a reopened line.
        if (m_lineFd < 0)
            continue;
        qint64 done = 0;
        while (done < bytes.size()) {
            // write() may take only a part: if 12 of 20 bytes go, the next round sends 8 from
            // offset 12.
            const ssize_t n = ::write(m_lineFd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // Nobody reads the line and its buffer is full: the answer is lost, as on a wire.
                if (m_options.trace)
                    print(QStringLiteral(".. answer dropped, line not read"));
                // Gives up this chunk only; the next one that is due is still tried.
                break;
            }
        }
    }
}

// Reads once per call, as ppoll reports again what is left. Pieces of a line collect in
// m_consoleBuffer until its line feed arrives. The end of input closes the console but does not
// end the simulator.
void Simulator::readConsole(qint64 nowUs)
{
    char buffer[512];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        // Started in the background with stdin on /dev/null: keep serving the line.
        m_consoleOpen = false;
        return;
    }
    m_consoleBuffer.append(buffer, int(n));
    int end;
    while ((end = m_consoleBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_consoleBuffer.left(end);
        m_consoleBuffer.remove(0, end + 1);
        // The rest of an overlong line is no command of its own.
        if (m_droppingConsoleLine) {
            m_droppingConsoleLine = false;
            continue;
        }
        // Up to 4096 bytes may be left from before and 512 are added, so a line that is complete
        // can still exceed the limit.
        if (line.size() > maxConsoleLine) {
            warn(QStringLiteral("console line too long, dropped"));
            continue;
        }
        runCommand(QString::fromLocal8Bit(line), nowUs);
        if (m_quit)
            return;
    }
    if (m_consoleBuffer.size() > maxConsoleLine) {
        // One warning per line, however many reads it takes to arrive.
        if (!m_droppingConsoleLine)
            warn(QStringLiteral("console line too long, dropped"));
        m_droppingConsoleLine = true;
        m_consoleBuffer.clear();
    }
}

// Works on a copy, because commandTarget() cuts off the @N word. An empty message prints nothing,
// whatever the result.
void Simulator::runCommand(const QString &line, qint64 nowUs)
{
    QString command = line;
    QString word;
    SimulatedDoser *doser = commandTarget(command, &word);
    if (!doser) {
        warn(QStringLiteral("no doser at %1 on this line").arg(word));
        return;
    }
    QString message;
    const RunTimeCommandResult result = applyRunTimeCommand(command, *doser->model, *doser->responder, nowUs, &message);
    if (result == RunTimeCommandResult::Quit)
        m_quit = true;
    if (message.isEmpty())
        return;
    if (result == RunTimeCommandResult::Unknown || result == RunTimeCommandResult::BadArgument)
        warn(message);
    else
        print(message);
}

// Without force it writes at most once per saveIntervalUs, and only after a change; with force it
// writes in either case.
void Simulator::saveState(bool force, qint64 nowUs)
{
    if (m_options.statePath.isEmpty())
        return;
    if (!force && nowUs - m_lastSaveUs < saveIntervalUs)
        return;
    bool changed = false;
    for (SimulatedDoser &d : m_dosers)
        changed = d.model->takePersistentChange() || changed;
    if (!changed && !force)
        return;
    m_lastSaveUs = nowUs;
    QString message;
    if (!saveDoserStates(addressedDosers(), m_options.statePath, &message))
        warn(message);
}

// Returns 1 if the signal pipe or the first opening of the line fails, otherwise 0. A line lost
// later is retried instead.
int Simulator::run()
{
    // The first step of the models counts from here, not from the clock's zero.
    m_startUs = m_lastAdvanceUs = m_lastSaveUs = monotonicUs();
    if (!m_options.statePath.isEmpty()) {
        QString message;
        if (!loadDoserStates(addressedDosers(), m_options.statePath, &message))
            warn(message);
    }

    // Must exist before the handlers are installed, since they write to it. Non-blocking also lets
    // the loop below drain it until nothing is left.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        warn(QStringLiteral("cannot set up signal handling: %1").arg(errnoText()));
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // If the reader of standard output goes away, printing fails instead of killing the process
    // before its last save.
    signal(SIGPIPE, SIG_IGN);

    // The kernel may otherwise let a timed wait run 50 us long, which is a
    // fifth of a byte at 115200 bit/s; the simulator sleeps little anyway.
    // Even so a timed wait wakes up to a few hundred microseconds late on a
    // busy or virtual machine, so the last stretch before an answer is due
    // is polled without sleeping.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    if (!openLine())
        return 1;
    // These act on the loaded state, before any request is read. A quit among them keeps the loop
    // from starting, yet the state is still saved.
    for (const QString &command : m_options.startCommands)
        runCommand(command, monotonicUs());
    QStringList addresses;
    for (int address : std::as_const(m_options.addresses))
        addresses << QString::number(address);
    print(QStringLiteral("ready on %1 (%2 %3)")
              .arg(m_options.linkPath.isEmpty() ? m_options.ttyDevice : m_options.linkPath,
                   addresses.size() > 1 ? QStringLiteral("addresses") : QStringLiteral("address"),
                   addresses.join(QLatin1Char(','))));

    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    while (!m_quit) {
        qint64 now = monotonicUs();
        // Microseconds, not milliseconds rounded up: an answer due in 2.04 ms
        // must not go out after 3.
        qint64 timeoutUs = qint64(idlePollMs) * 1000;
        if (!m_pending.isEmpty()) {
            const qint64 leftUs = m_pending.first().dueUs - now;
            // An answer due in 2040 us gives a wait of 1740 us, followed by waits of 0 until it is
            // due; one due in 200 us gives 0 at once. The upper bound keeps the idle wake-up.
            timeoutUs = std::clamp<qint64>(leftUs > wakeEarlyUs ? leftUs - wakeEarlyUs : 0, 0, timeoutUs);
        }
        // Without a line the queue is empty, so the next attempt to open sets the wait.
        if (m_lineFd < 0 && m_reopenAtUs >= 0)
            timeoutUs = std::clamp<qint64>(m_reopenAtUs - now, 0, qint64(reopenDelayMs) * 1000);
        const timespec timeout{time_t(timeoutUs / 1000000), long(timeoutUs % 1000000) * 1000};

        pollfd fds[3];
        int count = 0;
        fds[count++] = {signalPipe[0], POLLIN, 0};
        // Entries without a descriptor are left out, so positions vary; -1 means not polled in
        // this pass.
        const int lineIndex = m_lineFd >= 0 ? count : -1;
        if (m_lineFd >= 0)
            fds[count++] = {m_lineFd, POLLIN, 0};
        const int consoleIndex = m_consoleOpen ? count : -1;
        if (m_consoleOpen)
            fds[count++] = {STDIN_FILENO, POLLIN, 0};

        const int ready = ppoll(fds, nfds_t(count), &timeout, nullptr);
        // After EINTR the revents are still 0 and the pass goes on; the signal's byte is found by
        // the next ppoll.
        if (ready < 0 && errno != EINTR) {
            warn(QStringLiteral("poll failed: %1").arg(errnoText()));
            break;
        }
        now = monotonicUs();
        // The doser runs on by the time that really passed, before it hears the request.
        for (SimulatedDoser &d : m_dosers)
            d.model->advance((now - m_lastAdvanceUs) / 1e6);
        // The same reading ends this step and starts the next, so no time is lost or counted
        // twice.
        m_lastAdvanceUs = now;

        releaseStaleExclusive(now);

        if (ready > 0 && (fds[0].revents & POLLIN)) {
            char drain[16];
            while (::read(signalPipe[0], drain, sizeof drain) > 0) {
            }
            m_quit = true;
            break;
        }
        if (lineIndex >= 0 && fds[lineIndex].revents) {
            // Hang-up and error go to readLine() as well, whose read() finds the loss and plans
            // the reopening.
            if (fds[lineIndex].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
                readLine(now);
        }
        if (consoleIndex >= 0 && fds[consoleIndex].revents) {
            // A closed descriptor would make each ppoll return at once, so it is no longer polled.
            if (fds[consoleIndex].revents & POLLNVAL)
                m_consoleOpen = false;
            else
                readConsole(now);
        }
        if (m_lineFd < 0 && m_reopenAtUs >= 0 && now >= m_reopenAtUs) {
            // -1 means no attempt is planned.
            m_reopenAtUs = openLine() ? -1 : now + qint64(reopenDelayMs) * 1000;
            if (m_reopenAtUs < 0)
                print(QStringLiteral("line %1 open again").arg(m_options.ttyDevice));
        }
        // The clock is read again, so an answer that came due during this pass still goes out in
        // it.
        writeDue(monotonicUs());
        saveState(false, now);
    }
    saveState(true, monotonicUs());
    closeLine();
    removeLink();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
    return 0;
}
