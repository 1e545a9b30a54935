/*
 * Queues events in a SQLite file and hands them out in id order until they are removed. open()
 * creates the tables, prepares the statements that append(), readAfter(), remove() and
 * setLastState() reuse, and works out the next id; close() releases them. With a share, two
 * connections to one file take turns at writing: begin() holds the turn until commit(), while
 * single writes such as append() take it for one statement unless a transaction already has it.
 */
#include "mqttoutbox.h"

#include <QFile>

#include <sqlite3.h>

#include <algorithm>

MqttOutbox::~MqttOutbox()
{
    close();
}

// Statements go first, because sqlite3_close() refuses a connection that still has any. Finalizing
// a null statement does nothing, so this also clears up after an open() that failed halfway.
// m_errorText stays for the caller to read.
void MqttOutbox::close()
{
    for (sqlite3_stmt **s : {&m_insert, &m_select, &m_delete, &m_setState}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

// Answers false so that callers can end with "|| fail()". The text is copied at once, since
// SQLite's own changes with later calls on the connection.
bool MqttOutbox::fail()
{
    m_errorText = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
    return false;
}

bool MqttOutbox::exec(const char *sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail();
}

sqlite3_stmt *MqttOutbox::prepare(const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        fail();
        return nullptr;
    }
    return stmt;
}

// Inside a transaction begin() already holds the turn, and the mutex is not recursive: an append()
// between begin() and commit() would deadlock on itself without this check.
void MqttOutbox::lockWriter()
{
    if (!m_share || m_inTransaction)
        return;
    if (m_side == Side::Appender)
        m_share->lockForAppend();
    else
        m_share->lockForSender();
}

void MqttOutbox::unlockWriter()
{
    if (m_share && !m_inTransaction)
        m_share->unlock();
}

// SQLite calls this after a commit in WAL mode. Both connections store into the same counter, so
// the sender also sees growth caused by appends. Another result than SQLITE_OK would surface as an
// error of the statement that committed.
int MqttOutbox::walCommitted(void *share, sqlite3 *, const char *, int frames)
{
    static_cast<Share *>(share)->walFrames.store(frames);
    return SQLITE_OK;
}

bool MqttOutbox::begin()
{
    // The flag is set after locking and cleared before unlocking, because lockWriter() and
    // unlockWriter() do nothing while it is set. IMMEDIATE claims SQLite's write lock here rather
    // than at the first write.
    lockWriter();
    m_inTransaction = true;
    if (exec("BEGIN IMMEDIATE"))
        return true;
    m_inTransaction = false;
    unlockWriter();
    return false;
}

bool MqttOutbox::commit()
{
    const bool ok = exec("COMMIT") || exec("ROLLBACK");
    // The turn is given back whatever the statements above answered, or the other side would wait
    // for ever. Without a begin() there is no turn to give back.
    if (m_inTransaction) {
        m_inTransaction = false;
        unlockWriter();
    }
    return ok;
}

bool MqttOutbox::open(const QString &path, Side side, Share *share)
{
    close();
    // Without a share the side becomes Alone, and Alone drops a share it was given. So m_share is
    // non-null exactly for Appender and Sender, which checkpointIfLong() relies on.
    m_side = share ? side : Side::Alone;
    m_share = m_side == Side::Alone ? nullptr : share;
    m_checkpointedAt = 0;
    // SQLite usually hands back a handle even when opening fails, so the message is read from it
    // before close() frees it. NOMUTEX means that one thread at a time may use this connection.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        fail();
        m_errorText = QStringLiteral("%1: %2").arg(path, m_errorText);
        close();
        return false;
    }
    sqlite3_busy_timeout(m_db, 5000);
    // NORMAL under WAL: a commit survives the panel's process being killed;
    // only a power cut can take the last few, and it keeps a portion's cost
    // on the GUI thread well below a millisecond.
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL")
        || !exec("CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                 "topic BLOB NOT NULL, payload BLOB NOT NULL, retained INTEGER NOT NULL, droppable INTEGER NOT NULL)")
        || !exec("CREATE TABLE IF NOT EXISTS laststate (k INTEGER PRIMARY KEY CHECK (k = 0), "
                 "event INTEGER NOT NULL, payload BLOB NOT NULL)")
        || !exec("CREATE TABLE IF NOT EXISTS pausedbatch (k INTEGER PRIMARY KEY CHECK (k = 0), batch BLOB NOT NULL)")) {
        close();
        return false;
    }
    // The hook takes the place of SQLite's own checkpoints, which would run
    // inside whoever's commit crossed the limit: a portion on the GUI thread,
    // or a removal holding up the next portion.
    if (m_share)
        sqlite3_wal_hook(m_db, &MqttOutbox::walCommitted, m_share);
    m_insert = prepare("INSERT INTO outbox (id, topic, payload, retained, droppable) VALUES (?, ?, ?, ?, ?)");
    m_select = prepare("SELECT id, topic, payload, retained FROM outbox WHERE id > ? ORDER BY id LIMIT ?");
    m_delete = prepare("DELETE FROM outbox WHERE id = ?");
    m_setState = prepare("INSERT OR REPLACE INTO laststate (k, event, payload) VALUES (0, ?, ?)");
    if (!m_insert || !m_select || !m_delete || !m_setState) {
        close();
        return false;
    }
    // sqlite_sequence remembers the highest id even after its row is gone: with events 1 to 7 all
    // removed, the next id is 8. A new file gives 0 from both parts and starts at 1.
    sqlite3_stmt *s = prepare("SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'outbox'), 0), "
                              "coalesce((SELECT max(id) FROM outbox), 0))");
    if (!s) {
        close();
        return false;
    }
    if (sqlite3_step(s) == SQLITE_ROW)
        m_nextId = sqlite3_column_int64(s, 0) + 1;
    sqlite3_finalize(s);
    return true;
}

