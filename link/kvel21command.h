#pragma once

#include "command.h"

class KVEL21Command : public Command
{
public:
    enum CommandType { EXECUTE = 0, RO = 1, WO = 2, RW = 3, EEPROM_SAVED_RW = 4, UNCNOWNCOMANDTYPE = 5 };

    KVEL21Command(quint8 commandCode, quint8 commandParam, bool inRecipe, double x1, double x2, double x3,
                  int dataType, int commandType, quint8 attribute, const QString &description);
    // A copy starts with enabled and readOnUpdate set; an assigned one keeps its own.
    KVEL21Command(const KVEL21Command &other);
    KVEL21Command &operator=(const KVEL21Command &other);

    // The short-lived descriptor used to look a command up by code and parameter.
    static KVEL21Command lookup(quint8 code, quint8 param)
    {
        return KVEL21Command(code, param, false, 0, 0, 0, 8, UNCNOWNCOMANDTYPE, 0, QString());
    }

    int commandType = UNCNOWNCOMANDTYPE;
};
