/*
 * Collects changed settings and writes them to the file in one transaction. write() and the retry
 * timer both end in flush(), which empties the pending set only after a commit, so a failed change
 * goes along with the next attempt. finish() makes the last attempt and ends the thread's event
 * loop.
 */
#include "settingswriter.h"

#include "database.h"

#include <QFile>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>

Q_LOGGING_CATEGORY(lcSettings, "batchpanel.settings", QtWarningMsg)

namespace {

const char createSql[] = "CREATE TABLE IF NOT EXISTS Settings(name TEXT PRIMARY KEY, value TEXT, changed TEXT);";
const char upsertSql[] = "INSERT INTO Settings(name, value, changed) VALUES(?, ?, ?) "
                         "ON CONFLICT(name) DO UPDATE SET value = excluded.value, changed = excluded.changed;";

} // namespace

SettingsWriter::SettingsWriter(const QString &path) : m_path(path), m_retry(new QTimer(this))
{
    // The timer is a child of the writer, so it moves to the writer's thread with it.
    m_retry->setSingleShot(true);
    m_retry->setInterval(lockRetryMs);
    connect(m_retry, &QTimer::timeout, this, [this] { flush(true); });
}

void SettingsWriter::write(const QString &name, const QString &value, const QString &changed, quint64 serial)
{
    // A second change of the same name replaces the first. As the whole set commits together, the
    // newest serial covers it: after 4 and 5, saved(5) settles both.
    m_pending.insert(name, {value, changed});
    m_serial = serial;
    flush(false);
}

void SettingsWriter::finish()
{
    flush(true);
    // The flush may have started the timer again after a lock.
    m_retry->stop();
    QThread::currentThread()->quit();
}

void SettingsWriter::flush(bool retry)
{
    m_retry->stop();
    if (m_pending.isEmpty())
        return;
    QString reason;
    const int code = writePending(&reason);
    if (code == SQLITE_OK) {
        m_pending.clear();
        m_toldReason.clear();
        emit saved(m_serial);
        return;
    }
    qCDebug(lcSettings) << m_path << "not written:" << code << reason << m_pending.size() << "pending";
    // A new change always reports its failure; a retry reports only a reason not told last.
    if (!retry || reason != m_toldReason) {
        m_toldReason = reason;
        emit failed(reason);
    }
    // A lock goes by itself; a file that refuses waits for the next change.
    const int primary = code & 0xff;
    // Extended codes keep the primary one in the low byte: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // SQLITE_BUSY.
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        m_retry->start();
}

int SettingsWriter::writePending(QString *reason)
{
    // A connection per write: a file made writable again, or put back, is
    // taken as it is now, and nothing is held between changes.
    Database db(QFile::encodeName(m_path));
    if (!db.isOpen()) {
        *reason = QString::fromUtf8(sqlite3_errstr(db.resultCode()));
        return db.resultCode();
    }
    int code = db.query(createSql);
    if (code == SQLITE_OK)
        code = db.query("BEGIN IMMEDIATE;");
    if (code != SQLITE_OK) {
        *reason = QString::fromUtf8(db.errorText());
        return code;
    }
    for (auto it = m_pending.cbegin(); it != m_pending.cend() && code == SQLITE_OK; ++it)
        code = db.query(upsertSql, {it.key().toUtf8(), it->value.toUtf8(), it->changed.toUtf8()});
    if (code == SQLITE_OK)
        code = db.query("COMMIT;");
    // The reason is copied before ROLLBACK, whose query replaces errorText().
    if (code != SQLITE_OK) {
        *reason = QString::fromUtf8(db.errorText());
        db.query("ROLLBACK;");
    }
    return code;
}
