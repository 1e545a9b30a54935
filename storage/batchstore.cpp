/*
 * Stores batches in one SQLite file: a batch row, a row with its total time, a row in a table of
 * each doser, and a log of ordered and counted portions. createTables() has to bring the file to
 * the known schema before the other calls rely on it. run() executes a statement, and
 * transaction() joins several so that all or none are stored. orderPortion() opens an order in the
 * log; countPortions(), dropOrder() or the next order closes it. Counts that cannot be written go
 * to the journal m_unsaved, from which replayUnsavedCounts() writes them later. Numbers are stored
 * as text, so the readers check that they parse.
 */
#include "batchstore.h"

#include "database.h"
#include "datapaths.h"
#include "storednumber.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

// Warnings and above by default, so the notes on schema steps appear only when logging rules
// switch them on.
Q_LOGGING_CATEGORY(lcSchema, "batchpanel.storage.schema", QtWarningMsg)

namespace {

const char dataFolder[] = "miscdb";
const char fileName[] = "data.db";
// Followed by the doser's address: "3" gives DoserInfoTable_3. doserAddress() takes it off again,
// and hasDoserRows() finds the doser tables by it.
const char doserTablePrefix[] = "DoserInfoTable_";

// SQLite's result codes for a file that is there and is not a sound database,
// and for a call the store refuses before SQLite sees it.
constexpr int sqliteCorrupt = 11;
constexpr int sqliteNotADatabase = 26;
constexpr int sqliteMisuse = 21;
constexpr int sqliteMismatch = 20;
// A file the store refuses for what it holds.
constexpr int sqliteError = 1;

// The decimals a batch's weights were stored with: all its weights have the
// same ("1234.567", "10.000": 3). Texts that differ or show none (an older
// file's "%g" texts, a doser of 0 decimals) say nothing: -1.
int storedDecimals(const QList<QByteArray> &weights)
{
    int decimals = -1;
    for (const QByteArray &weight : weights) {
        const int digits = storedWeightDecimals(QString::fromUtf8(weight));
        // "1.50" beside "2.500" shows 2 and 3 decimals, so neither can be taken for the batch's
        // own.
        if (decimals >= 0 && digits != decimals)
            return -1;
        decimals = digits;
    }
    // 0 or more than 3 decimals count as unknown too.
    return decimals >= 1 && decimals <= 3 ? decimals : -1;
}

QString noNumberText(const QString &table, const char *column, const QByteArray &text)
{
    // One arg() call fills in all three, so a "%1" inside the stored text is not replaced in its
    // turn.
    return QStringLiteral("%1.%2 holds \"%3\", which is no number")
        .arg(table, QLatin1String(column), QString::fromUtf8(text));
}

} // namespace

QString BatchStore::batchTable()
{
    return QStringLiteral("ButchInfoTable");
}

QString BatchStore::lineTable()
{
    return QStringLiteral("LineInfoTable");
}

QString BatchStore::doserTable(const QString &address)
{
    return QLatin1String(doserTablePrefix) + address;
}

bool BatchStore::isDoserTable(const QString &table)
{
    return table.startsWith(QLatin1String(doserTablePrefix));
}

// "DoserInfoTable_12" gives "12"; a table that is no doser's gives an empty string.
QString BatchStore::doserAddress(const QString &table)
{
    return isDoserTable(table) ? table.mid(int(qstrlen(doserTablePrefix))) : QString();
}

QString BatchStore::panelPath()
{
    // Nothing is put between the two parts, so dataDirectory() has to end its path with a
    // separator.
    return dataDirectory(QLatin1String(dataFolder)) + QLatin1String(fileName);
}

QString BatchStore::pathUnder(const QString &dataRoot)
{
    return QDir(dataRoot).filePath(QLatin1String(dataFolder) + QLatin1Char('/') + QLatin1String(fileName));
}

