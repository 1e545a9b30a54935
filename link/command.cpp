/*
 * Fills a command descriptor and copies the fields its copies share.
 */
#include "command.h"

Command::Command(quint8 code, quint8 param, bool recipe, double a, double b, double c, int type,
                 quint8 attr, const QString &text)
    : commandCode(code), commandParam(param), dataType(type), description(text), inRecipe(recipe), x1(a),
      x2(b), x3(c), attribute(attr)
{
}

// Leaves enabled and readOnUpdate as the target has them. A field added to Command has to be added
// here too, or KVEL21Command's copies lose it.
void Command::copyCommonFields(const Command &other)
{
    commandCode = other.commandCode;
    commandParam = other.commandParam;
    dataType = other.dataType;
    description = other.description;
    value = other.value;
    inRecipe = other.inRecipe;
    x1 = other.x1;
    x2 = other.x2;
    x3 = other.x3;
    attribute = other.attribute;
}
