// The batch history store on real files: where data.db lies, its tables, a
// batch written as the line writes it, a start all of whose rows are written
// or none, the unfinished batches, the reads that resume a batch, the number
// format, and a store that refuses.
#include "batchstore.h"
#include "database.h"
#include "storednumber.h"
#include "temporarydataroots.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The digits behind the prefix are the doser's address: DoserInfoTable_1000 belongs to address
// 1000, which is also what the portion log stores in its doser column.
const QString doser = QStringLiteral("DoserInfoTable_1000");

// Every row of a statement, each cell the stored text, read on a connection of the test's own.
QList<QStringList> rows(const QString &path, const QByteArray &sql)
{
    // A connection of its own sees committed data only, so a row found here has been committed by
    // the store and is not just pending in its transaction.
    Database db(QFile::encodeName(path));
    // A failed statement comes back as a single cell holding the reason. The comparison in the
    // test then fails with that text, where an empty list could pass for a table without rows.
    if (db.query(sql) != 0)
        return {{QStringLiteral("error: ") + QString::fromUtf8(db.errorText())}};
    QList<QStringList> result;
    // The cells lie in one flat list, row after row. With 5 columns, column 2 of row 1 is at index
    // 1 * 5 + 2 = 7.
    for (int r = 0; r < db.rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < db.columnCount(); ++c)
            row << QString::fromUtf8(db.values().at(r * db.columnCount() + c));
        result << row;
    }
    return result;
}

// The columns of a table as "name type".
QStringList columns(const QString &path, const QString &table)
{
    QStringList result;
    for (const QStringList &row : rows(path, QStringLiteral("PRAGMA table_info(%1);").arg(table).toUtf8()))
        result << (row.size() > 2 ? row.at(1) + QLatin1Char(' ') + row.at(2) : row.join(QLatin1Char('|')));
    return result;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row. They share one object, so the
// members below live through the whole run, while init() gives each run a database file of its
// own.
class TestBatchStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void tableNames();
    void pathsUnderTheDataRoots();
    void panelDataRootIsFoundWithoutCreating();
    void tablesAreMadeOnce();
    void batchAsTheLineRunsIt();
    void batchStoppedByTheOperator();
    void startRefusedLeavesNothing_data();
    void startRefusedLeavesNothing();
    void doserRowsOfABatch();
    void unfinishedBatchesInTableOrder();
    void readsToResumeABatch();
    void doserRowAsStored_data();
    void doserRowAsStored();
    void storedNumbers_data();
    void storedNumbers();
    void storeThatCannotBeOpened();
    void writeTheStoreRefuses();
    void damagedFileIsSetAside();
    void damagedFileThatCannotBeMoved();
    void soundOrMissingFileIsNotDamaged();
    void portionLog();
    void portionLogBeginsAfterTheBatchesBeforeIt();
    void olderPortionLogGainsTheOrderCounter();
    void portionCountRefusedLeavesNothing();

private:
    // The file of the running test. init() sets it, and it does not exist on disk until a test
    // opens a store or writes to it.
    QString path;
    // Shared by the whole run and removed with its contents when the test object goes, so files
    // left by earlier tests are still there for later ones to see.
    QTemporaryDir dir;
    // Counts on over all the tests and is not reset, which keeps the file names apart.
    int fileNumber = 0;
};

// Runs before each test function and again before each data row. A check that fails here keeps
// that test from running.
void TestBatchStore::init()
{
    QVERIFY(dir.isValid());
    // The function name alone would not do, since the data rows of one function share it. In a
    // full run the six rows of startRefusedLeavesNothing get the numbers 7 to 12, each a new file.
    path = dir.filePath(QStringLiteral("%1-%2.db").arg(QLatin1String(QTest::currentTestFunction())).arg(++fileNumber));
}

// These names are what existing files contain, so a changed spelling would make the store miss its
// own history. doserAddress() undoes doserTable(), and answers with an empty string for a table
// that is not a doser's.
void TestBatchStore::tableNames()
{
    QCOMPARE(BatchStore::batchTable(), QStringLiteral("ButchInfoTable"));
    QCOMPARE(BatchStore::lineTable(), QStringLiteral("LineInfoTable"));
    QCOMPARE(BatchStore::doserTable(QStringLiteral("1000")), doser);
    QVERIFY(BatchStore::isDoserTable(doser));
    QVERIFY(!BatchStore::isDoserTable(BatchStore::lineTable()));
    QCOMPARE(BatchStore::doserAddress(doser), QStringLiteral("1000"));
    QCOMPARE(BatchStore::doserAddress(BatchStore::batchTable()), QString());
}

// pathUnder() merely puts the path together, while panelPath() also makes the miscdb folder. The
// order of the checks matters: the fallback folder must be seen missing after pathUnder(), and
// panelDataRoot() is compared last, once panelPath() has made the folder it looks for.
void TestBatchStore::pathsUnderTheDataRoots()
{
    TemporaryDataRoots roots;
    QCOMPARE(BatchStore::pathUnder(roots.fallbackDir()), roots.fallbackDir() + QStringLiteral("/miscdb/data.db"));
    QVERIFY(!QFileInfo::exists(roots.fallbackDir() + QStringLiteral("/miscdb")));
    // The panel's own: the folder is made for it.
    QCOMPARE(BatchStore::panelPath(), roots.dataDir() + QStringLiteral("/miscdb/data.db"));
    QVERIFY(QFileInfo(roots.dataDir() + QStringLiteral("/miscdb")).isDir());
    QCOMPARE(BatchStore::pathUnder(BatchStore::panelDataRoot()), BatchStore::panelPath());
}

// The choice goes by which root holds a miscdb folder. With neither, the answer is the data
// directory; with the fallback's alone, the fallback; with both, the data directory again. The
// folders are made one after the other to pass through these three states.
void TestBatchStore::panelDataRootIsFoundWithoutCreating()
{
    TemporaryDataRoots roots;
    QCOMPARE(BatchStore::panelDataRoot(), roots.dataDir());
    // Asking for the root must not make the folder: an empty miscdb in the data directory would
    // from then on win over a fallback that holds the real history.
    QVERIFY(!QFileInfo::exists(roots.dataDir() + QStringLiteral("/miscdb")));
    QVERIFY(QDir().mkpath(roots.fallbackDir() + QStringLiteral("/miscdb")));
    QCOMPARE(BatchStore::panelDataRoot(), roots.fallbackDir());
    QVERIFY(QDir().mkpath(roots.dataDir() + QStringLiteral("/miscdb")));
    QCOMPARE(BatchStore::panelDataRoot(), roots.dataDir());
}

