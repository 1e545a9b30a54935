#include "commandpacking.h"

#include "command.h"

#include <cmath>

namespace {

const double integerMax = 4294967295.0; // what the doser reads back, unsigned 32 bits

bool isFixedType(int dataType)
{
    return dataType >= 0 && dataType <= 3;
}

} // namespace

bool commandValueFits(int dataType, double x)
{
    if (isFixedType(dataType))
        return KVEL21DataPacket::fixedValueFits(x, dataType);
    if (dataType == 4)
        return std::isfinite(x) && std::trunc(x) >= 0 && std::trunc(x) <= integerMax;
    return false;
}

QString outOfRangeText(int dataType)
{
    QString low = QStringLiteral("0");
    QString high = QStringLiteral("4294967295");
    if (isFixedType(dataType)) {
        const double scale = std::pow(10.0, dataType);
        low = QString::number(-8388608.0 / scale, 'f', dataType);
        high = QString::number(8388607.0 / scale, 'f', dataType);
    }
    return QStringLiteral("значение вне допустимого диапазона: от %1 до %2").arg(low, high);
}

PackResult packCommandValue(const Command &command, const QString &text, KVEL21DataPacket &packet)
{
    if (!isFixedType(command.dataType) && command.dataType != 4)
        return PackResult::UnsupportedType;
    const double x = text.toDouble(); // text that is not a number gives 0
    if (!commandValueFits(command.dataType, x))
        return PackResult::OutOfRange;
    if (command.dataType == 4)
        packet.setIntegerValue(quint32(qint64(x)));
    else
        packet.setFixedValue(x, command.dataType);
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
