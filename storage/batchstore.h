#pragma once

#include "portionlog.h"
#include "unsavedcounts.h"
#include "storeschema.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class Database;

// One doser's row of a batch as the store read it back, its numbers parsed once.
struct StoredDoserRow
{
    int doserId = 0;
    QString productName;
    double taskWeight = 0; // batch weight
    double doseWeight = 0; // portion weight
    double haveDoneWeight = 0;
    // The decimals the three weights were stored with (1..3), when all three
    // show the same; -1 not known (an older file's "%g" texts, a doser of 0 decimals).
    int decimals = -1;
    bool butchFinished = false;
    int weightInHopperState = 0; // 1 from ordering a portion until it is counted
    // The batch and done weights as stored, for showing: an older file's
    // texts come back exactly as it holds them.
    QString taskWeightText;
    QString haveDoneWeightText;
};

// A doser's part of a batch as it starts; its row holds nothing done, not
// finished, no portion ordered.
struct DoserStart
{
    QString table;
    int doserId = 0;
    QString productName;
    double taskWeight = 0; // batch weight
    double doseWeight = 0; // portion weight
    int decimals = 0;      // the doser's, for the stored weights
};

// The batch history data.db: where it lies, its tables and every statement
// the line runs on it. Each call is one statement or one transaction,
// committed on its own (nothing holds a transaction from one call to the
// next), so a power cut loses at most the call under way. Values are bound, never spliced;
// numbers are written in the stored number format (storednumber.h).
//
// A call answers true (or 0) on success; on failure resultCode() and
// errorText() tell SQLite's reason and the caller says it in its own words.
// Batch ids are the texts the store hands out.
class BatchStore
{
public:
    // ButchInfoTable: a batch's start and end; LineInfoTable: its batch time;
    // one DoserInfoTable_<address> per doser: what it was told and what it did.
    static QString batchTable();
    static QString lineTable();
    // address: the doser's four address bytes in decimal, joined ("1000").
    static QString doserTable(const QString &address);
    static bool isDoserTable(const QString &table);
    static QString doserAddress(const QString &table);

    // The panel's data.db: in miscdb/ under the data root dataDirectory()
    // picks, the folder created if it can be.
    static QString panelPath();
    // data.db under a given data root (the folder that holds miscdb/).
    static QString pathUnder(const QString &dataRoot);
    // The root whose data.db the panel writes, found without creating anything:
    // the first of the panel's two roots that holds miscdb/, else the first.
    static QString panelDataRoot();

    // Opens the file, creating it when missing; a file that cannot be opened
    // leaves a closed store whose every statement fails.
    explicit BatchStore(const QString &path);
    ~BatchStore();
    BatchStore(const BatchStore &) = delete;
    BatchStore &operator=(const BatchStore &) = delete;

    const QString &path() const { return m_path; }
    bool isOpen() const;
    // Safe to call twice; later statements fail.
    void close();
    int resultCode() const;
    QString errorText() const;
    // The connection, for statements of a test's own (a transaction around
    // many batches, a row the line would not write).
    Database &database() { return *m_db; }

    // A file that opens but is not a sound database (a power cut mid-write
    // on a bad medium, a stray file) is moved aside as
    // "<path>.damaged-yyyyMMdd-hhmmss", with its journal files, and a new
    // store opened in its place; never written over. A store that cannot be
    // opened at all is not damaged: its statements report why.
    enum class Damage { None, SetAside, CannotSetAside };
    Damage setAsideIfDamaged(QString *asidePath, QString *why);

    // The tables, made when missing, and an older file's schema moved on to
    // this panel's (storeschema.h): every step due, the doser tables and the
    // new user_version in one transaction, so a kill or a step that fails
    // leaves the file as it was. The answer names the table that could not be
    // made, with the numbers the line's log has always used. A file of a newer
    // schema than the panel knows is refused unwritten (NewerSchema, both
    // versions in errorText()) and the store closed: this panel's writes
    // would spoil what the newer one keeps.
    enum TablesResult {
        TablesReady = 0,
        BatchTableFailed = 1,
        LineTableFailed = 5,
        DoserTableFailed = 6,
        PortionLogFailed = 7,
        NewerSchema = 8
    };
    int createTables(const QStringList &doserTables);
    // The same with steps of a test's own in place of the panel's.
    int createTables(const QStringList &doserTables, const QList<StoreSchema::Step> &steps);

    // A batch started: its row (started at date and time, no end), its batch
    // time and a row per doser in one transaction, so a kill leaves all of
    // them or none; a batch row without doser rows would come back as a batch
    // nothing can be dosed into. batchId gets the new row's id. The answer
    // names the row that could not be written, with the numbers the line's
    // log has always used; a commit refused counts as the batch row. A batch
    // without a doser is refused (DoserRowFailed).
    enum StartResult { BatchStarted = 0, BatchRowFailed = 1, LineRowFailed = 5, DoserRowFailed = 6 };
    int startBatch(const QString &date, const QString &time, double batchMinutes, const QList<DoserStart> &dosers,
                   QString *batchId);
    // The ids of the batches started and not ended, in table order; empty when none.
    bool unfinishedBatches(QStringList *ids);
    // Whether any doser table of the store, the line's or not, holds a row of the batch.
    bool hasDoserRows(const QString &batchId, bool *any);
    // The start's rows one at a time, committed each on its own: for writing
    // a history or a row the line would not write, never for starting a batch.
    bool addBatch(const QString &date, const QString &time);
    bool addLineRow(const QString &batchId, double batchMinutes);
    bool addDoserRow(const QString &table, const QString &batchId, int doserId, const QString &productName,
                     double taskWeight, double doseWeight, int decimals);

