/*
 * Converts between a command's value and a packet's data bytes, with the descriptor's dataType
 * choosing the format in both directions: 0 to 3 is fixed point, 4 is an integer, and other types
 * give false.
 */
#include "commandpacking.h"

#include "command.h"

bool packCommandValue(const Command &command, const QString &text, KVEL21DataPacket &packet)
{
    const double x = text.toDouble(); // text that is not a number gives 0
    if (command.dataType >= 0 && command.dataType <= 3) {
        packet.setFixedValue(x, command.dataType);
        return true;
    }
    if (command.dataType == 4) {
        // Going through qint64 drops the fraction and wraps a negative number into 32 bits: 12.7
        // goes out as 12, -1 as 4294967295.
        packet.setIntegerValue(quint32(qint64(x)));
        return true;
    }
    return false;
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
