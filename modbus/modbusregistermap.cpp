/*
 * Lays a snapshot out as a fixed-size array of registers, the line's own fields first and then one
 * block per doser. Each block is compared with the one kept from an earlier call, which drives its
 * change counter. The result therefore depends on earlier calls too, so one map must be fed by one
 * thread at a time, in snapshot order.
 */
#include "modbusregistermap.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

void put32(QVector<quint16> &r, int at, quint32 value)
{
    r[at] = quint16(value >> 16);
    r[at + 1] = quint16(value & 0xFFFF);
}

// A weight as a float and as an integer scaled by the decimals (1.235 with 3
// decimals is 1235), the integer held at its limits rather than wrapped.
void putWeight(QVector<quint16> &r, int at, double weight, int decimals)
{
    const float f = float(weight);
    quint32 bits = 0;
    // Copies the float's bits unchanged: 1.0 is 0x3F800000, so the registers read 0x3F80 and 0.
    std::memcpy(&bits, &f, sizeof bits);
    put32(r, at, bits);
    const double scaled = std::round(weight * std::pow(10.0, decimals));
    qint32 whole = 0;
    // NaN and infinity leave 0; the limits are tested before the cast, which is undefined outside
    // the integer's range.
    if (std::isfinite(scaled))
        whole = scaled >= double(std::numeric_limits<qint32>::max())   ? std::numeric_limits<qint32>::max()
                : scaled <= double(std::numeric_limits<qint32>::min()) ? std::numeric_limits<qint32>::min()
                                                                      : qint32(scaled);
    put32(r, at + 2, quint32(whole));
}

} // namespace

QVector<quint16> ModbusRegisterMap::registers(const ModbusLineValues &values)
{
    using namespace ModbusMap;
    QVector<quint16> r(registerCount, 0);
    r[MapVersion] = version;
    r[Heartbeat] = quint16(values.kernelPasses & 0xFFFF);
    r[LineState] = quint16(values.lineState);
    put32(r, BatchNumber, values.batchNumber);
    put32(r, WorkSeconds, values.workSeconds);
    for (int i = 0; i < values.dosers.size() && i < maxDosers; ++i) {
        const ModbusDoserValues &d = values.dosers.at(i);
        // The second doser (i = 1) starts at 10 + 32 = 42.
        const int b = FirstDoserBlock + i * doserBlockSize;
        r[b + BusAddress] = quint16(d.busAddress);
        r[b + Connected] = d.connected;
        r[b + ErrorPresent] = d.errorPresent;
        r[b + ErrorCode] = quint16(d.errorCode);
        r[b + WorkPhase] = quint16(d.workPhase);
        r[b + Decimals] = quint16(d.decimals);
        putWeight(r, b + WeightInHopper, d.weightInHopper, d.decimals);
        putWeight(r, b + LastDose, d.lastDose, d.decimals);
        putWeight(r, b + DoneWeight, d.doneWeight, d.decimals);
        putWeight(r, b + BatchWeight, d.batchWeight, d.decimals);
        putWeight(r, b + PortionWeight, d.portionWeight, d.decimals);
        put32(r, b + PortionsCounted, d.portionsCounted);
        // Takes the 28 registers before the counter, so that counting a change is not itself a
        // change. The kept block is empty at first, so a doser's first appearance counts as 1.
        const QVector<quint16> block = r.mid(b, ChangeCounter);
        if (block != m_previousBlocks[i]) {
            ++m_changes[i];
            m_previousBlocks[i] = block;
        }
        r[b + ChangeCounter] = m_changes[i];
    }
    return r;
}