// The id is bound explicitly, so the row gets the number the caller read from nextId() and put
// into the payload. A failed insert leaves m_nextId as it was, and the number is used by the next
// attempt.
bool MqttOutbox::append(const QByteArray &topic, const QByteArray &payload, bool retained, bool droppable)
{
    if (!m_db)
        return false;
    sqlite3_reset(m_insert);
    sqlite3_bind_int64(m_insert, 1, m_nextId);
    sqlite3_bind_blob(m_insert, 2, topic.constData(), int(topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(m_insert, 3, payload.constData(), int(payload.size()), SQLITE_STATIC);
    sqlite3_bind_int(m_insert, 4, retained ? 1 : 0);
    sqlite3_bind_int(m_insert, 5, droppable ? 1 : 0);
    lockWriter();
    const int rc = sqlite3_step(m_insert);
    unlockWriter();
    sqlite3_reset(m_insert);
    // SQLITE_STATIC made SQLite keep pointers into the caller's arrays; they must not outlive this
    // call.
    sqlite3_clear_bindings(m_insert);
    if (rc != SQLITE_DONE)
        return fail();
    ++m_nextId;
    return true;
}

// Events that are not droppable stay, however old: with 1 and 3 droppable and 2 not, a count of 2
// deletes 1 and 3. A result of 0 can also mean an error, and a negative count is no limit to
// SQLite.
int MqttOutbox::dropOldestDroppable(int count)
{
    sqlite3_stmt *s = prepare("DELETE FROM outbox WHERE id IN "
                              "(SELECT id FROM outbox WHERE droppable = 1 ORDER BY id LIMIT ?)");
    if (!s)
        return 0;
    sqlite3_bind_int(s, 1, count);
    lockWriter();
    const int rc = sqlite3_step(s);
    unlockWriter();
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        fail();
        return 0;
    }
    return sqlite3_changes(m_db);
}

int MqttOutbox::count()
{
    sqlite3_stmt *s = prepare("SELECT count(*) FROM outbox");
    int n = 0;
    if (s && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
}

// A failed query answers false too, just like an event that is gone.
bool MqttOutbox::holds(qint64 id)
{
    sqlite3_stmt *s = prepare("SELECT 1 FROM outbox WHERE id = ?");
    if (!s)
        return false;
    sqlite3_bind_int64(s, 1, id);
    const bool found = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return found;
}

// Reads a page: with ids 3, 5 and 9, afterId 3 and limit 1 give 5, and passing 5 next gives 9.
// After an error the list may hold the rows read before it.
bool MqttOutbox::readAfter(qint64 afterId, int limit, QList<OutboxEvent> &events)
{
    events.clear();
    if (!m_db)
        return false;
    sqlite3_reset(m_select);
    sqlite3_bind_int64(m_select, 1, afterId);
    sqlite3_bind_int(m_select, 2, limit);
    int rc;
    while ((rc = sqlite3_step(m_select)) == SQLITE_ROW) {
        OutboxEvent e;
        e.id = sqlite3_column_int64(m_select, 0);
        // The column's memory is valid only until the next step, so QByteArray takes a copy.
        e.topic = QByteArray(static_cast<const char *>(sqlite3_column_blob(m_select, 1)), sqlite3_column_bytes(m_select, 1));
        e.payload = QByteArray(static_cast<const char *>(sqlite3_column_blob(m_select, 2)), sqlite3_column_bytes(m_select, 2));
        e.retained = sqlite3_column_int(m_select, 3) != 0;
        events.append(e);
    }
    // Ends the read; a statement left open would hold its snapshot and keep checkpoints from
    // finishing.
    sqlite3_reset(m_select);
    return rc == SQLITE_DONE || fail();
}

// 70 ids go as transactions of 32, 32 and 6, and a waiting append gets its turn between them. An
// id no longer in the table adds nothing to the result. If a transaction cannot begin, the
// remaining ids stay in the outbox.
int MqttOutbox::remove(const QList<qint64> &ids)
{
    if (!m_db || ids.isEmpty())
        return 0;
    int removed = 0;
    for (qsizetype from = 0; from < ids.size(); from += removeChunk) {
        if (!begin())
            break;
        for (qsizetype i = from; i < std::min(from + removeChunk, ids.size()); ++i) {
            sqlite3_reset(m_delete);
            sqlite3_bind_int64(m_delete, 1, ids[i]);
            if (sqlite3_step(m_delete) == SQLITE_DONE)
                removed += sqlite3_changes(m_db);
        }
        sqlite3_reset(m_delete);
        commit();
    }
    return removed;
}

void MqttOutbox::checkpointIfLong()
{
    if (!m_db || m_side != Side::Sender)
        return;
    // Growth is counted from the last checkpoint: after one at 1000 frames the next comes at 2000.
    // If the WAL restarts and the counter falls to 12, the base returns to 0 and the next comes at
    // 1000.
    const int frames = m_share->walFrames.load();
    if (frames < m_checkpointedAt)
        m_checkpointedAt = 0; // the WAL started over
    if (frames - m_checkpointedAt < checkpointFrames)
        return;
    // Passive: it takes no writer's lock, so appends go on meanwhile.
    sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Set whatever the checkpoint achieved. A passive one may leave pages that a reader still
    // needs, and those wait for the next round.
    m_checkpointedAt = frames;
}

// Syncs the WAL file directly, which covers the other connection's commits as well because both
// write to that file. False means that nothing is known to be on the disk.
bool MqttOutbox::syncCommitted()
{
    // The WAL as this connection has it open; what a checkpoint copied out
    // of it the checkpoint synced already.
    sqlite3_file *wal = nullptr;
    if (!m_db || sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || !wal
        || !wal->pMethods)
        return false;
    return wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL) == SQLITE_OK;
}

// Takes no turn by itself, unlike append(), so with a share it belongs between begin() and
// commit(). The fixed key 0 makes each call replace the single row.
bool MqttOutbox::setLastState(qint64 eventId, const QByteArray &payload)
{
    if (!m_db)
        return false;
    sqlite3_reset(m_setState);
    sqlite3_bind_int64(m_setState, 1, eventId);
    sqlite3_bind_blob(m_setState, 2, payload.constData(), int(payload.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(m_setState);
    sqlite3_reset(m_setState);
    return rc == SQLITE_DONE || fail();
}

// On false, for a missing row or a failed query, both arguments keep their old values.
bool MqttOutbox::lastState(qint64 &eventId, QByteArray &payload)
{
    sqlite3_stmt *s = prepare("SELECT event, payload FROM laststate WHERE k = 0");
    bool found = false;
    if (s && sqlite3_step(s) == SQLITE_ROW) {
        eventId = sqlite3_column_int64(s, 0);
        payload = QByteArray(static_cast<const char *>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1));
        found = true;
    }
    sqlite3_finalize(s);
    return found;
}

bool MqttOutbox::setPausedBatch(const QByteArray &batch)
{
    sqlite3_stmt *s = prepare("INSERT OR REPLACE INTO pausedbatch (k, batch) VALUES (0, ?)");
    if (!s)
        return false;
    sqlite3_bind_blob(s, 1, batch.constData(), int(batch.size()), SQLITE_STATIC);
    lockWriter();
    const int rc = sqlite3_step(s);
    unlockWriter();
    sqlite3_finalize(s);
    return rc == SQLITE_DONE || fail();
}

// No row, a stored empty batch and a failed read all come back as empty.
QByteArray MqttOutbox::pausedBatch()
{
    sqlite3_stmt *s = prepare("SELECT batch FROM pausedbatch WHERE k = 0");
    QByteArray batch;
    if (s && sqlite3_step(s) == SQLITE_ROW)
        batch = QByteArray(static_cast<const char *>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
    sqlite3_finalize(s);
    return batch;
}