void TestBatchStore::tablesAreMadeOnce()
{
    BatchStore store(path);
    QVERIFY(store.isOpen());
    // createTables() gives its result as an int, and QCOMPARE wants both sides of one type, hence
    // the cast of the enum value here and in the other tests.
    QCOMPARE(store.createTables({doser, QStringLiteral("DoserInfoTable_2000")}), int(BatchStore::TablesReady));
    // Sorted by name, so the order in which the tables are made does not matter. SQLite would list
    // a sqlite_sequence table here if an id column used AUTOINCREMENT, so a change to that would
    // show up in this comparison.
    QCOMPARE(rows(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
             (QList<QStringList>{{QStringLiteral("ButchInfoTable")},
                                 {doser},
                                 {QStringLiteral("DoserInfoTable_2000")},
                                 {QStringLiteral("LineInfoTable")},
                                 {QStringLiteral("PortionLog")},
                                 {QStringLiteral("PortionLogStart")}}));
    QCOMPARE(columns(path, BatchStore::batchTable()),
             (QStringList{"id INTEGER", "startDate TEXT", "startTime TEXT", "endDate TEXT", "endTime TEXT"}));
    QCOMPARE(columns(path, BatchStore::lineTable()), (QStringList{"idButch INTEGER", "totalWorkTime TEXT"}));
    // The weights are TEXT so that their trailing zeros survive: "100.000" comes back as written,
    // whereas a numeric column would keep 100 and lose the decimals that readDoserRow() takes from
    // the text.
    const QStringList doserColumns{"idButch INTEGER", "doserId TEXT",        "productName TEXT",
                                   "taskWeight TEXT", "doseWeight TEXT",     "haveDoneWeight TEXT",
                                   "butchFinished TEXT", "weightInHopperState TEXT"};
    QCOMPARE(columns(path, doser), doserColumns);
    QCOMPARE(columns(path, QStringLiteral("DoserInfoTable_2000")), doserColumns);

    // Made when missing only: a second start keeps what the store holds.
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QCOMPARE(rows(path, "SELECT count(*) FROM ButchInfoTable;"), (QList<QStringList>{{QStringLiteral("1")}}));
    // Written durably, as every batch record must be.
    QCOMPARE(rows(path, "PRAGMA journal_mode;"), (QList<QStringList>{{QStringLiteral("delete")}}));
}

// The start, a portion ordered and counted, a weight changed, the doser done
// and the batch ended: each stored text as the journal reads it.
void TestBatchStore::batchAsTheLineRunsIt()
{
    BatchStore store(path);
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QString id;
    // The doser entry reads table, doser id, product, task weight, dose weight and decimals. With
    // 3 decimals, 100 and 10 are stored as "100.000" and "10.000", and the done weight begins as
    // "0.000" in the same format.
    QCOMPARE(store.startBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00"), 30,
                              {{doser, 1, QStringLiteral("Цемент"), 100, 10, 3}}, &id),
             int(BatchStore::BatchStarted));
    QCOMPARE(id, QStringLiteral("1"));
    QStringList unfinished;
    QVERIFY(store.unfinishedBatches(&unfinished));
    // A batch counts as unfinished from its start until endBatch() writes the end date. The
    // doser's own butchFinished plays no part in it.
    QCOMPARE(unfinished, QStringList{id});

    QCOMPARE(rows(path, "SELECT * FROM ButchInfoTable;"),
             (QList<QStringList>{{"1", "2024.05.01", "08:00", "", ""}}));
    QCOMPARE(rows(path, "SELECT * FROM LineInfoTable;"), (QList<QStringList>{{"1", "30"}}));
    QCOMPARE(rows(path, "SELECT * FROM DoserInfoTable_1000;"),
             (QList<QStringList>{{"1", "1", "Цемент", "100.000", "10.000", "0.000", "0", "0"}}));

    // Touches the hopper state alone. The done weight stays as it was until setDoneWeight() writes
    // both.
    QVERIFY(store.setHopperState(doser, id, 1));
    QCOMPARE(rows(path, "SELECT weightInHopperState FROM DoserInfoTable_1000;"), (QList<QStringList>{{"1"}}));
    // A count and the cleared order in one statement.
    QVERIFY(store.setDoneWeight(doser, id, 10.02, 3, 0));
    QCOMPARE(rows(path, "SELECT haveDoneWeight, weightInHopperState FROM DoserInfoTable_1000;"),
             (QList<QStringList>{{"10.020", "0"}}));
    // Batch times are stored without padding, so 12.5 becomes "12.5" and not "12.500" as a weight
    // would.
    QVERIFY(store.setBatchTime(id, 12.5));
    QVERIFY(store.setBatchWeight(doser, id, 120, 3));
    QVERIFY(store.setPortionWeight(doser, id, 12.5, 3));
    // Quotes, a semicolon and a whole SQL statement in a product name. It has to go in as a value:
    // pasted into the statement text it would end the string early. Below, the name reads back
    // unchanged and LineInfoTable still has its row.
    const QString name = QStringLiteral("Смесь; \"М-200\"'); DROP TABLE LineInfoTable; --");
    QVERIFY(store.setProductName(doser, id, name));
    // More than the task weight of 120 is stored as it was made, not cut to the task.
    QVERIFY(store.setDoneWeight(doser, id, 120.004, 3, 0));
    QVERIFY(store.setDoserFinished(doser, id));
    QVERIFY(store.endBatch(id, QStringLiteral("2024.05.01"), QStringLiteral("08:31")));

    QCOMPARE(rows(path, "SELECT * FROM ButchInfoTable;"),
             (QList<QStringList>{{"1", "2024.05.01", "08:00", "2024.05.01", "08:31"}}));
    QCOMPARE(rows(path, "SELECT * FROM LineInfoTable;"), (QList<QStringList>{{"1", "12.5"}}));
    QCOMPARE(rows(path, "SELECT * FROM DoserInfoTable_1000;"),
             (QList<QStringList>{{"1", "1", name, "120.000", "12.500", "120.004", "1", "0"}}));
    QVERIFY(store.unfinishedBatches(&unfinished));
    QVERIFY(unfinished.isEmpty());
}

