#include "database.h"

#include <sqlite3.h>

Database::Database(const QByteArray &path) : m_path(path)
{
    m_resultCode = sqlite3_open_v2(path.constData(), &m_connection,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (m_resultCode != SQLITE_OK) {
        sqlite3_close(m_connection);
        m_connection = nullptr;
        return;
    }
    m_isOpen = true;
    // A reader (the journal, an export) holds the file for a moment; a write
    // waits that out instead of failing, but never long enough to stall the screen.
    sqlite3_busy_timeout(m_connection, busyTimeoutMs);
    // Batch records must survive a power cut: rollback journal, full sync, and
    // the folder synced once the journal is deleted at a commit (EXTRA), or a
    // cut just after it would bring the journal back and roll the commit back.
    sqlite3_exec(m_connection, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA;", nullptr,
                 nullptr, nullptr);
}

Database::~Database()
{
    close();
}

void Database::close()
{
    for (sqlite3_stmt *statement : std::as_const(m_statements))
        sqlite3_finalize(statement);
    m_statements.clear();
    if (m_connection)
        sqlite3_close(m_connection);
    m_connection = nullptr;
    m_isOpen = false;
}

void Database::clearResult()
{
    m_columnNames.clear();
    m_values.clear();
    m_rowCount = 0;
    m_columnCount = 0;
}

// SQLite takes a blank text as nothing to do: the table query calls it a
// success and a prepared statement steps into a misuse reported as "not an
// error". Either way the caller built no statement, which is its mistake.
bool Database::refuseEmptySql(const QByteArray &sql)
{
    if (!sql.trimmed().isEmpty())
        return false;
    clearResult();
    m_resultCode = SQLITE_MISUSE;
    m_errorText = "empty SQL text";
    return true;
}

qint32 Database::query(const QByteArray &sql)
{
    if (!m_isOpen)
        return 1;
    if (refuseEmptySql(sql))
        return m_resultCode;
    char **table = nullptr;
    int rows = 0;
    int columns = 0;
    m_resultCode = sqlite3_get_table(m_connection, sql.constData(), &table, &rows, &columns, nullptr);
    clearResult();
    if (m_resultCode == SQLITE_OK) {
        m_rowCount = rows;
        m_columnCount = columns;
        for (int i = 0; i < columns; ++i)
            m_columnNames.append(QByteArray(table[i]));
        for (int i = 0; i < rows * columns; ++i)
            m_values.append(QByteArray(table[columns + i] ? table[columns + i] : ""));
    }
    sqlite3_free_table(table);
    m_errorText = sqlite3_errmsg(m_connection);
    return m_resultCode;
}

qint32 Database::query(const QByteArray &sql, const QList<QByteArray> &texts)
{
    if (!m_isOpen)
        return 1;
    if (refuseEmptySql(sql))
        return m_resultCode;
    clearResult();
    // The line runs a few dozen texts; a test that makes up many more only refills the cache.
    constexpr int keptStatements = 64;
    sqlite3_stmt *statement = m_statements.value(sql, nullptr);
    m_resultCode = SQLITE_OK;
    if (!statement) {
        m_resultCode = sqlite3_prepare_v3(m_connection, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &statement, nullptr);
        if (m_resultCode == SQLITE_OK && statement) {
            if (m_statements.size() >= keptStatements) {
                for (sqlite3_stmt *old : std::as_const(m_statements))
                    sqlite3_finalize(old);
                m_statements.clear();
            }
            m_statements.insert(sql, statement);
        }
    }
    if (m_resultCode == SQLITE_OK) {
        for (int i = 0; i < texts.size() && m_resultCode == SQLITE_OK; ++i)
            m_resultCode = sqlite3_bind_text(statement, i + 1, texts[i].constData(),
                                             int(texts[i].size()), SQLITE_TRANSIENT);
    }
    QList<QByteArray> names;
    QList<QByteArray> cells;
    int rows = 0;
    int columns = 0;
    // A text of comments alone prepares to no statement: nothing runs, as with
    // the table query.
    if (m_resultCode == SQLITE_OK && statement) {
        columns = sqlite3_column_count(statement);
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                const auto *cell = reinterpret_cast<const char *>(sqlite3_column_text(statement, c));
                cells.append(QByteArray(cell ? cell : ""));
            }
            ++rows;
        }
        m_resultCode = step == SQLITE_DONE ? SQLITE_OK : step;
        // The table query learns the columns from the first row, so an empty
        // result has none there; callers see the same shape from either form.
        if (rows == 0)
            columns = 0;
        for (int c = 0; c < columns; ++c)
            names.append(QByteArray(sqlite3_column_name(statement, c)));
    }
    // Resetting before reading the message would lose it; take it first when failing.
    m_errorText = sqlite3_errmsg(m_connection);
    if (statement) {
        // Kept for the next use, holding no lock and no bound text.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    if (m_resultCode == SQLITE_OK) {
        m_rowCount = rows;
        m_columnCount = columns;
        m_columnNames = names;
        m_values = cells;
        m_errorText = sqlite3_errmsg(m_connection);
    }
    return m_resultCode;
}
