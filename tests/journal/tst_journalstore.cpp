// Reading data.db as the line writes it: rows, the state rule, filters and
// paging, empty and odd stores, and reads while the line holds the file.
#include "batchstore.h"
#include "journalstore.h"
#include "linehistorywriter.h"
#include "temporarydataroots.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace {

using DoserStart = LineHistoryWriter::DoserStart;

// Creates the miscdb directory but not the file. Neither SQLite nor QFile makes missing parent
// directories, so this has to run before a writer or a test opens the path, and the "missing" case
// relies on the file itself still being absent.
QString dbPath(const TemporaryDataRoots &roots)
{
    QDir().mkpath(roots.dataDir() + QStringLiteral("/miscdb"));
    return BatchStore::pathUnder(roots.dataDir());
}

// Five batches as the line leaves them:
// 1 finished, 2 stopped by the operator, 3 without doser rows and stopped,
// 4 without a LineInfoTable row and stopped, 5 running, with an awkward name.
void writeFiveBatches(LineHistoryWriter &w)
{
    QVERIFY(w.init());
    QString id = w.startBatch("2024.05.01", "08:00", "30", {{"DoserInfoTable_1000", "1", "Цемент", "100", "10"}});
    QCOMPARE(id, QStringLiteral("1"));
    // The weight handed over is the running total, not the portion: after 50.2 and then 100.4 the
    // record reads 100.4.
    QVERIFY(w.countPortion(id, "DoserInfoTable_1000", "50.2"));
    QVERIFY(w.countPortion(id, "DoserInfoTable_1000", "100.4"));
    // This sets the doser's done flag. Batch 2 skips the call before its stop, and that alone
    // makes it read as stopped by the operator.
    QVERIFY(w.finishDoser(id, "DoserInfoTable_1000"));
    QVERIFY(w.stopBatch(id, "2024.05.01", "08:31"));

    id = w.startBatch("2024.05.02", "09:00", "12.5", {{"DoserInfoTable_1000", "1", "Песок", "12.5", "2.5"}});
    QVERIFY(w.countPortion(id, "DoserInfoTable_1000", "2.4"));
    QVERIFY(w.stopBatch(id, "2024.05.02", "09:05"));

    id = w.startBatch("2024.05.03", "10:00", "5", {});
    QVERIFY(w.stopBatch(id, "2024.05.03", "10:00"));

    // Plain SQL bypasses startBatch, which would also add the line row. The NULL id lets SQLite
    // assign the next one, and it must come out as 4 because the statements below name batch 4
    // literally.
    QVERIFY(w.exec("INSERT INTO ButchInfoTable (id, startDate, startTime, endDate, endTime) VALUES (NULL, ?, ?, \"\", \"\");",
                   {"2024.05.04", "11:00"}));
    // The task weight is stored as text in exponent form, so the deviation has to parse it: 0 done
    // minus 1.23457e+06 gives -1.23457e+06.
    QVERIFY(w.exec("INSERT INTO DoserInfoTable_1000 (idButch, doserId, productName, taskWeight, doseWeight, "
                   "haveDoneWeight, butchFinished, weightInHopperState) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
                   {"4", "1", "Щебень", "1.23457e+06", "1000", "0", "0", "0"}));
    QVERIFY(w.stopBatch("4", "2024.05.04", "11:10"));

    // The quotes, semicolon and line break must come back unchanged. With no stopBatch the end
    // date stays unset, which keeps this batch unfinished.
    id = w.startBatch("2024.05.05", "12:00", "60", {{"DoserInfoTable_1000", "1", "Смесь; \"М-200\"\nвторая", "10", "1"}});
    QCOMPARE(id, QStringLiteral("5"));
}

} // namespace

