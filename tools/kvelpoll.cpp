// kvelpoll: a command-line KVEL21 master for commissioning and scripts.
// Framing, timing and the queue are the link's; this only asks and prints.

#include "batchpanelversion.h"
#include "kvel21link.h"
#include "kvelpolloptions.h"
#include "portrefusal.h"
#include "serialport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t interrupted = 0;
// Ctrl-C's byte for the event loop: a signal alone does not end its wait.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    interrupted = 1;
    const int saved = errno;
    const char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void out(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

int fail(const QString &reason)
{
    const QByteArray bytes = QStringLiteral("kvelpoll: %1\n").arg(reason).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    return 2;
}

// Stopped by Ctrl-C or SIGTERM before --count requests went out.
const int exitInterrupted = 3;

QString hex2(quint8 byte)
{
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
}

QString replyLine(const KVEL21DataPacket &p, quint32 position, quint32 expected, bool fromAddressed)
{
    return QStringLiteral("reply %1/%2 from %3%4 code=%5 index=%6 status=0x%7 ntxt=%8 data=%9 %10 %11 %12 int=%13 fixed=%14")
        .arg(position)
        .arg(expected)
        .arg(p.ao)
        .arg(fromAddressed ? QString() : QStringLiteral(" (not the addressed device)"))
        .arg(p.code)
        .arg(p.index)
        .arg(hex2(p.status))
        .arg(p.ntxt)
        .arg(hex2(p.data0), hex2(p.data1), hex2(p.data2), hex2(p.data3))
        .arg(p.integerValue())
        .arg(QString::number(p.fixedValue(), 'f', qMin<int>(p.data3, 9)));
}

// Both threads of the process, the link's worker included.
qint64 processCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs the event loop until done() holds or Ctrl-C; the link's answers,
// Ctrl-C's byte and a pause's end wake it, nothing else: no tick while the
// wire is busy, whose wake-ups would take turns with the link's worker on
// the processor. And no quit(): a loop left by quit() wakes itself once
// more, a system call or three per exchange on the path of the next request.
class Waiter
{
public:
    explicit Waiter(QEventLoop &loop) : m_loop(loop)
    {
        m_pause.setSingleShot(true);
        m_pause.setTimerType(Qt::PreciseTimer);
    }
    // A wait that Ctrl-C must not cut short (a transaction finishing) says so.
    void wait(const std::function<bool()> &done, int maxMs = -1, bool interruptible = true)
    {
        m_clock.start();
        const std::function<bool()> over = [&] {
            return done() || (interruptible && interrupted) || (maxMs >= 0 && m_clock.elapsed() >= maxMs);
        };
        m_over = &over;
        m_wokenUp = false;
        while (!over()) {
            // Armed again should it end a hair before the clock says so.
            if (maxMs >= 0 && !m_pause.isActive())
                m_pause.start(int(std::max<qint64>(maxMs - m_clock.elapsed(), 1)));
            m_loop.processEvents(QEventLoop::WaitForMoreEvents);
        }
        m_over = nullptr;
        m_pause.stop();
    }
    // An answer came. The link's answers are posted events, which an event
    // dispatcher may deliver on entering processEvents and then go on
    // waiting (Qt's own, without GLib, does): the answer that ends the wait
    // wakes the loop once.
    void answered()
    {
        if (m_over && !m_wokenUp && (*m_over)()) {
            m_wokenUp = true;
            m_loop.wakeUp();
        }
    }

private:
    QEventLoop &m_loop;
    QTimer m_pause;
    QElapsedTimer m_clock;
    const std::function<bool()> *m_over = nullptr;
    bool m_wokenUp = false;
};

} // namespace

