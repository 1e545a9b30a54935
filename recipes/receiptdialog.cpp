/*
 * Shows the stored recipes in a modal list and lets the operator load, overwrite, rename, delete
 * and describe them. Selecting a row copies its name into the editor, and the commands work on the
 * name there rather than on the row. Each command that touches a recipe file by name first goes
 * through ask(), which returns at once; the action runs later from questionAnswered(). Loading and
 * overwriting are only requested here by signal: the buttons stay off until one of the
 * receiptWas... slots reports the result. File access goes through paths and helpers from
 * ReceiptStore.
 */
#include "receiptdialog.h"

#include "descriptionscroll.h"
#include "receiptstore.h"
#include "savereceiptdialog.h"

#include <QFile>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <utility>

namespace {

// CustomizeWindowHint with only the title hint leaves a title bar without a close button, for this
// dialog and the progress window alike.
constexpr Qt::WindowFlags dialogWindowFlags =
    Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint;

QString quoted(const QString &name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

} // namespace

ReceiptDialog::ReceiptDialog(QWidget *parent)
    : QDialog(parent, dialogWindowFlags),
      repeatdelay(ReceiptStore::repeatdelay()),
      repeatspeed(ReceiptStore::repeatspeed()),
      descriptionrepeatspeed(ReceiptStore::descriptionrepeatspeed())
{
    setupUi(this);
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Freezes the size that setupUi() has just given the form, so it has to come after it.
    setFixedSize(size());

    progressWindow = new QDialog(this, dialogWindowFlags);
    progressWindow->setObjectName(QStringLiteral("progressWindow"));
    progressWindow->setWindowTitle(QStringLiteral("Рецепт"));
    progressWindow->setModal(true);
    progressLayout = new QVBoxLayout(progressWindow);
    progressLabel = new QLabel(QStringLiteral(" "), progressWindow);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressBar = new QProgressBar(progressWindow);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setTextVisible(false);
    progressLayout->addWidget(progressLabel);
    progressLayout->addWidget(progressBar);
    progressWindow->hide();

    questionBox = new QMessageBox(this);
    questionBox->setObjectName(QStringLiteral("questionBox"));
    questionBox->setFont(font());
    questionBox->setTextFormat(Qt::RichText);
    questionBox->setIcon(QMessageBox::Question);
    QPushButton *noButton = questionBox->addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    noButton->setObjectName(QStringLiteral("noButton"));
    yesButton = questionBox->addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    yesButton->setObjectName(QStringLiteral("yesButton"));
    // Enter on an untouched question answers No, so nothing is deleted or overwritten by a stray
    // key.
    questionBox->setDefaultButton(noButton);

    warningBox = new QMessageBox(this);
    warningBox->setObjectName(QStringLiteral("warningBox"));
    warningBox->setFont(font());
    warningBox->setTextFormat(Qt::RichText);
    warningBox->setIcon(QMessageBox::Warning);
    okButton = warningBox->addButton(QStringLiteral("Ok"), QMessageBox::YesRole);
    okButton->setObjectName(QStringLiteral("okButton"));
    // Both boxes are shown with open(), which does not wait; their answers arrive only through
    // finished.
    connect(questionBox, &QMessageBox::finished, this, &ReceiptDialog::questionAnswered);
    connect(warningBox, &QMessageBox::finished, this, &ReceiptDialog::warningDismissed);
    // Whichever way the dialog ends, a pending question goes with it.
    connect(this, &QDialog::finished, this, &ReceiptDialog::dropQuestion);

    // Stays false until the scroll bar reports a range, so setUpDownButtonsState() leaves the
    // arrows alone before that.
    listScrollable = false;
    // Created without a parent, so Qt's object tree does not delete it; the destructor has to.
    saveDialog = new SaveReceiptDialog(nullptr);
    saveDialog->hide();

    connectSelection();
    connect(receiptListWidget->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &ReceiptDialog::enableScrollButtons);
    connect(descriptionTextEdit->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &ReceiptDialog::enableDescrScrollButtons);
    connect(deleteReceiptButton, &QPushButton::clicked, this, &ReceiptDialog::deleteReceipt);
    connect(loadReceiptButton, &QPushButton::clicked, this, &ReceiptDialog::loadReceipt);
    connect(changeReceiptButton, &QPushButton::clicked, this, &ReceiptDialog::rewriteReceipt);
    connect(receiptNamelineEdit, &QLineEdit::textEdited, this, &ReceiptDialog::renameReceipt);
    connect(descriptionTextEdit, &TextEditEmbedded::descriptionChanged, this, &ReceiptDialog::saveReceiptDescription);
    connect(saveDialog, &SaveReceiptDialog::receiptSaved, this, &ReceiptDialog::addNewReceipt);
    connect(closeButton, &QPushButton::clicked, this, &ReceiptDialog::closeWindow);
    // ArrowRepeat keeps references to both times, not copies, and reads them at each press.
    listRepeat = new ArrowRepeat({upButton, downButton}, repeatdelay, repeatspeed, this);
    connect(listRepeat, &ArrowRepeat::step, this, &ReceiptDialog::stepList);
    connect(listRepeat, &ArrowRepeat::repeatStarted, this, &ReceiptDialog::startFastScroll);
    connect(listRepeat, &ArrowRepeat::repeatEnded, this, &ReceiptDialog::endFastScroll);
    connectDescriptionArrows(descriptionTextEdit->verticalScrollBar(), upDescrButton, downDescrButton,
                             descriptionrepeatspeed, this);
    createReceiptsStoreDir();
}

ReceiptDialog::~ReceiptDialog()
{
    delete saveDialog;
}

void ReceiptDialog::connectSelection()
{
    // UniqueConnection makes a repeated call harmless: both endFastScroll() and closeWindow()
    // reconnect, and a doubled connection would read each description twice. It works with a
    // member function pointer, not with a lambda.
    connect(receiptListWidget, &QListWidget::itemSelectionChanged, this, &ReceiptDialog::itemSelectionChangedAction,
            Qt::UniqueConnection);
}

void ReceiptDialog::disconnectSelection()
{
    disconnect(receiptListWidget, &QListWidget::itemSelectionChanged, this,
               &ReceiptDialog::itemSelectionChangedAction);
}

void ReceiptDialog::ask(const QString &title, const QString &text, std::function<void()> onYes)
{
    // One question at a time: the open one keeps its text and its answer.
    if (questionBox->isVisible())
        return;
    // Stored before the box opens. Callers capture the names by value, since the editor may show
    // another recipe by the time the answer comes.
    onQuestionYes = std::move(onYes);
    questionBox->setWindowTitle(title);
    questionBox->setText(text);
    questionBox->open();
}

void ReceiptDialog::questionAnswered()
{
    // Emptied before the call, so an action runs at most once and may itself ask a new question
    // without having it wiped afterwards.
    const std::function<void()> onYes = std::exchange(onQuestionYes, nullptr);
    // The buttons are custom ones, so the answer is told by the clicked button and not by the
    // result code of finished.
    if (onYes && questionBox->clickedButton() == yesButton)
        onYes();
}

// A question still open when the dialog closes is about a list no longer
// shown; it is taken down unanswered.
void ReceiptDialog::dropQuestion()
{
    // Cleared before reject(): that emits finished, and questionAnswered() must find no action
    // left to run.
    onQuestionYes = nullptr;
    if (questionBox->isVisible())
        questionBox->reject();
}

void ReceiptDialog::warn(const QString &title, const QString &text, std::function<void()> afterwards)
{
    // A warning without a follow-up keeps the one already waiting. If a plain warning replaces the
    // text of the failed overwrite, dismissing it still closes the dialog.
    if (afterwards)
        afterWarning = std::move(afterwards);
    warningBox->setWindowTitle(title);
    warningBox->setText(text);
    warningBox->open();
}

void ReceiptDialog::warningDismissed()
{
    // Taken out first, so that a follow-up which warns again can leave its own follow-up behind.
    if (const std::function<void()> then = std::exchange(afterWarning, nullptr))
        then();
}

void ReceiptDialog::createReceiptsStoreDir()
{
    ReceiptStore::createReceiptsStoreDir();
}

void ReceiptDialog::showCreateReceiptDialog()
{
    saveDialog->show();
}

void ReceiptDialog::clearAndDisable()
{
    receiptListWidget->clear();
    receiptNamelineEdit->clear();
    descriptionTextEdit->clear();
    deleteReceiptButton->setEnabled(false);
    changeReceiptButton->setEnabled(false);
    loadReceiptButton->setEnabled(false);
    receiptNamelineEdit->setEnabled(false);
    descriptionTextEdit->setEnabled(false);
}

// Refills the list from the store and selects the named recipe, or the first one when the name is
// empty. A name without an entry still goes to the label, but no row is selected and the fields
// stay disabled.
void ReceiptDialog::prepare(const QString &name)
{
    clearAndDisable();
    ReceiptStore::fillReceiptList(receiptListWidget);
    QListWidgetItem *entry = nullptr;
    if (!name.isEmpty()) {
        currentReceiptNameLabel->setText(name);
        entry = ReceiptStore::findEntry(receiptListWidget, name);
        if (!entry)
            return;
    } else {
        if (receiptListWidget->count() == 0)
            return;
        entry = receiptListWidget->item(0);
    }
    descriptionTextEdit->setEnabled(true);
    // The selection change this causes runs itemSelectionChangedAction(), which fills the editor
    // and description and enables the buttons.
    receiptListWidget->setCurrentItem(entry);
}

// Off from the confirmed load or overwrite until its result slot runs, so no second command starts
// meanwhile.
void ReceiptDialog::setCommandButtonsEnabled(bool on)
{
    for (QPushButton *button :
         {createReceiptButton, closeButton, loadReceiptButton, changeReceiptButton, deleteReceiptButton})
        button->setEnabled(on);
}

void ReceiptDialog::itemSelectionChangedAction()
{
    QListWidgetItem *entry = receiptListWidget->currentItem();
    if (!entry)
        return;
    setUpDownButtonsState();
    const QString name = ReceiptStore::entryName(entry);
    receiptNamelineEdit->setEnabled(true);
    // setText() does not emit textEdited, so showing a name does not set off renameReceipt().
    receiptNamelineEdit->setText(name);
    descriptionTextEdit->setEnabled(true);
    descriptionTextEdit->clear();
    descriptionTextEdit->setPlainText(ReceiptStore::readDescription(name));
    deleteReceiptButton->setEnabled(true);
    loadReceiptButton->setEnabled(true);
    changeReceiptButton->setEnabled(true);
}

// Runs when the list's scroll range changes; a maximum of 0 means every row fits and both arrows
// go off. Otherwise it only switches arrows on: at row 0 of 12 it enables down and leaves up as it
// was.
void ReceiptDialog::enableScrollButtons(int, int max)
{
    if (max <= 0) {
        listScrollable = false;
        upButton->setEnabled(false);
        downButton->setEnabled(false);
        return;
    }
    listScrollable = true;
    const int row = receiptListWidget->currentRow();
    if (row > 0)
        upButton->setEnabled(true);
    if (row < receiptListWidget->count() - 1)
        downButton->setEnabled(true);
}

void ReceiptDialog::setUpDownButtonsState()
{
    if (!listScrollable)
        return;
    const int row = receiptListWidget->currentRow();
    const int count = receiptListWidget->count();
    // With 12 rows, row 11 leaves only up, row 5 both, and row 0 only down. No current row (-1)
    // counts as the top, so down can start from there.
    if (row == count - 1) {
        upButton->setEnabled(true);
        downButton->setEnabled(false);
    } else if (row > 0) {
        upButton->setEnabled(true);
        downButton->setEnabled(true);
    } else {
        upButton->setEnabled(false);
        downButton->setEnabled(true);
    }
}

void ReceiptDialog::stepListDown()
{
    const int row = receiptListWidget->currentRow();
    const int last = receiptListWidget->count() - 1;
    if (row < last) {
        receiptListWidget->setCurrentRow(row + 1);
        // During a hold the selection signal is disconnected, so the opposite arrow must be
        // enabled here. Coming from no row (-1) the list lands on row 0, where up stays off.
        if (!upButton->isEnabled() && row + 1 > 0)
            upButton->setEnabled(true);
    }
    // Checked after the move, because stopAtEnd() ends a hold at once and endFastScroll() then
    // reads the current row. With 3 rows, a step from row 1 reaches row 2, the last, and stops.
    if (receiptListWidget->currentRow() == last)
        listRepeat->stopAtEnd(downButton);
}

void ReceiptDialog::stepListUp()
{
    const int row = receiptListWidget->currentRow();
    // Without a current row there is nothing above to go to.
    if (row < 0)
        return;
    if (row > 0) {
        receiptListWidget->setCurrentRow(row - 1);
        if (!downButton->isEnabled())
            downButton->setEnabled(true);
    }
    if (receiptListWidget->currentRow() == 0)
        listRepeat->stopAtEnd(upButton);
}

void ReceiptDialog::stepList(QAbstractButton *arrow)
{
    if (arrow == downButton)
        stepListDown();
    else
        stepListUp();
}

// A held list arrow passes the rows with the name and the description
// cleared; they are refreshed once, when the hold ends.
void ReceiptDialog::startFastScroll()
{
    // repeatStarted comes before the first step of the hold, so not even the first row passed
    // reads its description.
    disconnectSelection();
    receiptNamelineEdit->setEnabled(true);
    descriptionTextEdit->setEnabled(true);
    receiptNamelineEdit->clear();
    descriptionTextEdit->clear();
}

void ReceiptDialog::endFastScroll()
{
    connectSelection();
    // Called by hand: the rows passed during the hold sent nothing to this slot, and reconnecting
    // does not make up for them.
    itemSelectionChangedAction();
}

// Treats a new range as a text standing at its top: up is off, and down is on only if something
// lies below.
void ReceiptDialog::enableDescrScrollButtons(int, int max)
{
    upDescrButton->setEnabled(false);
    downDescrButton->setEnabled(max > 0);
}

void ReceiptDialog::saveReceiptDescription(QString text)
{
    // The editor's name decides which recipe gets the text, so name and description must always be
    // changed together, as itemSelectionChangedAction() does.
    ReceiptStore::saveDescription(receiptNamelineEdit->text(), text);
}

void ReceiptDialog::renameReceipt(QString new_name)
{
    // The editor must still hold the old name when textEdited arrives with the new one; if both
    // were the same, the comparison below would end the rename.
    const QString old = receiptNamelineEdit->text();
    if (!ReceiptStore::isReceiptFileChangeable(old) || ReceiptStore::isFactoryReceipt(old))
        return;
    // Names differing only in case count as unchanged: "Mix" to "MIX" renames nothing.
    if (new_name.compare(old, Qt::CaseInsensitive) == 0)
        return;
    // An accepted empty editor would otherwise rename the file to ".db".
    if (new_name.isEmpty()) {
        warn(QStringLiteral("Рецепт"), QStringLiteral("Название рецепта не должно быть пустым"));
        return;
    }
    if (ReceiptStore::findEntry(receiptListWidget, new_name)) {
        warn(QStringLiteral("Переименовать рецепт"),
             QStringLiteral("Рецепт с названием ") + quoted(new_name) + QStringLiteral(" существует"));
        return;
    }
    if (ReceiptStore::isRefusedName(new_name)) {
        warn(QStringLiteral("Рецепт"), ReceiptStore::refusedCharactersText());
        return;
    }
    ask(QStringLiteral("Переименовать рецепт"),
        QStringLiteral("Переименовать ") + quoted(old) + QStringLiteral(" в ") + quoted(new_name),
        [this, old, new_name] { renameConfirmed(old, new_name); });
}

void ReceiptDialog::renameConfirmed(const QString &old, const QString &new_name)
{
    // The file goes first; if that fails, the list, the label and the listeners keep the old name.
    if (!ReceiptStore::receiptsStoreDir().rename(ReceiptStore::receiptFilePath(old),
                                                 ReceiptStore::receiptFilePath(new_name)))
        return;

    emit receiptRenamed(old, new_name);
    if (currentReceiptNameLabel->text() == old)
        currentReceiptNameLabel->setText(new_name);
    if (QListWidgetItem *entry = ReceiptStore::findEntry(receiptListWidget, old)) {
        entry->setText(ReceiptStore::entryText(new_name));
        ReceiptStore::sortReceiptList(receiptListWidget);
        receiptNamelineEdit->setText(new_name);
    }
    // Sorting may have moved the entry, so it is looked up again by its new name.
    if (QListWidgetItem *entry = ReceiptStore::findEntry(receiptListWidget, receiptNamelineEdit->text()))
        receiptListWidget->setCurrentItem(entry);
}

void ReceiptDialog::deleteReceipt()
{
    const QString name = receiptNamelineEdit->text();
    if (!ReceiptStore::isReceiptFileChangeable(name) || ReceiptStore::isFactoryReceipt(name))
        return;
    ask(QStringLiteral("Удаление рецепта"), QStringLiteral("Удалить рецепт ") + quoted(name),
        [this, name] { deleteConfirmed(name); });
}

// Acts on the recipe the question named, whichever row is current by now.
void ReceiptDialog::deleteConfirmed(const QString &name)
{
    QListWidgetItem *entry = ReceiptStore::findEntry(receiptListWidget, name);
    if (!entry)
        return;
    // With the last entry gone no other row becomes current to refresh the fields, so they are
    // cleared here. Otherwise takeItem() hands the item over and it must be deleted.
    if (receiptListWidget->count() == 1)
        clearAndDisable();
    else
        delete receiptListWidget->takeItem(receiptListWidget->row(entry));
    if (!QFile::remove(ReceiptStore::receiptFilePath(name))) {
        warn(QStringLiteral("Удаление рецепта"), QStringLiteral("Рецепт ") + quoted(name) + QStringLiteral(" не удалён"));
        return;
    }
    if (currentReceiptNameLabel->text() == name)
        currentReceiptNameLabel->clear();
    emit receiptDeleted(name);
}

void ReceiptDialog::loadReceipt()
{
    // Unlike renaming, deleting and overwriting, loading has no check for factory or unchangeable
    // recipes.
    const QString name = receiptNamelineEdit->text();
    ask(QStringLiteral("Загрузка рецепта"), QStringLiteral("Загрузить рецепт ") + quoted(name), [this, name] {
        // Set before the signal: a directly connected receiver may call the result slot before
        // emit returns, and that slot reads this name.
        currentReceiptName = name;
        setCommandButtonsEnabled(false);
        emit receiptCanBeLoaded(ReceiptStore::receiptFilePath(currentReceiptName));
    });
}

void ReceiptDialog::rewriteReceipt()
{
    const QString name = receiptNamelineEdit->text();
    if (!ReceiptStore::isReceiptFileChangeable(name) || ReceiptStore::isFactoryReceipt(name))
        return;
    ask(QStringLiteral("Изменение рецепта"), QStringLiteral("Перезаписать рецепт ") + quoted(name), [this, name] {
        currentReceiptName = name;
        setCommandButtonsEnabled(false);
        emit receiptCanBeRewrited(ReceiptStore::receiptFilePath(currentReceiptName));
    });
}

void ReceiptDialog::receiptWasLoaded(QString receipt_name)
{
    setCommandButtonsEnabled(true);
    // An empty name keeps the one loadReceipt() stored.
    if (!receipt_name.isEmpty())
        currentReceiptName = receipt_name;
    currentReceiptNameLabel->setText(currentReceiptName);
    emit receiptLoaded(currentReceiptName);
    closeWindow();
}

void ReceiptDialog::receiptWasRewrited()
{
    setCommandButtonsEnabled(true);
    emit receiptRewrited(currentReceiptName);
    closeWindow();
}

void ReceiptDialog::receiptWasNotRewrited()
{
    setCommandButtonsEnabled(true);
    // The dialog stays under the warning until the operator has read it.
    warn(QStringLiteral("Изменение рецепта"),
         QStringLiteral("Рецепт ") + quoted(currentReceiptName) + QStringLiteral(" не перезаписан: ошибка записи файла"),
         [this] { closeWindow(); });
}

void ReceiptDialog::addNewReceipt(QString name)
{
    receiptListWidget->addItem(ReceiptStore::entryText(name));
    ReceiptStore::sortReceiptList(receiptListWidget);
    receiptNamelineEdit->setText(name);
    // Searched for after sorting, as the new entry need not be the last row any more.
    if (QListWidgetItem *entry = ReceiptStore::findEntry(receiptListWidget, receiptNamelineEdit->text()))
        receiptListWidget->setCurrentItem(entry);
    closeWindow();
}

void ReceiptDialog::closeWindow()
{
    // Done while the selection is still connected, so the fields take over the first recipe.
    if (receiptListWidget->count() > 0)
        receiptListWidget->setCurrentRow(0);
    disconnectSelection();
    // Leaves no row current, so the next selection counts as a change even if it is row 0.
    receiptListWidget->setCurrentRow(-1);
    connectSelection();
    // The selection slot, which otherwise updates the arrows, was disconnected for the step above.
    setUpDownButtonsState();
    close();
}
