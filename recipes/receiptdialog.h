#pragma once

#include "ui_receiptdialog.h"

#include <QDialog>
#include <QString>

#include <functional>

class ArrowRepeat;
class QAbstractButton;
class QMessageBox;
class QProgressBar;
class QLabel;
class QPushButton;
class QVBoxLayout;
class SaveReceiptDialog;

// The recipe management dialog: the list of saved recipes, the selected
// one's name and description, and the commands on it. Parameters are written
// and read by the main window, which answers through the result slots.
class ReceiptDialog : public QDialog, public Ui::receiptDialogForm
{
    Q_OBJECT
public:
    explicit ReceiptDialog(QWidget *parent = nullptr);
    ~ReceiptDialog() override;

    SaveReceiptDialog *saveReceiptDialog() const { return saveDialog; }
    QString receiptName() const { return currentReceiptName; }

    // Called by the recipe button before it shows the dialog.
    void prepare(const QString &name);

    // The busy window the main window shows while it loads or saves.
    QProgressBar *progressBar = nullptr;
    QDialog *progressWindow = nullptr;
    QVBoxLayout *progressLayout = nullptr;
    QLabel *progressLabel = nullptr;

signals:
    void receiptCanBeRewrited(QString path);
    void receiptCanBeLoaded(QString path);
    void receiptLoaded(QString name);
    void receiptRewrited(QString name);
    void receiptRenamed(QString old_name, QString new_name);
    void receiptDeleted(QString name);

public slots:
    void receiptWasRewrited();
    void receiptWasNotRewrited();
    void receiptWasLoaded(QString receipt_name);
    void showCreateReceiptDialog();
    void createReceiptsStoreDir();

private slots:
    void renameReceipt(QString new_name);
    void saveReceiptDescription(QString text);
    void itemSelectionChangedAction();
    void setUpDownButtonsState();
    void deleteReceipt();
    void loadReceipt();
    void rewriteReceipt();
    void enableScrollButtons(int min, int max);
    void enableDescrScrollButtons(int min, int max);
    void stepList(QAbstractButton *arrow);
    void startFastScroll();
    void endFastScroll();
    void addNewReceipt(QString name);
    void closeWindow();

private:
    // Questions and warnings are answered in slots, never in a nested event
    // loop: the kernel's timer runs on this thread. onYes runs after "Да";
    // afterwards runs once the warning is dismissed.
    void ask(const QString &title, const QString &text, std::function<void()> onYes);
    void warn(const QString &title, const QString &text, std::function<void()> afterwards = {});
    void questionAnswered();
    void warningDismissed();
    void dropQuestion();
    void renameConfirmed(const QString &old, const QString &new_name);
    void deleteConfirmed(const QString &name);
    void clearAndDisable();
    void setCommandButtonsEnabled(bool on);
    void connectSelection();
    void disconnectSelection();
    void stepListDown();
    void stepListUp();

    SaveReceiptDialog *saveDialog = nullptr;
    unsigned int &repeatdelay;
    unsigned int &repeatspeed;
    unsigned int &descriptionrepeatspeed;
    ArrowRepeat *listRepeat = nullptr;
    bool listScrollable = false;
    QMessageBox *questionBox = nullptr;
    QPushButton *yesButton = nullptr;
    QMessageBox *warningBox = nullptr;
    QPushButton *okButton = nullptr;
    std::function<void()> onQuestionYes;
    std::function<void()> afterWarning;
    QString currentReceiptName;
};
