#pragma once

#include "countjournal.h"
#include "portionlog.h"

#include <QList>
#include <QString>

// One doser's counts of a batch that data.db has not taken, with the record
// they bring it to.
struct UnsavedEntry
{
    QString table;
    QString batchId;
    double doneWeight = 0;
    int decimals = 0;
    int hopperState = 0;
    QList<PortionCount> counts;
};

// The counts data.db refused (a full disk, a store that fails), kept in a
// CountJournal beside it until it takes them, so that a stop, SIGTERM or a
// kill cannot lose them: read back at the next start and written then.
class UnsavedCounts
{
public:
    // The journal beside the store's file: "<data.db>.counts".
    explicit UnsavedCounts(const QString &storePath);

    // Opens (reserving its room) and reads what a run before left; false with errorText().
    bool open();
    bool isOpen() const { return m_journal.isOpen(); }
    const QList<UnsavedEntry> &entries() const { return m_entries; }
    QList<UnsavedEntry> entriesOf(const QString &batchId) const;
    // Replaces what is kept for e's doser and batch; true once it is on the disk.
    bool keep(const UnsavedEntry &e);
    // The store took them: nothing kept for the doser and batch any more.
    bool drop(const QString &table, const QString &batchId);
    QString errorText() const { return m_errorText; }

    static QByteArray toJson(const QList<UnsavedEntry> &entries);
    static bool fromJson(const QByteArray &json, QList<UnsavedEntry> *entries);

private:
    bool save();

    CountJournal m_journal;
    QList<UnsavedEntry> m_entries;
    QString m_errorText;
};
