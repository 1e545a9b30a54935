// KVEL21Link: the worker. It owns the port while it runs and carries the
// queued requests one after the other.
#include "kvel21link.h"
#include "kvel21link_job.h"

#include "serialport.h"
#include "tracelog.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>

namespace {

QString decodeErrorMessage(int code)
{
    return code >= -4 && code <= -1 ? QStringLiteral("Ошибка: ") + KVEL21Link::decodeErrorText(code) : QString();
}

QString decodeErrorLog(int code)
{
    return code >= -4 && code <= -1 ? QStringLiteral("KVEL21Link ") + KVEL21Link::decodeErrorText(code) + QLatin1Char('\n')
                                    : QString();
}

} // namespace

void KVEL21Link::work()
{
    // The port's waits end at once when the destructor asks the worker to end.
    if (port)
        port->setAbortFd(m_leaveFd);
    std::unique_lock lock(m_mutex);
    while (Job *job = nextJobLocked(lock)) {
        m_onWire = true;
        lock.unlock();
        if (job->setting != PortSetting::None)
            applySetting(*job);
        else
            carry(*job);
        lock.lock();
        m_onWire = false;
        // Held for a request that did not go on the wire after all: first, in order.
        handOverHeldLocked();
        if (job->setting != PortSetting::None) {
            finishLocked(job, false);
        } else if (!job->watchId || keepWatchedLocked(job)) {
            // With the next request queued already, this answer is handed
            // over once that one is on the wire: waking the caller's thread
            // is then off the wire's path.
            if (!m_queue.empty() && !m_stopRequested)
                m_held = job;
            else
                finishLocked(job, job->patient); // only a caller that queues ahead has its answers gathered
        }
    }
    handOverHeldLocked();
    // The port is still the worker's: a setting queued is made, a request refused.
    while (!m_queue.empty()) {
        Job *job = m_queue.front();
        m_queue.pop_front();
        if (job->setting != PortSetting::None) {
            m_onWire = true;
            lock.unlock();
            applySetting(*job);
            lock.lock();
            m_onWire = false;
        } else {
            job->answer.outcome = KVEL21Answer::Refused;
            job->answer.linkStatus = -12;
        }
        finishLocked(job, false);
    }
    endWatchesLocked();
    if (port)
        port->setAbortFd(-1);
    m_workerAlive = false;
    m_idle.notify_all();
}

KVEL21Link::Job *KVEL21Link::nextJobLocked(std::unique_lock<std::mutex> &lock)
{
    for (;;) {
        if (m_stopRequested)
            return nullptr;
        if (!m_queue.empty()) {
            Job *job = m_queue.front();
            m_queue.pop_front();
            return job;
        }
        handOverHeldLocked(); // nothing goes on the wire right away
        if (m_watches.empty()) {
            m_wake.wait(lock);
            continue;
        }
        // The queue is empty: the watch that is due first goes on the wire when it is.
        auto first = std::min_element(m_watches.begin(), m_watches.end(),
                                      [](const Watch &a, const Watch &b) { return a.due < b.due; });
        const Clock::duration wait = first->due - Clock::now();
        if (wait <= Clock::duration::zero())
            return watchJobLocked(*first);
        sleepIdle(lock, wait);
    }
}

