/*
 * Takes a recipe's name and description, creates the recipe file and then waits for an outside
 * answer about the rest of its contents. saveReceipt checks the name, creates the file through
 * ReceiptStore, disables both buttons and emits receiptCanBeSaved. Whoever handles that signal has
 * to call receiptWasSaved or receiptWasNotSaved, because only these enable the buttons again.
 * Success and cancelling reset and hide the form; failure keeps it open as typed.
 */
#include "savereceiptdialog.h"

#include "descriptionscroll.h"
#include "receiptstore.h"

#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>

SaveReceiptDialog::SaveReceiptDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint),
      descriptionrepeatspeed(ReceiptStore::descriptionrepeatspeed())
{
    setupUi(this);
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setFixedSize(size());
    descriptionTextEdit->setPlainText(ReceiptStore::noDescriptionText());

    warningBox = new QMessageBox(this);
    warningBox->setObjectName(QStringLiteral("warningBox"));
    warningBox->setFont(font());
    warningBox->setTextFormat(Qt::RichText);
    warningBox->setIcon(QMessageBox::Warning);
    okButton = warningBox->addButton(QStringLiteral("Ok"), QMessageBox::YesRole);
    okButton->setObjectName(QStringLiteral("okButton"));

    connect(cancelButton, &QPushButton::clicked, this, &SaveReceiptDialog::cancelCreation);
    connect(saveButton, &QPushButton::clicked, this, &SaveReceiptDialog::saveReceipt);
    connect(descriptionTextEdit->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            &SaveReceiptDialog::enableDescrScrollButtons);
    connectDescriptionArrows(descriptionTextEdit->verticalScrollBar(), upDescrButton, downDescrButton,
                             descriptionrepeatspeed, this);
    // setText emits textChanged but not textEdited, so writing the text back into the field cannot
    // call this slot again.
    connect(receiptNamelineEdit, &QLineEdit::textEdited, this, &SaveReceiptDialog::setReceiptname);
}

// Nothing waits for the Ok: shown without a nested event loop, since the
// kernel's timer runs on this thread.
void SaveReceiptDialog::warn(const QString &text)
{
    warningBox->setWindowTitle(QStringLiteral("Рецепт"));
    warningBox->setText(text);
    warningBox->open();
}

void SaveReceiptDialog::saveReceipt()
{
    // Kept in a member because the answer comes later: both result slots name the recipe from this
    // copy, not from the field.
    receiptName = receiptNamelineEdit->text();
    const QString quoted = QLatin1Char('"') + receiptName + QLatin1Char('"');
    if (receiptName.isEmpty()) {
        warn(QStringLiteral("Название рецепта не должно быть пустым"));
        return;
    }
    if (ReceiptStore::receiptsStoreDir().exists(receiptName + QStringLiteral(".db"))) {
        warn(QStringLiteral("Рецепт с названием ") + quoted + QStringLiteral(" существует"));
        return;
    }
    if (ReceiptStore::isRefusedName(receiptName)) {
        warn(ReceiptStore::refusedCharactersText());
        return;
    }
    ReceiptStore::createReceiptFile(receiptName, descriptionTextEdit->toPlainText());
    // The buttons go off before the signal is emitted. A directly connected receiver may answer
    // inside the emit, and its enabling must be the last word.
    saveButton->setEnabled(false);
    cancelButton->setEnabled(false);
    emit receiptCanBeSaved(ReceiptStore::receiptFilePath(receiptName));
}

void SaveReceiptDialog::receiptWasSaved()
{
    saveButton->setEnabled(true);
    cancelButton->setEnabled(true);
    emit receiptSaved(receiptName);
    resetForm();
    hide();
}

void SaveReceiptDialog::receiptWasNotSaved()
{
    // The form stays as typed: a name the file system cannot take can be changed and saved again.
    saveButton->setEnabled(true);
    cancelButton->setEnabled(true);
    warn(QStringLiteral("Рецепт \"") + receiptName + QStringLiteral("\" не сохранён: ошибка записи файла"));
}

void SaveReceiptDialog::cancelCreation()
{
    resetForm();
    hide();
}

void SaveReceiptDialog::resetForm()
{
    receiptNamelineEdit->clear();
    descriptionTextEdit->setPlainText(ReceiptStore::noDescriptionText());
}

void SaveReceiptDialog::setReceiptname(QString name)
{
    receiptNamelineEdit->setText(name);
}

void SaveReceiptDialog::enableDescrScrollButtons(int, int max)
{
    // A maximum of 0 means the whole description fits and neither arrow has anything to scroll.
    // With a maximum of 5 the down arrow is enabled and the up arrow stays off.
    upDescrButton->setEnabled(false);
    downDescrButton->setEnabled(max > 0);
}
