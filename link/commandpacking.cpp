#include "commandpacking.h"

#include "command.h"

#include <QLocale>

#include <cmath>

namespace {

const double integerMax = 4294967295.0; // what the doser reads back, unsigned 32 bits

bool isFixedType(int dataType)
{
    return dataType >= 0 && dataType <= 3;
}

// Whether the number fits a value of that data type on the wire.
bool valueFits(int dataType, double x)
{
    if (isFixedType(dataType))
        return KVEL21DataPacket::fixedValueFits(x, dataType);
    return std::isfinite(x) && std::trunc(x) >= 0 && std::trunc(x) <= integerMax;
}

} // namespace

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

PackResult packCommandValue(const Command &command, double value, KVEL21DataPacket &packet)
{
    if (!isFixedType(command.dataType) && command.dataType != 4)
        return PackResult::UnsupportedType;
    if (!valueFits(command.dataType, value))
        return PackResult::OutOfRange;
    if (command.dataType == 4)
        packet.setIntegerValue(quint32(qint64(value)));
    else
        packet.setFixedValue(value, command.dataType);
    return PackResult::Packed;
}

double decimalRounded(double value, int decimals)
{
    // The fixed format takes a negative count as six, except the shortest form.
    if (decimals == QLocale::FloatingPointShortest)
        return value;
    if (decimals < 0)
        decimals = 6;
    // Beyond 22 decimals 10^decimals is no longer exact, and the rounding can
    // no longer reach the bytes of any data type (3 decimals at most, or an integer).
    if (decimals > 22 || !std::isfinite(value))
        return value;
    double scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    const double product = value * scale;
    // So far beyond every type's range that any rounding of it is refused alike.
    if (!(std::fabs(product) < 4503599627370496.0)) // 2^52
        return value;
    // The text rounds the exact binary value half away from zero. The product
    // has been rounded once already; only where that landed on a half does
    // its exact remainder decide the side.
    const double remainder = std::fma(value, scale, -product);
    double rounded = std::round(product);
    if (std::fabs(product - std::trunc(product)) == 0.5 && remainder != 0)
        rounded = remainder > 0 ? std::ceil(product) : std::floor(product);
    return rounded / scale;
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