void KVEL21Link::sleepIdle(std::unique_lock<std::mutex> &lock, Clock::duration wait)
{
    // Asleep on the port and the eventfd: input, a request or setting queued
    // (wakeWorker) or a stop ends the sleep.
    m_idleSleep = true;
    lock.unlock();
    const int woke = port->waitIdle(m_wakeFd, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (woke > 0 && (woke & SerialPort::Woken)) {
        eventfd_t pokes = 0;
        ::eventfd_read(m_wakeFd, &pokes);
    }
    lock.lock();
    m_idleSleep = false;
    if (woke < 0) // no sleeping on the port: the condition still keeps the time
        m_wake.wait_for(lock, wait);
}

void KVEL21Link::handOverHeldLocked()
{
    if (!m_held)
        return;
    finishLocked(m_held, m_held->patient);
    m_held = nullptr;
}

void KVEL21Link::handOverHeld()
{
    if (!m_held)
        return;
    std::lock_guard lock(m_mutex);
    handOverHeldLocked();
}

KVEL21Link::Job *KVEL21Link::watchJobLocked(Watch &watch)
{
    Job *job = takeJobLocked();
    // Its own pace, not drifting with the exchanges; one that fell behind
    // starts over from now instead of catching up.
    const Clock::time_point now = Clock::now();
    watch.due += watch.period;
    if (watch.due <= now)
        watch.due = now + watch.period;
    // Its replies are in long before the next watch's read is due; they are
    // collected then, so the worker wakes once a read instead of twice.
    job->collectAt = watch.due;
    for (const Watch &other : m_watches)
        job->collectAt = std::min(job->collectAt, other.due);
    std::memcpy(job->frame, watch.frame, KVEL21FrameSize);
    job->sent = watch.sent;
    job->answer.request = watch.request;
    job->answer.expected = watch.expected;
    job->watchId = watch.id;
    job->toMonitor = monitored();
    job->sentAt = job->toMonitor ? QDateTime::currentMSecsSinceEpoch() : 0;
    return job;
}

bool KVEL21Link::keepWatchedLocked(Job *job)
{
    auto it = std::find_if(m_watches.begin(), m_watches.end(), [job](const Watch &w) { return w.id == job->watchId; });
    if (it != m_watches.end() && !sameAnswer(job->answer, it->unchanged)) {
        m_watches.erase(it);
        job->watchChanged = true;
        return true;
    }
    // An unchanged answer wakes nobody, unless the wire is traced or monitored.
    if (job->traced || job->toMonitor)
        return true;
    job->reset();
    m_free.push_back(job);
    return false;
}

void KVEL21Link::endWatchesLocked()
{
    for (Watch &w : m_watches) {
        Job *job = watchJobLocked(w);
        job->answer.outcome = KVEL21Answer::Refused;
        job->answer.linkStatus = -12;
        job->watchChanged = true;
        job->toMonitor = false;
        finishLocked(job, false);
    }
    m_watches.clear();
}

void KVEL21Link::applySetting(Job &job)
{
    KVEL21Answer &a = job.answer;
    switch (job.setting) {
    case PortSetting::Open:
        if (port && port->open(job.portName)) {
            a.linkStatus = 1;
        } else {
            a.messages.append(stamped(QStringLiteral("Ошибка: невозможно открыть порт %1").arg(job.portName)));
            a.linkStatus = -11;
        }
        m_linkStatus = a.linkStatus;
        break;
    case PortSetting::ReadTimeout:
        changeSetting(a, &SerialPort::setReadTimeout, job.settingValue,
                      QStringLiteral("Установлено предельное время ожидания ответного сообщения (чтение из COM порта) %1 мс"),
                      QStringLiteral("Ошибка: невозможно установиьт предельное время ожидания ответного сообщения (чтение из COM порта) %1 мс"),
                      -10);
        break;
    case PortSetting::WriteTimeout:
        changeSetting(a, &SerialPort::setWriteTimeout, job.settingValue,
                      QStringLiteral("Установлено предельное время передачи сообщения (запись в COM порт) %1 мс"),
                      QStringLiteral("Ошибка: невозможно установиьт предельное время передачи сообщения (запись в COM порт) %1 мс"),
                      -9);
        break;
    case PortSetting::BaudRate:
        changeSetting(a, &SerialPort::setBaudRate, job.settingValue, QStringLiteral("Установлена скорость %1 бит/с"),
                      QStringLiteral("Ошибка: невозможно установиьт скорость %1 бит/с"), -4);
        break;
    case PortSetting::None:
        break;
    }
}

void KVEL21Link::changeSetting(KVEL21Answer &answer, bool (SerialPort::*setter)(int), int value, const QString &done,
                              const QString &failed, int failCode)
{
    const bool changed = port && (port->*setter)(value);
    answer.linkStatus = changed ? 1 : failCode;
    answer.messages.append(stamped((changed ? done : failed).arg(value)));
    m_linkStatus = answer.linkStatus;
}

void KVEL21Link::carry(Job &job)
{
    KVEL21Answer &a = job.answer;
    // A request that could not get on the wire within the time a sender was
    // ever given is stale by now; the time spent waiting for a quiet line is
    // not the line being slow. A watch's read is made as it goes out.
    const quint16 timeout = sendGateTimeout();
    if (!job.patient && !job.watchId && Job::monotonicMs() > std::max(job.queuedAt, m_settleEndedAt) + timeout) {
        logLine(QStringLiteral("SerialSchedule Ошибка: таймаут записи в порт\n"));
        m_linkStatus = -8;
        a.outcome = KVEL21Answer::Refused;
        a.linkStatus = -8;
        a.messages.append(stamped(QStringLiteral("Ошибка: таймаут записи в порт %1 мс").arg(timeout)));
        return;
    }
    if (!port->isOpen() && port->isLost() && !port->reopenIfDue()) {
        // The device is gone for now: to the device this is a silent line,
        // one read time-out per request, so it counts missed answers as it
        // always does and nobody polls a dead port in a tight loop. The link
        // going away ends the wait.
        pollfd leave = {m_leaveFd, POLLIN, 0};
        ::poll(&leave, 1, std::max(port->readTimeout(), 1));
        m_linkStatus = -11;
        a.linkStatus = -11;
        decodeReplies(job, 0);
        return;
    }
    if (!port->isOpen()) {
        m_linkStatus = -11;
        a.outcome = KVEL21Answer::Refused;
        a.linkStatus = -11;
        a.messages.append(stamped(QStringLiteral("Ошибка: порт не открыт")));
        return;
    }
    if (mode() == SLAVE) {
        a.outcome = KVEL21Answer::Refused;
        a.linkStatus = 0;
        return;
    }
    exchange(job);
}

void KVEL21Link::exchange(Job &job)
{
    KVEL21Answer &a = job.answer;
    m_linkStatus = 1;
    a.linkStatus = 1;

    if (port->isUnsettled()) {
        handOverHeld(); // not kept waiting for a quiet line
        settleLine();
    }
    // Asked to end while it waited for a quiet line: the frame stays unsent.
    if (m_leaving.load()) {
        a.outcome = KVEL21Answer::Refused;
        a.linkStatus = -12;
        return;
    }
    job.traced = m_trace.load();
    m_traceRead = job.traced ? &job.read : nullptr;
    // Stale bytes from an earlier exchange must not pass for this reply, and
    // they are looked for right before every write: a read that found the
    // driver empty, or a quiet idle sleep, says nothing of an echo or a
    // duplicated reply landing a moment later, and replies are not matched
    // by content. Only the input: the output is empty once a write went out
    // whole, and flushing it would wake the far end of a pseudo-terminal
    // every time. Read away rather than flushed: a flush waits for the
    // driver to finish handing over the reply that just came, on the wire's
    // path.
    port->dropInput();
    const int written = port->write(job.frame, KVEL21FrameSize);
    handOverHeld();
    quint32 received = 0;
    if (written != KVEL21FrameSize) {
        // What is left of the frame must not run into the next one.
        port->clearOutput();
        a.messages.append(stamped(QStringLiteral("Ошибка: послано %1 байт (корректно %2 байт)")
                                      .arg(int(qint8(written)))
                                      .arg(KVEL21FrameSize)));
        m_linkStatus = -5;
        a.linkStatus = -5;
    } else {
        m_expected = a.expected;
        // One slot more than expected: a header after the last packet restarts there.
        const size_t needed = size_t(m_expected + 1) * KVEL21ReplySize;
        if (m_rx.size() < needed)
            m_rx.resize(needed);
        if (m_chunk.size() < needed)
            m_chunk.resize(needed);
        std::fill(m_rx.begin(), m_rx.begin() + qsizetype(needed), 0);
        m_rxPos = 0;
        m_chunkPos = m_chunkLength = 0;
        if (job.collectAt != Clock::time_point())
            waitToCollect(job.collectAt);
        quint32 missing = 0;
        QElapsedTimer clock;
        clock.start();
        do {
            readByte(received, missing);
            // Looked at once the bytes taken are framed, before the port is
            // asked for more: a clock read per chunk, not per byte.
            if (m_chunkPos == m_chunkLength && clock.elapsed() > replyWindow)
                missing = m_expected - received;
        } while (received + missing < m_expected);
        // Replies are not matched by content, so a slave that is late or
        // stalled mid-reply must be done before anyone writes again.
        if (received < m_expected)
            port->markUnsettled();
    }
    if (job.traced)
        job.written = QByteArray(reinterpret_cast<const char *>(job.frame),
                                 written > 0 ? std::min<int>(written, KVEL21FrameSize) : 0);
    m_traceRead = nullptr;
    decodeReplies(job, received);
}

void KVEL21Link::waitToCollect(Clock::time_point until)
{
    // Asleep on the eventfd alone, not on the port: the replies coming do not
    // wake the worker, anything asked of it meanwhile does.
    bool asked = false;
    {
        std::lock_guard lock(m_mutex);
        m_idleSleep = true;
        asked = !m_queue.empty() || m_stopRequested;
    }
    const Clock::duration wait = until - Clock::now();
    if (!asked && wait > Clock::duration::zero()) {
        pollfd woken[2] = {{m_wakeFd, POLLIN, 0}, {m_leaveFd, POLLIN, 0}};
        if (::poll(woken, 2, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count())) > 0) {
            eventfd_t pokes = 0;
            ::eventfd_read(m_wakeFd, &pokes);
        }
    }
    std::lock_guard lock(m_mutex);
    m_idleSleep = false;
}

