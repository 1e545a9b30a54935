#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <linux/serial.h>
#include <termios.h>

// One serial port in blocking mode, 8N1, no flow control, RTS raised while
// sending where the driver can do it. Its link's worker alone uses it while
// it runs; it has no lock.
class SerialPort
{
public:
    explicit SerialPort(const QString &name = QString());
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    bool open(const QString &name);
    // Neither waits: the quiet a device gets after a close (or a set-up that
    // failed) is kept by the next write instead (settleMs).
    bool close();
    static constexpr int settleMs = 100;

    // While fd is readable every wait of the port ends at once, as if its
    // time had run out: its owner is going away. -1: none.
    void setAbortFd(int fd) { m_abortFd = fd; }

    // Both wait at most the read (write) time-out and return the bytes
    // transferred (0 when nothing came in time), or -1 on an error or when a
    // line error (framing, overrun, parity, break) is pending; that error is
    // then cleared, so the next call can succeed. count is taken modulo 65536.
    int read(void *buffer, int count);
    int write(const void *buffer, int count);

    // The reply path: waits at most the read time-out for the first byte,
    // then takes what has come, up to count, without waiting for the rest;
    // one poll and one read per gap in the stream. Returns the bytes taken,
    // 0 when nothing came in time, -1 on an error. A line error is looked for
    // only when the call ends a wait for good (count complete or nothing
    // came), once per reply instead of once per chunk; it gives -1 then and
    // is cleared like in read().
    int readAvailable(void *buffer, int count);

    bool setBaudRate(int rate);
    bool setReadTimeout(int ms);
    bool setWriteTimeout(int ms);
    int baudRate() const;
    int readTimeout() const;
    int writeTimeout() const;

    bool abortReads();
    bool clearInput();
    // The reply path's clearing: reads away what the driver holds, up to
    // the moment it is called. Unlike clearInput's flush it does not wait
    // for the driver's receive work, which is still finishing the reply that
    // just came when the next request follows at once. The bytes dropped, or
    // -1 when the port is not open.
    int dropInput();
    bool abortWrites();
    bool clearOutput();
    // Both directions in one call.
    bool clearBuffers();

    // After a transaction that ended on a read time-out without its replies
    // the slave may still be talking: a late reply or the rest of a stalled
    // one. Such a line is unsettled until waitForQuiet has run.
    void markUnsettled();
    bool isUnsettled() const { return m_unsettled; }
    // Drops whatever arrives until nothing has come for quietMs (counted from
    // markUnsettled when nothing arrived since), at most limitMs in all.
    // True when the line went quiet, false when it gave up; at once true when
    // the line is not unsettled. Either way the line counts as settled after.
    bool waitForQuiet(int quietMs, int limitMs);

    // An idle worker's sleep: until the port has input, wakeFd is readable
    // or ms have passed. Returns InputWaiting | Woken, 0 when the time ran
    // out on a quiet port, or -1 on an error. A closed port is not looked at.
    enum IdleWake { InputWaiting = 1, Woken = 2 };
    int waitIdle(int wakeFd, int ms);

    bool isOpen() const { return m_isOpen; }
    QString name() const { return m_name; }

    // The device went away under an open port (a USB adapter unplugged:
    // EIO, ENODEV, a hang-up). The port then closes itself and remembers the
    // name; reopenIfDue opens it again, no more than once a second, with the
    // settings it had. An explicit open or close ends this.
    bool isLost() const { return m_lost; }
    // True when the port is open again now.
    bool reopenIfDue();
    static constexpr int reopenIntervalMs = 1000;

    // "COMn" is /dev/ttyS<n-1> unless BATCHPANEL_COMn names another path;
    // a name starting with "/" is a path already; any other name is under /dev.
    static QString devicePath(const QString &name);

private:
    // open() without ending a loss: reopenIfDue's attempts.
    bool openDevice(const QString &name);
    // Reads or writes count bytes within the read or write time-out.
    int transfer(char *bytes, int count, bool reading);
    // Before a write: what is left of settleMs since the last close.
    void waitSettled();
    bool lineErrorPending();
    void dropFd();
    // Reads and drops what the driver holds; the bytes dropped.
    int drainInput();
    // Says whether errno after a failed read, write or poll means the device
    // is gone; if so the port closes itself as lost.
    bool loseOn(int error);

    QString m_name;
    // Read by the link's derived time-outs (and the rate by the window that
    // keeps it) in the caller's thread while its worker sets them.
    std::atomic<int> m_readTimeout{100};
    std::atomic<int> m_writeTimeout{100};
    std::atomic<int> m_baudRate{115200};
    // Read by senders in the GUI thread while a link's worker may lose or
    // reopen the port.
    std::atomic<bool> m_isOpen{false};
    std::atomic<bool> m_lost{false};
    QString m_lostName;
    QElapsedTimer m_lastReopen;
    bool m_unsettled = false;
    QElapsedTimer m_unsettledSince;
    int m_fd = -1;
    int m_abortFd = -1;
    // Set by a close, until the line has had settleMs of quiet after it.
    bool m_settling = false;
    QDeadlineTimer m_settled;
    termios m_tio{};
    termios m_savedTio{};
    // RS-485 mode found on the port, put back by close when we changed it.
    serial_rs485 m_savedRs485{};
    bool m_rs485Changed = false;
    // Driver error counters at the last check, to notice new line errors.
    bool m_haveCounters = false;
    serial_icounter_struct m_counters{};
};
