#include "w250.h"

#include "kvel21command.h"

#include <cmath>

W250::W250(KVEL21Link *portLink, int a0, int a1, int a2, int a3, bool isRelayed, bool isActive,
           bool checkFirst, QObject *parent)
    : KVEL21Device(portLink, a0, a1, a2, a3, isRelayed, isActive, checkFirst, parent)
{
    softwareVersionString = QStringLiteral("--");
    setDeviceName(tr("Дозатор"));
    buildCommandSet();
    fillTexts();
}

W250::~W250() = default;

QString W250::weightUnitText() const
{
    switch (int(unitValue.value)) {
    case 0:
        return tr("г");
    case 1:
        return tr("кг");
    case 2:
        return tr("т");
    default:
        return QStringLiteral("--");
    }
}

QString W250::weightFormatText() const
{
    switch (weightDecimals()) {
    case 0:
        return QStringLiteral("0");
    case 1:
        return QStringLiteral("0.0");
    case 2:
        return QStringLiteral("0.00");
    case 3:
        return QStringLiteral("0.000");
    default:
        return QStringLiteral("--");
    }
}

double W250::maxCapacity() const
{
    return capacityValue.known ? capacityValue.value : 0;
}

WeightEntry W250::checkWeight(const QString &text, bool capacityBound) const
{
    // Rounded once, straight from the digits typed; the number handed on is
    // that rounded value, which every later rounding leaves as it is.
    FixedValue rounded;
    if (FixedValue::fromText(text, weightDecimals(), &rounded) != FixedResult::Ok)
        return checkWeight(std::nan(""), capacityBound);
    return checkWeight(rounded.toDouble(), capacityBound);
}

WeightEntry W250::checkWeight(double x, bool capacityBound) const
{
    if (capacityBound && capacityValue.known) {
        WeightEntry entry = checkWeightEntry(x, weightDecimals(), maxCapacity());
        if (!entry.accepted)
            entry.refusal += QStringLiteral(" (НПВ)");
        return entry;
    }
    // A batch may be many portions; beyond a million of the doser's units no
    // batch of one component makes sense, and every sum of portions stays
    // exact. Before the capacity is read, a dose is bound by what the wire carries.
    const double step = std::pow(10.0, -weightDecimals());
    const double limit = capacityBound ? 8388607 * step : 1e6 - step;
    return checkWeightEntry(x, weightDecimals(), limit);
}

QString W250::valueRefusal(const Command &command, double value) const
{
    // A dose (32/0 on the pages) or an order (37/0) the doser cannot weigh:
    // it would take the order and make nothing.
    if (command.commandParam == 0 && (command.commandCode == 32 || command.commandCode == 37)) {
        const WeightEntry entry = checkWeight(value, true);
        return entry.accepted ? QString() : entry.refusal;
    }
    // Ranges the pages state in their captions ("темп набора (1 - 16)").
    static const struct {
        quint8 code;
        int low;
        int high;
    } statedRanges[] = {{63, 1, 16}, {98, 0, 255}};
    for (const auto &range : statedRanges) {
        if (command.commandCode != range.code || command.commandParam != 0)
            continue;
        if (value >= range.low && value <= range.high)
            return QString();
        return QStringLiteral("значение вне допустимого диапазона: от %1 до %2").arg(range.low).arg(range.high);
    }
    return QString();
}

bool W250::isLiveValue(const Command &command) const
{
    // The weight and its counters (0/x) and the ADC code are measurements;
    // everything else is a setting of the doser.
    return command.commandCode == 0 || command.commandCode == 71;
}

void W250::sendHandCommand(quint8 code, double value)
{
    // Only the key counts: the doser's own descriptor decides the packing.
    const KVEL21Command probe = KVEL21Command::lookup(code, 0);
    setDeviceData(&probe, value, 0, 0);
}
