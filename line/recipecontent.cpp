/*
 * Stores a recipe's doser rows and batch time as text in two tables and reads them back, opening
 * one Database per call. save() chains its statements with && inside a transaction, so the first
 * failure skips the rest and ends in a rollback. load() reads the two tables independently, so one
 * that fails does not keep the other from being filled in. Both send their statements through
 * run(), which logs a failure.
 */
#include "recipecontent.h"

#include "database.h"
#include "storednumber.h"
#include "tracelog.h"

namespace {

bool run(Database &db, const char *prefix, const QByteArray &sql, const QList<QByteArray> &values = {})
{
    const qint32 result = values.isEmpty() ? db.query(sql) : db.query(sql, values);
    if (result == 0)
        return true;
    logLine(QString::fromUtf8(prefix) + QString::fromUtf8(db.errorText()));
    return false;
}

} // namespace

bool RecipeContentStore::save(const QString &path, const RecipeContent &content)
{
    Database db(path.toUtf8());
    // After a failure ok stays false, so the remaining rows and the LineRecipe statements are
    // skipped without touching the database.
    bool ok = run(db, "\n RecipeSaveActions begin error = ", "BEGIN;")
              && run(db, "\n RecipeSaveActions db error 1 = ", "DROP TABLE IF EXISTS DoserRecipe;")
              && run(db, "\n RecipeSaveActions db error 2 = ",
                     "CREATE TABLE DoserRecipe (devID TEXT, productName TEXT, taskWeight TEXT, doseWeight TEXT);");
    for (const RecipeDoserRow &row : content.dosers) {
        ok = ok
             && run(db, "\n RecipeSaveActions db error 3 = ",
                    "INSERT INTO DoserRecipe (devID, productName, taskWeight, doseWeight) VALUES (?, ?, ?, ?);",
                    {QByteArray::number(row.devId), row.productName.toUtf8(),
                     storedWeight(row.taskWeight, row.decimals).toUtf8(),
                     storedWeight(row.doseWeight, row.decimals).toUtf8()});
    }
    ok = ok && run(db, "\n RecipeSaveActions db error 4 = ", "DROP TABLE IF EXISTS LineRecipe;")
         && run(db, "\n RecipeSaveActions db error 5 = ", "CREATE TABLE LineRecipe (totalWorkTime TEXT);")
         && run(db, "\n RecipeSaveActions db error 6 = ", "INSERT INTO LineRecipe (totalWorkTime) VALUES (?);",
                {storedNumber(content.totalWorkTime).toUtf8()})
         && run(db, "\n RecipeSaveActions commit error = ", "COMMIT;");
    if (!ok)
        db.query("ROLLBACK;");
    db.close();
    return ok;
}

RecipeContent RecipeContentStore::load(const QString &path)
{
    RecipeContent content;
    Database db(path.toUtf8());
    if (run(db, "\n RecipeLoad db error 1 = ", "SELECT * FROM LineRecipe;") && !db.values().isEmpty()) {
        content.hasLineRow = true;
        content.totalWorkTime = QString::fromUtf8(db.values().first()).toDouble();
    }
    // The column check covers the index of doseWeight, row * columns + 3. The stride is the real
    // column count, so with 5 columns row 2 starts at value 10.
    if (run(db, "\n RecipeLoad db error 2 = ", "SELECT * FROM DoserRecipe;") && db.columnCount() >= 4) {
        const QList<QByteArray> values = db.values();
        const int columns = db.columnCount();
        for (int row = 0; row < db.rowCount(); ++row) {
            RecipeDoserRow r;
            // Text that is not a number reads as 0. decimals stays at its default 0, since the
            // table has no column for it.
            r.devId = QString::fromUtf8(values.at(row * columns)).toInt();
            r.productName = QString::fromUtf8(values.at(row * columns + 1));
            r.taskWeight = QString::fromUtf8(values.at(row * columns + 2)).toDouble();
            r.doseWeight = QString::fromUtf8(values.at(row * columns + 3)).toDouble();
            content.dosers.append(r);
        }
    }
    db.close();
    return content;
}