// Stopped: an end date while the doser has not done its part.
void TestBatchStore::batchStoppedByTheOperator()
{
    BatchStore store(path);
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.02"), QStringLiteral("09:00")));
    QVERIFY(store.addLineRow(QStringLiteral("1"), 5));
    QVERIFY(store.addDoserRow(doser, QStringLiteral("1"), 1, QStringLiteral("Песок"), 12.5, 2.5, 1));
    // State 1 says the hopper still holds something, and it is kept through the end of the batch.
    QVERIFY(store.setDoneWeight(doser, QStringLiteral("1"), 2.4, 1, 1));
    QVERIFY(store.endBatch(QStringLiteral("1"), QStringLiteral("2024.05.02"), QStringLiteral("09:05")));
    QCOMPARE(rows(path, "SELECT * FROM ButchInfoTable;"),
             (QList<QStringList>{{"1", "2024.05.02", "09:00", "2024.05.02", "09:05"}}));
    QCOMPARE(rows(path, "SELECT * FROM DoserInfoTable_1000;"),
             (QList<QStringList>{{"1", "1", "Песок", "12.5", "2.5", "2.4", "0", "1"}}));
}

// A start's rows go in together or not at all, each way the store can refuse
// one; the refusal names the row, with SQLite's reason. A start that goes
// through afterwards is numbered as if the refused one never was.
enum StartRefusal { NoDoserTable, NoLineTable, WriteLocked, ReaderAtCommit, ReadOnly, NoDoser };

void TestBatchStore::startRefusedLeavesNothing_data()
{
    // "failed" is what startBatch() returns, naming the row it stopped at. "code" is SQLite's
    // result number: 1 for a general error, 5 for busy, 8 for read-only, 21 for misuse.
    QTest::addColumn<int>("refusal");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the second doser's table missing") << int(NoDoserTable) << int(BatchStore::DoserRowFailed) << 1
                                                      << "no such table: DoserInfoTable_2000";
    QTest::newRow("the line table missing") << int(NoLineTable) << int(BatchStore::LineRowFailed) << 1
                                            << "no such table: LineInfoTable";
    // A busy store is another process holding it.
    QTest::newRow("another connection writing") << int(WriteLocked) << int(BatchStore::BatchRowFailed) << 5
                                                 << "database is locked";
    // Beside a reader SQLite still lets a writer insert, and needs the file to itself only when it
    // commits. The refusal therefore comes after the inserts have gone through, and is reported as
    // a failure of the batch row.
    QTest::newRow("a reader when it commits") << int(ReaderAtCommit) << int(BatchStore::BatchRowFailed) << 5
                                              << "database is locked";
    QTest::newRow("a read-only store") << int(ReadOnly) << int(BatchStore::BatchRowFailed) << 8
                                       << "attempt to write a readonly database";
    // No statement of SQLite's fails here. An empty doser list is refused with a reason text of
    // the store's own.
    QTest::newRow("no doser in the batch") << int(NoDoser) << int(BatchStore::DoserRowFailed) << 21
                                           << "a batch without a doser";
}

// Each row runs in three steps: put the obstacle in place, see the start refused with nothing left
// in the tables, then take the obstacle away and start again on the same store object. The last
// step would fail if the refused start had left its transaction open.
void TestBatchStore::startRefusedLeavesNothing()
{
    QFETCH(int, refusal);
    QFETCH(int, failed);
    QFETCH(int, code);
    QFETCH(QString, reason);
    const QString second = QStringLiteral("DoserInfoTable_2000");
    BatchStore store(path);
    QCOMPARE(store.createTables({doser, second}), int(BatchStore::TablesReady));
    QList<DoserStart> dosers{{doser, 1, QStringLiteral("Цемент"), 100, 10, 3},
                             {second, 2, QStringLiteral("Песок"), 50, 5, 1}};
    // SQLite's locks are held between connections, so the obstacle has to come from a second one.
    // It is opened after the tables are made and stays open through the test.
    Database other(QFile::encodeName(path));
    switch (refusal) {
    case NoDoserTable:
        // The first doser's table stays in place, so the count of 0 in it below shows that its row
        // did not remain when the second doser's could not be written.
        QCOMPARE(other.query("DROP TABLE DoserInfoTable_2000;"), 0);
        break;
    case NoLineTable:
        QCOMPARE(other.query("DROP TABLE LineInfoTable;"), 0);
        break;
    case WriteLocked:
        // IMMEDIATE takes the write lock at once. A plain BEGIN would take none and the start
        // would go through.
        QCOMPARE(other.query("BEGIN IMMEDIATE;"), 0);
        break;
    case ReaderAtCommit:
        // BEGIN alone locks nothing. The SELECT takes the read lock, and the open transaction
        // keeps it until the COMMIT below.
        QCOMPARE(other.query("BEGIN; SELECT count(*) FROM ButchInfoTable;"), 0);
        break;
    case ReadOnly:
        // query_only holds for one connection, so it is set on the store's own. On the other
        // connection it would not hinder the store.
        QCOMPARE(store.database().query("PRAGMA query_only = ON;"), 0);
        break;
    case NoDoser:
        dosers.clear();
        break;
    }
    // A value from before, to show that a refused start empties the id. A caller that kept the old
    // one would go on writing to another batch.
    QString id = QStringLiteral("stale");
    QCOMPARE(store.startBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00"), 30, dosers, &id), failed);
    QVERIFY(id.isEmpty());
    QCOMPARE(store.resultCode(), code);
    QCOMPARE(store.errorText(), reason);
    // Releases the lock in the two cases that hold one. In the others no transaction is open and
    // SQLite answers with an error, which is why the result is not checked.
    other.query("COMMIT;");
    const QList<QStringList> none{{QStringLiteral("0")}};
    QCOMPARE(rows(path, "SELECT count(*) FROM ButchInfoTable;"), none);
    QCOMPARE(rows(path, "SELECT count(*) FROM DoserInfoTable_1000;"), none);
    // In that case the table itself is gone, and rows() would give an error cell instead of a
    // count.
    if (refusal != NoLineTable)
        QCOMPARE(rows(path, "SELECT count(*) FROM LineInfoTable;"), none);

    // The refusal gone, nothing of it is left over: not an open transaction, not a number.
    QCOMPARE(store.database().query("PRAGMA query_only = OFF;"), 0);
    // Puts back the table that two of the cases dropped. In the others it changes nothing.
    QCOMPARE(store.createTables({doser, second}), int(BatchStore::TablesReady));
    // Filled again because the case without dosers emptied the list.
    dosers = {{doser, 1, QStringLiteral("Цемент"), 100, 10, 3}, {second, 2, QStringLiteral("Песок"), 50, 5, 1}};
    // One minute later than the refused start, so that the row found below can only be this one.
    QCOMPARE(store.startBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:01"), 30, dosers, &id),
             int(BatchStore::BatchStarted));
    QCOMPARE(id, QStringLiteral("1"));
    QCOMPARE(rows(path, "SELECT * FROM ButchInfoTable;"), (QList<QStringList>{{"1", "2024.05.01", "08:01", "", ""}}));
    QCOMPARE(rows(path, "SELECT * FROM LineInfoTable;"), (QList<QStringList>{{"1", "30"}}));
    QCOMPARE(rows(path, "SELECT * FROM DoserInfoTable_1000;"),
             (QList<QStringList>{{"1", "1", "Цемент", "100.000", "10.000", "0.000", "0", "0"}}));
    // Decimals belong to the doser, not to the batch: with 1 decimal, 50 and 5 are stored as
    // "50.0" and "5.0" beside the "100.000" of the first.
    QCOMPARE(rows(path, "SELECT * FROM DoserInfoTable_2000;"),
             (QList<QStringList>{{"1", "2", "Песок", "50.0", "5.0", "0.0", "0", "0"}}));
}

// In any doser table of the file, the line's or another's; none is a batch an
// interrupted start left.
void TestBatchStore::doserRowsOfABatch()
{
    BatchStore store(path);
    QCOMPARE(store.createTables({doser, QStringLiteral("DoserInfoTable_2000")}), int(BatchStore::TablesReady));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("09:00")));
    // Batch 2 gets a row in the second doser's table and none in the first, so an answer that
    // looked at one table only could miss it. Batch 1 gets none anywhere.
    QVERIFY(store.addDoserRow(QStringLiteral("DoserInfoTable_2000"), QStringLiteral("2"), 2, QStringLiteral("Песок"), 50,
                              5, 1));
    // Starts as true, so the false below must have been written by the call.
    bool any = true;
    QVERIFY(store.hasDoserRows(QStringLiteral("1"), &any));
    QVERIFY(!any);
    QVERIFY(store.hasDoserRows(QStringLiteral("2"), &any));
    QVERIFY(any);
    store.close();
    // On a closed store the call fails and the flag is false. The return value has to be looked at
    // first, or "could not be asked" reads as "has no rows".
    QVERIFY(!store.hasDoserRows(QStringLiteral("2"), &any));
    QVERIFY(!any);
}

