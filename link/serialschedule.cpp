#include "serialschedule.h"

#include "serialport.h"
#include "tracelog.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcLink, "batchpanel.link", QtWarningMsg)

namespace {

constexpr int gateSize = 4;
constexpr int initialCapacity = 128;

// Static objects: they exist before main runs and before any link does.
QSemaphore transactionGate(gateSize);
std::atomic<bool> g_linkBusy{false};
std::atomic<quint16> g_sendGateTimeout{200};
std::atomic<quint16> g_stopWaitTimeout{400};
// When the latest wait for a quiet line ends (QDeadlineTimer::deadline()
// milliseconds): the bound while it runs, the real end once over. A sender
// waiting at the gate meanwhile, whenever it came, waits its own time-out
// beyond that, since that quiet time would otherwise eat up its wait.
std::atomic<qint64> g_settleEndsAtMs{0};

quint16 clampMs(qint64 ms)
{
    return quint16(std::clamp<qint64>(ms, 0, 65535));
}

} // namespace

SerialSchedule::SerialSchedule(SerialPort *port, QObject *parent)
    : QThread(parent), port(port), txBuffer(initialCapacity), rxBuffer(initialCapacity), m_chunk(initialCapacity)
{
    const int readTimeout = port ? port->readTimeout() : 100;
    g_sendGateTimeout = clampMs(2 * qint64(readTimeout));
    g_stopWaitTimeout = clampMs(4 * qint64(readTimeout));
    m_traceRead.reserve(initialCapacity);
}

SerialSchedule::~SerialSchedule()
{
    logLine(QStringLiteral("\n ~SerialSchedule() begin"));
    joinWorker();
    std::vector<quint8>().swap(txBuffer);
    std::vector<quint8>().swap(rxBuffer);
    logLine(QStringLiteral("\n ~SerialSchedule() end"));
}

int SerialSchedule::gatePermits()
{
    return transactionGate.available();
}

bool SerialSchedule::linkBusy()
{
    return g_linkBusy.load();
}

quint16 SerialSchedule::sendGateTimeout()
{
    return g_sendGateTimeout.load();
}

quint16 SerialSchedule::stopWaitTimeout()
{
    return g_stopWaitTimeout.load();
}

bool SerialSchedule::isPortOpen() const
{
    return port && port->isOpen();
}

bool SerialSchedule::isPortUsable() const
{
    return port && (port->isOpen() || port->isLost());
}

void SerialSchedule::lastRequestUnanswered()
{
    dispatchReplies(nullptr, replySize, 0, expectedReplies);
}

QString SerialSchedule::stamped(const QString &text)
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy (hh:mm:ss:zzz) ")) + text
        + QLatin1Char('\n');
}

void SerialSchedule::message(const QString &text)
{
    emit hasSysMes(stamped(text));
}

void SerialSchedule::emitOutcome(const Outcome &outcome)
{
    if (outcome.traced)
        emit wireTraced(outcome.written, outcome.read);
    for (const QString &text : outcome.messages)
        emit hasSysMes(text);
}

void SerialSchedule::setMode(e_mode mode)
{
    m_mode = mode;
    emit linkMaster(mode == MASTER);
}

// --- the worker ------------------------------------------------------------

void SerialSchedule::startWorker(bool withFrame)
{
    std::unique_lock locker(m_workerMutex);
    if (withFrame)
        m_pending = true;
    if (!m_workerAlive) {
        // A worker that has decided to end may still be returning from run().
        wait();
        m_stopRequested = false;
        m_workerAlive = true;
        start(m_priority);
    }
    locker.unlock();
    if (withFrame)
        m_workerWake.release();
}

void SerialSchedule::stopThread()
{
    {
        std::unique_lock locker(m_workerMutex);
        if (!m_workerAlive && !isRunning())
            return;
    }
    m_stopLock.acquire();
    {
        std::unique_lock locker(m_workerMutex);
        m_stopRequested = true;
    }
    m_workerWake.release();
    if (!wait(QDeadlineTimer(stopWaitTimeout())))
        qCDebug(lcLink) << "worker still in a transaction after" << stopWaitTimeout() << "ms";
    m_stopLock.release();
}

void SerialSchedule::requestStop()
{
    {
        std::unique_lock locker(m_workerMutex);
        if (!m_workerAlive)
            return;
        m_stopRequested = true;
    }
    m_workerWake.release();
}

void SerialSchedule::joinWorker()
{
    {
        std::unique_lock locker(m_workerMutex);
        m_stopRequested = true;
    }
    m_workerWake.release();
    // A transaction is bounded by the reply window plus one read time-out,
    // so this wait ends; destroying a running thread would not.
    wait();
}