// The primary root wins if it holds the data folder, then the fallback. If neither does, the
// answer is the primary one, so the result is not proof that the folder exists.
QString BatchStore::panelDataRoot()
{
    const QString primary = primaryDataRoot();
    if (QFileInfo(QDir(primary).filePath(QLatin1String(dataFolder))).isDir())
        return primary;
    const QString fallback = fallbackDataRoot();
    if (!fallback.isEmpty() && QFileInfo(QDir(fallback).filePath(QLatin1String(dataFolder))).isDir())
        return fallback;
    return primary;
}

// Reports no failure of its own; isOpen() tells whether the file could be opened.
BatchStore::BatchStore(const QString &path)
    : m_path(path), m_db(std::make_unique<Database>(QFile::encodeName(path)))
{
}

// Defined here, where Database is a complete type, which the unique_ptr needs to delete it.
BatchStore::~BatchStore() = default;

bool BatchStore::isOpen() const
{
    return m_db->isOpen();
}

void BatchStore::close()
{
    m_db->close();
}

// A kept failure goes before the connection's own code: after a transaction that failed, the
// connection would speak of the ROLLBACK and not of the cause.
int BatchStore::resultCode() const
{
    return m_failureKept ? m_keptCode : m_db->resultCode();
}

QString BatchStore::errorText() const
{
    return m_failureKept ? m_keptText : QString::fromUtf8(m_db->errorText());
}

// Drops a kept failure first, so that an old one does not hide the outcome of this statement.
// Values are bound and need no quoting; table and column names are part of the SQL text and must
// come from the program or the file's own table list.
bool BatchStore::run(const QString &sql, const QList<QByteArray> &values)
{
    m_failureKept = false;
    const QByteArray text = sql.toUtf8();
    return (values.isEmpty() ? m_db->query(text) : m_db->query(text, values)) == 0;
}

// quick_check answers a sound file with the single row "ok". On SetAside the store has a new
// connection on the old path, and the tables have to be created again.
BatchStore::Damage BatchStore::setAsideIfDamaged(QString *asidePath, QString *why)
{
    if (!m_db->isOpen()
        || (m_db->query("PRAGMA quick_check;") == 0 && !m_db->values().isEmpty() && m_db->values().first() == "ok"))
        return Damage::None;
    // 0 means that the check itself ran but listed problems instead of "ok". Other codes, such as
    // 5 for a locked file, say nothing about its content, so the file stays where it is.
    const int code = m_db->resultCode();
    // Only a file that is there and is not a database counts as damaged.
    if (code != 0 && code != sqliteCorrupt && code != sqliteNotADatabase)
        return Damage::None;
    *why = QString::fromUtf8(m_db->errorText().isEmpty() ? m_db->values().value(0) : m_db->errorText());
    // Closed before the renaming, so that no connection goes on working on the moved file. The
    // reason was read above, while the connection still had it.
    m_db->close();
    *asidePath = m_path + QStringLiteral(".damaged-")
                 + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    // QFile::rename() does not overwrite: if the name is taken the file stays in place, and the
    // store stays closed.
    if (!QFile::rename(m_path, *asidePath))
        return Damage::CannotSetAside;
    // SQLite finds these files by the database's name. Left behind, they would lie beside the new
    // file as if they were its own, and the damaged one would lack what they still hold.
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        if (QFile::exists(m_path + QLatin1String(suffix)))
            QFile::rename(m_path + QLatin1String(suffix), *asidePath + QLatin1String(suffix));
    m_db = std::make_unique<Database>(QFile::encodeName(m_path));
    return Damage::SetAside;
}

int BatchStore::createTables(const QStringList &doserTables)
{
    return createTables(doserTables, StoreSchema::steps());
}

