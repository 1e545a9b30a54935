/*
 * Reads batches from the panel's SQLite file over a read-only connection. open learns which tables
 * exist; counting and paging then share one date filter, and readBatches and readBatch pass their
 * records to attachDetails, which adds the line and doser rows. Portions are fetched separately by
 * portionsOf. A missing file or batch table is an empty journal with SQLITE_OK, while failures
 * come back as SQLite codes with a text in m_errorText.
 */
#include "journalstore.h"

#include "batchstore.h"
#include "sqlitestatement.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sqlite3.h>

namespace {

// A table name cannot be bound as a parameter, so it is quoted, with inner quotes doubled: a"b
// becomes "a""b".
QString quotedName(const QString &name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// Text comparison orders the dates correctly because yyyy.MM.dd has fixed width: 2026.01.31 sorts
// before 2026.02.01. Both ends are included, an empty bound lifts its side, and a row without a
// start date drops out once a from date is set. Parameters 1 and 2 are taken here, so a query
// using this numbers its own from 3.
const char filterWhere[] = " WHERE (?1 = '' OR IFNULL(startDate, '') >= ?1) AND (?2 = '' OR IFNULL(startDate, '') <= ?2)";

} // namespace

JournalStore::JournalStore(const QString &dataDbPath, int busyTimeoutMs)
    : m_path(dataDbPath), m_busyTimeoutMs(busyTimeoutMs)
{
}

JournalStore::~JournalStore()
{
    close();
}

// Call it before close() or another SQLite call, since sqlite3_errmsg tells about the latest call
// on the connection. It returns code so that callers can pass it straight on.
int JournalStore::fail(int code)
{
    m_errorText = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(code));
    return code;
}

// Without a file m_db stays null and the result is still SQLITE_OK; the other methods then answer
// as for an empty journal.
int JournalStore::open()
{
    close();
    m_errorText.clear();
    m_fileExists = QFileInfo::exists(m_path);
    if (!m_fileExists)
        return SQLITE_OK;
    // Read-only and without creating: the journal must never leave a file or a table behind.
    const int code = sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db, SQLITE_OPEN_READONLY, nullptr);
    if (code != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails: the text is taken from it first,
        // then it is closed.
        m_errorText = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(code));
        close();
        return code;
    }
    sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
    const int tables = refreshTables();
    if (tables != SQLITE_OK) {
        const QString reason = m_errorText;
        close();
        m_errorText = reason;
    }
    return tables;
}

void JournalStore::close()
{
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
    m_hasBatchTable = false;
    m_hasLineTable = false;
    m_doserTables.clear();
}