void SerialSchedule::run()
{
    for (;;) {
        // A permit per frame or stop request; one left over from a worker
        // that had already ended costs a spare look at the flags, no more.
        m_workerWake.acquire();
        {
            std::unique_lock locker(m_workerMutex);
            // A pending frame holds the gate for every link: carry it first.
            if (!m_pending) {
                if (!m_stopRequested)
                    continue;
                m_workerAlive = false;
                return;
            }
            m_pending = false;
        }
        transaction();
    }
}

void SerialSchedule::releaseGate()
{
    g_linkBusy = false;
    const int missing = gateSize - transactionGate.available();
    if (missing > 0)
        transactionGate.release(missing);
}

void SerialSchedule::transaction()
{
    Outcome outcome;
    if (!isPortOpen() && port && port->isLost() && !port->reopenIfDue()) {
        // The device is gone for now: to the device this is a silent line,
        // one read time-out per request, so it counts missed answers as it
        // always does and nobody polls a dead port in a tight loop.
        QThread::msleep(ulong(std::max(port->readTimeout(), 1)));
        setLinkStatus(-11);
        lastRequestUnanswered();
        outcome.linkStatus = -11;
        releaseGate();
        handOver(std::move(outcome));
        return;
    }
    if (!isPortOpen()) {
        outcome.messages << stamped(QStringLiteral("Ошибка: порт не открыт"));
        setLinkStatus(-11);
        outcome.linkStatus = -11;
        releaseGate();
        handOver(std::move(outcome));
        return;
    }
    if (mode() == SLAVE) {
        outcome.linkStatus = linkStatus();
        releaseGate();
        handOver(std::move(outcome));
        return;
    }
    setLinkStatus(1);
    if (transactionGate.available() != 1 || g_linkBusy)
        qCDebug(lcLink) << "gate out of phase:" << transactionGate.available() << "permits, busy" << g_linkBusy.load();
    g_linkBusy = true;

    const bool trace = m_trace.load();
    if (trace)
        m_traceRead.clear();

    if (port->isUnsettled())
        settleLine();
    // Stale bytes from an earlier exchange must not pass for this reply.
    port->clearBuffers();
    const int written = port->write(txBuffer.data(), txLength);
    quint32 received = 0;
    if (written != txLength) {
        outcome.messages << stamped(QStringLiteral("Ошибка: послано %1 байт (корректно %2 байт)")
                                        .arg(int(qint8(written)))
                                        .arg(txLength));
        setLinkStatus(-5);
    } else {
        setLinkStatus(1);
        transactionGate.release(1); // 2: receiving
        quint32 missing = 0;
        rxPos = 0;
        m_chunkPos = m_chunkLength = 0;
        std::fill(rxBuffer.begin(), rxBuffer.end(), 0);
        QElapsedTimer clock;
        clock.start();
        do {
            readByte(received, missing);
            if (clock.elapsed() > replyWindow)
                missing = expectedReplies - received;
        } while (received + missing < expectedReplies);
        // Replies are not matched by content, so a slave that is late or
        // stalled mid-reply must be done before anyone writes again.
        if (received < expectedReplies)
            port->markUnsettled();
        transactionGate.release(1); // 3: dispatching
    }

    if (trace) {
        outcome.traced = true;
        outcome.written = QByteArray(reinterpret_cast<const char *>(txBuffer.data()),
                                     written > 0 ? std::min<int>(written, txLength) : 0);
        outcome.read = m_traceRead;
    }
    // Everything the hand-off needs is copied before the gate lets the next
    // sender refill the buffers.
    dispatchReplies(received ? rxBuffer.data() : nullptr, replySize, received, expectedReplies);
    outcome.linkStatus = linkStatus();
    releaseGate();
    handOver(std::move(outcome));
}

void SerialSchedule::settleLine()
{
    const int quietMs = port->readTimeout();
    const int limitMs = quietLineLimit * quietMs;
    g_settleEndsAtMs = QDeadlineTimer(limitMs).deadline();
    const bool quiet = port->waitForQuiet(quietMs, limitMs);
    g_settleEndsAtMs = QDeadlineTimer(0).deadline();
    if (!quiet)
        logLine(QStringLiteral("SerialSchedule линия не затихла за %1 мс, запрос послан\n").arg(limitMs));
}

