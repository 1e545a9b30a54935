/*
 * Holds the numbered steps that bring a database file's layout up to date, and reads and writes
 * the number the file carries. The steps sit in one ordered list of functions, and the current
 * version is derived from its last element, so adding a step there moves the version too. Nothing
 * here begins or commits a transaction or walks the list: that is the caller's part.
 */
#include "storeschema.h"

#include "batchstore.h"
#include "database.h"
#include "portionlog.h"

#include <QString>

namespace {

// Stops at the first failure; the statements before it have run, and only the caller's transaction
// can take them back.
bool runAll(Database &db, const QStringList &statements)
{
    for (const QString &statement : statements)
        if (db.query(statement.toUtf8()) != 0)
            return false;
    return true;
}

bool hasColumn(Database &db, const QString &table, const char *column, bool *has)
{
    if (db.query(QStringLiteral("SELECT count(*) FROM pragma_table_info('%1') WHERE name = '%2';")
                     .arg(table, QLatin1String(column))
                     .toUtf8())
        != 0)
        return false;
    *has = db.values().value(0) != "0";
    return true;
}

// The log as it first came; a log made since has counterAtOrder already, left as it is.
bool addPortionLog(Database &db)
{
    // The order counts: the index needs the log table, and the insert needs the start table. With
    // 41 as the highest batch id firstBatch becomes 42; with no batches MAX gives NULL, IFNULL
    // makes it 0 and firstBatch is 1.
    return runAll(
        db,
        {QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY, idButch INTEGER NOT NULL, "
                        "doser TEXT NOT NULL, portion INTEGER NOT NULL, orderedAt TEXT NOT NULL DEFAULT '', "
                        "countedAt TEXT NOT NULL DEFAULT '', orderedWeight TEXT NOT NULL DEFAULT '', "
                        "madeWeight TEXT NOT NULL DEFAULT '', countedBy TEXT NOT NULL DEFAULT '', doseCounter INTEGER, "
                        "tolerancePlus TEXT NOT NULL DEFAULT '', toleranceMinus TEXT NOT NULL DEFAULT '');")
             .arg(PortionLog::table()),
         QStringLiteral("CREATE INDEX IF NOT EXISTS %1ByBatch ON %1 (idButch, doser, portion);").arg(PortionLog::table()),
         QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (firstBatch INTEGER NOT NULL);").arg(PortionLog::startTable()),
         // Once: the batches already in the file (an unfinished one among them) began before the log.
         // MAX() in a subquery: an aggregate answers a row even when its WHERE holds for none.
         QStringLiteral("INSERT INTO %1 (firstBatch) SELECT IFNULL((SELECT MAX(id) FROM %2), 0) + 1 "
                        "WHERE NOT EXISTS (SELECT 1 FROM %1);")
             .arg(PortionLog::startTable(), BatchStore::batchTable())});
}

// SQLite refuses to add a column that is already there and has no IF NOT EXISTS for it, so the
// column is looked up first. Rows already in the log read NULL in the new column.
bool addOrderCounter(Database &db)
{
    bool has = false;
    return hasColumn(db, PortionLog::table(), "counterAtOrder", &has)
           && (has
               || db.query(QStringLiteral("ALTER TABLE %1 ADD COLUMN counterAtOrder INTEGER;")
                               .arg(PortionLog::table())
                               .toUtf8())
                      == 0);
}

} // namespace

namespace StoreSchema {

const QList<Step> &steps()
{
    static const QList<Step> panelSteps{
        {1, BatchStore::PortionLogFailed, "the portion log", addPortionLog},
        {2, BatchStore::PortionLogFailed, "the order's dose counter", addOrderCounter},
    };
    return panelSteps;
}

int versionAfter(const QList<Step> &steps)
{
    return steps.isEmpty() ? 0 : steps.last().version;
}

int currentVersion()
{
    return versionAfter(steps());
}

// SQLite answers 0 for a file whose number was never set. *version is written only on success.
bool readVersion(Database &db, int *version)
{
    if (db.query("PRAGMA user_version;") != 0)
        return false;
    *version = db.values().value(0).toInt();
    return true;
}

bool writeVersion(Database &db, int version)
{
    return db.query(QByteArrayLiteral("PRAGMA user_version = ") + QByteArray::number(version) + ';') == 0;
}

} // namespace StoreSchema
