#pragma once

#include <QString>

// The Modbus TCP server's settings: BATCHPANEL_MODBUS_LISTEN=host:port turns
// it on; BATCHPANEL_MODBUS_UNIT (default 1), BATCHPANEL_MODBUS_IDLE_S
// (default 60) and BATCHPANEL_MODBUS_WRITE=pause (the one write it takes).
// Settings it cannot use leave it off, with refusal saying why.
struct ModbusSettings
{
    bool enabled = false;
    QString host;
    quint16 port = 0; // 0: the system picks one (tests)
    int unit = 1;
    int idleSeconds = 60;
    bool pauseWrites = false;
    QString refusal;
};

ModbusSettings modbusSettings(const QString &listen, const QString &unit, const QString &idle, const QString &write);
ModbusSettings modbusSettingsFromEnvironment();
