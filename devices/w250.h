#pragma once

#include "kvel21device.h"
#include "weightentry.h"

#include <QPalette>
#include <QTimer>

class QComboBox;
class QMessageBox;
class SerialPort;
namespace Ui {
class W250UiClass;
}

// The W250 weighing doser: its command set and texts on the KVEL21 engine,
// and its own ten-page parameter screen with the hand controls.
class W250 : public KVEL21Device
{
    Q_OBJECT
public:
    W250(SerialPort *port, int address0, int address1, int address2, int address3, bool relayed, bool active,
         bool needToBeChecked, QWidget *parent = nullptr);
    ~W250() override;

    void buildCommandSet() override;
    void updateControls() override {}
    void handleReply(const KVEL21DataPacket &packet, quint32 number, quint32 expected) override;

    QString weightUnitText() const;
    QString weightFormatText() const;
    int weightDecimals() const { return weightDecimalsValue; }
    QString softwareVersionText() const { return softwareVersionString; }
    QString maxCapacityText() const;
    // The maximum weighing capacity (НПВ, 66/0) as the doser gave it; 0 until read.
    double maxCapacity() const;
    // A weight entered for this doser: at most its capacity where capacityBound
    // (a portion, a tolerance, a dose), else at most the largest weight the
    // line keeps; refusal names the limit.
    WeightEntry checkWeight(const QString &text, bool capacityBound) const;
    WeightEntry checkWeight(double x, bool capacityBound) const;
    // Until the doser has really answered them, the decimals (3) and the
    // capacity (the field's text) are placeholders, not the doser's values.
    bool isWeightDecimalsKnown() const { return weightDecimalsAligned; }
    bool isMaxCapacityKnown() const { return maxCapacityKnown; }

    // Written by the main window, read by the doser settings dialog.
    QString componentName;

public slots:
    void showMain();
    void showW250WorkParam();

protected:
    void changeEvent(QEvent *event) override;
    bool isLiveValue(const Command &command) const override;
    QString valueRefusal(const Command &command, double value) const override;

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

private:
    void fillTexts();
    void connectFields();
    void sendHandCommand(quint8 code, double value);
    void showPageTogether(int page, void (W250::*slot)());
    void applyWeightDecimals(int decimals);
    void relabelWeightUnit(int unit);
    void applyTriacRule(int value, QComboBox *other, bool withBlind, QWidget *techLabel, QWidget *techField);

    Ui::W250UiClass *ui = nullptr; // owned
    int weightUnit = -1;
    int totalWeightUnit = -1;
    int weightDecimalsValue = 3;
    int totalWeightDecimals = -1;
    // The descriptors start at 0 decimals, so the first decimals answer aligns
    // them even when it matches the starting count.
    bool weightDecimalsAligned = false;
    bool maxCapacityKnown = false;
    double softwareVersion = 0;
    QString softwareVersionString;
    int startPage = 0;
    QPalette textPalette;
    QTimer bunkerTimer;
    QMessageBox *refusedValueBox = nullptr; // child, made on first use
};
