#pragma once

#include "portionlog.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <optional>

// At most this many dosers on this line (BATCHPANEL_DOSERS lists them).
constexpr int DOSER_COUNT = 4;

enum linestate { WORK_STATE = 0, STOP_STATE = 1, PAUSE_STATE = 2 };

// What lies in a doser's hopper for the batch, as the store's weightInHopperState keeps it.
enum HopperState {
    HopperClear = 0,     // nothing of the batch
    PortionOrdered = 1,  // a portion ordered and not counted yet
    AwaitingUnload = 2,  // counted into the batch (or sent to waste), its unload not yet confirmed by an empty hopper
};

// A doser's record in the batch, kept by its DoserCycle; weights in the doser's unit.
struct DoserInfo
{
    bool included = false;
    qint32 doserId = 0;
    QString tableName;
    QString productName;
    QString weightUnit;
    double doseFaultMinus = 0;
    double doseFaultPlus = 0;
    qint32 phaseDuration = 0; // ms
    qint32 lastTick = 0;      // lineClock ms
    qint32 phaseStart = 0;    // lineClock ms
    double taskWeight = 0;
    double doseWeight = 0;
    double haveDoneWeight = 0;
    double weightInHopper = 0;
    double lastDoseWeight = 0;
    quint32 portionsCounted = 0; // counts that went into the batch since it started here
    // As the store keeps it: what lies in the hopper for the batch.
    qint32 weightInHopperState = 0;
    qint32 workPhase = 0;           // 1 portion ordered, 0 check the hopper, 2 hopper not empty
    bool butchFinished = false;
    bool hasError = false;
    QString lastErrorText;
    bool isWorking = false; // as this pass's own weight read found the doser

    // Counting what went into the batch.
    qint64 doseCounterAtOrder = -1; // the doser's dose counter (0/5) when the pending portion was ordered; -1 unknown
    bool leftoverCheck = false;     // a new batch's first unload asks where what lies in the hopper goes
    // Where the operator said a leftover in the hopper goes, once asked.
    enum class Leftover { None, Asked, IntoBatch, Waste };
    Leftover leftover = Leftover::None;
    bool weightAnswered = false;    // this pass's weight read (0/0) was answered by the doser
    bool hopperEmpty = false;       // and the doser called its hopper empty (its status bit, or a reading within its band)
    int decimals = 3;               // the batch's weight decimals, kept from its start whatever 64/0 says later
    double orderedWeight = 0;       // the pending portion's order
    int unloadTries = 0;            // unloads sent for the counted portion without the hopper found empty
    QElapsedTimer unloadClock;      // since the last unload was sent
    // A last dose far off its order, read again before it counts: the reads so far.
    int doseReads = 0;
    qint64 doseReadCounter = -1;
    double doseReadWeight = 0;
    bool unsaved = false;           // haveDoneWeight holds a count the store has not taken yet
    QList<PortionCount> unsavedPortions; // the counts behind it, for the log, written with it
    QString toleranceErrorText;     // a portion outside its tolerance (error 6), logged and not yet reset
    QString unreadNotice;           // the doser's column while parameters it did not give stay unread
};

// One write queued by an operator entry, sent by the next kernel pass. A
// command that takes no value (an error reset) writes 0.
struct UserCommand
{
    QString deviceName;
    int code = 0;
    int param = 0;
    std::optional<double> value; // rounded to the decimals
    int decimals = 0;
    bool operator==(const UserCommand &o) const
    {
        return deviceName == o.deviceName && code == o.code && param == o.param && value == o.value
               && decimals == o.decimals;
    }
};