// The line resumes, and numbers a new batch with, the first of them.
void TestBatchStore::unfinishedBatchesInTableOrder()
{
    BatchStore store(path);
    // Without any doser: the list of unfinished batches comes from the batch table alone.
    QCOMPARE(store.createTables({}), int(BatchStore::TablesReady));
    QStringList unfinished{QStringLiteral("stale")};
    QVERIFY(store.unfinishedBatches(&unfinished));
    QVERIFY(unfinished.isEmpty());

    for (const char *time : {"08:00", "09:00", "10:00"})
        QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QString::fromLatin1(time)));
    QVERIFY(store.endBatch(QStringLiteral("1"), QStringLiteral("2024.05.01"), QStringLiteral("08:30")));
    // A row without a start date is no batch the line began.
    QCOMPARE(store.database().query("INSERT INTO ButchInfoTable VALUES (NULL, '', '', '', '');"), 0);
    QVERIFY(store.addBatch(QStringLiteral("2024.05.02"), QStringLiteral("07:00")));
    QVERIFY(store.unfinishedBatches(&unfinished));
    QCOMPARE(unfinished, (QStringList{"2", "3", "5"}));

    QVERIFY(store.endBatch(QStringLiteral("2"), QStringLiteral("2024.05.02"), QStringLiteral("07:01")));
    QVERIFY(store.unfinishedBatches(&unfinished));
    QCOMPARE(unfinished, (QStringList{"3", "5"}));
}

void TestBatchStore::readsToResumeABatch()
{
    BatchStore store(path);
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    QVERIFY(store.addLineRow(QStringLiteral("1"), 12));
    QVERIFY(store.addDoserRow(doser, QStringLiteral("1"), 1, QStringLiteral("мука"), 25, 5, 3));
    QVERIFY(store.setDoneWeight(doser, QStringLiteral("1"), 4, 3, 1));
    QVERIFY(store.setDoserFinished(doser, QStringLiteral("1")));
    // Only the batch row, as a start cut short would leave it.
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("09:00")));

    double minutes = 0;
    bool found = false;
    // Two answers in one call: the return value says whether the store could be read, and found
    // says whether there was a row. Resuming needs both, since a missing row and an unreadable one
    // call for different handling.
    QVERIFY(store.readBatchTime(QStringLiteral("1"), &minutes, &found));
    QVERIFY(found);
    QCOMPARE(minutes, 12.0);
    StoredDoserRow row;
    QVERIFY(store.readDoserRow(doser, QStringLiteral("1"), &row, &found));
    QVERIFY(found);
    QCOMPARE(row.doserId, 1);
    QCOMPARE(row.productName, QStringLiteral("мука"));
    QCOMPARE(row.taskWeight, 25.0);
    QCOMPARE(row.doseWeight, 5.0);
    QCOMPARE(row.haveDoneWeight, 4.0);
    // Not a column of the table but taken from the stored weights: "25.000" has 3 digits behind
    // the point.
    QCOMPARE(row.decimals, 3);
    QVERIFY(row.butchFinished);
    QCOMPARE(row.weightInHopperState, 1);
    // The texts are kept beside the numbers, because 4.0 alone would no longer tell that the file
    // says "4.000".
    QCOMPARE(row.haveDoneWeightText + QLatin1Char('/') + row.taskWeightText, QStringLiteral("4.000/25.000"));

    // Batch 2 has neither a line row nor doser rows: found is false, not a failure.
    QVERIFY(store.readBatchTime(QStringLiteral("2"), &minutes, &found));
    QVERIFY(!found);
    QVERIFY(store.readDoserRow(doser, QStringLiteral("2"), &row, &found));
    QVERIFY(!found);
    // A doser the store has no table for is.
    QVERIFY(!store.readDoserRow(QStringLiteral("DoserInfoTable_9000"), QStringLiteral("1"), &row, &found));
    QVERIFY(!found);
    QVERIFY2(store.errorText().contains(QStringLiteral("no such table")), qPrintable(store.errorText()));
    // So is a batch time that is no number: not a batch of 0 minutes.
    QCOMPARE(store.database().query("UPDATE LineInfoTable SET totalWorkTime = '12,5' WHERE idButch = 1;"), 0);
    QVERIFY(!store.readBatchTime(QStringLiteral("1"), &minutes, &found));
    QVERIFY(!found);
    QCOMPARE(store.errorText(), QStringLiteral("LineInfoTable.totalWorkTime holds \"12,5\", which is no number"));
}

