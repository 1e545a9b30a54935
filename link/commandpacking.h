#pragma once

#include "kvel21packet.h"

#include <QString>

class Command;

enum class PackResult {
    Packed,
    UnsupportedType, // the descriptor's type cannot be written
    OutOfRange,      // the value does not fit the type's format (also NaN, infinity)
};

// Packs entered text into a request's data bytes by the descriptor's data type.
// Text that is not a number packs as 0. Nothing is packed unless the result is Packed.
PackResult packCommandValue(const Command &command, const QString &text, KVEL21DataPacket &packet);

// Whether the number fits a value of that data type on the wire.
bool commandValueFits(int dataType, double x);
// What the operator is told when an entry does not fit, with the type's range.
QString outOfRangeText(int dataType);

// Reads a reply's data bytes by the descriptor's data type. Fills the display
// text and the selection index (combo and check boxes) and stores the number
// in the descriptor's value; returns false for a type that cannot be read
// (empty text, index 0, value untouched).
bool unpackCommandValue(Command &command, const KVEL21DataPacket &reply, QString *text, int *index);
