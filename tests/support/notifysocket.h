#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QTemporaryDir>

// Stands in for systemd's notification socket: a datagram socket the test
// owns, named in NOTIFY_SOCKET (and WATCHDOG_USEC) for the panel it starts.
class NotifySocket
{
public:
    struct Message
    {
        qint64 atMs; // since the socket was made
        QByteArray text;
    };

    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool isValid() const { return m_fd >= 0; }
    QByteArray path() const;
    // NOTIFY_SOCKET and WATCHDOG_USEC (0: unset) in this process's
    // environment, for what it makes and starts; WATCHDOG_PID unset.
    void exportTo(qint64 watchdogUsec) const;

    // Takes what arrived so far without waiting; a message is timed when it is
    // taken, so a test that times them collects while it waits.
    void collect();
    // Until a message equal to text arrives (collecting), at most boundMs.
    bool waitFor(const QByteArray &text, int boundMs);
    const QList<Message> &messages() const { return m_messages; }
    int count(const QByteArray &text, qint64 fromMs = 0, qint64 toMs = -1) const;
    qint64 elapsedMs() const { return m_clock.elapsed(); }
    // Empty when, from fromMs on, every ping comes within a period of the one
    // before the last: at least two a period, which keeps a watchdog quiet.
    QString pingGapProblem(qint64 fromMs, qint64 periodMs) const;
    void clear() { m_messages.clear(); }

private:
    QTemporaryDir m_folder;
    int m_fd = -1;
    QElapsedTimer m_clock;
    QList<Message> m_messages;
};