// A row as a file may hold it, read back typed: the decimals its weights
// were stored with, and a text that is no number refused, never read as 0.
void TestBatchStore::doserRowAsStored_data()
{
    QTest::addColumn<QStringList>("stored"); // taskWeight, doseWeight, haveDoneWeight, butchFinished, weightInHopperState
    QTest::addColumn<double>("done");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("error"); // empty: read
    QTest::newRow("stored with 2 decimals") << QStringList{"25.00", "5.00", "12.50", "0", "1"} << 12.5 << 2 << "";
    // An older file's "%g" texts: the doser's own decimals then.
    QTest::newRow("%g texts") << QStringList{"25", "5", "12.5", "0", "0"} << 12.5 << -1 << "";
    // Whole units give -1 too. A weight with 0 decimals and a "%g" text are both "25", so the text
    // cannot tell which of the two it was.
    QTest::newRow("no decimals") << QStringList{"25", "5", "12", "0", "0"} << 12.0 << -1 << "";
    // Four decimals answer -1 as well, although the three texts agree, and the weights are still
    // read: "12.5000" gives 12.5.
    QTest::newRow("4 decimals") << QStringList{"25.0000", "5.0000", "12.5000", "0", "0"} << 12.5 << -1 << "";
    // The test returns once it has seen the error, so the 0.0 and -1 in this row are placeholders
    // that nothing compares.
    QTest::newRow("done weight no number")
        << QStringList{"25.000", "5.000", "12,500", "0", "0"} << 0.0 << -1
        << "DoserInfoTable_1000.haveDoneWeight holds \"12,500\", which is no number";
}

void TestBatchStore::doserRowAsStored()
{
    QFETCH(QStringList, stored);
    QFETCH(double, done);
    QFETCH(int, decimals);
    QFETCH(QString, error);
    BatchStore store(path);
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    // Batch id 1 and doser id 2 differ on purpose, so that a mix-up of the first two columns would
    // show. With the product name and the five stored texts this makes the eight values for the
    // eight placeholders.
    QList<QByteArray> values{"1", "2", "мука"};
    for (const QString &text : std::as_const(stored))
        values << text.toUtf8();
    // Inserted directly, because the store's own calls format the weights and could not write some
    // of these texts.
    QCOMPARE(store.database().query("INSERT INTO DoserInfoTable_1000 VALUES (?, ?, ?, ?, ?, ?, ?, ?);", values), 0);

    StoredDoserRow row;
    bool found = false;
    // One condition covers both: a row without an expected error must be read and found, one with
    // an error must be neither.
    QCOMPARE(store.readDoserRow(doser, QStringLiteral("1"), &row, &found), error.isEmpty());
    QCOMPARE(found, error.isEmpty());
    if (!error.isEmpty()) {
        QCOMPARE(store.errorText(), error);
        return;
    }
    QCOMPARE(row.doserId, 2);
    QCOMPARE(row.taskWeight, 25.0);
    QCOMPARE(row.doseWeight, 5.0);
    QCOMPARE(row.haveDoneWeight, done);
    QCOMPARE(row.decimals, decimals);
    QCOMPARE(row.weightInHopperState, stored.at(4).toInt());
    // Shown as the file holds them.
    QCOMPARE(row.haveDoneWeightText, stored.at(2));
    QCOMPARE(row.taskWeightText, stored.at(0));
}

void TestBatchStore::storedNumbers_data()
{
    // Picks the function: storedWeight() for true, storedNumber() for false. The decimals column
    // has no effect in the false rows.
    QTest::addColumn<bool>("weight");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("text");
    // Batch times and differences: "%g", six significant digits.
    QTest::newRow("minutes") << false << 30.0 << 0 << "30";
    QTest::newRow("minutes, a half") << false << 12.5 << 0 << "12.5";
    QTest::newRow("longest batch time") << false << 9999.0 << 0 << "9999";
    QTest::newRow("zero") << false << 0.0 << 0 << "0";
    QTest::newRow("a third") << false << 1.0 / 3 << 0 << "0.333333";
    QTest::newRow("negative difference") << false << -0.4 << 0 << "-0.4";
    QTest::newRow("tiny difference") << false << -1e-05 << 0 << "-1e-05";
    QTest::newRow("six digits") << false << 123456.0 << 0 << "123456";
    // Six significant digits drop the last one: 1234567 is stored as 1.23457e+06, which reads back
    // as 1234570. This is why weights have a format of their own.
    QTest::newRow("seven digits") << false << 1234567.0 << 0 << "1.23457e+06";
    // Weights: the doser's decimals, never an exponent however large or small.
    QTest::newRow("weight, 3 decimals") << true << 100.0 << 3 << "100.000";
    QTest::newRow("weight, nothing done") << true << 0.0 << 3 << "0.000";
    QTest::newRow("weight, 1 decimal") << true << 2.5 << 1 << "2.5";
    QTest::newRow("weight, whole units") << true << 25.0 << 0 << "25";
    QTest::newRow("weight, rounded to decimals") << true << 10.0199999 << 2 << "10.02";
    // 0.1 + 0.2 is a little more than 0.3 as a double. Rounding to the decimals keeps such
    // remainders out of the file.
    QTest::newRow("weight, a sum of counts") << true << 0.1 + 0.2 << 3 << "0.300";
    QTest::newRow("largest batch weight") << true << 999999.999 << 3 << "999999.999";
    // With "%g" this would be "1e+06".
    QTest::newRow("a million") << true << 1e6 << 3 << "1000000.000";
    QTest::newRow("ten million and a bit") << true << 12345678.9 << 1 << "12345678.9";
    QTest::newRow("a billion") << true << 1e9 << 2 << "1000000000.00";
    QTest::newRow("small weight") << true << 0.001 << 3 << "0.001";
    QTest::newRow("negative weight") << true << -2.5 << 1 << "-2.5";
}

void TestBatchStore::storedNumbers()
{
    QFETCH(bool, weight);
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(QString, text);
    const QString stored = weight ? storedWeight(value, decimals) : storedNumber(value);
    QCOMPARE(stored, text);
    // Stated apart from the comparison, so the rule against exponents still holds for a row whose
    // expected text is wrong.
    if (weight)
        QVERIFY(!stored.contains(QLatin1Char('e')));
    // Every reader parses it back.
    bool ok = false;
    stored.toDouble(&ok);
    QVERIFY(ok);
}