void KVEL21Link::settleLine()
{
    const int quietMs = port->readTimeout();
    const int limitMs = quietLineLimit * quietMs;
    const bool quiet = port->waitForQuiet(quietMs, limitMs);
    m_settleEndedAt = Job::monotonicMs();
    if (!quiet)
        logLine(QStringLiteral("SerialSchedule линия не затихла за %1 мс, запрос послан\n").arg(limitMs));
}

int KVEL21Link::readPortByte(quint8 *byte)
{
    if (m_chunkPos == m_chunkLength) {
        // All the port holds, up to more than the expected replies: a reply
        // costs a read per gap in the stream, not one per byte.
        const int n = port->readAvailable(m_chunk.data(), int(m_chunk.size()));
        if (n < 1)
            return n;
        m_chunkPos = 0;
        m_chunkLength = quint32(n);
    }
    *byte = m_chunk[m_chunkPos++];
    if (m_traceRead)
        m_traceRead->append(char(*byte));
    return 1;
}

void KVEL21Link::readByte(quint32 &received, quint32 &missing)
{
    constexpr quint32 size = KVEL21ReplySize;
    quint8 byte = 0;
    if (readPortByte(&byte) < 1) {
        // One silent read time-out ends the transaction.
        missing = m_expected - received;
        return;
    }
    if (m_rxPos >= m_rx.size())
        return;
    if (m_rxPos == size * received) {
        // Between packets only a reply header starts one; anything else is noise.
        if ((byte & 0xC4) == 0xC4)
            m_rx[m_rxPos++] = byte;
        return;
    }
    m_rx[m_rxPos++] = byte;
    received = m_rxPos / size;
    if (!(byte & 0x80))
        return;
    const quint32 slot = size * received;
    if ((byte & 0xC4) == 0xC4 && slot < m_rx.size()) {
        m_rx[slot] = byte; // a new header restarts the packet
        m_rxPos = slot + 1;
    } else {
        m_rxPos = slot; // the partial packet is lost
    }
}

