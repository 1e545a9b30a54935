#pragma once

#include <QList>
#include <QString>

class DoserModel;

// A doser of the line and its bus address.
struct AddressedDoser
{
    int address = 1;
    DoserModel *model = nullptr;
};

// The doser's EEPROM on disk: one "code/param value" line per persistent value,
// then the simulator's own unload counters as "unloads N" and "unloaded W".
// Loading fills only the values the file holds well-formed; the rest stay at
// their factory values. Both return false with a reason in message.
bool loadDoserState(DoserModel &model, const QString &path, QString *message);
bool saveDoserState(const DoserModel &model, const QString &path, QString *message);

// Several dosers keep their parameters in one file: a line "doser N" starts
// those of the doser at bus address N. Lines before any such line are the
// first doser's, so a file of one doser reads as it always did, and a line of
// one doser is written without it. Lines of a doser not on the line are unusable.
bool loadDoserStates(const QList<AddressedDoser> &dosers, const QString &path, QString *message);
bool saveDoserStates(const QList<AddressedDoser> &dosers, const QString &path, QString *message);
