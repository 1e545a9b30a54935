#pragma once

#include "kvel21packet.h"

#include <QString>

class Command;

// Packs entered text into a request's data bytes by the descriptor's data type.
// Returns false (nothing packed) for a type that cannot be written.
bool packCommandValue(const Command &command, const QString &text, KVEL21DataPacket &packet);

// Reads a reply's data bytes by the descriptor's data type. Fills the display
// text and the selection index (combo and check boxes) and stores the number
// in the descriptor's value; returns false for a type that cannot be read
// (empty text, index 0, value untouched).
bool unpackCommandValue(Command &command, const KVEL21DataPacket &reply, QString *text, int *index);
