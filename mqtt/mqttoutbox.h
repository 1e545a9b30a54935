#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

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
    MqttOutbox() = default;
    ~MqttOutbox();
    MqttOutbox(const MqttOutbox &) = delete;
    MqttOutbox &operator=(const MqttOutbox &) = delete;

    // The appending side leaves WAL checkpoints to the reading side, so that
    // a portion never waits for one on the GUI thread.
    bool open(const QString &path, bool checkpoints = true);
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
    bool begin() { return exec("BEGIN IMMEDIATE"); }
    bool commit() { return exec("COMMIT") || exec("ROLLBACK"); }

    // Oldest first, ids above afterId.
    bool readAfter(qint64 afterId, int limit, QList<OutboxEvent> &events);
    // One transaction; answers how many rows went.
    int remove(const QList<qint64> &ids);
    qint64 firstId();

    // The latest line state, kept apart so it can be put back on the broker
    // after a reconnect (the last will overwrote it).
    bool setLastState(qint64 eventId, const QByteArray &payload);
    bool lastState(qint64 &eventId, QByteArray &payload);

private:
    bool fail();
    bool exec(const char *sql);
    sqlite3_stmt *prepare(const char *sql);

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    sqlite3_stmt *m_select = nullptr;
    sqlite3_stmt *m_delete = nullptr;
    sqlite3_stmt *m_setState = nullptr;
    qint64 m_nextId = 1;
    QString m_errorText;
};
