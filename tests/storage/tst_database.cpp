/*
 * Checks the Database wrapper against real SQLite files, and the choice of folder made by
 * dataDirectory(). A query returns a code and leaves its rows, column names and message in the
 * Database object, so the tests run a statement and then read that shared state, often after an
 * earlier query has filled it. SQL can be passed alone or with a list of texts to bind, and both
 * forms must leave the same state behind. The folder test steers dataDirectory() through
 * environment variables that it changes between calls.
 */
#include "database.h"
#include "datapaths.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

// Each test function opens its own Database on the path init() prepared, so no connection or table
// carries over.
class TestDatabase : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Without a valid temporary folder the paths below would point elsewhere, so the test
        // function stops here.
        QVERIFY(dir.isValid());
        // A fresh file for every row of a table as well.
        path = QFile::encodeName(dir.filePath(QStringLiteral("%1-%2.db")
                                                  .arg(QLatin1String(QTest::currentTestFunction()))
                                                  .arg(++fileNumber)));
    }

    void tableQueryKeepsOnlyTheLastResult()
    {
        Database db(path);
        QVERIFY(db.isOpen());
        // One call may hold several statements. The last one here is an INSERT, which yields no
        // rows, so the result is empty although the code is 0.
        QCOMPARE(db.query("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES ('x', 1);"
                          "INSERT INTO t VALUES ('y', 2);"),
                 0);
        QCOMPARE(db.rowCount(), 0);
        QVERIFY(db.values().isEmpty());

        QCOMPARE(db.query("SELECT a, b FROM t ORDER BY b"), 0);
        QCOMPARE(db.rowCount(), 2);
        QCOMPARE(db.columnCount(), 2);
        QCOMPARE(db.columnNames(), (QList<QByteArray>{"a", "b"}));
        // Values form one flat list, row after row: row r, column c is at r * columnCount() + c,
        // so "y" in row 1, column 0 is at 1 * 2 + 0 = 2. Integers come back as text.
        QCOMPARE(db.values(), (QList<QByteArray>{"x", "1", "y", "2"}));

        QCOMPARE(db.query("SELECT a FROM t WHERE b = 99"), 0);
        QCOMPARE(db.rowCount(), 0);
        QVERIFY(db.values().isEmpty());
        // With no rows the column names are gone too, so a caller cannot learn the columns of a
        // SELECT that matched nothing.
        QVERIFY(db.columnNames().isEmpty());
    }

    void failedStatementEmptiesListsAndKeepsMessage()
    {
        Database db(path);
        QCOMPARE(db.query("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');"), 0);
        QCOMPARE(db.query("SELECT a FROM t"), 0);
        // Makes sure there is something to lose before the failing statement runs.
        QVERIFY(!db.values().isEmpty());
        QVERIFY(db.query("SELECT nope FROM t") != 0);
        QVERIFY(db.values().isEmpty());
        QVERIFY(db.columnNames().isEmpty());
        QVERIFY(db.errorText().contains("nope"));

        // The form with bound texts must report its errors in the same way.
        QVERIFY(db.query("SELECT a FROM missing WHERE a = ?", {"x"}) != 0);
        QVERIFY(db.errorText().contains("missing"));
    }

    void boundTextsAreData()
    {
        Database db(path);
        QCOMPARE(db.query("CREATE TABLE Components (name TEXT)"), 0);
        // Pasted into the SQL, this text would close the string and drop the table. Bound, it is
        // stored as an ordinary row, which the count of 2 at the end confirms.
        const QByteArray hostile = "x'); DROP TABLE Components; --";
        const QByteArray russian = QStringLiteral("мука пшеничная").toUtf8();
        QCOMPARE(db.query("INSERT INTO Components VALUES (?)", {hostile}), 0);
        QCOMPARE(db.query("INSERT INTO Components VALUES (?)", {russian}), 0);
        // The NULL column comes back as an empty text, so the result cannot tell NULL from an
        // empty string.
        QCOMPARE(db.query("SELECT name, NULL AS n FROM Components WHERE name = ?", {russian}), 0);
        QCOMPARE(db.rowCount(), 1);
        QCOMPARE(db.columnNames(), (QList<QByteArray>{"name", "n"}));
        QCOMPARE(db.values(), (QList<QByteArray>{russian, ""}));
        QCOMPARE(db.query("SELECT count(*) FROM Components"), 0);
        QCOMPARE(db.values().first(), QByteArray("2"));
    }

    // Six cases, each run in both forms, give twelve rows named like "bound, one row".
    void bothFormsLeaveTheSameResult_data()
    {
        QTest::addColumn<bool>("bound");
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QList<QByteArray>>("names");
        QTest::addColumn<QList<QByteArray>>("values");
        QTest::addColumn<QByteArray>("errorText");
        const QByteArray ok = "not an error";
        const QByteArray empty = "empty SQL text";
        // Field order matters: the cases below are filled by position.
        struct Case
        {
            const char *name;
            QByteArray sql;
            int code;
            int rows;
            QList<QByteArray> names;
            QList<QByteArray> values;
            QByteArray errorText;
        };
        // A comment alone succeeds with code 0, but text that is empty or blank is an error with
        // code 21 and a message of its own. Cases without rows expect no column names either.
        const QList<Case> cases = {
            {"one row", "SELECT a FROM t", 0, 1, {"a"}, {"x"}, ok},
            {"no matching row", "SELECT a FROM t WHERE a = 'none'", 0, 0, {}, {}, ok},
            {"statement without rows", "UPDATE t SET a = 'y' WHERE a = 'none'", 0, 0, {}, {}, ok},
            {"comment only", "-- nothing to run", 0, 0, {}, {}, ok},
            {"empty text", "", 21, 0, {}, {}, empty},
            {"blanks only", " \n\t ", 21, 0, {}, {}, empty},
        };
        for (const Case &c : cases)
            for (bool bound : {false, true})
                QTest::addRow("%s, %s", bound ? "bound" : "table", c.name)
                    << bound << c.sql << c.code << c.rows << c.names << c.values << c.errorText;
    }

    // Callers read the result without knowing which form produced it; every
    // case starts from a filled result so that a leftover would show.
    void bothFormsLeaveTheSameResult()
    {
        QFETCH(bool, bound);
        QFETCH(QByteArray, sql);
        QFETCH(int, code);
        QFETCH(int, rows);
        QFETCH(QList<QByteArray>, names);
        QFETCH(QList<QByteArray>, values);
        QFETCH(QByteArray, errorText);
        Database db(path);
        QCOMPARE(db.query("CREATE TABLE t (a TEXT, b TEXT); INSERT INTO t VALUES ('x', 'y');"), 0);
        QCOMPARE(db.query("SELECT a, b FROM t"), 0);
        // Two columns are in place beforehand, while the cases expect one or none, so a column
        // count left over from this query cannot pass.
        QCOMPARE(db.columnCount(), 2);
        // The empty list selects the binding form even though there is nothing to bind.
        QCOMPARE(bound ? db.query(sql, {}) : db.query(sql), code);
        QCOMPARE(db.resultCode(), code);
        QCOMPARE(db.rowCount(), rows);
        // The expected column count is taken from the names, so names and count have to agree,
        // including 0 for an empty result.
        QCOMPARE(db.columnCount(), int(names.size()));
        QCOMPARE(db.columnNames(), names);
        QCOMPARE(db.values(), values);
        QCOMPARE(db.errorText(), errorText);
    }

    void unopenedHelperAnswersOneAndTouchesNothing()
    {
        // SQLite creates a missing file but not missing folders, so this open fails.
        Database db(QFile::encodeName(dir.filePath(QStringLiteral("no/such/dir/x.db"))));
        QVERIFY(!db.isOpen());
        QCOMPARE(db.query("SELECT 1"), 1);
        QCOMPARE(db.query("SELECT ?", {"1"}), 1);
        QVERIFY(db.values().isEmpty());
        // The message stays empty here, so callers have to notice the failure by the code 1 or by
        // isOpen(), not by the text.
        QVERIFY(db.errorText().isEmpty());
    }

    // SQLite does not store the synchronous setting in the file, so it has to hold on a newly
    // opened connection. With the "delete" journal, EXTRA also syncs the folder after the journal
    // is removed, so a finished commit is not rolled back after a power cut.
    void batchRecordsAreWrittenDurably()
    {
        Database db(path);
        QCOMPARE(db.query("PRAGMA journal_mode"), 0);
        QCOMPARE(db.values().first(), QByteArray("delete"));
        QCOMPARE(db.query("PRAGMA synchronous"), 0);
        QCOMPARE(db.values().first(), QByteArray("3")); // EXTRA
    }

    void dataDirectoryPrefersTheFirstRoot()
    {
        const QString first = dir.filePath(QStringLiteral("d"));
        const QString second = dir.filePath(QStringLiteral("c"));
        // These variables belong to the whole process and stay set after this function.
        // dataDirectory() has to look at them on each call, as they change between the calls
        // below.
        qputenv("BATCHPANEL_DATA_DIR", first.toUtf8());
        qputenv("BATCHPANEL_FALLBACK_DIR", second.toUtf8());
        // The answer ends in a slash, so callers can append a file name directly, and the folder
        // exists by the time it is returned.
        QCOMPARE(dataDirectory(QStringLiteral("miscdb")), first + QStringLiteral("/miscdb/"));
        QVERIFY(QDir(first + QStringLiteral("/miscdb")).exists());

        // A first root that cannot be created (a file stands in its way) falls back.
        QFile blocker(dir.filePath(QStringLiteral("blocked")));
        // Opening for writing creates the file. No folder can be made beneath a regular file,
        // whatever the user's rights, so this works for root too.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("BATCHPANEL_DATA_DIR", blocker.fileName().toUtf8());
        // Asks for "programs" and not "miscdb", so that the check further down can still find no
        // "miscdb" under the second root.
        QCOMPARE(dataDirectory(QStringLiteral("programs")), second + QStringLiteral("/programs/"));
        QVERIFY(QDir(second + QStringLiteral("/programs")).exists());

        // Without a fallback (the kiosk) the first root stays the answer, and
        // nothing is made anywhere else: opening a store there fails.
        qputenv("BATCHPANEL_FALLBACK_DIR", "none");
        QVERIFY(fallbackDataRoot().isEmpty());
        const QString blocked = blocker.fileName() + QStringLiteral("/miscdb/");
        QCOMPARE(dataDirectory(QStringLiteral("miscdb")), blocked);
        QVERIFY(!QDir(second + QStringLiteral("/miscdb")).exists());
        Database db((blocked + QStringLiteral("data.db")).toUtf8());
        // Either the open or the first write may be what fails; the test accepts both, as long as
        // no table can be made there.
        QVERIFY(!db.isOpen() || db.query("CREATE TABLE t (a TEXT);") != 0);
    }

private:
    QTemporaryDir dir;
    // Kept as encoded bytes, the form the Database constructor is given, not as a QString.
    QByteArray path;
    int fileNumber = 0;
};

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