// Qt Test calls each _data slot first and then runs its test once per row. Tests that need a
// database make their own TemporaryDataRoots, so batch ids start from 1 every time; it is declared
// before the writer and the store so that it outlives both.
class TestJournalStore : public QObject
{
    Q_OBJECT
private slots:
    void rowsAsTheLineWroteThem();
    void stateRule_data();
    void stateRule();
    void filterAndPages_data();
    void filterAndPages();
    void emptyOrOddStores_data();
    void emptyOrOddStores();
    void readsWhileTheLineHoldsTheFile();
};

void TestJournalStore::rowsAsTheLineWroteThem()
{
    TemporaryDataRoots roots;
    LineHistoryWriter w(dbPath(roots));
    writeFiveBatches(w);
    // Keeps the file's bytes as the writer left them; the comparison at the end shows that
    // opening, reading and closing the store changed none of them.
    const QByteArray before = [&] {
        QFile f(BatchStore::pathUnder(roots.dataDir()));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    JournalStore store(BatchStore::pathUnder(roots.dataDir()));
    QCOMPARE(store.open(), 0);
    QList<BatchRecord> batches;
    // An empty filter with limit -1 means every batch. They come newest first, so index 4 below is
    // batch 1 and index 0 is batch 5.
    QCOMPARE(store.readBatches({}, 0, -1, batches), 0);
    QCOMPARE(batches.size(), 5);
    QList<qint64> ids;
    for (const BatchRecord &b : batches)
        ids.append(b.id);
    QCOMPARE(ids, (QList<qint64>{5, 4, 3, 2, 1}));

    const BatchRecord &first = batches.at(4);
    QCOMPARE(first.startDate, QStringLiteral("2024.05.01"));
    QCOMPARE(first.startTime, QStringLiteral("08:00"));
    QCOMPARE(first.endTime, QStringLiteral("08:31"));
    QCOMPARE(first.batchTime, QStringLiteral("30"));
    QCOMPARE(first.dosers.size(), 1);
    QCOMPARE(first.dosers.at(0).doserId, QStringLiteral("1"));
    QCOMPARE(first.dosers.at(0).component, QStringLiteral("Цемент"));
    QCOMPARE(first.dosers.at(0).doneWeight, QStringLiteral("100.4"));
    // 100.4 - 100 is not exactly 0.4 in binary floating point, so the deviation has to be rounded
    // before it becomes text.
    QCOMPARE(first.dosers.at(0).deviation(), QStringLiteral("0.4"));
    QCOMPARE(first.state(), BatchState::Finished);

    QCOMPARE(batches.at(3).dosers.at(0).deviation(), QStringLiteral("-10.1"));
    QCOMPARE(batches.at(3).state(), BatchState::StoppedByOperator);
    QVERIFY(batches.at(2).dosers.isEmpty());
    // With no dosers there is none left undone, so an ended batch counts as finished.
    QCOMPARE(batches.at(2).state(), BatchState::Finished);
    QVERIFY(!batches.at(1).hasLineRow);
    QCOMPARE(batches.at(1).batchTime, QString());
    QCOMPARE(batches.at(1).dosers.at(0).deviation(), QStringLiteral("-1.23457e+06"));
    QCOMPARE(batches.at(1).state(), BatchState::StoppedByOperator);
    QCOMPARE(batches.at(0).dosers.at(0).component, QStringLiteral("Смесь; \"М-200\"\nвторая"));
    QCOMPARE(batches.at(0).state(), BatchState::Unfinished);

    BatchRecord one;
    bool found = false;
    QCOMPARE(store.readBatch(2, one, found), 0);
    QVERIFY(found);
    QCOMPARE(one.dosers.at(0).component, QStringLiteral("Песок"));
    // An unknown id is not an error: the code is still 0 and only found turns false, so callers
    // must check both.
    QCOMPARE(store.readBatch(99, one, found), 0);
    QVERIFY(!found);

    store.close();
    QFile f(BatchStore::pathUnder(roots.dataDir()));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

// The end date decides first: without one the batch is unfinished whatever its dosers say. With
// one, a single undone doser makes it stopped by the operator. The finished column holds one flag
// per doser.
void TestJournalStore::stateRule_data()
{
    QTest::addColumn<QString>("endDate");
    QTest::addColumn<QList<bool>>("finished");
    QTest::addColumn<QString>("state");
    QTest::newRow("running") << QString() << QList<bool>{false} << "не завершено";
    QTest::newRow("running, doser done") << QString() << QList<bool>{true} << "не завершено";
    QTest::newRow("ended, all done") << "2024.05.01" << QList<bool>{true, true} << "завершено";
    QTest::newRow("ended, one not done") << "2024.05.01" << QList<bool>{true, false} << "остановлено оператором";
    QTest::newRow("ended, no dosers") << "2024.05.01" << QList<bool>{} << "завершено";
    QTest::newRow("unfinished, no dosers") << QString() << QList<bool>{} << "не завершено";
}

// Builds the record in memory, so the rule is checked apart from any database reading.
void TestJournalStore::stateRule()
{
    QFETCH(QString, endDate);
    QFETCH(QList<bool>, finished);
    QFETCH(QString, state);
    BatchRecord b;
    b.endDate = endDate;
    for (bool f : finished) {
        DoserRecord d;
        d.finished = f;
        b.dosers.append(d);
    }
    QCOMPARE(batchStateText(b.state()), state);
}

// The count column is the total matching the dates, regardless of offset and limit: the first page
// holds 2 ids but counts 5. Both date bounds are inclusive, so the same day as from and to still
// finds batch 3.
void TestJournalStore::filterAndPages_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<qint64>>("ids");
    QTest::newRow("all") << "" << "" << 0 << -1 << 5 << QList<qint64>{5, 4, 3, 2, 1};
    QTest::newRow("first page") << "" << "" << 0 << 2 << 5 << QList<qint64>{5, 4};
    // Offset 4 of 5 leaves one batch, fewer than the limit of 2.
    QTest::newRow("last page") << "" << "" << 4 << 2 << 5 << QList<qint64>{1};
    QTest::newRow("from") << "2024.05.04" << "" << 0 << -1 << 2 << QList<qint64>{5, 4};
    QTest::newRow("to") << "" << "2024.05.02" << 0 << -1 << 2 << QList<qint64>{2, 1};
    QTest::newRow("one day") << "2024.05.03" << "2024.05.03" << 0 << -1 << 1 << QList<qint64>{3};
    QTest::newRow("none") << "2025.01.01" << "" << 0 << -1 << 0 << QList<qint64>{};
}

void TestJournalStore::filterAndPages()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, offset);
    QFETCH(int, limit);
    QFETCH(int, count);
    QFETCH(QList<qint64>, ids);
    TemporaryDataRoots roots;
    LineHistoryWriter w(dbPath(roots));
    writeFiveBatches(w);
    JournalStore store(BatchStore::pathUnder(roots.dataDir()));
    QCOMPARE(store.open(), 0);
    // Starts at -1 so that a count left unwritten cannot pass for the 0 expected by the "none"
    // row.
    int counted = -1;
    QCOMPARE(store.countBatches({from, to}, counted), 0);
    QCOMPARE(counted, count);
    QList<BatchRecord> batches;
    QCOMPARE(store.readBatches({from, to}, offset, limit, batches), 0);
    QList<qint64> got;
    for (const BatchRecord &b : batches)
        got.append(b.id);
    QCOMPARE(got, ids);
}

