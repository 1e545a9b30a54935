#pragma once

#include "batchstore.h"
#include "storednumber.h"

#include <QString>
#include <QStringList>

// The portion log of a batch against its record: per doser, the portions
// numbered 1, 2, … without a gap and the counted ones summing to the stored
// done weight, to its decimals. Empty when they agree, else what disagrees.
inline QString portionLogDisagreement(const QString &dataDbPath, const QString &batchId)
{
    BatchStore store(dataDbPath);
    BatchPortions portions;
    if (!store.portionsOf(batchId, &portions))
        return QStringLiteral("log not read: ") + store.errorText();
    if (portions.beforeLog)
        return QStringLiteral("batch %1 marked as begun before the log").arg(batchId);
    QStringList problems;
    for (const QString &doser : [&] {
             QStringList dosers;
             for (const PortionRow &r : portions.rows)
                 if (!dosers.contains(r.doser))
                     dosers << r.doser;
             return dosers;
         }()) {
        StoredDoserRow row;
        bool found = false;
        if (!store.readDoserRow(BatchStore::doserTable(doser), batchId, &row, &found) || !found) {
            problems << QStringLiteral("doser %1 has no record").arg(doser);
            continue;
        }
        // A doser of 0 decimals stores weights that tell none.
        const int decimals = qMax(row.decimals, 0);
        double sum = 0;
        int expected = 1;
        for (const PortionRow &r : portions.rows) {
            if (r.doser != doser)
                continue;
            if (r.number != expected++)
                problems << QStringLiteral("doser %1: portion %2 where %3 was due").arg(doser).arg(r.number).arg(expected - 1);
            if (r.counts())
                sum += r.made.toDouble();
        }
        if (storedWeight(sum, decimals) != storedWeight(row.haveDoneWeight, decimals))
            problems << QStringLiteral("doser %1: portions sum to %2, the record holds %3")
                            .arg(doser, storedWeight(sum, decimals), row.haveDoneWeightText);
    }
    return problems.join(QStringLiteral("; "));
}

// How the batch's portions were counted, in log order ("dose", "hopper", "stop", "none", "" pending).
inline QStringList portionCountedBy(const QString &dataDbPath, const QString &batchId)
{
    BatchStore store(dataDbPath);
    BatchPortions portions;
    QStringList result;
    if (store.portionsOf(batchId, &portions))
        for (const PortionRow &r : portions.rows)
            result << PortionLog::countedByText(r.countedBy);
    return result;
}
