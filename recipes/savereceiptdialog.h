#pragma once

#include "ui_savereceiptdialog.h"

#include <QDialog>
#include <QString>

class QMessageBox;
class QPushButton;

// Creates a recipe file with its name and description, then hands the file
// to the main window, which writes the parameters and answers.
class SaveReceiptDialog : public QDialog, public Ui::saveReceiptDialogForm
{
    Q_OBJECT
public:
    explicit SaveReceiptDialog(QWidget *parent = nullptr);

signals:
    void receiptCanBeSaved(QString path);
    void receiptSaved(QString name);

public slots:
    void receiptWasSaved();
    void receiptWasNotSaved();

private slots:
    void saveReceipt();
    void cancelCreation();
    void enableDescrScrollButtons(int min, int max);
    void setReceiptname(QString name);

private:
    void warn(const QString &text);
    void resetForm();

    unsigned int &descriptionrepeatspeed;
    QMessageBox *warningBox = nullptr;
    QPushButton *okButton = nullptr;
    QString receiptName;
};
