#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

struct sqlite3;

// How a portion's made weight came into the batch.
enum class PortionCountedBy {
    Pending,       // ordered, not counted yet
    LastDose,      // the doser's answer to the read of its last dose (0/1)
    InHopper,      // what the hopper weighed: a dose cut short, a portion ordered before a restart, a leftover
    AtStop,        // the hopper at an operator's stop, unloaded into the batch
    NotCarriedOut, // an order the doser never carried out; it counts nothing
    Waste,         // what a hopper held that the operator sent to waste, unloaded into no batch; it counts nothing
};

// One count that goes into a batch's running total.
struct PortionCount
{
    double made = 0;
    PortionCountedBy by = PortionCountedBy::LastDose;
    qint64 doseCounter = -1; // the doser's dose counter (0/5) read for it; -1 not read
    QDateTime at;            // when it was counted
};

// One row of the portion log, every value the stored text.
struct PortionRow
{
    qint64 batchId = 0;
    QString doser;     // the doser's address as its table names it ("1000")
    int number = 0;    // 1, 2, … per batch and doser
    QString orderedAt; // ISO 8601 with ms and zone; empty for a count without an order (a leftover)
    QString countedAt; // empty until counted
    QString ordered;   // weight ordered in the stored weight format; empty without an order
    QString made;      // weight made; empty until counted
    PortionCountedBy countedBy = PortionCountedBy::Pending;
    QString doseCounter; // empty when not read
    // The doser's tolerances (33/0 "+", 34/0 "-") when the portion was ordered; empty when not known.
    QString tolerancePlus;
    QString toleranceMinus;

    bool counts() const
    {
        return countedBy == PortionCountedBy::LastDose || countedBy == PortionCountedBy::InHopper
               || countedBy == PortionCountedBy::AtStop;
    }
    // made − ordered in the stored number format; empty when either is missing, and for waste.
    QString deviation() const;
};

// A batch's portions as the log holds them.
struct BatchPortions
{
    // The batch began before the log existed (or the file has no log at all):
    // its portions are not known, which is not the same as none.
    bool beforeLog = true;
    QList<PortionRow> rows; // by doser, then number
};

// The portion log in data.db: a table beside the batch tables, which it never
// changes. PortionLogStart holds the first batch id the log covers, set once
// when the log is made, so a batch begun before it is told apart by its id
// alone, whether or not a row of it was written after an update.
namespace PortionLog {

QString table();      // "PortionLog"
QString startTable(); // "PortionLogStart"

// "2026-12-14T17:16:11.123+01:00", as the plant's events write time.
QString timeText(const QDateTime &t);
// "dose", "hopper", "stop", "none", "waste"; "" for a pending order.
QString countedByText(PortionCountedBy by);
PortionCountedBy countedByFrom(const QString &text);

// A batch's portions, read on any connection (the journal's read-only one
// too); answers an SQLite result code, error set on failure.
int portionsOf(sqlite3 *db, qint64 batchId, BatchPortions *out, QString *error);

} // namespace PortionLog
