#pragma once

// Texts the line controller writes: its numbers and the joined doser address,
// one form for every part of the window. Numbers on screen, in log lines and
// in recipes take the batch store's number format.
#include "storednumber.h"

#include <QString>

// Four address bytes in decimal without separators: how dosers are matched
// and how each doser's batch table is named.
inline QString joinedAddress(int a0, int a1, int a2, int a3)
{
    return QStringLiteral("%1%2%3%4").arg(a0).arg(a1).arg(a2).arg(a3);
}
