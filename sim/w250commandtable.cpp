/*
 * Keeps the simulated doser's commands in one constant array and hands rows out by position or by
 * code and parameter. Callers that need every command loop from 0 to w250CommandCount() - 1 with
 * w250Command(); callers with a code and parameter in hand use findW250Command(). Rows hold
 * factory values and traits, not live ones, so a model has to keep its current values elsewhere.
 * The array lives as long as the program, so a returned reference or pointer stays valid and is
 * not to be deleted.
 */
#include "w250commandtable.h"

namespace {

// Factory values of a 50 kg weighing doser with a vibratory feeder.
// Execute-only codes are "writable" = false: a write runs the action and the
// value read back is the last data the panel sent.
const W250CommandInfo table[] = {
    // code param type weight persist write factory name
    {0, 0, 0, true, false, false, 0.0, "weight"},
    {0, 1, 0, true, false, false, 0.0, "last dose weight"},
    {0, 2, 4, false, true, true, 0, "doses this shift"},
    {0, 3, 4, false, true, true, 0, "weight this shift"},
    {0, 5, 4, false, true, false, 0, "doses total"},
    {0, 6, 4, false, true, false, 0, "weight total"},
    {0, 8, 0, true, false, false, 0.0, "throughput, doses/min"},
    {1, 1, 2, false, false, false, 2.15, "software version"},
    {17, 0, 4, false, false, false, 0, "reset error"},
    {30, 0, 4, false, false, false, 0, "sub-level link error"},
    {32, 0, 0, true, true, true, 10.0, "dose weight"},
    {33, 0, 0, true, true, true, 0.05, "tolerance +"},
    {34, 0, 0, true, true, true, 0.05, "tolerance -"},
    {36, 0, 4, false, false, false, 0, "dose (stored weight)"},
    {37, 0, 0, true, false, false, 0.0, "dose weight given"},
    {38, 0, 4, false, false, false, 0, "unload hopper"},
    {40, 0, 4, false, false, false, 0, "run cycle"},
    {43, 0, 4, false, false, false, 0, "stop"},
    {44, 0, 0, true, true, true, 150.0, "feed rate per min"},
    {45, 0, 4, false, false, false, 0, "start through-flow"},
    {47, 0, 4, false, false, false, 0, "tare"},
    {48, 0, 4, false, false, false, 0, "test mode"},
    {49, 0, 4, false, true, true, 0, "TRIAC1"},
    {50, 0, 4, false, true, true, 1, "TRIAC2"},
    {51, 0, 4, false, true, true, 1, "TRIAC3"},
    {52, 0, 4, false, true, true, 3, "TRIAC4"},
    {53, 0, 4, false, true, true, 3, "TRIAC5"},
    {54, 0, 4, false, true, true, 0, "dosing algorithm"},
    {55, 0, 4, false, true, true, 0, "shutter mode"},
    {56, 0, 4, false, true, true, 0, "work sequence"},
    {57, 0, 4, false, true, true, 0, "unload mode"},
    {58, 0, 4, false, true, true, 1, "zero check"},
    {59, 0, 4, false, true, true, 1, "product check"},
    {60, 0, 4, false, true, true, 0, "through-flow mode"},
    {61, 0, 4, false, true, true, 0, "through-flow rate check"},
    {62, 0, 4, false, true, true, 0, "ready signal"},
    {63, 0, 4, false, true, true, 1, "dosing speed"},
    {64, 0, 4, false, true, true, 3, "weight decimals"},
    {64, 1, 4, false, true, true, 1, "total decimals"},
    {65, 0, 4, false, true, true, 1, "weight unit"},
    {65, 1, 4, false, true, true, 1, "total unit"},
    {66, 0, 0, true, true, true, 50.0, "capacity"},
    {67, 0, 0, true, true, true, 0.005, "division"},
    {68, 0, 0, true, true, true, 20.0, "reference weight"},
    {71, 0, 4, false, false, false, 0, "ADC code"},
    {73, 0, 4, false, false, false, 0, "calibrate zero"},
    {74, 0, 4, false, false, false, 0, "calibrate span"},
    {75, 0, 0, true, true, true, 0.02, "stability criterion"},
    {76, 0, 4, false, true, true, 1, "filter cut-off: index of 25, 12.5, 6.5, 3 Hz, auto"},
    {77, 0, 0, true, true, true, 0.1, "object threshold"},
    {80, 0, 2, false, true, true, 3.0, "unload time, s"},
    {81, 0, 2, false, true, true, 0.5, "feed agitator on, s"},
    {82, 0, 2, false, true, true, 0.5, "feed agitator off, s"},
    {83, 0, 2, false, true, true, 0.5, "unload agitator on, s"},
    {84, 0, 2, false, true, true, 0.5, "unload agitator off, s"},
    {85, 0, 2, false, true, true, 2.0, "coarse dosing time, s"},
    {86, 0, 2, false, true, true, 1.0, "operation 1 time, s"},
    {87, 0, 2, false, true, true, 1.0, "operation 2 time, s"},
    {88, 0, 2, false, true, true, 10.0, "through-flow unload period, s"},
    {89, 0, 2, false, true, true, 60.0, "auto-tare period, s"},
    {90, 0, 0, true, true, true, 0.0, "reject below"},
    {91, 0, 0, true, true, true, 50.0, "reject above"},
    {92, 0, 1, false, true, true, 50.0, "conveyor speed, %"},
    {93, 0, 2, false, true, true, 0.5, "reject delay, s"},
    {94, 0, 2, false, true, true, 1.0, "reject time, s"},
    {95, 0, 4, false, true, true, 5, "conveyor measuring time"},
    {96, 0, 0, true, true, true, 0.2, "shutter closes on last"},
    {97, 0, 0, true, true, true, 1.0, "coarse off on last"},
    {98, 0, 4, false, true, true, 128, "piece feed speed"},
    {99, 0, 4, false, false, false, 0, "unload supply hopper"},
};

// Taken from the array itself, so a row added or removed above needs no second edit. The cast to
// int lets callers loop with a plain int index.
constexpr int tableSize = int(sizeof(table) / sizeof(table[0]));

} // namespace

int w250CommandCount()
{
    return tableSize;
}

// The index is a position in the table, not a command code: index 10 is the row of code 32,
// because codes have gaps and some have several parameters.
const W250CommandInfo &w250Command(int i)
{
    // There is no range check: i must lie between 0 and w250CommandCount() - 1, and anything else
    // reads outside the array.
    return table[i];
}

// Walks the table from the top until code and parameter both match. 64/0 gives the weight decimals
// and 64/1 the total decimals, while 64/2 runs through all rows and gives nullptr.
const W250CommandInfo *findW250Command(int code, int param)
{
    // The loop variable must stay a reference: its address is returned, and the address of a copy
    // would dangle. The first match wins, so a second row with the same code and parameter would
    // never be found.
    for (const W250CommandInfo &c : table)
        if (c.code == code && c.param == param)
            return &c;
    // Gaps such as 0/4 or 35/0 end here, so test the result before using it. The comparison is
    // made in int, so code 288 does not wrap round to 32 but ends here too.
    return nullptr;
}
