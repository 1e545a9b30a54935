/*
 * Shows the name of the recipe in use as the button's caption and keeps the last-recipe file in
 * step with it. The caption is itself the record of what is in use: the handlers for renaming and
 * deleting compare against it, and showReceiptDialog() passes it to the dialog. The dialog's
 * signals drive these changes, while file access goes through ReceiptStore.
 */
#include "receiptbutton.h"

#include "receiptdialog.h"
#include "receiptstore.h"
#include "savereceiptdialog.h"

#include <QFile>
#include <QMessageBox>

ReceiptButton::ReceiptButton(QWidget *parent) : QPushButton(parent)
{
    setText(noReceiptCaption());
    // The dialog chooses the store directory, which the last-recipe file's path needs.
    receiptDialog = new ReceiptDialog(nullptr);
    receiptDialog->hide();
    // Reading and writing below go through ReceiptStore with this object's file name.
    lastReceiptFile = new QFile(ReceiptStore::lastReceiptFilePath());

    SaveReceiptDialog *saveDialog = receiptDialog->saveReceiptDialog();
    // Loading, overwriting and saving share one slot, because each makes that recipe the one in
    // use.
    connect(receiptDialog, &ReceiptDialog::receiptLoaded, this, &ReceiptButton::setReceiptName);
    connect(receiptDialog, &ReceiptDialog::receiptRewrited, this, &ReceiptButton::setReceiptName);
    connect(receiptDialog, &ReceiptDialog::receiptRenamed, this, &ReceiptButton::setReceiptNameAfterRenamed);
    connect(receiptDialog, &ReceiptDialog::receiptDeleted, this, &ReceiptButton::forgetDeletedReceipt);
    connect(saveDialog, &SaveReceiptDialog::receiptSaved, this, &ReceiptButton::setReceiptName);
    connect(saveDialog, &SaveReceiptDialog::receiptCanBeSaved, this, &ReceiptButton::receiptCanBeSaved);
    connect(receiptDialog, &ReceiptDialog::receiptCanBeRewrited, this, &ReceiptButton::receiptCanBeRewrited);
    connect(receiptDialog, &ReceiptDialog::receiptCanBeLoaded, this, &ReceiptButton::receiptCanBeLoaded);
    connect(receiptDialog->createReceiptButton, &QPushButton::clicked, this,
            &ReceiptButton::createReceiptButtonClicked);
    connect(this, &QPushButton::clicked, this, &ReceiptButton::receiptDialogOpened);
}

ReceiptButton::~ReceiptButton()
{
    // The dialog was created without a parent and the file object too, so Qt would not delete
    // either of them.
    delete receiptDialog;
    if (lastReceiptFile->isOpen())
        lastReceiptFile->close();
    delete lastReceiptFile;
}

SaveReceiptDialog *ReceiptButton::getSaveReceiptDialog() const
{
    return receiptDialog->saveReceiptDialog();
}

QString ReceiptButton::lastReceiptName() const
{
    return ReceiptStore::readLastReceiptName(lastReceiptFile->fileName());
}

// The empty name is caught first, or a path would be built from no name. Whether the recipe file
// still exists is not checked here.
QString ReceiptButton::lastReceiptPath() const
{
    const QString name = lastReceiptName();
    return name.isEmpty() ? QString() : ReceiptStore::receiptFilePath(name);
}

uint ReceiptButton::repeatDelay() const
{
    return ReceiptStore::repeatdelay();
}

// The value is written through the reference that ReceiptStore hands out and is not the button's
// own, so other buttons read the new time as well.
void ReceiptButton::setRepeatDelay(uint ms)
{
    ReceiptStore::repeatdelay() = ms;
}

uint ReceiptButton::repeatSpeed() const
{
    return ReceiptStore::repeatspeed();
}

void ReceiptButton::setRepeatSpeed(uint ms)
{
    ReceiptStore::repeatspeed() = ms;
}

uint ReceiptButton::descriptionRepeatSpeed() const
{
    return ReceiptStore::descriptionrepeatspeed();
}

void ReceiptButton::setDescriptionRepeatSpeed(uint ms)
{
    ReceiptStore::descriptionrepeatspeed() = ms;
}

void ReceiptButton::showReceiptDialog()
{
    // The warning blocks until it is closed, then the dialog opens all the same. It returns at
    // each opening until the factory recipe's file exists.
    if (!QFile::exists(ReceiptStore::receiptFilePath(ReceiptStore::factoryReceiptName())))
        QMessageBox::warning(this, QStringLiteral("Рецепт"),
                             QStringLiteral("При вводе в эксплуатацию создайте рецепт \"заводские установки\""),
                             QMessageBox::Ok);
    receiptDialog->show();
    // The placeholder caption stands for no recipe and is passed on as an empty name, so the
    // dialog does not take it for a recipe's.
    const QString name = text() == noReceiptCaption() ? QString() : text();
    receiptDialog->prepare(name);
}

void ReceiptButton::showCreateReceiptDialog()
{
    receiptDialog->showCreateReceiptDialog();
}

void ReceiptButton::setReceiptName(QString name)
{
    setText(name);
    // A file that cannot be written leaves the caption changed all the same.
    ReceiptStore::writeLastReceiptName(lastReceiptFile->fileName(), name);
}

void ReceiptButton::setReceiptNameAfterRenamed(QString old_name, QString new_name)
{
    // Renaming some other recipe changes nothing here. For the one in use, setReceiptName()
    // updates the last-recipe file too, which would otherwise keep naming the old recipe.
    if (text() == old_name)
        setReceiptName(new_name);
}

// The recipe in use was deleted: nothing is in use, now and at the next start.
void ReceiptButton::forgetDeletedReceipt(QString name)
{
    if (text() != name)
        return;
    setText(noReceiptCaption());
    // With the file gone, the next start finds no name to go back to. A failure to remove it is
    // not reported.
    QFile::remove(lastReceiptFile->fileName());
}
