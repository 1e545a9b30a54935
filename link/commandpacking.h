#pragma once

#include "fixedvalue.h"
#include "kvel21packet.h"

#include <QString>

class Command;

enum class PackResult {
    Packed,
    UnsupportedType, // the descriptor's type cannot be written
    OutOfRange,      // the value does not fit the type's format (also NaN, infinity)
};

// Packs a number into a request's data bytes by the descriptor's data type:
// fixed point rounded to the type's decimals by FixedValue::fromDouble, an
// integer truncated. The one place a written value's range is checked; nothing is
// packed unless the result is Packed. Callers turn the code into a message.
PackResult packCommandValue(const Command &command, double value, KVEL21DataPacket &packet);

// What the operator is told when an entry does not fit, with the type's range.
QString outOfRangeText(int dataType);

// Reads a reply's data bytes by the descriptor's data type. Fills the display
// text and the selection index (combo and check boxes) and stores the number
// in the descriptor's value; returns false for a type that cannot be read
// (empty text, index 0, value untouched).
bool unpackCommandValue(Command &command, const KVEL21DataPacket &reply, QString *text, int *index);
