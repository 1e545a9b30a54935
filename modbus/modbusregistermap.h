#pragma once

#include <QList>
#include <QVector>

// What the plant's SCADA reads of the line: a value snapshot the window
// takes after each kernel pass.
struct ModbusDoserValues
{
    int busAddress = 0;
    bool connected = false;
    bool errorPresent = false;
    int errorCode = 0;
    int workPhase = 0;
    int decimals = 0;
    double weightInHopper = 0;
    double lastDose = 0;
    double doneWeight = 0;
    double batchWeight = 0;
    double portionWeight = 0;
    quint32 portionsCounted = 0;
};

struct ModbusLineValues
{
    quint32 kernelPasses = 0;
    int lineState = 1;       // 0 work, 1 stop, 2 pause
    quint32 batchNumber = 0;
    quint32 workSeconds = 0; // of work in the current batch
    QList<ModbusDoserValues> dosers;
};

// The input registers, protocol address from 0. A 32-bit value is two
// registers, high word first.
namespace ModbusMap {
constexpr quint16 version = 1;
enum LineRegister {
    MapVersion = 0,
    Heartbeat = 1,
    LineState = 2,
    BatchNumber = 3, // 32-bit
    WorkSeconds = 5, // 32-bit
    FirstDoserBlock = 10,
};
constexpr int doserBlockSize = 32;
constexpr int maxDosers = 4;
constexpr int registerCount = FirstDoserBlock + maxDosers * doserBlockSize;
// Offsets inside a doser's block, which starts at
// FirstDoserBlock + doserBlockSize x its position in the line's doser list.
enum DoserRegister {
    BusAddress = 0,
    Connected = 1,
    ErrorPresent = 2,
    ErrorCode = 3,
    WorkPhase = 4,
    Decimals = 5,
    WeightInHopper = 6, // float (2 registers), then scaled int32 (2)
    LastDose = 10,
    DoneWeight = 14,
    BatchWeight = 18,
    PortionWeight = 22,
    PortionsCounted = 26, // 32-bit
    ChangeCounter = 28,
};
} // namespace ModbusMap

// Turns snapshots into registers, counting per doser block every change
// of what the block says.
class ModbusRegisterMap
{
public:
    QVector<quint16> registers(const ModbusLineValues &values);

private:
    QVector<quint16> m_previousBlocks[ModbusMap::maxDosers];
    quint16 m_changes[ModbusMap::maxDosers] = {};
};