void TestJournalStore::emptyOrOddStores_data()
{
    QTest::addColumn<QByteArray>("content"); // "-" for no file
    QTest::addColumn<bool>("readable");
    QTest::newRow("missing") << QByteArray("-") << true;
    // SQLite takes a zero-length file for an empty database, so this reads like a store without
    // batches, while 4096 bytes lacking its header are refused.
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("not a database") << QByteArray(4096, 'x') << false;
}

void TestJournalStore::emptyOrOddStores()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, readable);
    TemporaryDataRoots roots;
    const QString path = dbPath(roots);
    if (content != "-") {
        // Opening for writing creates the file even when content is empty, which separates "empty
        // file" from "missing". Leaving the block closes the file, so the bytes are on disk before
        // the store opens it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    JournalStore store(path);
    const int code = store.open();
    if (!readable) {
        QVERIFY(code != 0);
        QVERIFY(!store.errorText().isEmpty());
        return;
    }
    QCOMPARE(code, 0);
    int count = -1;
    QCOMPARE(store.countBatches({}, count), 0);
    QCOMPARE(count, 0);
    QList<BatchRecord> batches;
    QCOMPARE(store.readBatches({}, 0, 50, batches), 0);
    QVERIFY(batches.isEmpty());
    // Reading never creates the file.
    QCOMPARE(QFile::exists(path), content != "-");
}

