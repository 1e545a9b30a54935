// data.db's schema number on real files: files written by the store of
// earlier days (fixtures/, dumped from the files it made) moved on to this
// panel's version with their rows as they were, a second open that writes
// nothing, a newer file refused unwritten and a step that fails leaving the
// file as it was.
#include "batchstore.h"
#include "database.h"
#include "storeschema.h"

#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QStringList dosers{BatchStore::doserTable(QStringLiteral("1000")), BatchStore::doserTable(QStringLiteral("2000"))};

QList<QStringList> rows(const QString &path, const QString &sql)
{
    Database db(QFile::encodeName(path));
    if (db.query(sql.toUtf8()) != 0)
        return {{QStringLiteral("error: ") + QString::fromUtf8(db.errorText())}};
    QList<QStringList> result;
    for (int r = 0; r < db.rowCount(); ++r) {
        QStringList row;
        for (int c = 0; c < db.columnCount(); ++c)
            row << QString::fromUtf8(db.values().at(r * db.columnCount() + c));
        result << row;
    }
    return result;
}

QByteArray bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
}

int userVersion(const QString &path)
{
    return rows(path, QStringLiteral("PRAGMA user_version;")).value(0).value(0).toInt();
}

QStringList tables(const QString &path)
{
    QStringList names;
    for (const QStringList &row : rows(path, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                                           "ORDER BY name;")))
        names << row.value(0);
    return names;
}

QStringList columnNames(const QString &path, const QString &table)
{
    QStringList names;
    for (const QStringList &row : rows(path, QStringLiteral("PRAGMA table_info(%1);").arg(table)))
        names << row.value(1);
    return names;
}

// Every table and index, each table's columns with type, NOT NULL, default and key.
QStringList layout(const QString &path)
{
    QStringList result;
    for (const QStringList &object :
         rows(path, QStringLiteral("SELECT type, name FROM sqlite_master ORDER BY type, name;"))) {
        result << object.join(QLatin1Char(' '));
        if (object.value(0) == QLatin1String("table"))
            for (const QStringList &column : rows(path, QStringLiteral("PRAGMA table_info(%1);").arg(object.value(1))))
                result << QStringLiteral("  ") + column.mid(1).join(QLatin1Char('|'));
    }
    return result;
}

// What the tables of a file hold, by table, in the columns they have now.
QMap<QString, QList<QStringList>> contents(const QString &path, const QMap<QString, QStringList> &columns)
{
    QMap<QString, QList<QStringList>> result;
    for (auto it = columns.begin(); it != columns.end(); ++it)
        result.insert(it.key(), rows(path, QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid;")
                                               .arg(it.value().join(QStringLiteral(", ")), it.key())));
    return result;
}

QMap<QString, QStringList> columnsOf(const QString &path)
{
    QMap<QString, QStringList> result;
    for (const QString &table : tables(path))
        result.insert(table, columnNames(path, table));
    return result;
}

// A step the next feature could bring: it makes its table, then fails.
bool failingStep(Database &db)
{
    return db.query("CREATE TABLE Alarms (id INTEGER PRIMARY KEY, raisedAt TEXT);") == 0
           && db.query("INSERT INTO NoSuchTable VALUES (1);") == 0;
}

} // namespace

class TestSchemaMigration : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void versions();
    void newFileIsCurrent();
    void olderFileMovesOn_data();
    void olderFileMovesOn();
    void newerFileIsRefusedUnwritten();
    void failedStepLeavesTheFileAsItWas_data();
    void failedStepLeavesTheFileAsItWas();

private:
    // A file made from a fixture's SQL, as the store of its day left it.
    bool fileFrom(const QString &fixture);
    // Opened as the line opens it at start-up.
    int open(const QList<StoreSchema::Step> &steps = StoreSchema::steps());

    QTemporaryDir dir;
    QString path;
    int fileNumber = 0;
};

void TestSchemaMigration::init()
{
    QVERIFY(dir.isValid());
    path = dir.filePath(QStringLiteral("%1-%2.db").arg(QLatin1String(QTest::currentTestFunction())).arg(++fileNumber));
}

bool TestSchemaMigration::fileFrom(const QString &fixture)
{
    QFile sql(QStringLiteral(SCHEMA_FIXTURES "/") + fixture);
    if (!sql.open(QIODevice::ReadOnly))
        return false;
    Database db(QFile::encodeName(path));
    return db.query(sql.readAll()) == 0 && userVersion(path) == 0;
}

int TestSchemaMigration::open(const QList<StoreSchema::Step> &steps)
{
    BatchStore store(path);
    QString aside;
    QString why;
    if (store.setAsideIfDamaged(&aside, &why) != BatchStore::Damage::None)
        return -1;
    return store.createTables(dosers, steps);
}

void TestSchemaMigration::versions()
{
    QCOMPARE(StoreSchema::currentVersion(), 2);
    for (int i = 0; i < StoreSchema::steps().size(); ++i)
        QCOMPARE(StoreSchema::steps().at(i).version, i + 1);
    QCOMPARE(StoreSchema::versionAfter({}), 0);
}

