#pragma once

#include "kvel21packet.h"

#include <QByteArray>
#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SerialPort;

// One transaction as it went over the wire, for a bus monitor.
struct KVEL21Exchange
{
    qint64 sentAt = 0;    // ms since the epoch when the frame was handed to the worker
    qint64 finishedAt = 0; // ms since the epoch when the replies had been decoded
    QByteArray request;   // the 18-byte frame
    QByteArray replies;   // the reply packets as framed, 12 bytes each
    QList<int> results;   // decodeReply's result per packet: 12, or -1..-4
    quint32 expected = 0; // the request's replyCount
    int linkStatus = 1;   // -5: the frame did not go out whole, nothing was read
};
Q_DECLARE_METATYPE(KVEL21Exchange)

// What became of one request: handed to the completion it was queued with,
// once, whatever happened.
struct KVEL21Answer
{
    enum Outcome {
        Answered, // blocks came back (a block that did not decode is an error text)
        NoAnswer, // nothing came: block 0 is the link's no-answer packet, position 0
        Refused,  // it never went on the wire; linkStatus says why
    };
    // At most five replies and the restart slot, or the no-answer packet.
    static constexpr int maxBlocks = 6;

    Outcome outcome = Refused;
    // The exchange's: 1, -5 the frame did not go out whole, -11 the port is
    // gone. A refusal's: 0 SLAVE mode, -3 or -11 port not open, -8 not on the
    // wire within sendGateTimeout() (or the queue full), -12 the link stopping.
    int linkStatus = 1;
    KVEL21DataPacket request; // as it was queued
    quint32 expected = 0;     // the request's replyCount
    // Stamped operator messages of the request before its blocks (port, write, refusal).
    QStringList messages;
    // The blocks in the order they came: a packet with its 1-based position
    // (0 for the no-answer packet), or, where errors[i] is not empty, the
    // stamped operator message of a block that did not decode.
    int count = 0;
    KVEL21DataPacket packets[maxBlocks];
    quint32 positions[maxBlocks] = {};
    QString errors[maxBlocks];
    // Filled for a request queued as Monitored.
    bool monitored = false;
    KVEL21Exchange exchange;
};

using KVEL21Completion = std::function<void(const KVEL21Answer &)>;
// What became of a port setting: 1, or -11 (open), -4 (bit rate), -10 (read
// time-out), -9 (write time-out).
using KVEL21SettingDone = std::function<void(int status)>;

// The KVEL21 master of one serial port: 18-byte request frames, 12-byte
// replies. Everyone who talks on the port shares the one link its owner
// makes; its worker thread owns the port alone and carries the queued
// requests one after the other, the next already waiting while one is on the
// wire. Nobody waits for the wire: a request comes back through its own
// completion, as a queued call in the thread the link lives in.
class KVEL21Link : public QObject
{
    Q_OBJECT
public:
    enum e_mode { MASTER = 0, SLAVE = 1 };
    enum RequestOption {
        Plain = 0,
        Monitored = 0x1, // the answer carries the exchange as it went over the wire
        // For a caller that queues its next requests ahead: waits its turn
        // however long the requests before it take, instead of being refused
        // after sendGateTimeout(), and its answers may be handed over several
        // at a time.
        Patient = 0x2,
    };
    Q_DECLARE_FLAGS(RequestOptions, RequestOption)
    static constexpr int replyWindow = 1000; // ms a transaction may collect replies
    // Before writing on an unsettled line, wait for one read time-out of
    // quiet, at most this many read time-outs in all.
    static constexpr int quietLineLimit = 4;
    // Requests waiting behind the one on the wire; one more is refused. Far
    // more than callers that take turns ever queue: it only stops a runaway.
    static constexpr int queueLimit = 16;
    // How long the destructor gives the worker to end once asked. Every wait
    // of the worker hears the asking, so it ends within a system call; the
    // limit is far beyond that and far below a watchdog's period.
    static constexpr int workerJoinTimeout = 2000; // ms

    // What a device gets when nothing answered its request, so that it can
    // count missed answers like any other reply.
    static KVEL21DataPacket noAnswerPacket(const KVEL21DataPacket &request);
    // Why decodeReply refused a block (its result, -4..-1), for the operator.
    static QString decodeErrorText(int result);
    // "dd.MM.yyyy (hh:mm:ss:zzz) " + text + "\n", as every operator message reads.
    static QString stamped(const QString &text);