// The doser tables are found by name: one per doser the panel was built with.
int JournalStore::refreshTables()
{
    // Cleared first, because counting and reading may call this again and would otherwise list a
    // doser table twice.
    m_hasBatchTable = false;
    m_hasLineTable = false;
    m_doserTables.clear();
    if (!m_db)
        return SQLITE_OK;
    // Name order here becomes the order of dosers within a batch; as text, DoserInfoTable_1000
    // comes before DoserInfoTable_999.
    SqliteStatement s(m_db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"));
    if (s.code() != SQLITE_OK)
        return fail(s.code());
    int code;
    while ((code = s.step()) == SQLITE_ROW) {
        const QString name = s.text(0);
        if (name == BatchStore::batchTable())
            m_hasBatchTable = true;
        else if (name == BatchStore::lineTable())
            m_hasLineTable = true;
        else if (BatchStore::isDoserTable(name))
            m_doserTables.append(name);
    }
    return code == SQLITE_DONE ? SQLITE_OK : fail(code);
}

int JournalStore::countBatches(const JournalFilter &filter, int &count)
{
    count = 0;
    // The panel may have created its tables since the journal opened an empty file.
    if (m_db && !m_hasBatchTable && refreshTables() != SQLITE_OK)
        return fail(sqlite3_errcode(m_db));
    if (!m_db || !m_hasBatchTable)
        return SQLITE_OK;
    SqliteStatement s(m_db,
                QStringLiteral("SELECT COUNT(*) FROM %1").arg(BatchStore::batchTable()) + QLatin1String(filterWhere));
    if (s.code() != SQLITE_OK)
        return fail(s.code());
    s.bindText(1, filter.fromDate);
    s.bindText(2, filter.toDate);
    const int code = s.step();
    if (code != SQLITE_ROW)
        return fail(code);
    count = int(s.integer(0));
    return SQLITE_OK;
}

// Fills batches with the highest id first; an offset past the end gives an empty list and
// SQLITE_OK. After an error the list may be partly filled, so go by the code.
int JournalStore::readBatches(const JournalFilter &filter, int offset, int limit, QList<BatchRecord> &batches)
{
    batches.clear();
    if (m_db && !m_hasBatchTable && refreshTables() != SQLITE_OK)
        return fail(sqlite3_errcode(m_db));
    if (!m_db || !m_hasBatchTable)
        return SQLITE_OK;
    SqliteStatement s(m_db, QStringLiteral("SELECT id, startDate, startTime, endDate, endTime FROM %1")
                              .arg(BatchStore::batchTable())
                          + QLatin1String(filterWhere) + QStringLiteral(" ORDER BY id DESC LIMIT ?3 OFFSET ?4;"));
    if (s.code() != SQLITE_OK)
        return fail(s.code());
    s.bindText(1, filter.fromDate);
    s.bindText(2, filter.toDate);
    s.bindInt(3, limit);
    s.bindInt(4, qMax(offset, 0));
    int code;
    while ((code = s.step()) == SQLITE_ROW) {
        BatchRecord b;
        b.id = s.integer(0);
        b.startDate = s.text(1);
        b.startTime = s.text(2);
        b.endDate = s.text(3);
        b.endTime = s.text(4);
        batches.append(b);
    }
    if (code != SQLITE_DONE)
        return fail(code);
    return attachDetails(batches);
}

// found stays false with SQLITE_OK when no such batch exists. batch is set after the details are
// read, so on an error it stays empty.
int JournalStore::readBatch(qint64 id, BatchRecord &batch, bool &found)
{
    found = false;
    batch = BatchRecord();
    if (m_db && !m_hasBatchTable && refreshTables() != SQLITE_OK)
        return fail(sqlite3_errcode(m_db));
    if (!m_db || !m_hasBatchTable)
        return SQLITE_OK;
    SqliteStatement s(m_db, QStringLiteral("SELECT id, startDate, startTime, endDate, endTime FROM %1 WHERE id = ?1;")
                          .arg(BatchStore::batchTable()));
    if (s.code() != SQLITE_OK)
        return fail(s.code());
    s.bindInt(1, id);
    const int code = s.step();
    if (code == SQLITE_DONE)
        return SQLITE_OK;
    if (code != SQLITE_ROW)
        return fail(code);
    QList<BatchRecord> one;
    BatchRecord b;
    b.id = s.integer(0);
    b.startDate = s.text(1);
    b.startTime = s.text(2);
    b.endDate = s.text(3);
    b.endTime = s.text(4);
    one.append(b);
    const int details = attachDetails(one);
    if (details != SQLITE_OK)
        return details;
    batch = one.first();
    found = true;
    return SQLITE_OK;
}

int JournalStore::portionsOf(qint64 id, BatchPortions &portions)
{
    portions = BatchPortions();
    if (!m_db)
        return SQLITE_OK;
    const int code = PortionLog::portionsOf(m_db, id, &portions, &m_errorText);
    return code;
}

// The line and doser tables have no index on idButch: one range scan per
// table for the whole page, matched in memory, instead of one scan per batch.
int JournalStore::attachDetails(QList<BatchRecord> &batches)
{
    if (batches.isEmpty())
        return SQLITE_OK;
    // A page may have gaps in its ids: 120, 118 and 95 scan the range 95 to 120, and rows of a
    // batch not on the page find no entry in index and are skipped.
    qint64 low = batches.first().id;
    qint64 high = low;
    QHash<qint64, int> index;
    for (int i = 0; i < batches.size(); ++i) {
        low = qMin(low, batches[i].id);
        high = qMax(high, batches[i].id);
        index.insert(batches[i].id, i);
    }

    if (m_hasLineTable) {
        SqliteStatement s(m_db, QStringLiteral("SELECT idButch, totalWorkTime FROM %1 "
                                         "WHERE idButch BETWEEN ?1 AND ?2 ORDER BY rowid;")
                              .arg(BatchStore::lineTable()));
        if (s.code() != SQLITE_OK)
            return fail(s.code());
        s.bindInt(1, low);
        s.bindInt(2, high);
        int code;
        while ((code = s.step()) == SQLITE_ROW) {
            const auto it = index.constFind(s.integer(0));
            // The first row counts, as when the panel resumes the batch.
            if (it == index.constEnd() || batches[*it].hasLineRow)
                continue;
            // hasLineRow also marks the batch as served, so later rows for it are passed over.
            batches[*it].hasLineRow = true;
            batches[*it].batchTime = s.text(1);
        }
        if (code != SQLITE_DONE)
            return fail(code);
    }

    for (const QString &table : std::as_const(m_doserTables)) {
        SqliteStatement s(m_db, QStringLiteral("SELECT idButch, doserId, productName, taskWeight, doseWeight, haveDoneWeight, "
                                         "butchFinished FROM %1 WHERE idButch BETWEEN ?1 AND ?2 ORDER BY rowid;")
                              .arg(quotedName(table)));
        if (s.code() != SQLITE_OK)
            return fail(s.code());
        s.bindInt(1, low);
        s.bindInt(2, high);
        // Kept per table: a batch may have rows in several doser tables, but from each one only
        // its first row by rowid is taken.
        QSet<qint64> seen;
        int code;
        while ((code = s.step()) == SQLITE_ROW) {
            const qint64 id = s.integer(0);
            const auto it = index.constFind(id);
            if (it == index.constEnd() || seen.contains(id))
                continue;
            seen.insert(id);
            DoserRecord d;
            d.table = table;
            d.doserId = s.text(1);
            // Without a stored doserId the address is derived from the table name.
            if (d.doserId.isEmpty())
                d.doserId = BatchStore::doserAddress(table);
            d.component = s.text(2);
            d.taskWeight = s.text(3);
            d.doseWeight = s.text(4);
            d.doneWeight = s.text(5);
            // The flag is read as text: "1" is finished, while "0", an empty text or one that is
            // not a number is not.
            d.finished = s.text(6).trimmed().toInt() != 0;
            batches[*it].dosers.append(d);
        }
        if (code != SQLITE_DONE)
            return fail(code);
    }
    return SQLITE_OK;
}