// Everything happens in one transaction, so a failure leaves the file as it was. Before each
// stage, failed is set to that stage's code, which makes the returned value name the place that
// failed.
int BatchStore::createTables(const QStringList &doserTables, const QList<StoreSchema::Step> &steps)
{
    const int known = StoreSchema::versionAfter(steps);
    int found = 0;
    int failed = BatchTableFailed;
    const bool ready = transaction([&] {
        // Read under the write lock: nothing moves the file on between the read and the steps.
        if (!StoreSchema::readVersion(*m_db, &found))
            return false;
        // A file from a newer schema is left unchanged, as these steps do not know what it holds.
        if (found > known) {
            failed = NewerSchema;
            return false;
        }
        if (!run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY, startDate TEXT, "
                                "startTime TEXT, endDate TEXT, endTime TEXT);")
                     .arg(batchTable())))
            return false;
        failed = LineTableFailed;
        if (!run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (idButch INTEGER, totalWorkTime TEXT);").arg(lineTable())))
            return false;
        for (const StoreSchema::Step &step : steps) {
            // Steps up to the file's version are already in it: with version 2 found and 4 known,
            // only 3 and 4 run.
            if (step.version <= found)
                continue;
            failed = step.failure;
            if (!step.apply(*m_db))
                return false;
            qCInfo(lcSchema, "%s: version %d, %s", qPrintable(m_path), step.version, step.what);
        }
        failed = DoserTableFailed;
        for (const QString &table : doserTables)
            if (!run(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (idButch INTEGER, doserId TEXT, productName TEXT, "
                                    "taskWeight TEXT, doseWeight TEXT, haveDoneWeight TEXT, butchFinished TEXT, "
                                    "weightInHopperState TEXT);")
                         .arg(table)))
                return false;
        failed = BatchTableFailed; // a refused commit loses all of it, a new file's batch table first
        // The version is written in the same transaction as the steps, so the number and the
        // tables cannot drift apart.
        return found == known || StoreSchema::writeVersion(*m_db, known);
    });
    if (ready)
        return TablesReady;
    // transaction() has kept the connection's state, but SQLite saw no error here, so the real
    // reason replaces it. Closing the file keeps later calls from writing to it.
    if (failed == NewerSchema) {
        keepFailure(sqliteError,
                    QStringLiteral("файл базы данных новее программы: версия %1, программа знает версии до %2")
                        .arg(found)
                        .arg(known));
        m_db->close();
    }
    return failed;
}

// Writes the batch, its time and a row for each doser, or nothing. batchId is filled only after
// the commit and stays empty on any failure, so a caller never holds the id of a batch that was
// rolled back.
int BatchStore::startBatch(const QString &date, const QString &time, double batchMinutes,
                           const QList<DoserStart> &dosers, QString *batchId)
{
    batchId->clear();
    // Refused before a transaction starts, as the loop below would otherwise commit a batch that
    // no doser works on.
    if (dosers.isEmpty()) {
        keepFailure(sqliteMisuse, QStringLiteral("a batch without a doser"));
        return DoserRowFailed;
    }
    int failed = BatchRowFailed;
    QString id;
    const bool started = transaction([&] {
        // The NULL id lets SQLite assign the key, and RETURNING hands it back from the same
        // statement. The empty end date marks the batch as unfinished.
        if (!run(QStringLiteral("INSERT INTO %1 (id, startDate, startTime, endDate, endTime) "
                                "VALUES (NULL, ?, ?, \"\", \"\") RETURNING id;")
                     .arg(batchTable()),
                 {date.toUtf8(), time.toUtf8()})
            || m_db->values().isEmpty())
            return false;
        // Copied now, because the next statement replaces the result.
        id = QString::fromUtf8(m_db->values().first());
        failed = LineRowFailed;
        if (!addLineRow(id, batchMinutes))
            return false;
        failed = DoserRowFailed;
        for (const DoserStart &d : dosers)
            if (!addDoserRow(d.table, id, d.doserId, d.productName, d.taskWeight, d.doseWeight, d.decimals))
                return false;
        failed = BatchRowFailed; // what a refused commit loses
        return true;
    });
    if (!started)
        return failed;
    *batchId = id;
    return BatchStarted;
}

