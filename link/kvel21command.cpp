/*
 * Adds the command kind to a descriptor and copies it without the enabled and readOnUpdate flags.
 */
#include "kvel21command.h"

KVEL21Command::KVEL21Command(quint8 code, quint8 param, bool recipe, double a, double b, double c,
                             int type, int kind, quint8 attr, const QString &text)
    : Command(code, param, recipe, a, b, c, type, attr, text), commandType(kind)
{
}

KVEL21Command::KVEL21Command(const KVEL21Command &other)
    : Command(other.commandCode, other.commandParam, other.inRecipe, 0, 0, 0, other.dataType, 0,
              other.description)
{
    // The zeros given to the base are placeholders: x1, x2, x3 and attribute are private there, so
    // this call brings them over, along with value.
    copyCommonFields(other);
    commandType = other.commandType;
}

KVEL21Command &KVEL21Command::operator=(const KVEL21Command &other)
{
    if (this != &other) {
        copyCommonFields(other);
        commandType = other.commandType;
    }
    return *this;
}
