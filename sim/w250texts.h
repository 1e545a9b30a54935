#pragma once

#include <QString>

// The doser's error and work-phase texts, for the simulator's own status
// and trace lines (the panel keeps its own copy).
QString w250ErrorText(int code);
QString w250PhaseText(int phase);

// Work phases the simulated doser reports in ntxt.
enum W250Phase {
    PhaseReady = 0,
    PhaseMeasureBefore = 2,
    PhaseMeasureAfter = 3,
    PhaseDosing = 4,
    PhaseFeedGateOpening = 6,
    PhaseFeedGateClosing = 7,
    PhaseUnloading = 8,
    PhaseUnloadGateOpening = 9,
    PhaseUnloadGateClosing = 10,
    PhaseStopped = 11,
    PhaseSupplyUnloading = 21,
};

// Error codes the simulated doser raises by itself.
enum W250Error {
    ErrorNoFeed = 8,
    ErrorHopperNotEmpty = 9,
};
