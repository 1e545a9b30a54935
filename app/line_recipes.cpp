// Line: the line's parameters in a recipe file, and the recipe button's handshake.
#include "line.h"
#include "ui_line.h"
#include "tracelog.h"

#include "receiptbutton.h"
#include "recipecontent.h"
#include "receiptdialog.h"
#include "savereceiptdialog.h"
#include "w250.h"

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QProgressBar>

namespace {

void showBusy(ReceiptDialog *dialog, const QString &text)
{
    // Equal limits of 0 and 0 put QProgressBar in its busy state, with no percentage, as the
    // length of the work isn't known.
    dialog->progressBar->setRange(0, 0);
    dialog->progressBar->setValue(0);
    dialog->progressLabel->setText(text);
    dialog->progressWindow->show();
}

// Centres a dialog on the window.
void centreOn(QWidget *dialog, const QWidget *window)
{
    // Half of each width sets the offset: a window at x 100 and 800 wide with a dialog 300 wide
    // gives 100 + 400 - 150 = 350. The height works the same way.
    dialog->move(window->x() + window->width() / 2 - dialog->width() / 2,
                 window->y() + window->height() / 2 - dialog->height() / 2);
}

} // namespace

bool Line::IsCurrentRecipeCorrect()
{
    return lineController->IsCurrentRecipeCorrect();
}

// Returns false both for a recipe that fails the check, before any progress is shown, and for a
// failed write. The callers can't tell the two apart and report them alike.
bool Line::RecipeSaveActions(QString path)
{
    if (!IsCurrentRecipeCorrect())
        return false;
    ReceiptDialog *dialog = ui->receiptButton->getReceiptDialog();
    showBusy(dialog, QStringLiteral("Сохранение рецепта"));
    RecipeContent content;
    content.totalWorkTime = lineController->currentTotalWorkTime();
    for (int i = 0; i < lineController->doserCount(); ++i) {
        const DoserInfo &d = lineController->doserInfo(i);
        // Only included dosers are written. Loading switches every doser off first, so one missing
        // from the file comes back as off.
        if (d.included)
            content.dosers.append({d.doserId, d.productName, d.taskWeight, d.doseWeight,
                                   lineController->doserDevice(i)->weightDecimals()});
    }
    const bool ok = RecipeContentStore::save(path, content);
    dialog->progressWindow->hide();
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
    // Nothing is left at this path after a failure, whichever step refused. RecipeRewrite()
    // differs here: it doesn't remove the file.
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
    // The empty name is handed on to receiptWasLoaded() at the end of the load.
    RecipeLoad(path, QString());
}

void Line::RecipeLoad(QString path, QString name)
{
    logLine(QStringLiteral("\nрецепт загружается\n"));
    ReceiptDialog *dialog = ui->receiptButton->getReceiptDialog();
    showBusy(dialog, QStringLiteral("Загрузка рецепта"));

    const RecipeContent content = RecipeContentStore::load(path);
    // Without a line row in the file the present total work time stays as it is.
    if (content.hasLineRow)
        lineController->setTotalWorkTime(content.totalWorkTime);
    // All dosers go off before the rows are applied, so none stays enabled from the previous
    // recipe. Reversing the two loops would switch off what the recipe has just enabled.
    for (W250 *doser : std::as_const(doserList))
        SetDoserEnable(doser->busAddress(), false);
    QStringList unplaced;
    for (const RecipeDoserRow &row : content.dosers) {
        // Taken as stored; "пуск" checks them against the doser.
        const int i = lineController->doserIndexByBusAddress(row.devId);
        // The file names dosers by bus address while setDoserWeight() takes an index; a negative
        // index means no doser here has that address. The row is skipped and the rest still load.
        if (i < 0) {
            // A recipe of a longer line: its other rows stay in the file.
            unplaced.append(QStringLiteral("дозатор %1 (%2)").arg(row.devId).arg(row.productName));
            continue;
        }
        SetDoserEnable(row.devId, true);
        // Selector 4 takes the task weight and 5 the dose weight; swapping them would exchange the
        // two.
        lineController->setDoserWeight(i, 4, row.taskWeight);
        lineController->setDoserWeight(i, 5, row.doseWeight);
        W250ComponentChanged(row.devId, row.productName);
    }
    if (!unplaced.isEmpty())
        appendMessage(QStringLiteral("рецепт: на линии нет ") + unplaced.join(QStringLiteral(", ")));

    // Reached with skipped rows too, so a partly placed recipe is also reported as loaded.
    dialog->progressWindow->hide();
    dialog->receiptWasLoaded(name);
}

void Line::ShowSaveRecipeDialog()
{
    // Checked before the dialog opens, and again in RecipeSaveActions() when the save is carried
    // out.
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