    // While the batch runs.
    bool setBatchTime(const QString &batchId, double batchMinutes);
    bool setBatchWeight(const QString &table, const QString &batchId, double weight, int decimals);
    bool setPortionWeight(const QString &table, const QString &batchId, double weight, int decimals);
    bool setProductName(const QString &table, const QString &batchId, const QString &name);
    // A count: what the batch holds now, with the pending-portion flag, in one statement.
    bool setDoneWeight(const QString &table, const QString &batchId, double doneWeight, int decimals,
                       int hopperState);
    bool setHopperState(const QString &table, const QString &batchId, int hopperState);
    bool setDoserFinished(const QString &table, const QString &batchId);

    // The portion log (portionlog.h). A portion ordered: the pending flag and
    // the order's row (numbered on from the doser's last) in one transaction,
    // so a kill cannot lose the order. An earlier order still open is marked
    // not carried out.
    // Tolerances of 0 or less are not known and stored empty.
    // counterAtOrder: the doser's dose counter (0/5) read just before the
    // order, so a restart can tell whether the dose was made; -1 not read.
    bool orderPortion(const QString &table, const QString &batchId, double weight, int decimals,
                      double tolerancePlus = 0, double toleranceMinus = 0, qint64 counterAtOrder = -1);
    // The doser's order of the batch not counted yet, if there is one.
    struct OpenOrder
    {
        bool found = false;
        double ordered = 0;         // the weight ordered; a stored text that is no number fails the read
        qint64 counterAtOrder = -1; // -1: not kept (an older file, an order made without it)
    };
    bool openOrder(const QString &table, const QString &batchId, OpenOrder *order);
    // Counts into the batch: its done weight and pending flag as setDoneWeight
    // writes them, and each count's row (the open order's, else a row of its
    // own without an order, as for a leftover), in one transaction. last, when
    // given, gets the row of the last count as stored.
    bool countPortions(const QString &table, const QString &batchId, double doneWeight, int decimals,
                       int hopperState, const QList<PortionCount> &counts, PortionRow *last = nullptr);
    // The counts this store refuses are kept in a journal beside its file
    // ("<path>.counts", its room reserved when opened, so a full disk cannot
    // refuse it) until a later countPortions of the doser takes them.
    // Opened at the panel's start; false, with why, when it cannot be.
    bool openUnsavedCounts(QString *why);
    // Writes what the journal kept from a run before: each doser's counts
    // whose batch is open and whose last count the log does not hold yet.
    // written gets "table batch" of each. False on the first the store refuses, which stays kept.
    bool replayUnsavedCounts(QStringList *written);
    // The counts kept for a batch and not taken yet.
    QList<UnsavedEntry> unsavedCountsOf(const QString &batchId) const;

    // An order the doser never carried out: the flag cleared, its row marked so.
    bool dropOrder(const QString &table, const QString &batchId);
    // The batch's portions, on this connection.
    bool portionsOf(const QString &batchId, BatchPortions *portions);
    // The batch's end, finished or stopped alike.
    bool endBatch(const QString &batchId, const QString &date, const QString &time);

    // Reading a batch back to resume it; found is false when it has no such
    // row (the first row counts when there are more). A doser row whose
    // weight, flag or id is no number fails the read, its table and column in
    // errorText(): a weight read as 0 would resume the batch as if nothing were done.
    bool readBatchTime(const QString &batchId, double *batchMinutes, bool *found);
    bool readDoserRow(const QString &table, const QString &batchId, StoredDoserRow *row, bool *found);

private:
    bool run(const QString &sql, const QList<QByteArray> &values = {});
    // BEGIN IMMEDIATE, the steps, COMMIT; rolled back on the first failure,
    // whose code and text resultCode() and errorText() then tell.
    bool transaction(const std::function<bool()> &steps);
    bool markOpenOrders(const QString &table, const QString &batchId, PortionCountedBy by);
    bool setDoserColumn(const QString &table, const char *column, const QString &batchId, const QByteArray &value);
    // A failure of the store's own, told by resultCode() and errorText() until the next statement; answers false.
    bool keepFailure(int code, const QString &text);

    bool countsLogged(const UnsavedEntry &e, bool *logged);

    QString m_path;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<UnsavedCounts> m_unsaved;
    bool m_failureKept = false; // a rolled-back transaction's failure, until the next statement
    int m_keptCode = 0;
    QString m_keptText;
};
