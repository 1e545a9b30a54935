#pragma once

#include <QString>

// Why a port cannot be opened, found again after SerialPort::open failed (the
// port keeps no reason of its own): the system's reason, "not a serial port",
// or a COMn name that maps to nothing.
QString portRefusal(const QString &name);
