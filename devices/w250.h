#pragma once

#include "kvel21device.h"
#include "weightentry.h"

// The W250 weighing doser: its command set and texts on the KVEL21 engine,
// and what it has said of itself. Its screen is W250Page.
class W250 : public KVEL21Device
{
    Q_OBJECT
public:
    // A value of the doser with whether the doser really said it: until then
    // value is the panel's placeholder. A live weight is known only while the
    // doser answered its last read; a setting stays known once said.
    struct KnownValue
    {
        double value = 0;
        bool known = false;
    };

    W250(KVEL21Link *link, int address0, int address1, int address2, int address3, bool relayed, bool active,
         bool needToBeChecked, QObject *parent = nullptr);
    ~W250() override;

    void buildCommandSet() override;
    void updateControls() override {}
    void handleReply(const KVEL21DataPacket &packet, quint32 number, quint32 expected) override;

    // What a reply's status byte says of the doser.
    static bool isWorkingStatus(quint8 status) { return status & 0x02; }
    static bool isHopperEmptyStatus(quint8 status) { return status & 0x10; }

    KnownValue weight() const { return weightValue; }               // 0/0, in the doser's unit
    KnownValue lastDose() const { return lastDoseValue; }           // 0/1
    KnownValue decimals() const { return decimalsValue; }           // 64/0; placeholder 3
    KnownValue capacity() const { return capacityValue; }           // 66/0 (НПВ)
    KnownValue division() const { return divisionValue; }           // 67/0 (цена деления)
    KnownValue tolerancePlus() const { return tolerancePlusValue; } // 33/0
    KnownValue toleranceMinus() const { return toleranceMinusValue; } // 34/0
    KnownValue unit() const { return unitValue; }                   // 65/0: 0 g, 1 kg, 2 t; placeholder -1
    KnownValue softwareVersion() const { return versionValue; }     // 1/1

    QString weightUnitText() const;
    QString weightFormatText() const;
    int weightDecimals() const { return int(decimalsValue.value); }
    QString softwareVersionText() const { return softwareVersionString; }
    // The maximum weighing capacity (НПВ, 66/0) as the doser gave it; 0 until read.
    double maxCapacity() const;
    // A weight entered for this doser: at most its capacity where capacityBound
    // (a portion, a tolerance, a dose), else at most the largest weight the
    // line keeps; refusal names the limit.
    WeightEntry checkWeight(const QString &text, bool capacityBound) const;
    WeightEntry checkWeight(double x, bool capacityBound) const;
    // Until the doser has really answered them, the decimals (3) and the
    // capacity (0) are placeholders, not the doser's values. An answer out
    // of a parameter's range counts as none: the value stays what it was,
    // unknown, and hasSysMes names it once.
    bool isWeightDecimalsKnown() const { return decimalsValue.known; }
    bool isMaxCapacityKnown() const { return capacityValue.known; }

    // Writes a command of parameter 0 by its code, packed by the doser's own
    // descriptor: what the hand controls send.
    void sendHandCommand(quint8 code, double value);

    // Written by the main window, read by the doser settings dialog.
    QString componentName;

public slots:
    // The error and work-phase texts anew, in the language now set.
    void retranslate() { fillTexts(); }

signals:
    // Every reply's status, a missing answer's too: whether the doser works
    // and whether its hopper is empty.
    void statusReceived(bool working, bool hopperEmpty);
    // The doser named another unit (65/0) than it had.
    void weightUnitChanged(int unit);
    // The doser answered a tolerance (33/0 "+", 34/0 "-"): code says which.
    void toleranceAnswered(int code);

protected:
    bool isLiveValue(const Command &command) const override;
    QString valueRefusal(const Command &command, double value) const override;
    bool isUsableReply(const KVEL21DataPacket &packet) const override;

private:
    void fillTexts();
    void applyWeightDecimals(int decimals);
    void refuseReply(const KVEL21DataPacket &packet);

    KnownValue weightValue;
    KnownValue lastDoseValue;
    // The descriptors start at 0 decimals, so the first decimals answer aligns
    // them even when it matches the starting count.
    KnownValue decimalsValue{3, false};
    KnownValue capacityValue;
    KnownValue unitValue{-1, false};
    KnownValue divisionValue;
    KnownValue tolerancePlusValue;
    KnownValue toleranceMinusValue;
    KnownValue versionValue;
    // The raw data of the last out-of-range answer reported, by command key.
    QHash<int, quint32> refusedReplies;
    int totalWeightUnit = -1;
    int totalWeightDecimals = -1;
    QString softwareVersionString;
};