// SQLite creates a missing file but not the folders above it, so the store stays closed. Each call
// must then report failure by its return value, createTables() with the first table it makes, and
// no folder may appear on the way.
void TestBatchStore::storeThatCannotBeOpened()
{
    BatchStore store(dir.filePath(QStringLiteral("no/such/folder/data.db")));
    QVERIFY(!store.isOpen());
    QCOMPARE(store.createTables({doser}), int(BatchStore::BatchTableFailed));
    QVERIFY(!store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    QStringList unfinished;
    QVERIFY(!store.unfinishedBatches(&unfinished));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("no"))));
}

// Another connection holds the file beyond the busy timeout: the write fails
// with SQLite's reason and changes nothing; once released it goes through.
void TestBatchStore::writeTheStoreRefuses()
{
    BatchStore store(path);
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    QVERIFY(store.addDoserRow(doser, QStringLiteral("1"), 1, QStringLiteral("Цемент"), 100, 10, 3));
    {
        Database holder(QFile::encodeName(path));
        // EXCLUSIVE shuts out readers too, so the holder has to commit before rows() can look at
        // the file.
        QCOMPARE(holder.query("BEGIN EXCLUSIVE;"), 0);
        // Returns only after the store's busy timeout has run out, and so does addBatch() below.
        // Most of this test's time goes into these waits.
        QVERIFY(!store.setDoneWeight(doser, QStringLiteral("1"), 10, 3, 0));
        QCOMPARE(store.resultCode(), 5); // SQLITE_BUSY
        QCOMPARE(store.errorText(), QStringLiteral("database is locked"));
        QVERIFY(!store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("09:00")));
        QCOMPARE(holder.query("COMMIT;"), 0);
    }
    QCOMPARE(rows(path, "SELECT haveDoneWeight FROM DoserInfoTable_1000;"), (QList<QStringList>{{"0.000"}}));
    QCOMPARE(rows(path, "SELECT count(*) FROM ButchInfoTable;"), (QList<QStringList>{{"1"}}));
    // The same store object writes again without being reopened, so a busy file is a passing
    // failure.
    QVERIFY(store.setDoneWeight(doser, QStringLiteral("1"), 10, 3, 0));
    QCOMPARE(rows(path, "SELECT haveDoneWeight FROM DoserInfoTable_1000;"), (QList<QStringList>{{"10.000"}}));

    // A doser table the store lacks.
    QVERIFY(!store.setHopperState(QStringLiteral("DoserInfoTable_9000"), QStringLiteral("1"), 1));
    QVERIFY2(store.errorText().contains(QStringLiteral("no such table")), qPrintable(store.errorText()));
}

void TestBatchStore::damagedFileIsSetAside()
{
    // 40 characters, 200 times, make 8000 bytes. The content matters: an empty file would count as
    // a new, valid database to SQLite.
    const QByteArray garbage = QByteArray("not a database, a power cut's leftovers ").repeated(200);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    BatchStore store(path);
    QString aside;
    QString why;
    // SQLite opens a file without reading it and notices garbage at the first access. The check
    // therefore belongs before createTables(), which would otherwise just fail.
    QCOMPARE(store.setAsideIfDamaged(&aside, &why), BatchStore::Damage::SetAside);
    // The name ends in the time of the move, so the test compares only the part before it.
    QVERIFY2(aside.startsWith(path + QStringLiteral(".damaged-")), qPrintable(aside));
    QCOMPARE(why, QStringLiteral("file is not a database"));
    QFile kept(aside);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // Byte for byte the old content: the file is moved away, not repaired or emptied.
    QCOMPARE(kept.readAll(), garbage);
    // A new store took its place.
    QVERIFY(store.isOpen());
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    QCOMPARE(rows(path, "SELECT count(*) FROM ButchInfoTable;"), (QList<QStringList>{{"1"}}));
}

// Something already stands where the damaged file would go: it stays where it
// is, untouched, and the store stays closed.
void TestBatchStore::damagedFileThatCannotBeMoved()
{
    const QByteArray garbage = QByteArray("not a database ").repeated(200);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    const QDateTime now = QDateTime::currentDateTime();
    // The name a damaged file gets ends in the current second, which the test cannot know
    // beforehand. It therefore occupies 30 of them: begun at 12:00:00, the names ending in 120000
    // to 120029. Each is a folder with a folder x inside, which a file cannot be renamed over. The
    // store has to try within those 30 seconds.
    for (int s = 0; s < 30; ++s)
        QVERIFY(QDir().mkpath(path + QStringLiteral(".damaged-")
                              + now.addSecs(s).toString(QStringLiteral("yyyyMMdd-hhmmss")) + QStringLiteral("/x")));
    BatchStore store(path);
    QString aside;
    QString why;
    QCOMPARE(store.setAsideIfDamaged(&aside, &why), BatchStore::Damage::CannotSetAside);
    // An open store would write into the damaged file or replace it, and what could still be
    // recovered from it would be lost.
    QVERIFY(!store.isOpen());
    QVERIFY(!store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    QFile kept(path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), garbage);
}

