#include "commandpacking.h"

#include "command.h"

#include <cmath>

namespace {

const double integerMax = 4294967295.0; // what the doser reads back, unsigned 32 bits

bool isFixedType(int dataType)
{
    return dataType >= 0 && dataType <= 3;
}

bool integerFits(double x)
{
    return std::isfinite(x) && std::trunc(x) >= 0 && std::trunc(x) <= integerMax;
}

} // namespace

QString outOfRangeText(int dataType)
{
    QString low = QStringLiteral("0");
    QString high = QStringLiteral("4294967295");
    if (isFixedType(dataType)) {
        low = FixedValue{-8388608, dataType}.toText();
        high = FixedValue{8388607, dataType}.toText();
    }
    return QStringLiteral("значение вне допустимого диапазона: от %1 до %2").arg(low, high);
}

PackResult packCommandValue(const Command &command, double value, KVEL21DataPacket &packet)
{
    if (isFixedType(command.dataType)) {
        FixedValue fixed;
        if (FixedValue::fromDouble(value, command.dataType, &fixed) != FixedResult::Ok
            || !KVEL21DataPacket::fixedValueFits(fixed))
            return PackResult::OutOfRange;
        packet.setFixedValue(fixed);
        return PackResult::Packed;
    }
    if (command.dataType != 4)
        return PackResult::UnsupportedType;
    if (!integerFits(value))
        return PackResult::OutOfRange;
    packet.setIntegerValue(quint32(qint64(value)));
    return PackResult::Packed;
}

bool unpackCommandValue(Command &command, const KVEL21DataPacket &reply, QString *text, int *index)
{
    QString shown;
    int selection = 0;
    bool known = true;
    if (command.dataType >= 0 && command.dataType <= 3) {
        command.value = reply.fixedValue();
        // The reply's own decimals decide the text, not the descriptor's type.
        shown = QString::number(command.value, 'f', reply.data3);
    } else if (command.dataType == 4) {
        const quint32 v = reply.integerValue();
        command.value = v;
        shown = QString::number(v);
        selection = int(v);
    } else {
        known = false;
    }
    if (text)
        *text = shown;
    if (index)
        *index = selection;
    return known;
}
