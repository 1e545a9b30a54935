#pragma once

#include "boundfields.h"
#include "w250.h"

#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QComboBox;
class QLabel;
class QMessageBox;
namespace Ui {
class W250UiClass;
}

// The W250's ten-page parameter screen with the hand controls: its touch
// fields show the doser's values and write what the operator enters. While
// the page is on screen the doser polls itself.
class W250Page : public QWidget
{
    Q_OBJECT
public:
    // The doser is not owned and outlives the page.
    explicit W250Page(W250 *doser, QWidget *parent = nullptr);
    ~W250Page() override;

    W250 *device() const { return doser; }
    // The doser's words for an error code, as its messages name it.
    QString errorText(int code) const;

public slots:
    void showMain();
    void showW250WorkParam();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private slots:
    void showW250WorkConf();
    void showW250Calibration();
    void showW250Service();
    void showW250BlindConfiguration();
    void showW250ThroughWeightConfiguration();
    void showW250AttivatoreConfiguration();
    void showW250RoughDownloadConfiguration();
    void showW250TechOperationConfiguration();

    void w250DownloadDose();
    void w250UploadDose();
    void w250DoCycle();
    void w250StopButton();
    void w250ErrorReset();
    void uploadBunkerPressed();
    void uploadBunkerReleased();
    void uploadBunker();
    void stopUploadBunker();

    void changeW250Name(const QString &name);
    void showRefusedValue(const QString &text);
    void showValue(int key, const QString &text, int selection);
    void showStatus(bool working, bool hopperEmpty);
    void relabelWeightUnit(int unit);

private:
    void connectFields();
    void showPageTogether(int page, void (W250Page::*slot)());
    void applyLayoutRule(int key, int value);
    void applyTriacRule(int value, QComboBox *other, bool withBlind, QWidget *techLabel, QWidget *techField);
    void followPageShown();

    QPointer<W250> doser;
    Ui::W250UiClass *ui = nullptr; // owned
    BoundFields fields;
    QList<QLabel *> unitLabels;
    int startPage = 0;
    QPalette textPalette;
    int shownStatus = -1; // works * 2 + hopperEmpty as last shown; -1 before the first
    QTimer bunkerTimer;
    QMessageBox *refusedValueBox = nullptr; // child, made on first use
};
