#pragma once

#include <QByteArray>
#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

class SerialPort;

// The generic half of a link: a worker thread that carries one transaction at
// a time on the shared port, and the process-wide gate that keeps the
// transactions of all links from overlapping.
//
// Gate phases (free permits): 4 idle, 0 a sender fills its buffers, 1 a frame
// is pending, 2 written and receiving, 3 dispatching, then back to 4.
//
// Each link has its own long-lived worker that waits for its own pending
// frame. A sender holds the whole gate until its worker has finished, so a
// worker only ever writes its own link's frame, and a frame made pending is
// always picked up (the worker never ends while one is waiting).
class SerialSchedule : public QThread
{
    Q_OBJECT
public:
    enum e_mode { MASTER = 0, SLAVE = 1 };
    static constexpr int replyWindow = 1000; // ms a transaction may collect replies
    // Before writing on an unsettled line, wait for one read time-out of
    // quiet, at most this many read time-outs in all.
    static constexpr int quietLineLimit = 4;

    explicit SerialSchedule(SerialPort *port, QObject *parent = nullptr);
    ~SerialSchedule() override;

    // Settings of the shared port. Each stops this link's worker first and
    // reports through hasSysMes; results: 1, or -11, -4, -10, -9.
    int openPort(const QString &name);
    int setBaudRate(int rate);
    int setReadTimeout(int ms);
    int setWriteTimeout(int ms);

    // Asks the worker to end once it has no frame to carry and waits for it
    // at most stopWaitTimeout() ms. A transaction is never cut short.
    void stopThread();
    // The same request without waiting: QThread::finished says when the
    // worker has let go of the port.
    void requestStop();
    void setMode(e_mode mode);
    e_mode mode() const { return m_mode.load(); }
    bool isPortOpen() const;
    // Open, or lost with its device and reopened by the next transactions.
    bool isPortUsable() const;
    int linkStatus() const { return m_linkStatus.load(); }

    // Hands the bytes written and read in each transaction out through
    // wireTraced (off by default: it costs a copy per transaction).
    void setWireTrace(bool on) { m_trace.store(on); }

    // Process-wide state shared by all links.
    static int gatePermits();
    static bool linkBusy();
    static quint16 sendGateTimeout(); // 2 x the port's read time-out
    static quint16 stopWaitTimeout(); // 4 x the port's read time-out
    // "dd.MM.yyyy (hh:mm:ss:zzz) " + text + "\n", as every operator message reads.
    static QString stamped(const QString &text);

signals:
    void linkMaster(bool master);
    // "dd.MM.yyyy (hh:mm:ss:zzz) " + text + "\n"
    void hasSysMes(QString message);
    // After every transaction of this link, once the gate is free again, in
    // the link's own thread after the transaction's replies and messages.
    void transactionFinished(int linkStatus);
    void wireTraced(QByteArray written, QByteArray read);

protected:
    // What the generic half of a transaction has to say, handed to the
    // link's thread together with the replies.
    struct Outcome
    {
        int linkStatus = 1;
        QStringList messages; // stamped in the worker, in order
        bool traced = false;
        QByteArray written;
        QByteArray read;
    };

    void run() override;
    // In the worker, with the gate still held: decode what came into the
    // subclass's own record. Emits nothing: see handOver.
    virtual void dispatchReplies(const quint8 *buffer, quint16 size, quint32 count, quint32 expected) = 0;
    // In the worker, once the gate is free: one queued call that emits, in
    // the link's thread, the outcome's messages, the replies and then
    // transactionFinished. One hand-off per exchange, whatever it carried.
    virtual void handOver(Outcome outcome) = 0;
    // Emits the generic half of an outcome; for handOver's queued call.
    void emitOutcome(const Outcome &outcome);
    void emitFinished(const Outcome &outcome) { emit transactionFinished(outcome.linkStatus); }
    virtual void readByte(quint32 &received, quint32 &missing) = 0;

    // Sender side, in the caller's thread: takes all four permits (1), or
    // reports the time-out (-8).
    int takeGate();
    // With the gate taken: copies the frame, sizes the reply buffer, makes
    // the frame pending (one permit back) and wakes this link's worker.
    void submitFrame(const quint8 *frame, quint16 length, quint16 replySize, quint32 expectedReplies);
    // Hands readByte the next byte of the reply; below 1 on time-out or error.
    // The port is asked for everything the framing can still take in one go,
    // so a reply costs a read per gap in the stream, not one per byte.
    int readPortByte(quint8 *byte);
    // Ends the worker for good; a subclass calls it before its own part goes.
    void joinWorker();

    void message(const QString &text);
    void setLinkStatus(int status) { m_linkStatus.store(status); }

    quint32 rxPos = 0;
    SerialPort *port;
    std::vector<quint8> txBuffer;
    quint16 txLength = 0;
    std::vector<quint8> rxBuffer;
    quint16 replySize = 0;
    quint32 expectedReplies = 0;

private:
    void transaction();
    void releaseGate();
    void lastRequestUnanswered();
    void settleLine();
    void startWorker(bool withFrame);
    int changeSetting(bool (SerialPort::*setter)(int), int value, const QString &done,
                      const QString &failed, int failCode, bool gateTimeouts);

    std::atomic<int> m_linkStatus{1};
    std::atomic<e_mode> m_mode{MASTER};
    QThread::Priority m_priority = QThread::NormalPriority;
    QSemaphore m_stopLock{1};

    // The worker sleeps on a semaphore, not a condition variable: waking it
    // is one futex call, and it does not wake into a contended mutex.
    std::mutex m_workerMutex;
    QSemaphore m_workerWake{0};
    bool m_pending = false;
    bool m_stopRequested = false;
    bool m_workerAlive = false;

    // Bytes taken from the port and not yet framed; never more than the
    // framing could still accept, so nothing of a later exchange is eaten.
    std::vector<quint8> m_chunk;
    quint32 m_chunkPos = 0;
    quint32 m_chunkLength = 0;

    std::atomic<bool> m_trace{false};
    QByteArray m_traceRead;
};