    // The port stays the caller's; it must outlive the link.
    explicit KVEL21Link(SerialPort *port, QObject *parent = nullptr);
    // Stops the worker within workerJoinTimeout: the exchange on the wire is
    // cut short (it ends with what came so far), queued requests are refused.
    ~KVEL21Link() override;

    // Queues a request; done gets its answer once, as a queued call, unless
    // context is gone by then. Returns 1 when queued, or the refusal (0, -3,
    // -8, -12 as in KVEL21Answer::linkStatus), which done gets as well.
    // context must live in the link's thread.
    int request(const KVEL21DataPacket &packet, QObject *context, KVEL21Completion done,
                RequestOptions options = Plain);

    // Sends a read again every periodMs, between the queued requests, for as
    // long as its answer stays the one given: the same replies, byte for
    // byte. The first answer that differs (another reply, none, a refusal)
    // goes to changed, once, as request() hands answers over, and the watch
    // ends. While nothing changes, the caller's thread is not woken at all:
    // a resting line costs the wire and the worker, nothing else. Returns
    // the watch (> 0), or 0 when the link takes none now (SLAVE mode, the
    // port not usable, stopping); a stop ends every watch with -12.
    int watch(const KVEL21DataPacket &packet, int periodMs, const KVEL21Answer &unchanged, QObject *context,
              KVEL21Completion changed);
    // Ends a watch; a change it found and has not handed over yet is dropped.
    void unwatch(int id);
    int watches() const;
    // The same replies, byte for byte, in the same places; a missed or
    // refused answer is never the same as anything.
    static bool sameAnswer(const KVEL21Answer &a, const KVEL21Answer &b);

    // Settings of the port, queued to the worker like requests and never
    // refused: the call returns at once, the worker makes the setting once
    // the requests queued before it are done (those queued after it go out
    // with it in force), and done gets the outcome (KVEL21SettingDone) as a
    // queued call in the link's thread, unless context is gone by then; the
    // operator's message comes through hasSysMes just before. A request is
    // looked at as it is queued: one queued before an open has completed
    // meets the port as it is then.
    void openPort(const QString &name, QObject *context = nullptr, KVEL21SettingDone done = {});
    void setBaudRate(int rate, QObject *context = nullptr, KVEL21SettingDone done = {});
    void setReadTimeout(int ms, QObject *context = nullptr, KVEL21SettingDone done = {});
    void setWriteTimeout(int ms, QObject *context = nullptr, KVEL21SettingDone done = {});

    // Asks the worker to end after the exchange on the wire, refuses the
    // requests queued (-12; settings queued are made) and waits at most
    // stopWaitTimeout() ms for it. True when it ended; the next request
    // starts a new one.
    bool stop();
    bool isRunning() const;
    // A request of this port is queued or on the wire.
    bool isBusy() const;
    int queuedRequests() const;

    void setMode(e_mode mode);
    e_mode mode() const { return m_mode.load(); }
    bool isPortOpen() const;
    // Open, or lost with its device and reopened by the next transactions.
    bool isPortUsable() const;
    int linkStatus() const { return m_linkStatus.load(); }

    // Hands the bytes written and read in each transaction out through
    // wireTraced (off by default: it costs a copy per transaction).
    void setWireTrace(bool on) { m_trace.store(on); }

    // How long a request may wait for the wire before it is stale: 2 x the
    // port's read time-out, beyond any wait for a quiet line meanwhile.
    quint16 sendGateTimeout() const;
    quint16 stopWaitTimeout() const; // 4 x the port's read time-out

signals:
    void linkMaster(bool master);
    // The link's own messages (settings): "dd.MM.yyyy (hh:mm:ss:zzz) " + text + "\n".
    // A request's messages come with its answer.
    void hasSysMes(QString message);
    // Every exchange of the port, in the link's thread, just before the
    // request's completion.
    void wireTraced(QByteArray written, QByteArray read);
    // Every exchange of the port, right after the request's completion, and
    // only while something is connected: a port nobody monitors pays no copy.
    void exchangeMonitored(KVEL21Exchange exchange);

protected:
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    struct Job;
    enum class PortSetting { None, Open, BaudRate, ReadTimeout, WriteTimeout };
    using Clock = std::chrono::steady_clock;
    // The worker's half of a watch: what goes on the wire and what it compares with.
    struct Watch
    {
        int id = 0;
        quint8 frame[KVEL21FrameSize] = {};
        KVEL21DataPacket sent;    // decoded from the frame
        KVEL21DataPacket request; // as it was given
        quint32 expected = 0;
        Clock::duration period{};
        Clock::time_point due;
        KVEL21Answer unchanged;
    };
    // The caller's half, only ever touched in the link's thread.
    struct Watcher
    {
        QPointer<QObject> context;
        KVEL21Completion changed;
    };

