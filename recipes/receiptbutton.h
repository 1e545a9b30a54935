#pragma once

#include <QPushButton>
#include <QString>

class QFile;
class ReceiptDialog;
class SaveReceiptDialog;

// The main window's recipe button: its caption names the recipe in use,
// which lastreceipt.dat keeps for the next start. A press opens the recipe
// dialog through the main window, which does the parameter work.
class ReceiptButton : public QPushButton
{
    Q_OBJECT
    Q_PROPERTY(uint repeatdelay READ repeatDelay WRITE setRepeatDelay)
    Q_PROPERTY(uint repeatspeed READ repeatSpeed WRITE setRepeatSpeed)
    Q_PROPERTY(uint descriptionrepeatspeed READ descriptionRepeatSpeed WRITE setDescriptionRepeatSpeed)

public:
    explicit ReceiptButton(QWidget *parent = nullptr);
    ~ReceiptButton() override;

    // The main window calls the dialogs' result slots directly.
    ReceiptDialog *getReceiptDialog() const { return receiptDialog; }
    SaveReceiptDialog *getSaveReceiptDialog() const;

    QString lastReceiptName() const;
    QString lastReceiptPath() const;

    // Process-wide: every recipe button and dialog shares one value of each.
    uint repeatDelay() const;
    void setRepeatDelay(uint ms);
    uint repeatSpeed() const;
    void setRepeatSpeed(uint ms);
    uint descriptionRepeatSpeed() const;
    void setDescriptionRepeatSpeed(uint ms);

    static QString noReceiptCaption() { return QStringLiteral("рецепт отсутствует"); }

signals:
    void receiptCanBeSaved(QString path);
    void receiptCanBeRewrited(QString path);
    void receiptCanBeLoaded(QString path);
    void receiptDialogOpened();
    void createReceiptButtonClicked();

public slots:
    void showReceiptDialog();
    void showCreateReceiptDialog();

private slots:
    void setReceiptName(QString name);
    void setReceiptNameAfterRenamed(QString old_name, QString new_name);
    void forgetDeletedReceipt(QString name);

private:
    ReceiptDialog *receiptDialog = nullptr;
    QFile *lastReceiptFile = nullptr;
};