void TestBatchStore::soundOrMissingFileIsNotDamaged()
{
    QString aside;
    QString why;
    {
        BatchStore fresh(path);
        QCOMPARE(fresh.setAsideIfDamaged(&aside, &why), BatchStore::Damage::None);
        QCOMPARE(fresh.createTables({doser}), int(BatchStore::TablesReady));
        QVERIFY(fresh.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    }
    BatchStore again(path);
    QCOMPARE(again.setAsideIfDamaged(&aside, &why), BatchStore::Damage::None);
    QVERIFY(aside.isEmpty());
    QCOMPARE(rows(path, "SELECT count(*) FROM ButchInfoTable;"), (QList<QStringList>{{"1"}}));
    // A file that cannot be opened is reported as not damaged: there is nothing to move, and
    // isOpen() is what tells of this failure.
    BatchStore unopened(dir.filePath(QStringLiteral("no/such/folder/data.db")));
    QCOMPARE(unopened.setAsideIfDamaged(&aside, &why), BatchStore::Damage::None);
    // The filter begins with this test's own file name, because the tests on damaged files leave
    // theirs in the same folder.
    QCOMPARE(QDir(dir.path()).entryList({QFileInfo(path).fileName() + QStringLiteral(".damaged-*")}), QStringList());
}

// A log made before orders kept the dose counter gains the column once, its
// rows as they were; their orders answer as not kept.
void TestBatchStore::olderPortionLogGainsTheOrderCounter()
{
    {
        Database db(QFile::encodeName(path));
        // The table as it was, with its twelve columns and without counterAtOrder.
        QCOMPARE(db.query("CREATE TABLE PortionLog (id INTEGER PRIMARY KEY, idButch INTEGER NOT NULL, "
                          "doser TEXT NOT NULL, portion INTEGER NOT NULL, orderedAt TEXT NOT NULL DEFAULT '', "
                          "countedAt TEXT NOT NULL DEFAULT '', orderedWeight TEXT NOT NULL DEFAULT '', "
                          "madeWeight TEXT NOT NULL DEFAULT '', countedBy TEXT NOT NULL DEFAULT '', doseCounter INTEGER, "
                          "tolerancePlus TEXT NOT NULL DEFAULT '', toleranceMinus TEXT NOT NULL DEFAULT '');"),
                 0);
        // An order without a count, as a batch interrupted between the two leaves it. The doser
        // column holds the address 1000, while openOrder() is given the table name.
        QCOMPARE(db.query("INSERT INTO PortionLog (idButch, doser, portion, orderedAt, orderedWeight) "
                          "VALUES (1, '1000', 1, 't', '5.000');"),
                 0);
    }
    // Opened twice, since adding a column that is already there is an error in SQLite. The second
    // createTables() must see that nothing is left to do.
    for (int open = 0; open < 2; ++open) {
        BatchStore store(path);
        QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    }
    // SQLite appends an added column at the end, so an upgraded table has the same column order as
    // a new one.
    QCOMPARE(columns(path, PortionLog::table()).last(), QStringLiteral("counterAtOrder INTEGER"));
    BatchStore store(path);
    BatchStore::OpenOrder open;
    QVERIFY(store.openOrder(doser, QStringLiteral("1"), &open));
    QVERIFY(open.found);
    QCOMPARE(open.ordered, 5.0);
    // The old row has NULL there. It reads as -1, which cannot be taken for a counter that stood
    // at 0.
    QCOMPARE(open.counterAtOrder, -1);
}

// A batch's portions as the line writes them: an order, its count by the
// doser's answer, an order superseded and one dropped as not carried out, a
// leftover without an order and the hopper at a stop; the counted ones sum to
// the done weight.
void TestBatchStore::portionLog()
{
    BatchStore store(path);
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QCOMPARE(columns(path, PortionLog::table()),
             (QStringList{"id INTEGER", "idButch INTEGER", "doser TEXT", "portion INTEGER", "orderedAt TEXT",
                          "countedAt TEXT", "orderedWeight TEXT", "madeWeight TEXT", "countedBy TEXT",
                          "doseCounter INTEGER", "tolerancePlus TEXT", "toleranceMinus TEXT", "counterAtOrder INTEGER"}));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    const QString id = QStringLiteral("1");
    QVERIFY(store.addDoserRow(doser, id, 1, QStringLiteral("Цемент"), 100, 10, 3));
    const QDateTime at = QDateTime::currentDateTime();

    // A leftover found in the hopper before any order: a row of its own.
    PortionRow last;
    // The third argument is the batch's whole done weight after this count, not the amount added.
    // The caller keeps the running total: 0.5 here, 10.52 after the next portion, 15.52 at the
    // stop. The list holds the portions that make up the difference, and -1 stands for no dose
    // counter.
    QVERIFY(store.countPortions(doser, id, 0.5, 3, 0, {{0.5, PortionCountedBy::InHopper, -1, at}}, &last));
    QCOMPARE(last.number, 1);
    QVERIFY(last.ordered.isEmpty());
    // Writes the log row and sets the hopper state to 1 along with it. The last two weights are
    // the tolerances, plus before minus.
    QVERIFY(store.orderPortion(doser, id, 10, 3, 0.05, 0.04));
    QCOMPARE(rows(path, "SELECT weightInHopperState FROM DoserInfoTable_1000;"), (QList<QStringList>{{"1"}}));
    // With an order open, the count completes that order's row instead of adding one, so this is
    // still portion 2.
    QVERIFY(store.countPortions(doser, id, 10.52, 3, 0, {{10.02, PortionCountedBy::LastDose, 7, at}}, &last));
    QCOMPARE(last.number, 2);
    QCOMPARE(last.ordered, QStringLiteral("10.000"));
    QCOMPARE(last.made, QStringLiteral("10.020"));
    QCOMPARE(last.doseCounter, QStringLiteral("7"));
    QVERIFY(store.orderPortion(doser, id, 10, 3));
    // A new order closes the open one as not carried out: portion 3 stays in the log without a
    // made weight and this one becomes 4. At most one order is thus open for a doser.
    QVERIFY(store.orderPortion(doser, id, 9.5, 3)); // the one before never went out
    // Closes portion 4 the same way, but with no successor, so the hopper state goes back to 0 as
    // well. The row itself is kept.
    QVERIFY(store.dropOrder(doser, id));
    QCOMPARE(rows(path, "SELECT weightInHopperState FROM DoserInfoTable_1000;"), (QList<QStringList>{{"0"}}));
    BatchStore::OpenOrder open;
    QVERIFY(store.openOrder(doser, id, &open));
    QVERIFY(!open.found);
    // The order keeps the dose counter read before it, for a restart to settle it by.
    QVERIFY(store.orderPortion(doser, id, 9.48, 3, 0, 0, 12));
    QVERIFY(store.openOrder(doser, id, &open));
    QVERIFY(open.found);
    QCOMPARE(open.ordered, 9.48);
    QCOMPARE(open.counterAtOrder, 12);
    // Stopped with 5 of the ordered 9.48 in the hopper. The count closes the order, though the two
    // weights differ.
    QVERIFY(store.countPortions(doser, id, 15.52, 3, 0, {{5, PortionCountedBy::AtStop, -1, at}}));
    QVERIFY(store.openOrder(doser, id, &open));
    QVERIFY(!open.found);

    BatchPortions portions;
    QVERIFY(store.portionsOf(id, &portions));
    QVERIFY(!portions.beforeLog);
    const QString time = PortionLog::timeText(at);
    // Local time with milliseconds and either Z or an offset such as +03:00, so that the text
    // names one moment even across a clock change.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)$"))
                 .match(time).hasMatch(),
             qPrintable(time));
    struct Expected { int number; const char *ordered; const char *made; PortionCountedBy by; const char *counter; const char *deviation; };
    // The deviation is made less ordered: 10.020 - 10.000 = 0.020 and 5.000 - 9.480 = -4.480. It
    // stays empty where one of the two is missing, as for the leftover and the orders not carried
    // out.
    const Expected expected[] = {{1, "", "0.500", PortionCountedBy::InHopper, "", ""},
                                 {2, "10.000", "10.020", PortionCountedBy::LastDose, "7", "0.020"},
                                 {3, "10.000", "", PortionCountedBy::NotCarriedOut, "", ""},
                                 {4, "9.500", "", PortionCountedBy::NotCarriedOut, "", ""},
                                 {5, "9.480", "5.000", PortionCountedBy::AtStop, "", "-4.480"}};
    QCOMPARE(portions.rows.size(), int(std::size(expected)));
    double sum = 0;
    for (int i = 0; i < portions.rows.size(); ++i) {
        const PortionRow &r = portions.rows[i];
        const Expected &e = expected[i];
        QCOMPARE(r.batchId, 1);
        QCOMPARE(r.doser, QStringLiteral("1000"));
        QCOMPARE(r.number, e.number);
        QCOMPARE(r.ordered, QLatin1String(e.ordered));
        QCOMPARE(r.made, QLatin1String(e.made));
        QCOMPARE(r.countedBy, e.by);
        QCOMPARE(r.doseCounter, QLatin1String(e.counter));
        QCOMPARE(r.deviation(), QLatin1String(e.deviation));
        // Only portion 2 was ordered with tolerances. For the others they were 0, which is stored
        // as an empty text and not as "0.000".
        QCOMPARE(r.tolerancePlus, QLatin1String(e.number == 2 ? "0.050" : ""));
        QCOMPARE(r.toleranceMinus, QLatin1String(e.number == 2 ? "0.040" : ""));
        QCOMPARE(r.orderedAt.isEmpty(), r.ordered.isEmpty());
        // Orders not carried out have no time of counting, and their empty weight stays out of the
        // sum.
        QCOMPARE(r.countedAt.isEmpty(), !r.counts());
        if (r.counts()) {
            QCOMPARE(r.countedAt, time);
            sum += r.made.toDouble();
        }
    }
    // 0.500 + 10.020 + 5.000 = 15.520, the done weight given with the last count. Formatting the
    // sum to 3 decimals removes what the additions of doubles leave over.
    QCOMPARE(QString::number(sum, 'f', 3), rows(path, "SELECT haveDoneWeight FROM DoserInfoTable_1000;").value(0).value(0));
}