void KVEL21Link::decodeReplies(Job &job, quint32 count)
{
    KVEL21Answer &a = job.answer;
    // A watch's read looked for a monitor when it was made.
    const bool monitoring = job.toMonitor || (!job.watchId && monitored());
    job.toMonitor = monitoring;
    KVEL21Exchange &e = a.exchange;
    if (monitoring) {
        e.sentAt = job.sentAt;
        e.request = QByteArray(reinterpret_cast<const char *>(job.frame), KVEL21FrameSize);
        e.expected = a.expected;
        // This exchange's own: m_linkStatus is written by request() in the
        // caller's thread meanwhile.
        e.linkStatus = a.linkStatus;
    }
    a.count = 0;
    if (count == 0) {
        a.outcome = KVEL21Answer::NoAnswer;
        a.packets[0] = noAnswerPacket(job.sent);
        a.positions[0] = 0;
        a.count = 1;
    } else {
        a.outcome = KVEL21Answer::Answered;
        count = std::min<quint32>(count, KVEL21Answer::maxBlocks);
        const quint8 *buffer = m_rx.data();
        if (monitoring) {
            e.replies = QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(count) * KVEL21ReplySize);
            e.results.reserve(qsizetype(count));
        }
        for (quint32 i = 0; i < count; ++i) {
            KVEL21DataPacket &p = a.packets[a.count];
            p = KVEL21DataPacket();
            const int result = p.decodeReply(buffer + size_t(i) * KVEL21ReplySize, KVEL21ReplySize);
            if (monitoring)
                e.results.append(result);
            if (result < 0) {
                logLine(QStringLiteral("KVEL21Link Ошибка %1 дешифрования пакета, номер пакета %2\n").arg(result).arg(i));
                const QString text = decodeErrorMessage(result);
                if (text.isEmpty())
                    continue;
                a.errors[a.count] = stamped(text);
                logLine(decodeErrorLog(result));
            } else {
                // Replies are not matched by content: what came in the window after
                // our write is ours, stamped with our address for the device to check.
                p.address = job.sent.address;
                a.positions[a.count] = i + 1;
            }
            ++a.count;
        }
    }
    if (monitoring)
        e.finishedAt = QDateTime::currentMSecsSinceEpoch();
}
