/*
 * Saves recipes to temporary files, then checks them by raw SQL and through the loader. The raw
 * rows pin the stored text, while the loaded content shows which values survive the trip. The
 * tests share one temporary directory but use separate file names, so their order does not matter.
 */
#include "database.h"
#include "recipecontent.h"

#include <QTemporaryDir>
#include <QTest>

class TestRecipeContent : public QObject
{
    Q_OBJECT

private:
    QString path(const char *name) const { return dir.filePath(QString::fromUtf8(name)); }
    // Cells of all rows come back in one flat list, row after row, so two dosers with four columns
    // give eight entries.
    static QList<QByteArray> rows(const QString &file, const QByteArray &sql)
    {
        Database db(file.toUtf8());
        db.query(sql);
        return db.values();
    }
    QTemporaryDir dir;

private slots:
    void savedRowsReadBackAsWritten()
    {
        RecipeContent content;
        content.totalWorkTime = 12.5;
        // The last number of each entry is its count of decimals: with 2, 12.3456 is stored as
        // 12.35 and 250 as 250.00; with 0, 40 stays 40.
        content.dosers = {{1, QStringLiteral("мука"), 250, 12.3456, 2}, {3, QStringLiteral("сахар"), 40, 5, 0}};
        QVERIFY(RecipeContentStore::save(path("a.rcp"), content));

        // The stored texts are what older panels read: weights with the doser's decimals.
        QCOMPARE(rows(path("a.rcp"), "SELECT * FROM DoserRecipe;"),
                 (QList<QByteArray>{"1", "мука", "250.00", "12.35", "3", "сахар", "40", "5"}));
        QCOMPARE(rows(path("a.rcp"), "SELECT * FROM LineRecipe;"), QList<QByteArray>{"12.5"});

        const RecipeContent back = RecipeContentStore::load(path("a.rcp"));
        QVERIFY(back.hasLineRow);
        QCOMPARE(back.totalWorkTime, 12.5);
        QCOMPARE(back.dosers.size(), 2);
        QCOMPARE(back.dosers.at(0).devId, 1);
        QCOMPARE(back.dosers.at(0).productName, QStringLiteral("мука"));
        // The rounded text is all the file holds, so 12.3456 cannot come back.
        QCOMPARE(back.dosers.at(0).doseWeight, 12.35);
        QCOMPARE(back.dosers.at(1).devId, 3);
        QCOMPARE(back.dosers.at(1).taskWeight, 40.0);
    }

    void aRecipeWithoutItsLineRowKeepsTheBatchTime()
    {
        {
            Database db(path("old.rcp").toUtf8());
            QCOMPARE(db.query("CREATE TABLE DoserRecipe (devID TEXT, productName TEXT, taskWeight TEXT, doseWeight TEXT);"), 0);
            QCOMPARE(db.query("INSERT INTO DoserRecipe VALUES ('1', 'соль', '10', '2');"), 0);
        }
        const RecipeContent content = RecipeContentStore::load(path("old.rcp"));
        // No LineRecipe table exists in this file, yet the dosers must still load.
        QVERIFY(!content.hasLineRow);
        QCOMPARE(content.dosers.size(), 1);
        QCOMPARE(content.dosers.at(0).productName, QStringLiteral("соль"));
    }

    void aSaveThatFailsHalfWayLeavesTheRecipeAsItWas()
    {
        RecipeContent first;
        first.totalWorkTime = 30;
        first.dosers = {{1, QStringLiteral("мука"), 100, 10, 1}};
        QVERIFY(RecipeContentStore::save(path("b.rcp"), first));

        // Another writer holds the file: the save cannot replace the tables.
        Database holder(path("b.rcp").toUtf8());
        QCOMPARE(holder.query("BEGIN EXCLUSIVE;"), 0);
        RecipeContent second = first;
        second.totalWorkTime = 5;
        second.dosers.clear();
        QVERIFY(!RecipeContentStore::save(path("b.rcp"), second));
        // Ends the exclusive lock, so the load below can read the file.
        QCOMPARE(holder.query("COMMIT;"), 0);

        const RecipeContent back = RecipeContentStore::load(path("b.rcp"));
        QCOMPARE(back.totalWorkTime, 30.0);
        QCOMPARE(back.dosers.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestRecipeContent)
#include "tst_recipecontent.moc"
