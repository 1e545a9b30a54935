// What the doser's answers say of the doser beyond the decoded values.
#include "w250.h"

#include "kvel21command.h"
#include "tracelog.h"

#include <cmath>

namespace {

// The ranges of the values the panel computes with. The doser formats its
// weights as 0, 0.0, 0.00 or 0.000 and weighs in г, кг or т; a weight it
// gives (НПВ, цена деления) comes in one of those formats, so with 0..3
// decimals, and above zero; its 24-bit mantissa keeps it at most 8388607.
// The version is a positive number.
bool isInStatedRange(const KVEL21DataPacket &packet)
{
    const quint32 n = packet.integerValue();
    const double x = packet.fixedValue();
    switch (packet.code * 256 + packet.index) {
    case 64 * 256:
        return n <= 3;
    case 65 * 256:
        return n <= 2;
    case 66 * 256:
    case 67 * 256:
        return packet.data3 <= 3 && std::isfinite(x) && x > 0;
    case 1 * 256 + 1:
        return std::isfinite(x) && x > 0;
    default:
        return true;
    }
}

} // namespace

bool W250::isUsableReply(const KVEL21DataPacket &packet) const
{
    return isInStatedRange(packet);
}

void W250::handleReply(const KVEL21DataPacket &packet, quint32, quint32)
{
    emit statusReceived(isWorkingStatus(packet.status), isHopperEmptyStatus(packet.status));

    // The link's stand-in for a missing answer carries zeros, not the doser's
    // settings: reading them as decimals, unit or outputs would reconfigure the
    // screen and the packing on every lost poll. Nor is it a weight.
    if (packet.replyKind == 2) {
        if (packet.code == 0 && packet.index == 0)
            weightValue.known = false;
        else if (packet.code == 0 && packet.index == 1)
            lastDoseValue.known = false;
        return;
    }
    if (!isInStatedRange(packet)) {
        refuseReply(packet);
        return;
    }
    refusedReplies.remove(packet.code * 256 + packet.index);

    const int v = int(packet.integerValue());
    switch (packet.code) {
    case 0:
        if (packet.index == 0)
            weightValue = {packet.fixedValue(), true};
        else if (packet.index == 1)
            lastDoseValue = {packet.fixedValue(), true};
        break;
    case 1:
        if (packet.index == 1) {
            versionValue = {packet.fixedValue(), true};
            softwareVersionString = QString::number(versionValue.value, 'g', 6);
        }
        break;
    case 64:
        if (packet.index == 0) {
            if (!decimalsValue.known || v != weightDecimals())
                applyWeightDecimals(v);
        } else if (packet.index == 1) {
            totalWeightDecimals = v;
        }
        break;
    case 66:
        if (packet.index == 0)
            capacityValue = {packet.fixedValue(), true};
        break;
    case 67:
        if (packet.index == 0)
            divisionValue = {packet.fixedValue(), true};
        break;
    case 33:
    case 34:
        if (packet.index == 0) {
            (packet.code == 33 ? tolerancePlusValue : toleranceMinusValue) = {packet.fixedValue(), true};
            emit toleranceAnswered(packet.code);
        }
        break;
    case 65:
        if (packet.index == 0) {
            if (v != int(unitValue.value)) {
                unitValue.value = v;
                emit weightUnitChanged(v);
            }
            unitValue.known = true;
        } else if (packet.index == 1) {
            totalWeightUnit = v;
        }
        break;
    default:
        break;
    }
}

// The doser has not given the parameter: what was taken before stays, the
// descriptors as they are, but nothing may count on it.
void W250::refuseReply(const KVEL21DataPacket &packet)
{
    const int key = packet.code * 256 + packet.index;
    switch (key) {
    case 64 * 256:
        decimalsValue.known = false;
        break;
    case 65 * 256:
        unitValue.known = false;
        break;
    case 66 * 256:
        capacityValue.known = false;
        break;
    case 67 * 256:
        divisionValue.known = false;
        break;
    case 1 * 256 + 1:
        versionValue.known = false;
        break;
    default:
        break;
    }
    // The doser repeats it on every read: once is enough.
    const quint32 raw = packet.integerValue();
    const auto reported = refusedReplies.constFind(key);
    if (reported != refusedReplies.cend() && *reported == raw)
        return;
    refusedReplies.insert(key, raw);
    const Command *own = ownCommand(key);
    // The caption without its unit tail ("знаков после запятой, вес", "цена деления,").
    const QString name = own ? own->description.section(QLatin1Char(','), 0, 0).trimmed() : QString();
    const bool integer = packet.code == 64 || packet.code == 65;
    const QString value = integer ? QString::number(raw) : QString::number(packet.fixedValue(), 'f', packet.data3);
    emit hasSysMes(QStringLiteral("недопустимое значение параметра %1/%2 (%3): %4")
                       .arg(QString::number(packet.code), QString::number(packet.index), name, value),
                   address0, address1, address2, address3);
}

void W250::applyWeightDecimals(int decimals)
{
    decimalsValue = {double(decimals), true};
    for (Command *command : std::as_const(commandSet)) {
        auto *own = dynamic_cast<KVEL21Command *>(command);
        if (!own) {
            logLine("ADC::replyPacketReceived dynamic_cast<const KVEL21Command *> KVEL21command ERROR\n");
            continue;
        }
        if (own->dataType == 4)
            continue;
        // Codes 80..95 are times and percentages with formats of their own;
        // 90 and 91 among them are weights.
        const int code = own->commandCode;
        if ((code & 0x50) == 0x50 && code != 90 && code != 91)
            continue;
        own->dataType = decimals; // 0..3: nothing else gets past the range check
    }
}
