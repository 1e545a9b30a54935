#pragma once

#include "batchrecord.h"
#include "portionlog.h"

#include <QList>
#include <QString>
#include <QStringList>

struct sqlite3;

// Which batches to read: by start date, both ends included; empty means open.
struct JournalFilter
{
    QString fromDate; // "yyyy.MM.dd"
    QString toDate;
};

// Reads the batch history data.db without ever writing it: the file is opened
// read-only and no transaction is held between statements, so the panel keeps
// writing while the journal or the command-line tool reads. A statement that
// finds the file locked is retried for busyTimeoutMs before it gives up.
// Every method answers an SQLite result code (0 on success). The file's path
// (BatchStore::panelPath(), pathUnder()) and its table names are the store's.
class JournalStore
{
public:
    explicit JournalStore(const QString &dataDbPath, int busyTimeoutMs = 2000);
    ~JournalStore();
    JournalStore(const JournalStore &) = delete;
    JournalStore &operator=(const JournalStore &) = delete;

    // A missing file is an empty journal, not an error: the panel creates
    // data.db only at its first start.
    int open();
    void close();
    bool isOpen() const { return m_db != nullptr; }
    bool fileExists() const { return m_fileExists; }
    const QString &path() const { return m_path; }
    const QString &errorText() const { return m_errorText; }

    int countBatches(const JournalFilter &filter, int &count);
    // Newest first; limit < 0 reads all from offset on.
    int readBatches(const JournalFilter &filter, int offset, int limit, QList<BatchRecord> &batches);
    // found is false when the store has no such batch.
    int readBatch(qint64 id, BatchRecord &batch, bool &found);
    // The batch's portion log, as the store keeps it (portionlog.h).
    int portionsOf(qint64 id, BatchPortions &portions);

private:
    int fail(int code);
    int refreshTables();
    int attachDetails(QList<BatchRecord> &batches);

    QString m_path;
    int m_busyTimeoutMs;
    sqlite3 *m_db = nullptr;
    bool m_fileExists = false;
    bool m_hasBatchTable = false;
    bool m_hasLineTable = false;
    QStringList m_doserTables;
    QString m_errorText;
};
