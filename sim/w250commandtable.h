#pragma once

#include <QtGlobal>

// The W250's own command table as the simulator serves it: every code and
// parameter the panel knows, how its value travels and what a fresh doser holds.
struct W250CommandInfo
{
    quint8 code;
    quint8 param;
    qint8 dataType;      // 0..3 fixed point with that many decimals, 4 integer
    bool weightValued;   // packed with the doser's current weight decimals (64/0)
    bool persistent;     // kept in the doser's EEPROM (the --state file)
    bool writable;       // a write changes the value (others are read-only or execute)
    double factoryValue;
    const char *name;    // short English label for traces
};

constexpr int W250DataTypeInteger = 4;

// Key as the panel builds it: code * 256 + parameter.
constexpr int w250Key(int code, int param) { return code * 256 + param; }

int w250CommandCount();
const W250CommandInfo &w250Command(int i);
// nullptr when the doser has no such code/parameter.
const W250CommandInfo *findW250Command(int code, int param);