int SerialSchedule::readPortByte(quint8 *byte)
{
    if (m_chunkPos == m_chunkLength) {
        // What completes the expected replies from where the framing stands;
        // at least one byte, so that a request expecting none still waits
        // one read time-out as it always has.
        const qint64 complete = qint64(expectedReplies) * replySize;
        const qint64 wanted = std::clamp<qint64>(complete - qint64(rxPos), 1, qint64(m_chunk.size()));
        const int n = port->readAvailable(m_chunk.data(), int(wanted));
        if (n < 1)
            return n;
        m_chunkPos = 0;
        m_chunkLength = quint32(n);
    }
    *byte = m_chunk[m_chunkPos++];
    if (m_trace.load(std::memory_order_relaxed))
        m_traceRead.append(char(*byte));
    return 1;
}

// --- the sender ------------------------------------------------------------

int SerialSchedule::takeGate()
{
    const quint16 timeout = sendGateTimeout();
    QDeadlineTimer deadline(timeout);
    for (;;) {
        if (transactionGate.tryAcquire(gateSize, int(deadline.remainingTime())))
            return 1;
        // The time a transaction spends waiting for a quiet line is not the
        // transaction being slow.
        const qint64 extended = g_settleEndsAtMs.load() + timeout;
        if (extended <= deadline.deadline())
            break;
        deadline.setDeadline(extended);
    }
    message(QStringLiteral("Ошибка: таймаут записи в порт %1 мс").arg(timeout));
    logLine(QStringLiteral("SerialSchedule Ошибка: таймаут записи в порт\n"));
    setLinkStatus(-8);
    return -8;
}

void SerialSchedule::submitFrame(const quint8 *frame, quint16 length, quint16 size, quint32 expected)
{
    if (txBuffer.size() < length)
        txBuffer.resize(length);
    std::memcpy(txBuffer.data(), frame, length);
    txLength = length;
    // One slot more than expected: a header after the last packet restarts there.
    const size_t needed = size_t(expected + 1) * size;
    if (rxBuffer.size() < needed)
        rxBuffer.resize(needed);
    if (m_chunk.size() < needed)
        m_chunk.resize(needed);
    replySize = size;
    expectedReplies = expected;
    setLinkStatus(1);
    transactionGate.release(1); // 1: pending
    startWorker(true);
}

// --- settings --------------------------------------------------------------

int SerialSchedule::changeSetting(bool (SerialPort::*setter)(int), int value, const QString &done,
                                  const QString &failed, int failCode, bool gateTimeouts)
{
    bool wasRunning;
    {
        std::unique_lock locker(m_workerMutex);
        wasRunning = m_workerAlive;
    }
    stopThread();
    if (port && (port->*setter)(value)) {
        if (gateTimeouts)
            g_sendGateTimeout = clampMs(2 * qint64(value));
        if (wasRunning)
            startWorker(false);
        if (!done.isEmpty())
            message(done.arg(value));
        setLinkStatus(1);
        return 1;
    }
    message(failed.arg(value));
    setLinkStatus(failCode);
    return failCode;
}

int SerialSchedule::setReadTimeout(int ms)
{
    return changeSetting(&SerialPort::setReadTimeout, ms,
                         QStringLiteral("Установлено предельное время ожидания ответного сообщения (чтение из COM порта) %1 мс"),
                         QStringLiteral("Ошибка: невозможно установиьт предельное время ожидания ответного сообщения (чтение из COM порта) %1 мс"),
                         -10, true);
}

int SerialSchedule::setWriteTimeout(int ms)
{
    return changeSetting(&SerialPort::setWriteTimeout, ms,
                         QStringLiteral("Установлено предельное время передачи сообщения (запись в COM порт) %1 мс"),
                         QStringLiteral("Ошибка: невозможно установиьт предельное время передачи сообщения (запись в COM порт) %1 мс"),
                         -9, false);
}

int SerialSchedule::setBaudRate(int rate)
{
    return changeSetting(&SerialPort::setBaudRate, rate,
                         QStringLiteral("Установлена скорость %1 бит/с"),
                         QStringLiteral("Ошибка: невозможно установиьт скорость %1 бит/с"),
                         -4, false);
}

int SerialSchedule::openPort(const QString &name)
{
    bool wasRunning;
    {
        std::unique_lock locker(m_workerMutex);
        wasRunning = m_workerAlive;
    }
    stopThread();
    if (port && port->open(name)) {
        if (wasRunning)
            startWorker(false);
        setLinkStatus(1);
        return 1;
    }
    message(QStringLiteral("Ошибка: невозможно открыть порт %1").arg(name));
    setLinkStatus(-11);
    return -11;
}
