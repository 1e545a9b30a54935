#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

// One event waiting for the broker's acknowledgement.
struct OutboxEvent
{
    qint64 id = 0;
    QByteArray topic;
    QByteArray payload;
    bool retained = false;
};

// The outbox: a SQLite file of its own (never data.db) holding every event
// from the moment it happened until the broker acknowledged it. The panel
// appends on the GUI thread and the network thread reads and deletes through
// a second connection; WAL keeps the two from waiting on each other. Event
// ids come from AUTOINCREMENT and are never reused, so a subscriber can drop
// duplicates and see gaps.
class MqttOutbox
{
public:
    // What the panel's two connections to one outbox file share. Writers
    // take turns through this lock rather than through SQLite's busy
    // handler, which sleeps in whole milliseconds: an append on the GUI
    // thread waits at most for one short removal, and goes before the next.
    class Share
    {
    public:
        void lockForAppend()
        {
            ++m_appending;
            m_writer.lock();
            --m_appending;
        }
        void lockForSender()
        {
            while (m_appending.load() > 0)
                std::this_thread::yield();
            m_writer.lock();
        }
        void unlock() { m_writer.unlock(); }

        // The WAL's length in pages after the last commit on either side.
        std::atomic<int> walFrames{0};

    private:
        std::mutex m_writer;
        std::atomic<int> m_appending{0};
    };

    // The appender writes on the GUI thread and never checkpoints; the sender
    // removes acknowledged events and checkpoints, both on the network thread.
    enum class Side { Alone, Appender, Sender };

    // WAL pages after which the sender checkpoints.
    static constexpr int checkpointFrames = 1000;
    // Removals per write transaction: the longest an append can wait.
    static constexpr int removeChunk = 32;

    MqttOutbox() = default;
    ~MqttOutbox();
    MqttOutbox(const MqttOutbox &) = delete;
    MqttOutbox &operator=(const MqttOutbox &) = delete;

    // Alone: SQLite's own checkpoints and busy handler, nothing shared.
    bool open(const QString &path, Side side = Side::Alone, Share *share = nullptr);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    const QString &errorText() const { return m_errorText; }

    // The id the next append gets; the payload carries it.
    qint64 nextId() const { return m_nextId; }
    // Portions are droppable: only they give way when the outbox is full.
    bool append(const QByteArray &topic, const QByteArray &payload, bool retained, bool droppable);
    // Deletes up to count oldest droppable events; answers how many went.
    int dropOldestDroppable(int count);
    int count();
    // Groups statements into one short transaction.
    bool begin();
    bool commit();

    // Oldest first, ids above afterId.
    bool readAfter(qint64 afterId, int limit, QList<OutboxEvent> &events);
    // A transaction per removeChunk ids; answers how many rows went.
    int remove(const QList<qint64> &ids);
    // Whether the event is still waiting for its acknowledgement.
    bool holds(qint64 id);
    // The sender's part: a passive checkpoint once the WAL grew long.
    void checkpointIfLong();
    // The sender's part: every commit so far on the disk, before its events
    // go out. Commits do not wait for the disk, and a power cut takes back
    // the last ones; an event the broker saw must not be among them, or its
    // number would come again with another event.
    bool syncCommitted();

    // The latest line state, kept apart so that a copy of it can go out as a
    // new event after a reconnect (the last will overwrote it).
    bool setLastState(qint64 eventId, const QByteArray &payload);
    bool lastState(qint64 &eventId, QByteArray &payload);

    // The batch the events left paused, empty when they left none: a batch
    // found unfinished at start-up gets its pause only when they did not.
    bool setPausedBatch(const QByteArray &batch);
    QByteArray pausedBatch();

private:
    bool fail();
    bool exec(const char *sql);
    sqlite3_stmt *prepare(const char *sql);
    void lockWriter();
    void unlockWriter();
    static int walCommitted(void *share, sqlite3 *, const char *, int frames);

    sqlite3 *m_db = nullptr;
    Side m_side = Side::Alone;
    Share *m_share = nullptr;
    bool m_inTransaction = false;
    int m_checkpointedAt = 0;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_select = nullptr;
    sqlite3_stmt *m_delete = nullptr;
    sqlite3_stmt *m_setState = nullptr;
    qint64 m_nextId = 1;
    QString m_errorText;
};
