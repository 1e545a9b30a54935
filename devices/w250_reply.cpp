// What the doser's answers say of the doser beyond the decoded values.
#include "w250.h"

#include "kvel21command.h"
#include "tracelog.h"

void W250::handleReply(const KVEL21DataPacket &packet, quint32, quint32)
{
    emit statusReceived((packet.status & 0x02) != 0, (packet.status & 0x10) != 0);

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

void W250::applyWeightDecimals(int decimals)
{
    decimalsValue = {double(decimals), true};
    const int dataType = (decimals >= 1 && decimals <= 3) ? decimals : 0;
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
        own->dataType = dataType;
    }
}
