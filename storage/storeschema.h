#pragma once

#include <QList>

class Database;

// data.db's layout by number, kept in the file's PRAGMA user_version and
// moved on by BatchStore::createTables, every step due in one transaction.
//
//   0  every file from before the number: the batch tables (ButchInfoTable,
//      LineInfoTable, a DoserInfoTable_<address> per doser), and perhaps a
//      portion log of either layout below, which the store then added on its own
//   1  the portion log: PortionLog, its index, PortionLogStart
//   2  PortionLog.counterAtOrder, the dose counter read before an order
//
// A step adds tables and nullable columns only and never changes what the
// batch tables hold: a panel of an older version still reads the file. A step
// once shipped is never changed, some file out there was made by it; the next
// layout is a step added at the end of steps().
namespace StoreSchema {

struct Step
{
    int version;      // what the file is once the step ran: one more than the step before
    int failure;      // what createTables answers when the step fails (a BatchStore::TablesResult)
    const char *what; // for the diagnostics
    // Makes what is missing only: a file of version 0 may hold it already.
    // False on the first statement that fails, the Database telling why.
    bool (*apply)(Database &db);
};

// The panel's steps, in order.
const QList<Step> &steps();
// The version steps bring a file to: the last one's, 0 for none.
int versionAfter(const QList<Step> &steps);
// The version this panel writes: versionAfter(steps()).
int currentVersion();

// The file's user_version; false when it cannot be read, the Database telling why.
bool readVersion(Database &db, int *version);
bool writeVersion(Database &db, int version);

} // namespace StoreSchema
