#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>

struct sqlite3;
struct sqlite3_stmt;

// One SQLite file, one statement at a time; keeps the whole result of the
// last query as UTF-8 strings in row-major order.
class Database
{
public:
    // How long a statement waits for another connection's lock before it fails, ms.
    static constexpr int busyTimeoutMs = 500;

    explicit Database(const QByteArray &path);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Both forms leave the same result: an empty result set has no column
    // names and a column count of 0, and an SQL text of blanks only answers
    // SQLITE_MISUSE with "empty SQL text".
    qint32 query(const QByteArray &sql);
    // For every statement carrying operator text: "?" placeholders bound in order.
    // The prepared statement is kept for the next query of the same text: a
    // count runs the same few statements at every portion.
    qint32 query(const QByteArray &sql, const QList<QByteArray> &texts);

    qint32 rowCount() const { return m_rowCount; }
    qint32 columnCount() const { return m_columnCount; }
    const QList<QByteArray> &columnNames() const { return m_columnNames; }
    const QList<QByteArray> &values() const { return m_values; }
    const QByteArray &errorText() const { return m_errorText; }
    qint32 resultCode() const { return m_resultCode; }
    bool isOpen() const { return m_isOpen; }
    const QByteArray &path() const { return m_path; }
    // The connection, for readers that step through rows of their own; null when closed.
    sqlite3 *connection() const { return m_connection; }

    // Closes the connection; later queries answer 1. Safe to call twice.
    void close();

private:
    void clearResult();
    bool refuseEmptySql(const QByteArray &sql);

    sqlite3 *m_connection = nullptr;
    qint32 m_resultCode = 0;
    qint32 m_rowCount = 0;
    qint32 m_columnCount = 0;
    bool m_isOpen = false;
    QByteArray m_errorText;
    QByteArray m_path;
    QList<QByteArray> m_columnNames;
    QList<QByteArray> m_values;
    QHash<QByteArray, sqlite3_stmt *> m_statements; // by SQL text, reset after each use
};