// A file from before the log: its batches (an unfinished one among them)
// are marked as such, whatever is logged of them later; a file without the
// log at all reads the same.
void TestBatchStore::portionLogBeginsAfterTheBatchesBeforeIt()
{
    {
        Database old(QFile::encodeName(path));
        // Both statements go in one query. NULL ids make the batches 1, which is ended, and 2,
        // which is still running.
        QCOMPARE(old.query("CREATE TABLE ButchInfoTable (id INTEGER PRIMARY KEY, startDate TEXT, startTime TEXT, "
                           "endDate TEXT, endTime TEXT); INSERT INTO ButchInfoTable VALUES (NULL, '2024.01.01', "
                           "'08:00', '2024.01.01', '09:00'), (NULL, '2024.01.02', '08:00', '', '');"),
                 0);
    }
    BatchPortions portions;
    BatchStore store(path);
    // Asked before createTables(), so there is no log table yet. That must count as a batch from
    // before the log and not as a failed read.
    QVERIFY(store.portionsOf(QStringLiteral("1"), &portions));
    QVERIFY(portions.beforeLog);
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    // Batch 2 runs on after the update and now logs an order. Its rows are still not handed out
    // below, as they would cover only part of the batch.
    QVERIFY(store.orderPortion(doser, QStringLiteral("2"), 10, 3));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    // By now batch 3 exists. If this second call set the mark anew, batch 3 would fall before it
    // and lose its log.
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady)); // the mark is set once
    for (const char *id : {"1", "2"}) {
        QVERIFY(store.portionsOf(QLatin1String(id), &portions));
        QVERIFY(portions.beforeLog);
        QVERIFY(portions.rows.isEmpty());
    }
    // The first batch after the mark: an empty list here means that nothing was portioned, not
    // that nothing was recorded.
    QVERIFY(store.portionsOf(QStringLiteral("3"), &portions));
    QVERIFY(!portions.beforeLog);
    QVERIFY(portions.rows.isEmpty());
}

// A count the store refuses changes neither the done weight nor the log;
// written again with both counts once the store takes it.
void TestBatchStore::portionCountRefusedLeavesNothing()
{
    BatchStore store(path);
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    QVERIFY(store.addDoserRow(doser, QStringLiteral("1"), 1, QStringLiteral("Цемент"), 100, 10, 3));
    QVERIFY(store.orderPortion(doser, QStringLiteral("1"), 10, 3));
    const QList<PortionCount> counts{{9.99, PortionCountedBy::LastDose, 1, QDateTime::currentDateTime()},
                                     {0.2, PortionCountedBy::AtStop, -1, QDateTime::currentDateTime()}};
    {
        Database holder(QFile::encodeName(path));
        QCOMPARE(holder.query("BEGIN EXCLUSIVE;"), 0);
        // Tried with the first count alone, as the second is meant to have come up while the store
        // was busy.
        QVERIFY(!store.countPortions(doser, QStringLiteral("1"), 9.99, 3, 0, counts.mid(0, 1)));
        QCOMPARE(store.resultCode(), 5); // SQLITE_BUSY
        QCOMPARE(store.errorText(), QStringLiteral("database is locked"));
        QCOMPARE(holder.query("COMMIT;"), 0);
    }
    // The hopper state is still the 1 that the order set, so the order remains open and a later
    // count can complete it.
    QCOMPARE(rows(path, "SELECT haveDoneWeight, weightInHopperState FROM DoserInfoTable_1000;"),
             (QList<QStringList>{{"0.000", "1"}}));
    QCOMPARE(rows(path, "SELECT portion, madeWeight, countedBy FROM PortionLog;"), (QList<QStringList>{{"1", "", ""}}));
    // 9.99 + 0.2 = 10.19 is the done weight for both counts. The first completes the open order as
    // portion 1. The second finds no order left and gets a row of its own, portion 2, with an
    // empty ordered weight.
    QVERIFY(store.countPortions(doser, QStringLiteral("1"), 10.19, 3, 0, counts));
    QCOMPARE(rows(path, "SELECT portion, orderedWeight, madeWeight, countedBy FROM PortionLog;"),
             (QList<QStringList>{{"1", "10.000", "9.990", "dose"}, {"2", "", "0.200", "stop"}}));
    QCOMPARE(rows(path, "SELECT haveDoneWeight, weightInHopperState FROM DoserInfoTable_1000;"),
             (QList<QStringList>{{"10.190", "0"}}));
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The moc file has to
// be included after it because the Q_OBJECT class is declared in this source and not in a header.
QTEST_GUILESS_MAIN(TestBatchStore)
#include "tst_batchstore.moc"
