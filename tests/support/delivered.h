#pragma once

#include "simulatorprocess.h"

#include <QTest>

// What the doser delivered (its state file's totals) against what the panel
// counted: the panel counts each dose as the doser reports it, with 3 decimals.
inline void compareWithDelivered(double counted, SimulatorProcess &sim)
{
    const double delivered = sim.savedValue(0, 6); // weight total
    const double doses = sim.savedValue(0, 5);     // doses total
    QVERIFY2(doses >= 1, qPrintable(sim.statePath()));
    QVERIFY2(qAbs(counted - delivered) <= 0.0006 * doses,
             qPrintable(QStringLiteral("counted %1, delivered %2 in %3 doses").arg(counted).arg(delivered).arg(doses)));
}

// The same for the doser at a bus address of a line of several.
inline void compareWithDelivered(double counted, SimulatorProcess &sim, int address)
{
    const double delivered = sim.savedValue(0, 6, address);
    const double doses = sim.savedValue(0, 5, address);
    QVERIFY2(doses >= 1, qPrintable(QStringLiteral("doser %1 in %2").arg(address).arg(sim.statePath())));
    QVERIFY2(qAbs(counted - delivered) <= 0.0006 * doses,
             qPrintable(QStringLiteral("doser %1: counted %2, delivered %3 in %4 doses")
                            .arg(address)
                            .arg(counted)
                            .arg(delivered)
                            .arg(doses)));
}