void TestSchemaMigration::newFileIsCurrent()
{
    QCOMPARE(open(), int(BatchStore::TablesReady));
    QCOMPARE(userVersion(path), StoreSchema::currentVersion());
    QCOMPARE(tables(path), (QStringList{"ButchInfoTable", "DoserInfoTable_1000", "DoserInfoTable_2000",
                                        "LineInfoTable", "PortionLog", "PortionLogStart"}));
    QCOMPARE(rows(path, QStringLiteral("SELECT firstBatch FROM PortionLogStart;")), (QList<QStringList>{{"1"}}));
}

void TestSchemaMigration::olderFileMovesOn_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("firstLogged"); // the first batch the portion log covers
    QTest::newRow("batch tables only") << "batches-only.sql" << "3";
    QTest::newRow("first portion log") << "portion-log-first.sql" << "1";
    QTest::newRow("today's, unnumbered") << "unversioned-today.sql" << "1";
}

void TestSchemaMigration::olderFileMovesOn()
{
    QFETCH(QString, fixture);
    QFETCH(QString, firstLogged);
    QVERIFY(fileFrom(fixture));
    const QMap<QString, QStringList> before = columnsOf(path);
    const QMap<QString, QList<QStringList>> held = contents(path, before);
    QCOMPARE(held.value(QStringLiteral("ButchInfoTable")).size(), 2);

    QCOMPARE(open(), int(BatchStore::TablesReady));
    QCOMPARE(userVersion(path), StoreSchema::currentVersion());
    const QMap<QString, QList<QStringList>> after = contents(path, before);
    for (auto it = held.begin(); it != held.end(); ++it)
        QCOMPARE(after.value(it.key()), it.value());
    QCOMPARE(rows(path, QStringLiteral("SELECT firstBatch FROM PortionLogStart;")), (QList<QStringList>{{firstLogged}}));
    // The same tables and columns as a file this panel makes new.
    const QString migrated = path;
    path = dir.filePath(QStringLiteral("new-%1.db").arg(++fileNumber));
    QCOMPARE(open(), int(BatchStore::TablesReady));
    QCOMPARE(layout(migrated), layout(path));

    // Once current, an open writes nothing.
    path = migrated;
    const QByteArray current = bytes(path);
    QCOMPARE(open(), int(BatchStore::TablesReady));
    QCOMPARE(bytes(path), current);
}

void TestSchemaMigration::newerFileIsRefusedUnwritten()
{
    QVERIFY(fileFrom(QStringLiteral("unversioned-today.sql")));
    const int newer = StoreSchema::currentVersion() + 1;
    {
        Database db(QFile::encodeName(path));
        QVERIFY(StoreSchema::writeVersion(db, newer));
    }
    const QByteArray kept = bytes(path);
    BatchStore store(path);
    // A doser the file has no table for yet: not made either.
    QCOMPARE(store.createTables(dosers + QStringList{BatchStore::doserTable(QStringLiteral("3000"))}),
             int(BatchStore::NewerSchema));
    QCOMPARE(store.errorText(), QStringLiteral("файл базы данных новее программы: версия %1, программа знает версии до %2")
                                    .arg(newer)
                                    .arg(StoreSchema::currentVersion()));
    QVERIFY(store.resultCode() != 0);
    // Nothing the line does afterwards reaches the file.
    QVERIFY(!store.isOpen());
    QVERIFY(!store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    store.close();
    QCOMPARE(bytes(path), kept);
    QVERIFY(!QFile::exists(path + QStringLiteral("-journal")));
    QCOMPARE(userVersion(path), newer);
}

void TestSchemaMigration::failedStepLeavesTheFileAsItWas_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::newRow("batch tables only") << "batches-only.sql";
    QTest::newRow("today's, unnumbered") << "unversioned-today.sql";
}

void TestSchemaMigration::failedStepLeavesTheFileAsItWas()
{
    QFETCH(QString, fixture);
    QVERIFY(fileFrom(fixture));
    const QByteArray kept = bytes(path);
    QList<StoreSchema::Step> steps = StoreSchema::steps();
    steps.append({StoreSchema::currentVersion() + 1, BatchStore::PortionLogFailed, "a step that fails", failingStep});
    {
        BatchStore store(path);
        QCOMPARE(store.createTables(dosers, steps), int(BatchStore::PortionLogFailed));
        QCOMPARE(store.errorText(), QStringLiteral("no such table: NoSuchTable"));
        QCOMPARE(store.resultCode(), 1); // SQLITE_ERROR
    }
    QCOMPARE(bytes(path), kept);
    QVERIFY(!QFile::exists(path + QStringLiteral("-journal")));
    // The panel's own steps still take it on.
    QCOMPARE(open(), int(BatchStore::TablesReady));
    QCOMPARE(userVersion(path), StoreSchema::currentVersion());
}

QTEST_GUILESS_MAIN(TestSchemaMigration)
#include "tst_schemamigration.moc"
