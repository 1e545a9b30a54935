// Line: the line's parameters in a recipe file, and the recipe button's handshake.
#include "line.h"
#include "ui_line.h"
#include "linetext.h"
#include "tracelog.h"

#include "database.h"
#include "lineeditembedded.h"
#include "receiptbutton.h"
#include "receiptdialog.h"
#include "savereceiptdialog.h"
#include "w250.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QProgressBar>


namespace {



bool run(Database &db, const char *prefix, const QByteArray &sql, const QList<QByteArray> &values = {})
{
    const qint32 result = values.isEmpty() ? db.query(sql) : db.query(sql, values);
    if (result == 0)
        return true;
    logLine(QString::fromUtf8(prefix) + QString::fromUtf8(db.errorText()));
    return false;
}

void showBusy(ReceiptDialog *dialog, const QString &text)
{
    dialog->progressBar->setRange(0, 0);
    dialog->progressBar->setValue(0);
    dialog->progressLabel->setText(text);
    dialog->progressWindow->show();
}

// Centres a dialog on the window.
void centreOn(QWidget *dialog, const QWidget *window)
{
    dialog->move(window->x() + window->width() / 2 - dialog->width() / 2,
                 window->y() + window->height() / 2 - dialog->height() / 2);
}

} // namespace

bool Line::RecipeSaveActions(QString path)
{
    Database db(path.toUtf8());
    if (!IsCurrentRecipeCorrect()) {
        db.close();
        return false;
    }
    ReceiptDialog *dialog = ui->receiptButton->getReceiptDialog();
    showBusy(dialog, QStringLiteral("Сохранение рецепта"));

    // The old tables go and the new ones come in one transaction: a failure
    // or a power cut half-way leaves the recipe as it was.
    bool ok = run(db, "\n RecipeSaveActions begin error = ", "BEGIN;")
              && run(db, "\n RecipeSaveActions db error 1 = ", "DROP TABLE IF EXISTS DoserRecipe;")
              && run(db, "\n RecipeSaveActions db error 2 = ",
                     "CREATE TABLE DoserRecipe (devID TEXT, productName TEXT, taskWeight TEXT, doseWeight TEXT);");
    for (int i = 0; ok && i < doserList.size(); ++i) {
        const DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        const int decimals = doserList.at(i)->weightDecimals();
        ok = run(db, "\n RecipeSaveActions db error 3 = ",
                 "INSERT INTO DoserRecipe (devID, productName, taskWeight, doseWeight) VALUES (?, ?, ?, ?);",
                 {QByteArray::number(d.doserId), d.productName.toUtf8(), storedWeight(d.taskWeight, decimals).toUtf8(),
                  storedWeight(d.doseWeight, decimals).toUtf8()});
    }
    ok = ok && run(db, "\n RecipeSaveActions db error 4 = ", "DROP TABLE IF EXISTS LineRecipe;")
         && run(db, "\n RecipeSaveActions db error 5 = ", "CREATE TABLE LineRecipe (totalWorkTime TEXT);")
         && run(db, "\n RecipeSaveActions db error 6 = ", "INSERT INTO LineRecipe (totalWorkTime) VALUES (?);",
                {storedNumber(totalWorkTime).toUtf8()})
         && run(db, "\n RecipeSaveActions commit error = ", "COMMIT;");
    if (!ok)
        db.query("ROLLBACK;");

    dialog->progressWindow->hide();
    db.close();
    return ok;
}

void Line::RecipeSave(QString path)
{
    SaveReceiptDialog *dialog = ui->receiptButton->getSaveReceiptDialog();
    if (RecipeSaveActions(path)) {
        dialog->receiptWasSaved();
        return;
    }
    dialog->receiptWasNotSaved();
    QFile::remove(path);
}

void Line::RecipeRewrite(QString path)
{
    ReceiptDialog *dialog = ui->receiptButton->getReceiptDialog();
    if (RecipeSaveActions(path))
        dialog->receiptWasRewrited();
    else
        dialog->receiptWasNotRewrited();
}

void Line::RecipeLoad(QString path)
{
    RecipeLoad(path, QString());
}

void Line::RecipeLoad(QString path, QString name)
{
    Database db(path.toUtf8());
    logLine(QStringLiteral("\nрецепт загружается\n"));
    ReceiptDialog *dialog = ui->receiptButton->getReceiptDialog();
    showBusy(dialog, QStringLiteral("Загрузка рецепта"));

    // A recipe without its line row keeps the batch time the window has.
    if (run(db, "\n RecipeLoad db error 1 = ", "SELECT * FROM LineRecipe;") && !db.values().isEmpty())
        setTotalWorkTime(QString::fromUtf8(db.values().first()).toDouble());

    for (W250 *doser : std::as_const(doserList))
        SetDoserEnable(doser->busAddress(), false);
    if (run(db, "\n RecipeLoad db error 2 = ", "SELECT * FROM DoserRecipe;") && db.columnCount() >= 4) {
        const QList<QByteArray> values = db.values();
        const int columns = db.columnCount();
        for (int row = 0; row < db.rowCount(); ++row) {
            const QString devId = QString::fromUtf8(values.at(row * columns));
            const QString productName = QString::fromUtf8(values.at(row * columns + 1));
            SetDoserEnable(devId.toInt(), true);
            // Taken as stored; "пуск" checks them against the doser.
            const int i = doserIndexById(devId);
            if (i >= 0) {
                setDoserWeight(i, 4, QString::fromUtf8(values.at(row * columns + 2)).toDouble());
                setDoserWeight(i, 5, QString::fromUtf8(values.at(row * columns + 3)).toDouble());
            }
            W250ComponentChanged(devId.toInt(), productName);
        }
    }

    dialog->progressWindow->hide();
    dialog->receiptWasLoaded(name);
    db.close();
}

void Line::ShowSaveRecipeDialog()
{
    if (!IsCurrentRecipeCorrect())
        return;
    centreOn(ui->receiptButton->getSaveReceiptDialog(), this);
    ui->receiptButton->showCreateReceiptDialog();
}

void Line::ShowRecipeDialog()
{
    centreOn(ui->receiptButton->getReceiptDialog(), this);
    ui->receiptButton->showReceiptDialog();
}
