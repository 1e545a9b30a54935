// Counts the store refused, kept beside it and written at the next start: on
// real files, the store held by another connection beyond its busy time-out.
#include "batchstore.h"
#include "database.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString doser = QStringLiteral("DoserInfoTable_1000");
const QString batch = QStringLiteral("1");

QString cell(const QString &path, const QByteArray &sql)
{
    Database db(QFile::encodeName(path));
    return db.query(sql) == 0 && !db.values().isEmpty() ? QString::fromUtf8(db.values().first()) : QStringLiteral("?");
}

PortionCount count(double made, qint64 counter, int second)
{
    return {made, PortionCountedBy::LastDose, counter, QDateTime(QDate(2027, 1, 5), QTime(8, 0, second, 250))};
}

// A batch of one doser, started as the line starts one.
void startBatch(BatchStore &store)
{
    QString id;
    QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
    QCOMPARE(store.startBatch(QStringLiteral("2027.01.05"), QStringLiteral("08:00"), 2, {{doser, 1, QStringLiteral("мука"), 20, 5, 3}}, &id),
             int(BatchStore::BatchStarted));
    QCOMPARE(id, batch);
}

} // namespace

class TestUnsavedCounts : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        path = dir->filePath(QStringLiteral("data.db"));
    }
    void refusedCountIsWrittenAtTheNextStart();
    void countTakenLaterIsNotWrittenTwice();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString path;
};

// The store refuses a count; the panel ends (the store object goes). Opened
// again, the store writes it; a third start writes nothing more.
void TestUnsavedCounts::refusedCountIsWrittenAtTheNextStart()
{
    {
        BatchStore store(path);
        startBatch(store);
        QString why;
        QVERIFY2(store.openUnsavedCounts(&why), qPrintable(why));
        QVERIFY(store.countPortions(doser, batch, 5, 3, 2, {count(5, 1, 1)}));
        Database holder(QFile::encodeName(path));
        QCOMPARE(holder.query("BEGIN EXCLUSIVE;"), 0);
        QVERIFY(!store.countPortions(doser, batch, 10.002, 3, 2, {count(5.002, 2, 2)}));
        QCOMPARE(store.unsavedCountsOf(batch).size(), 1);
        QCOMPARE(holder.query("COMMIT;"), 0);
    }
    QCOMPARE(cell(path, "SELECT haveDoneWeight FROM DoserInfoTable_1000;"), QStringLiteral("5.000"));
    QVERIFY(QFile::exists(path + QStringLiteral(".counts")));

    for (int start = 0; start < 2; ++start) {
        BatchStore store(path);
        QCOMPARE(store.createTables({doser}), int(BatchStore::TablesReady));
        QString why;
        QVERIFY2(store.openUnsavedCounts(&why), qPrintable(why));
        QStringList written;
        QVERIFY2(store.replayUnsavedCounts(&written), qPrintable(store.errorText()));
        QCOMPARE(written, start == 0 ? QStringList{doser + QStringLiteral(" 1")} : QStringList());
        QVERIFY(store.unsavedCountsOf(batch).isEmpty());
    }
    QCOMPARE(cell(path, "SELECT haveDoneWeight FROM DoserInfoTable_1000;"), QStringLiteral("10.002"));
    QCOMPARE(cell(path, "SELECT weightInHopperState FROM DoserInfoTable_1000;"), QStringLiteral("2"));
    QCOMPARE(cell(path, "SELECT group_concat(madeWeight || ':' || doseCounter, ' ') FROM PortionLog;"),
             QStringLiteral("5.000:1 5.002:2"));
}

// A count refused and then taken with the next one: nothing is left to write,
// and a journal the store could not clear (the panel killed after the write)
// does not count the same portion again.
void TestUnsavedCounts::countTakenLaterIsNotWrittenTwice()
{
    {
        BatchStore store(path);
        startBatch(store);
        QString why;
        QVERIFY2(store.openUnsavedCounts(&why), qPrintable(why));
        {
            Database holder(QFile::encodeName(path));
            QCOMPARE(holder.query("BEGIN EXCLUSIVE;"), 0);
            QVERIFY(!store.countPortions(doser, batch, 5, 3, 2, {count(5, 1, 1)}));
            QCOMPARE(holder.query("COMMIT;"), 0);
        }
        // Written by a store without the journal, as if the clearing never happened.
        BatchStore other(path);
        QVERIFY(other.countPortions(doser, batch, 5, 3, 2, {count(5, 1, 1)}));
    }
    BatchStore store(path);
    QString why;
    QVERIFY2(store.openUnsavedCounts(&why), qPrintable(why));
    QCOMPARE(store.unsavedCountsOf(batch).size(), 1);
    QStringList written;
    QVERIFY(store.replayUnsavedCounts(&written));
    QVERIFY(written.isEmpty());
    QVERIFY(store.unsavedCountsOf(batch).isEmpty());
    QCOMPARE(cell(path, "SELECT count(*) FROM PortionLog WHERE countedBy != '';"), QStringLiteral("1"));

    // Refused, then taken along with the next count: the journal is empty again.
    {
        Database holder(QFile::encodeName(path));
        QCOMPARE(holder.query("BEGIN EXCLUSIVE;"), 0);
        QVERIFY(!store.countPortions(doser, batch, 10, 3, 2, {count(5, 2, 2)}));
        QCOMPARE(holder.query("COMMIT;"), 0);
    }
    QCOMPARE(store.unsavedCountsOf(batch).size(), 1);
    QVERIFY(store.countPortions(doser, batch, 15, 3, 2, {count(5, 2, 2), count(5, 3, 3)}));
    QVERIFY(store.unsavedCountsOf(batch).isEmpty());
    BatchStore again(path);
    QVERIFY(again.openUnsavedCounts(&why));
    QVERIFY(again.unsavedCountsOf(batch).isEmpty());
}

QTEST_GUILESS_MAIN(TestUnsavedCounts)
#include "tst_unsavedcounts.moc"
