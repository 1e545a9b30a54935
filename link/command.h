#pragma once

#include <QString>

// A device command descriptor: code and parameter, packing, description, the
// last value read and the flags that decide when the engine reads or writes it.
// A plain value; a device keeps its own descriptors and looks them up by key.
class Command
{
public:
    Command(quint8 commandCode, quint8 commandParam, bool inRecipe, double x1, double x2, double x3,
            int dataType, quint8 attribute, const QString &description);
    // A device owns its KVEL21 descriptors through Command pointers and tells
    // the protocol by their dynamic type.
    virtual ~Command() = default;
    Command(const Command &other) = default;
    Command &operator=(const Command &other) = default;

    int key() const { return commandCode * 256 + commandParam; }

    quint8 commandCode = 0;
    quint8 commandParam = 0;
    int dataType = 8;
    QString description;
    double value = 0;
    bool inRecipe = false;
    bool enabled = true;
    bool readOnUpdate = true;

protected:
    // Copies what every descriptor copy takes; the flags are the caller's choice.
    void copyCommonFields(const Command &other);

private:
    double x1 = 0, x2 = 0, x3 = 0; // carried along, read by nothing
    quint8 attribute = 0;
};