int main(int argc, char *argv[])
{
    if (printVersionIfAsked(argc, argv, "kvelpoll"))
        return 0;
    QCoreApplication app(argc, argv);
    KvelPollOptions options;
    const QString problem = parseKvelPollOptions(app.arguments().mid(1), options);
    if (!problem.isEmpty())
        return fail(problem);
    if (options.help) {
        std::fputs(kvelPollUsage, stdout);
        return 0;
    }

    SerialPort port;
    // The reason is the last word: the port's destructor traces are for the
    // panel's log, and a port that never opened has nothing to close.
    if (!port.open(options.port))
        std::exit(fail(portRefusal(options.port)));
    if (!port.setBaudRate(options.baud))
        return fail(QStringLiteral("baud rate %1 is not supported by %2").arg(options.baud).arg(options.port));
    port.setReadTimeout(options.timeoutMs);

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(QStringLiteral("cannot set up signal handling: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
        char drain[16];
        while (::read(signalPipe[0], drain, sizeof drain) > 0) {
        }
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    KVEL21Link link(&port);
    link.setWireTrace(options.hex);
    QEventLoop loop;
    Waiter waiter(loop);
    const KVEL21DataPacket request = options.request();
    const quint32 expected = request.address.replyCount();
    const quint8 target = request.address.destination();
    // A port whose device went away is reopened by the link about once a
    // second; the gap is reported, the polling goes on.
    QElapsedTimer gap;
    // The link loses and reopens the port inside a transaction, so either is
    // told before anything that transaction brought.
    const auto reportPort = [&] {
        if (port.isLost() && !gap.isValid()) {
            gap.start();
            out(QStringLiteral("port %1 lost, reopening every second").arg(options.port));
        } else if (gap.isValid() && port.isOpen()) {
            out(QStringLiteral("port %1 back after %2 s").arg(options.port, QString::number(gap.elapsed() / 1000.0, 'f', 1)));
            gap.invalidate();
        }
    };
    const auto linkMessage = [&](const QString &text) {
        reportPort();
        // The failed write that lost the port: the line above says it.
        if (port.isLost())
            return;
        out(text.endsWith(QLatin1Char('\n')) ? text.chopped(1) : text);
    };

    QObject::connect(&link, &KVEL21Link::hasSysMes, &app, linkMessage);
    QObject::connect(&link, &KVEL21Link::wireTraced, &app, [&](const QByteArray &sent, const QByteArray &got) {
        reportPort();
        if (!sent.isEmpty())
            out(QStringLiteral("> ") + QString::fromLatin1(sent.toHex(' ')));
        if (!got.isEmpty())
            out(QStringLiteral("< ") + QString::fromLatin1(got.toHex(' ')));
    });

    int sent = 0, answered = 0, missing = 0, failed = 0;
    int outstanding = 0;
    const auto answer = [&](const KVEL21Answer &a) {
        --outstanding;
        for (const QString &text : a.messages)
            linkMessage(text);
        quint32 good = 0;
        for (int i = 0; i < a.count; ++i) {
            if (!a.errors[i].isEmpty()) {
                linkMessage(a.errors[i]);
                continue;
            }
            reportPort();
            const KVEL21DataPacket &p = a.packets[i];
            if (a.positions[i] == 0) {
                if (!options.stats)
                    out(QStringLiteral("no answer"));
                continue;
            }
            // Another device's answer, or noise the 7-bit checksum let by,
            // is shown but answers nothing.
            const bool fromAddressed = p.ao == target;
            if (fromAddressed)
                ++good;
            if (!options.stats)
                out(replyLine(p, a.positions[i], a.expected, fromAddressed));
        }
        reportPort();
        // While the device is gone a request ends as no answer, as on a
        // silent line, not as a failure of the link.
        if (a.outcome == KVEL21Answer::Refused || (a.linkStatus != 1 && !port.isLost()))
            ++failed;
        else if (good >= expected)
            ++answered;
        else
            ++missing;
        waiter.answered();
    };
    const auto more = [&] { return (options.untilStopped || sent < options.count) && !interrupted; };
    const auto send = [&] {
        ++sent;
        ++outstanding;
        // A refusal comes back through the answer as well. The completion
        // only refers to the handler: small enough to need no allocation.
        // Patient: a request queued ahead waits for those before it however
        // long they take, as one sent after them would.
        link.request(request, &app, [&answer](const KVEL21Answer &a) { answer(a); }, KVEL21Link::Patient);
    };
    // Without a pause between requests the next ones wait in the link's
    // queue while one is on the wire, so the wire never waits for this loop,
    // and the link wakes it once for several answers: the more are queued,
    // the rarer the wake-ups, so as many as the link queues.
    const int ahead = options.intervalMs == 0 ? KVEL21Link::queueLimit : 1;

    QElapsedTimer wall;
    wall.start();
    const qint64 cpuStartNs = processCpuNs();
    while (more()) {
        if (ahead == 1 && sent > 0)
            waiter.wait([] { return false; }, options.intervalMs);
        while (outstanding < ahead && more())
            send();
        // A transaction always ends: the reply window bounds it. Ctrl-C waits for it.
        waiter.wait([&] { return outstanding < ahead; }, -1, false);
    }
    waiter.wait([&] { return outstanding == 0; }, -1, false);

    if (options.countGiven || options.untilStopped) {
        // Nanoseconds: a run of whole milliseconds would be up to one short.
        const double seconds = qMax<qint64>(wall.nsecsElapsed(), 1) / 1e9;
        QString summary = QStringLiteral("summary: sent=%1 answered=%2 missing=%3 failed=%4 rate=%5/s")
                              .arg(sent)
                              .arg(answered)
                              .arg(missing)
                              .arg(failed)
                              .arg(QString::number((answered + missing) / seconds, 'f', 1));
        if (options.stats && sent > 0)
            summary += QStringLiteral(" host=%1us cpu=%2us")
                           .arg(QString::number(wall.nsecsElapsed() / 1000.0 / sent, 'f', 1),
                                QString::number((processCpuNs() - cpuStartNs) / 1000.0 / sent, 'f', 1));
        out(summary);
    }
    if (interrupted && !options.untilStopped && sent < options.count)
        return exitInterrupted;
    return answered == sent ? 0 : 1;
}
