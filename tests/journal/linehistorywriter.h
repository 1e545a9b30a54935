#pragma once

#include "batchstore.h"
#include "database.h"

#include <QList>
#include <QString>
#include <QStringList>

// Writes data.db with the line's own statements (BatchStore's), step by step
// as a batch runs. Values are given as the texts the line would store: a
// weight keeps the decimals it is written with ("30.000" stays "30.000"), a
// batch time is a "%g" number.
class LineHistoryWriter
{
public:
    struct DoserStart
    {
        QString table = QStringLiteral("DoserInfoTable_1000");
        QString doserId = QStringLiteral("1");
        QString product;
        QString taskWeight;
        QString doseWeight;
    };

    explicit LineHistoryWriter(const QString &dataDbPath,
                               const QStringList &doserTables = {QStringLiteral("DoserInfoTable_1000")});

    bool init();
    // Start steps 1, 2, 5, 6; the batch id, or empty on failure. Without
    // lookUpId the id is taken from SQLite directly, for stores of thousands.
    QString startBatch(const QString &date, const QString &time, const QString &totalWorkTime,
                       const QList<DoserStart> &dosers, bool lookUpId = true);
    bool countPortion(const QString &id, const QString &table, const QString &doneWeight);
    bool finishDoser(const QString &id, const QString &table);
    bool stopBatch(const QString &id, const QString &date, const QString &time);
    // A statement of the test's own on the same connection (a transaction, a row the line would not write).
    bool exec(const QString &sql, const QList<QByteArray> &values = {});

    Database &database() { return m_store.database(); }
    // The line's own store, for its portion log.
    BatchStore &store() { return m_store; }

private:
    bool done(bool ok, const char *step);

    BatchStore m_store;
    QStringList m_doserTables;
};