// Three stages share one file, with line as a second connection holding ever stronger locks. Each
// stage leaves its batch for the next, so their order matters to the final count.
void TestJournalStore::readsWhileTheLineHoldsTheFile()
{
    TemporaryDataRoots roots;
    const QString path = dbPath(roots);
    LineHistoryWriter w(path);
    writeFiveBatches(w);

    // A writer in the middle of a statement that has not committed yet: readers go on.
    LineHistoryWriter line(path);
    // BEGIN IMMEDIATE reserves the write but still admits readers, who see only committed rows:
    // the sixth batch is not among the 5 counted.
    QVERIFY(line.exec("BEGIN IMMEDIATE;"));
    QVERIFY(!line.startBatch("2024.05.06", "13:00", "1", {}).isEmpty());
    JournalStore store(path, 50);
    QCOMPARE(store.open(), 0);
    int count = 0;
    QCOMPARE(store.countBatches({}, count), 0);
    QCOMPARE(count, 5);

    // A writer that holds the file for good: the read gives up with "busy", no wait beyond its time-out.
    QVERIFY(line.exec("COMMIT;"));
    // Shutting out readers this way depends on the rollback journal; in WAL mode an exclusive
    // transaction still lets other connections read.
    QVERIFY(line.exec("BEGIN EXCLUSIVE;"));
    QVERIFY(!line.startBatch("2024.05.07", "14:00", "1", {}).isEmpty());
    JournalStore impatient(path, 50);
    const int code = impatient.open();
    QList<BatchRecord> batches;
    // The lock may show at open or only at the first read, so the first failing code is kept.
    const int readCode = code != 0 ? code : impatient.readBatches({}, 0, 10, batches);
    // The low byte is SQLite's primary code, so an extended one such as 261 also counts as busy
    // (5).
    QCOMPARE(readCode & 0xff, SQLITE_BUSY);

    // A writer that lets go while the reader waits: the reader gets the committed rows.
    std::atomic<bool> reading{false};
    std::atomic<int> result{-1};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        JournalStore patient(path, 60000);
        reading = true;
        int c = patient.open();
        int n = 0;
        if (c == 0)
            c = patient.countBatches({}, n);
        // Stored before result, because the main thread reads seen as soon as result leaves -1.
        seen = n;
        result = c;
    });
    // A failed check returns early, and destroying a joinable std::thread ends the program. The
    // guard therefore joins, first committing if the reader has no result yet, so that it need not
    // sit out its long time-out.
    const auto joinReader = qScopeGuard([&] {
        if (result.load() == -1)
            line.exec("COMMIT;");
        reader.join();
    });
    QTRY_VERIFY(reading.load());
    QVERIFY(line.exec("COMMIT;"));
    QTRY_VERIFY(result.load() != -1);
    QCOMPARE(result.load(), 0);
    // The five first batches plus the two that line added and committed.
    QCOMPARE(seen.load(), 7);
}

QTEST_GUILESS_MAIN(TestJournalStore)
#include "tst_journalstore.moc"
