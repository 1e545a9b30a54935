#pragma once

#include "kvel21packet.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>
#include <random>

// The simulated W250: its parameters, the weighing hopper and the work cycle.
// Time is given from outside (advance), so the model runs the same in tests
// and behind the pseudo-terminal.
class DoserModel
{
public:
    explicit DoserModel(quint32 seed = 1);

    // Process time runs this many times faster than the wall clock.
    void setSpeed(double factor);
    double speed() const { return m_speed; }

    // Executes a read (WTS clear) or write request and fills the reply's
    // code, index, value, status and ntxt. Returns false for a code/parameter
    // the doser does not have; the reply then carries zero data.
    bool handleRequest(const KVEL21DataPacket &request, KVEL21DataPacket &reply);

    // Moves the model on by this much wall-clock time.
    void advance(double realSeconds);

    quint8 statusByte() const;
    quint8 ntxt() const;
    double weight() const { return m_weight; }
    int phase() const { return m_phase; }
    int errorCode() const { return m_error; } // -1: none
    bool isWorking() const { return m_task != Task::None; }
    bool isFinished() const { return m_finished; }
    int weightDecimals() const;

    // The value a read of code/param returns, unpacked.
    double value(int code, int param) const;
    // What the EEPROM holds for code/param (counters unrounded).
    double storedValue(int code, int param) const { return stored(code, param); }
    // Stores a persistent value as the EEPROM holds it; false when it is not one.
    bool setStoredValue(int code, int param, double v);
    // True once after any persistent value changed.
    bool takePersistentChange();

    // What went out of the hopper: unload phases run (a stopped one too) and
    // the weight that left in them. The simulator's own counters, for tests to
    // check a batch against; no command reads them.
    int unloadCount() const { return m_unloadCount; }
    double unloadedWeight() const { return m_unloadedWeight; }
    // Restores them from the state file; false for values no run could reach.
    bool setUnloadCounters(int count, double weight);

    // Run-time faults.
    void raiseError(int code);
    // Raises error code when the doses-th dose from now has ended: in the
    // instant its weighing after the feed is done (last dose and counters
    // set), before an unload, so no answer ever shows the doser idle without
    // the error after that dose. A later call replaces an armed one.
    void raiseErrorAfterDoses(int doses, int code);
    void stopFeed();
    void putWeight(double x);
    // The next count orders (37) are answered as usual and make nothing; 0 cancels.
    void ignoreOrders(int count);
    // The next unload (38) is answered as usual and not carried out.
    void ignoreNextUnload();
    // The weight reading (0/0, and the ADC code behind it) is this many
    // divisions at the current decimals off the true weight, as a drifted
    // zero reads; the hopper itself and the empty band do not move.
    void setReadingOffset(int divisions);
    // True when the last write was an order or unload left undone by the above.
    bool lastWriteIgnored() const { return m_lastWriteIgnored; }

    // The write path of one command, with the value already unpacked.
    void write(int code, int param, double v);

    // lineFaults: the faults armed on the doser's line side, listed with its own.
    QString statusLine(const QStringList &lineFaults = {}) const;

    static constexpr double feedTimeout = 3.0;        // s without feed before error 8
    static constexpr double gateTime = 0.3;           // s a gate takes to open or close
    static constexpr double measureTime = 0.5;        // s of settling before a reading
    static constexpr double supplyHoldTime = 1.0;     // wall-clock s one 99/1 keeps the supply unloading
    static constexpr double fineFeedShare = 0.1;      // last share of a dose fed slowly
    static constexpr double fineFeedRate = 0.3;       // of the feed rate

private:
    enum class Task { None, Dose, Unload, Cycle };

    void startDose(double target, Task task);
    void startUnload();
    void stopWork(int phaseAfter);
    void enterNextPhase();
    double processPhase(double dt); // returns the time used
    void completeDose();
    double emptyBand() const;
    double weightReading() const;
    double stored(int code, int param) const;
    void store(int code, int param, double v);
    quint32 nextRandom();

    QHash<int, double> m_values;
    double m_speed = 1.0;
    double m_clock = 0.0;          // process seconds since start
    double m_weight = 0.0;
    double m_lastDose = 0.0;
    double m_throughput = 0.0;     // doses per minute
    double m_lastDoseAt = -1.0;
    int m_phase = 0;
    int m_error = -1;
    bool m_finished = true;
    bool m_persistentChanged = false;

    Task m_task = Task::None;
    QVector<int> m_steps;          // phases still to run, current first
    double m_phaseTime = 0.0;      // process seconds spent in the current phase
    double m_target = 0.0;
    double m_noise = 0.0;          // this dose's deviation from its target
    double m_finalWeight = 0.0;
    double m_weightBefore = 0.0;
    double m_unloadFrom = 0.0;
    double m_stall = 0.0;
    bool m_feedStopped = false;
    int m_dosesBeforeError = 0;    // armed by raiseErrorAfterDoses; 0: nothing armed
    int m_errorCodeAfterDoses = -1;
    double m_supplyLeft = 0.0;     // wall-clock seconds of supply unloading left
    int m_unloadCount = 0;
    double m_unloadedWeight = 0.0;
    int m_ordersToIgnore = 0;
    bool m_unloadToIgnore = false;
    bool m_lastWriteIgnored = false;
    int m_offsetDivisions = 0;

    std::mt19937 m_random;
};