// The return value tells whether the queries worked, any whether a row was found. The tables come
// from the file itself, so those of dosers no longer in use are searched too.
bool BatchStore::hasDoserRows(const QString &batchId, bool *any)
{
    *any = false;
    if (!run(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table';")))
        return false;
    // The names are copied out first, since the queries in the loop below replace the result being
    // read.
    QStringList tables;
    for (const QByteArray &name : m_db->values())
        if (isDoserTable(QString::fromUtf8(name)))
            tables << QString::fromUtf8(name);
    for (const QString &table : std::as_const(tables)) {
        if (!run(QStringLiteral("SELECT 1 FROM \"%1\" WHERE idButch = ? LIMIT 1;").arg(table), {batchId.toUtf8()}))
            return false;
        if (m_db->rowCount() > 0) {
            *any = true;
            return true;
        }
    }
    return true;
}

bool BatchStore::addBatch(const QString &date, const QString &time)
{
    return run(QStringLiteral("INSERT INTO %1 (id, startDate, startTime, endDate, endTime) "
                              "VALUES (NULL, ?, ?, \"\", \"\");")
                   .arg(batchTable()),
               {date.toUtf8(), time.toUtf8()});
}

// Unfinished means a start date without an end date. No order is asked for, so callers must not
// rely on one.
bool BatchStore::unfinishedBatches(QStringList *ids)
{
    ids->clear();
    if (!run(QStringLiteral("SELECT id FROM %1 WHERE (startDate != \"\" AND endDate = \"\");").arg(batchTable())))
        return false;
    if (m_db->rowCount() < 1)
        return true;
    for (const QByteArray &id : m_db->values())
        ids->append(QString::fromUtf8(id));
    return true;
}

bool BatchStore::addLineRow(const QString &batchId, double batchMinutes)
{
    return run(QStringLiteral("INSERT INTO %1 (idButch, totalWorkTime) VALUES (?, ?);").arg(lineTable()),
               {batchId.toUtf8(), storedNumber(batchMinutes).toUtf8()});
}

// The zero for the done weight is written with the same decimals as the other two, so that
// storedDecimals() later finds all three alike.
bool BatchStore::addDoserRow(const QString &table, const QString &batchId, int doserId, const QString &productName,
                             double taskWeight, double doseWeight, int decimals)
{
    return run(QStringLiteral("INSERT INTO %1 (idButch, doserId, productName, taskWeight, doseWeight, "
                              "haveDoneWeight, butchFinished, weightInHopperState) VALUES (?, ?, ?, ?, ?, ?, ?, ?);")
                   .arg(table),
               {batchId.toUtf8(), QByteArray::number(doserId), productName.toUtf8(),
                storedWeight(taskWeight, decimals).toUtf8(), storedWeight(doseWeight, decimals).toUtf8(),
                storedWeight(0, decimals).toUtf8(), "0", "0"});
}

bool BatchStore::setBatchTime(const QString &batchId, double batchMinutes)
{
    return run(QStringLiteral("UPDATE %1 SET totalWorkTime = ? WHERE idButch = ?").arg(lineTable()),
               {storedNumber(batchMinutes).toUtf8(), batchId.toUtf8()});
}

// The column goes into the SQL text, so pass a fixed name and never input. True means that the
// statement ran; it is also true when the batch has no row in the table.
bool BatchStore::setDoserColumn(const QString &table, const char *column, const QString &batchId,
                                const QByteArray &value)
{
    return run(QStringLiteral("UPDATE %1 SET %2 = ? WHERE idButch = ?").arg(table, QLatin1String(column)),
               {value, batchId.toUtf8()});
}

bool BatchStore::setBatchWeight(const QString &table, const QString &batchId, double weight, int decimals)
{
    return setDoserColumn(table, "taskWeight", batchId, storedWeight(weight, decimals).toUtf8());
}

bool BatchStore::setPortionWeight(const QString &table, const QString &batchId, double weight, int decimals)
{
    return setDoserColumn(table, "doseWeight", batchId, storedWeight(weight, decimals).toUtf8());
}

bool BatchStore::setProductName(const QString &table, const QString &batchId, const QString &name)
{
    return setDoserColumn(table, "productName", batchId, name.toUtf8());
}

// One statement changes both columns, so the done weight is never stored without the hopper state
// that goes with it.
bool BatchStore::setDoneWeight(const QString &table, const QString &batchId, double doneWeight, int decimals,
                               int hopperState)
{
    return run(QStringLiteral("UPDATE %1 SET haveDoneWeight = ?, weightInHopperState = ? WHERE idButch = ?").arg(table),
               {storedWeight(doneWeight, decimals).toUtf8(), QByteArray::number(hopperState), batchId.toUtf8()});
}

bool BatchStore::setHopperState(const QString &table, const QString &batchId, int hopperState)
{
    return setDoserColumn(table, "weightInHopperState", batchId, QByteArray::number(hopperState));
}

bool BatchStore::setDoserFinished(const QString &table, const QString &batchId)
{
    return setDoserColumn(table, "butchFinished", batchId, "1");
}

// With a non-empty date the batch leaves unfinishedBatches(), and replayUnsavedCounts() then
// discards counts still kept for it.
bool BatchStore::endBatch(const QString &batchId, const QString &date, const QString &time)
{
    return run(QStringLiteral("UPDATE %1 SET endDate = ?, endTime = ? WHERE id = ?").arg(batchTable()),
               {date.toUtf8(), time.toUtf8(), batchId.toUtf8()});
}

// Has three outcomes: false for a failed query or a text that is no number, true without found
// when there is no row, and true with found. batchMinutes is changed only in the last case.
bool BatchStore::readBatchTime(const QString &batchId, double *batchMinutes, bool *found)
{
    *found = false;
    if (!run(QStringLiteral("SELECT totalWorkTime FROM %1 WHERE idButch = ?;").arg(lineTable()), {batchId.toUtf8()}))
        return false;
    if (m_db->rowCount() < 1 || m_db->columnCount() < 1)
        return true;
    const QByteArray text = m_db->values().first();
    bool ok = false;
    const double minutes = QString::fromUtf8(text).toDouble(&ok);
    if (!ok || !qIsFinite(minutes))
        return keepFailure(sqliteMismatch, noNumberText(lineTable(), "totalWorkTime", text));
    *batchMinutes = minutes;
    *found = true;
    return true;
}

// Reads into a local row and hands it over only if all its numbers parse, so the caller never gets
// a half-filled one. A missing row is no failure: the result is true and found stays false.
bool BatchStore::readDoserRow(const QString &table, const QString &batchId, StoredDoserRow *row, bool *found)
{
    *found = false;
    if (!run(QStringLiteral("SELECT doserId, productName, taskWeight, doseWeight, haveDoneWeight, butchFinished, "
                            "weightInHopperState FROM %1 WHERE idButch = ?;")
                 .arg(table),
             {batchId.toUtf8()}))
        return false;
    if (m_db->rowCount() < 1 || m_db->columnCount() < 7)
        return true;
    const QList<QByteArray> &v = m_db->values();
    QString malformed; // the first column whose text is no number
    // Both helpers note the first bad column and carry on; the check after the last column turns
    // the note into a failure.
    const auto number = [&](int column, const char *name) {
        bool ok = false;
        const double value = QString::fromUtf8(v.at(column)).toDouble(&ok);
        if (!(ok && qIsFinite(value)) && malformed.isEmpty())
            malformed = noNumberText(table, name, v.at(column));
        return value;
    };
    const auto integer = [&](int column, const char *name) {
        bool ok = false;
        const int value = QString::fromUtf8(v.at(column)).toInt(&ok);
        if (!ok && malformed.isEmpty())
            malformed = noNumberText(table, name, v.at(column));
        return value;
    };
    StoredDoserRow read;
    read.doserId = integer(0, "doserId");
    read.productName = QString::fromUtf8(v.at(1));
    read.taskWeight = number(2, "taskWeight");
    read.doseWeight = number(3, "doseWeight");
    read.haveDoneWeight = number(4, "haveDoneWeight");
    read.decimals = storedDecimals({v.at(2), v.at(3), v.at(4)});
    read.butchFinished = integer(5, "butchFinished") != 0;
    read.weightInHopperState = integer(6, "weightInHopperState");
    // The texts are kept beside the numbers: "10.000" shows its decimals, which the double 10 no
    // longer does.
    read.taskWeightText = QString::fromUtf8(v.at(2));
    read.haveDoneWeightText = QString::fromUtf8(v.at(4));
    if (!malformed.isEmpty())
        return keepFailure(sqliteMismatch, malformed);
    *row = read;
    *found = true;
    return true;
}

// Returns false so that a caller can report and leave in one statement. The failure stays until
// the next run() or portionsOf().
bool BatchStore::keepFailure(int code, const QString &text)
{
    m_failureKept = true;
    m_keptCode = code;
    m_keptText = text;
    return false;
}

// IMMEDIATE takes the write lock at the start: no other writer can change what the steps read, and
// a locked file fails here before any step has run. The steps must not call transaction() again,
// as SQLite refuses a BEGIN inside a transaction.
bool BatchStore::transaction(const std::function<bool()> &steps)
{
    if (!run(QStringLiteral("BEGIN IMMEDIATE;")))
        return false;
    if (steps() && run(QStringLiteral("COMMIT;")))
        return true;
    // Copied before the ROLLBACK, which would overwrite them with its own result.
    const int code = m_db->resultCode();
    const QString text = QString::fromUtf8(m_db->errorText());
    // A COMMIT refused for a reader's lock leaves the transaction open: it must not outlive the call.
    m_db->query("ROLLBACK;");
    return keepFailure(code, text);
}

// An order is open while its countedBy is empty. With portions 1 to 3 only row 3 is looked at; if
// that is already counted, or there is no row, nothing changes and the call still succeeds.
bool BatchStore::markOpenOrders(const QString &table, const QString &batchId, PortionCountedBy by)
{
    // Only the doser's last row can be open: every order closes the one before.
    return run(QStringLiteral("UPDATE %1 SET countedBy = ?1 WHERE id = (SELECT id FROM %1 WHERE idButch = ?2 AND "
                              "doser = ?3 ORDER BY portion DESC LIMIT 1) AND countedBy = '';")
                   .arg(PortionLog::table()),
               {PortionLog::countedByText(by).toUtf8(), batchId.toUtf8(), doserAddress(table).toUtf8()});
}

// Marks the hopper, closes an order left open as not carried out, and adds the new one. The
// closing must come before the insert, or the new row would be the last and be closed itself. The
// number is the highest so far plus one: 1 for the first portion, 5 after 4.
bool BatchStore::orderPortion(const QString &table, const QString &batchId, double weight, int decimals,
                              double tolerancePlus, double toleranceMinus, qint64 counterAtOrder)
{
    const QByteArray doser = doserAddress(table).toUtf8();
    // A tolerance of 0 or less is stored as an empty text, so it reads as not given and not as a
    // tolerance of zero.
    const auto tolerance = [decimals](double t) { return t > 0 ? storedWeight(t, decimals).toUtf8() : QByteArray(); };
    return transaction([&] {
        // A negative counter means unknown: it is bound as an empty text, which NULLIF turns into
        // NULL.
        return setHopperState(table, batchId, 1) && markOpenOrders(table, batchId, PortionCountedBy::NotCarriedOut)
               && run(QStringLiteral("INSERT INTO %1 (idButch, doser, portion, orderedAt, orderedWeight, tolerancePlus, "
                                     "toleranceMinus, counterAtOrder) "
                                     "SELECT ?1, ?2, IFNULL(MAX(portion), 0) + 1, ?3, ?4, ?5, ?6, NULLIF(?7, '') FROM %1 "
                                     "WHERE idButch = ?1 AND doser = ?2;")
                          .arg(PortionLog::table()),
                      {batchId.toUtf8(), doser, PortionLog::timeText(QDateTime::currentDateTime()).toUtf8(),
                       storedWeight(weight, decimals).toUtf8(), tolerance(tolerancePlus), tolerance(toleranceMinus),
                       counterAtOrder < 0 ? QByteArray() : QByteArray::number(counterAtOrder)});
    });
}

// No open order is a normal answer: true, with found left false.
bool BatchStore::openOrder(const QString &table, const QString &batchId, OpenOrder *order)
{
    *order = OpenOrder();
    if (!run(QStringLiteral("SELECT orderedWeight, IFNULL(counterAtOrder, '') FROM %1 WHERE id = (SELECT id FROM %1 "
                            "WHERE idButch = ?1 AND doser = ?2 ORDER BY portion DESC LIMIT 1) AND countedBy = '';")
                 .arg(PortionLog::table()),
             {batchId.toUtf8(), doserAddress(table).toUtf8()}))
        return false;
    const QList<QByteArray> &v = m_db->values();
    if (v.size() < 2)
        return true;
    bool isNumber = false;
    const double ordered = QString::fromUtf8(v.at(0)).toDouble(&isNumber);
    if (!(isNumber && qIsFinite(ordered)))
        return keepFailure(sqliteMismatch, noNumberText(PortionLog::table(), "orderedWeight", v.at(0)));
    order->found = true;
    order->ordered = ordered;
    bool known = false;
    // A NULL counter arrives as an empty text, which does not parse and becomes -1. That keeps it
    // apart from a real count of 0.
    const qint64 counter = v.at(1).toLongLong(&known);
    order->counterAtOrder = known ? counter : -1;
    return true;
}

// The first count closes the open order and further ones get rows of their own: with order 7 open,
// two counts fill row 7 and add row 8. The new done weight is in the same transaction, so the
// total and the log agree. With no counts, only the done weight and the hopper state are stored.
bool BatchStore::countPortions(const QString &table, const QString &batchId, double doneWeight, int decimals,
                               int hopperState, const QList<PortionCount> &counts, PortionRow *last)
{
    const QByteArray id = batchId.toUtf8();
    const QByteArray doser = doserAddress(table).toUtf8();
    const QString log = PortionLog::table();
    // Shared by the UPDATE and the INSERT below, so the nine columns can be read by position
    // whichever of them wrote the row. A change here must be matched there.
    const QString returning = QStringLiteral(" RETURNING portion, orderedAt, countedAt, orderedWeight, madeWeight, "
                                             "countedBy, IFNULL(doseCounter, ''), tolerancePlus, toleranceMinus;");
    const bool ok = transaction([&] {
        for (const PortionCount &c : counts) {
            // Both statements use this one list, so their numbered parameters must keep the same
            // meaning.
            const QList<QByteArray> values{
                id, doser, PortionLog::timeText(c.at.isValid() ? c.at : QDateTime::currentDateTime()).toUtf8(),
                storedWeight(c.made, decimals).toUtf8(), PortionLog::countedByText(c.by).toUtf8(),
                c.doseCounter < 0 ? QByteArray() : QByteArray::number(c.doseCounter)};
            if (!run(QStringLiteral("UPDATE %1 SET countedAt = ?3, madeWeight = ?4, countedBy = ?5, "
                                    "doseCounter = NULLIF(?6, '') WHERE id = (SELECT id FROM %1 "
                                    "WHERE idButch = ?1 AND doser = ?2 ORDER BY portion DESC LIMIT 1) AND countedBy = ''")
                         .arg(log)
                         + returning,
                     values))
                return false;
            // A count without an open order (a leftover, a portion ordered before the log) gets a row of its own.
            if (m_db->rowCount() == 0
                && !run(QStringLiteral("INSERT INTO %1 (idButch, doser, portion, countedAt, madeWeight, countedBy, "
                                       "doseCounter) SELECT ?1, ?2, IFNULL(MAX(portion), 0) + 1, ?3, ?4, ?5, "
                                       "NULLIF(?6, '') FROM %1 WHERE idButch = ?1 AND doser = ?2")
                            .arg(log)
                            + returning,
                        values))
                return false;
            const QList<QByteArray> &v = m_db->values();
            // Overwritten by each count, so it ends up with the last. It is filled before the
            // commit and therefore counts only if the call returns true.
            if (last && v.size() >= 9) {
                *last = PortionRow();
                last->batchId = batchId.toLongLong();
                last->doser = QString::fromUtf8(doser);
                last->number = v.at(0).toInt();
                last->orderedAt = QString::fromUtf8(v.at(1));
                last->countedAt = QString::fromUtf8(v.at(2));
                last->ordered = QString::fromUtf8(v.at(3));
                last->made = QString::fromUtf8(v.at(4));
                last->countedBy = PortionLog::countedByFrom(QString::fromUtf8(v.at(5)));
                last->doseCounter = QString::fromUtf8(v.at(6));
                last->tolerancePlus = QString::fromUtf8(v.at(7));
                last->toleranceMinus = QString::fromUtf8(v.at(8));
            }
        }
        return setDoneWeight(table, batchId, doneWeight, decimals, hopperState);
    });
    // Runs after the transaction, when its outcome is known: success drops what was kept for this
    // doser and batch, failure keeps this call's values. A journal that fails as well is only
    // logged, and the result remains that of the database.
    if (m_unsaved && m_unsaved->isOpen()) {
        if (ok)
            m_unsaved->drop(table, batchId);
        else if (!m_unsaved->keep({table, batchId, doneWeight, decimals, hopperState, counts}))
            qWarning("count journal: %s", qPrintable(m_unsaved->errorText()));
    }
    return ok;
}

// The hopper mark and the open order are taken back together, so neither can claim a portion that
// the other denies.
bool BatchStore::dropOrder(const QString &table, const QString &batchId)
{
    return transaction([&] {
        return setHopperState(table, batchId, 0) && markOpenOrders(table, batchId, PortionCountedBy::NotCarriedOut);
    });
}

bool BatchStore::portionsOf(const QString &batchId, BatchPortions *portions)
{
    QString error;
    const int code = m_db->isOpen() ? PortionLog::portionsOf(m_db->connection(), batchId.toLongLong(), portions, &error)
                                    : 1;
    // This query goes past run(), so the kept failure is set here, and cleared when the code is 0.
    // A closed database gives code 1.
    m_failureKept = code != 0;
    m_keptCode = code;
    m_keptText = error;
    return code == 0;
}

// On failure the object stays but is not open; countPortions() tests for that and then works
// without a journal. why may be null.
bool BatchStore::openUnsavedCounts(QString *why)
{
    m_unsaved = std::make_unique<UnsavedCounts>(m_path);
    if (m_unsaved->open())
        return true;
    if (why)
        *why = m_unsaved->errorText();
    return false;
}

// Looks only for the time of the last count: the counts of one call are stored in one transaction,
// so if the last is there, all are. The entry must hold at least one count.
bool BatchStore::countsLogged(const UnsavedEntry &e, bool *logged)
{
    const PortionCount &last = e.counts.last();
    if (!run(QStringLiteral("SELECT count(*) FROM %1 WHERE idButch = ? AND doser = ? AND countedAt = ?;")
                 .arg(PortionLog::table()),
             {e.batchId.toUtf8(), doserAddress(e.table).toUtf8(), PortionLog::timeText(last.at).toUtf8()}))
        return false;
    *logged = !m_db->values().isEmpty() && m_db->values().first().toInt() > 0;
    return true;
}

// Without a journal there is nothing to do, which is a success. It stops at the first entry that
// cannot be written; that one and those after it remain for a later call.
bool BatchStore::replayUnsavedCounts(QStringList *written)
{
    written->clear();
    if (!m_unsaved)
        return true;
    QStringList open;
    if (!unfinishedBatches(&open))
        return false;
    // Works on a copy, because dropping and writing entries changes the journal during the loop.
    const QList<UnsavedEntry> kept = m_unsaved->entries();
    for (const UnsavedEntry &e : kept) {
        bool logged = false;
        // A batch closed meanwhile, or counts a run before wrote after all, are done with.
        if (!open.contains(e.batchId) || (countsLogged(e, &logged) && logged)) {
            m_unsaved->drop(e.table, e.batchId);
            continue;
        }
        // On success countPortions() drops the entry itself, so no drop is needed here.
        if (!countPortions(e.table, e.batchId, e.doneWeight, e.decimals, e.hopperState, e.counts))
            return false;
        *written << e.table + QLatin1Char(' ') + e.batchId;
    }
    return true;
}

// Without a journal the list is empty, which looks the same as nothing being kept.
QList<UnsavedEntry> BatchStore::unsavedCountsOf(const QString &batchId) const
{
    return m_unsaved ? m_unsaved->entriesOf(batchId) : QList<UnsavedEntry>();
}