    // --- the caller's side
    Job *takeJob();
    Job *takeJobLocked();
    void refuse(Job *job, int status, const QString &text);
    void drain();
    void deliver(Job &job);
    void handOver(QObject *context, const KVEL21Completion &done, const KVEL21Answer &answer) const;
    void recycle(Job *job);
    void queueSetting(PortSetting setting, int value, const QString &name, QObject *context,
                      KVEL21SettingDone done);
    void wakeWorker();
    void startWorkerLocked();
    void joinWorker();

    // --- the worker
    void work();
    Job *nextJobLocked(std::unique_lock<std::mutex> &lock);
    Job *watchJobLocked(Watch &watch);
    void sleepIdle(std::unique_lock<std::mutex> &lock, Clock::duration wait);
    bool keepWatchedLocked(Job *job);
    void handOverHeld();
    void handOverHeldLocked();
    void endWatchesLocked();
    void applySetting(Job &job);
    void changeSetting(KVEL21Answer &answer, bool (SerialPort::*setter)(int), int value, const QString &done,
                       const QString &failed, int failCode);
    void carry(Job &job);
    void exchange(Job &job);
    void waitToCollect(Clock::time_point until);
    void settleLine();
    int readPortByte(quint8 *byte);
    void readByte(quint32 &received, quint32 &missing);
    void decodeReplies(Job &job, quint32 received);
    void finishLocked(Job *job, bool batched);

    // Counted as monitors connect and go (a receiver destroyed counts as
    // going): a look per exchange costs nothing. After a disconnect of
    // everything at once the count is unknown and Qt is asked each time.
    bool monitored() const
    {
        const int monitors = m_monitors.load(std::memory_order_relaxed);
        return monitors < 0 ? isSignalConnected(m_monitorSignal) : monitors > 0;
    }

    SerialPort *port;
    std::atomic<int> m_linkStatus{1};
    std::atomic<e_mode> m_mode{MASTER};
    std::atomic<bool> m_trace{false};
    const QMetaMethod m_monitorSignal = QMetaMethod::fromSignal(&KVEL21Link::exchangeMonitored);
    std::atomic<int> m_monitors{0}; // -1: unknown

    // Everything below the mutex is shared by the caller's side and the worker.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // the worker: work, or stop
    std::condition_variable m_idle; // a stop: the worker has ended
    std::thread m_worker;
    bool m_workerAlive = false;
    bool m_stopRequested = false;
    bool m_onWire = false;
    // The worker sleeps on the port until a watch is due; wakeWorker() pokes
    // it through the eventfd then. Written under the mutex.
    std::atomic<bool> m_idleSleep{false};
    const int m_wakeFd;
    // Readable once the destructor asks the worker to end: the port's waits
    // hear it and end at once. Never read, never reset.
    const int m_leaveFd;
    std::atomic<bool> m_leaving{false};
    std::deque<Job *> m_queue;
    std::deque<Job *> m_done; // answered or refused, not yet handed over
    bool m_drainPosted = false; // a drain() is queued and has not started
    std::vector<std::unique_ptr<Job>> m_jobs; // every job ever made, reused
    std::vector<Job *> m_free;
    std::vector<Watch> m_watches;
    int m_lastWatchId = 0;
    std::map<int, Watcher> m_watchers; // the link's thread alone

    // The worker's alone.
    // When the latest wait for a quiet line ended (ms of the monotonic
    // clock): a request that waited meanwhile waits its own time-out beyond
    // that, since that quiet time would otherwise eat up its wait.
    qint64 m_settleEndedAt = 0;
    // Answered while the next request waited: handed over just after that one's write.
    Job *m_held = nullptr;
    std::vector<quint8> m_rx;
    quint32 m_rxPos = 0;
    quint32 m_expected = 0;
    // Bytes taken from the port and not yet framed. What follows the
    // expected replies in it is stale and dropped with it.
    std::vector<quint8> m_chunk;
    quint32 m_chunkPos = 0;
    quint32 m_chunkLength = 0;
    QByteArray *m_traceRead = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(KVEL21Link::RequestOptions)
