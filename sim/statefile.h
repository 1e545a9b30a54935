#pragma once

#include <QString>

class DoserModel;

// The doser's EEPROM on disk: one "code/param value" line per persistent value,
// then the simulator's own unload counters as "unloads N" and "unloaded W".
// Loading fills only the values the file holds well-formed; the rest stay at
// their factory values. Both return false with a reason in message.
bool loadDoserState(DoserModel &model, const QString &path, QString *message);
bool saveDoserState(const DoserModel &model, const QString &path, QString *message);
