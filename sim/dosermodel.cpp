/*
 * Simulates a doser that answers request packets while its hopper fills and empties in process
 * time. Settings and dose counters sit in one table keyed by code and param; handleRequest writes
 * there, starts work through the execute commands and reads the reply back. Work is a queue of
 * phases in m_steps, and the running task moves through them as advance is called. An error drops
 * the queue and blocks new doses and unloads until code 17 clears it.
 */
#include "dosermodel.h"

#include "w250commandtable.h"
#include "w250texts.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace {

// Flags are combined with or: a finished dose in automatic mode with an empty hopper gives 0x01 +
// 0x04 + 0x10 = 0x15.
enum StatusBits : quint8 {
    StatusFinished = 0x01,
    StatusWorking = 0x02,
    StatusAutomatic = 0x04,
    StatusHopperEmpty = 0x10,
    StatusError = 0x80,
};

// Codes whose value the hopper and the counters produce, not the EEPROM.
bool isLiveValue(int code, int param)
{
    return (code == 0 && (param == 0 || param == 1 || param == 8)) || code == 71;
}

} // namespace

DoserModel::DoserModel(quint32 seed)
    : m_random(seed)
{
    for (int i = 0; i < w250CommandCount(); ++i) {
        const W250CommandInfo &c = w250Command(i);
        m_values.insert(w250Key(c.code, c.param), c.factoryValue);
    }
}

void DoserModel::setSpeed(double factor)
{
    // Zero, a negative factor or NaN keeps the previous speed, so process time cannot stand still
    // or run backwards.
    if (factor > 0)
        m_speed = factor;
}

double DoserModel::stored(int code, int param) const
{
    return m_values.value(w250Key(code, param), 0.0);
}

void DoserModel::store(int code, int param, double v)
{
    const int key = w250Key(code, param);
    const W250CommandInfo *c = findW250Command(code, param);
    // Rewriting the same value does not raise the flag, so a repeated setting causes no needless
    // saving.
    if (c && c->persistent && m_values.value(key) != v)
        m_persistentChanged = true;
    m_values.insert(key, v);
}

int DoserModel::weightDecimals() const
{
    // Clamped as a double: a nonsense value such as 2^31 does not fit an int.
    return int(std::clamp(stored(64, 0), 0.0, 3.0));
}

// With a capacity of 1000 and code 67 at 5 the band is 10; code 67 takes over once it exceeds 1 %
// of the capacity.
double DoserModel::emptyBand() const
{
    // A doser calls its hopper empty within 1 % of its capacity.
    return std::max(0.01 * stored(66, 0), stored(67, 0));
}

double DoserModel::weightReading() const
{
    // The offset counts display divisions: at 2 decimals an offset of 3 adds 0.03. It alters the
    // reading alone; dosing, unloading and the empty test work on m_weight.
    return m_weight + m_offsetDivisions * std::pow(10.0, -weightDecimals());
}

quint32 DoserModel::nextRandom()
{
    return quint32(m_random());
}

double DoserModel::value(int code, int param) const
{
    if (code == 0) {
        switch (param) {
        case 0: return weightReading();
        case 1: return m_lastDose;
        case 8: return m_throughput;
        // Rounded on reading, while the table keeps the exact sum so that rounding does not add
        // up: three doses of 0.4 read as 0, 1 and 1.
        case 2: case 3: case 5: case 6: return std::round(stored(code, param));
        default: break;
        }
    }
    if (code == 71) {
        // A capacity of zero or less is replaced by 1 to keep the division defined. A half full
        // hopper reads 120000 + 350000 = 470000.
        const double capacity = stored(66, 0) > 0 ? stored(66, 0) : 1.0;
        return std::round(120000.0 + 700000.0 * weightReading() / capacity);
    }
    return stored(code, param);
}

// Puts a persistent value into the table without going through store(), so m_persistentChanged
// stays as it was. Codes that are unknown or not persistent, and values that are not finite, are
// refused.
bool DoserModel::setStoredValue(int code, int param, double v)
{
    const W250CommandInfo *c = findW250Command(code, param);
    if (!c || !c->persistent || !std::isfinite(v))
        return false;
    m_values.insert(w250Key(code, param), v);
    return true;
}

bool DoserModel::setUnloadCounters(int count, double weight)
{
    // Both counters are checked before either is set, so a refused call leaves the pair unchanged.
    if (count < 0 || !std::isfinite(weight))
        return false;
    m_unloadCount = count;
    m_unloadedWeight = weight;
    return true;
}

// Reading the flag clears it: a second call returns false until something persistent changes
// again, so the caller has to act on a true result.
bool DoserModel::takePersistentChange()
{
    const bool changed = m_persistentChanged;
    m_persistentChanged = false;
    return changed;
}

quint8 DoserModel::statusByte() const
{
    quint8 s = 0;
    if (m_finished)
        s |= StatusFinished;
    if (m_task != Task::None)
        s |= StatusWorking;
    if (stored(48, 0) == 0)
        s |= StatusAutomatic;
    // Judged by the absolute weight, so a slightly negative hopper also counts as empty. This is
    // the same band startDose uses to accept an order.
    if (std::fabs(m_weight) <= emptyBand())
        s |= StatusHopperEmpty;
    if (m_error >= 0)
        s |= StatusError;
    return s;
}

// One byte carries either an error code or a phase; StatusError in the status byte tells which.
// The supply unloading phase shows while no task runs and its hold time lasts.
quint8 DoserModel::ntxt() const
{
    if (m_error >= 0)
        return quint8(m_error);
    if (m_task == Task::None && m_supplyLeft > 0)
        return PhaseSupplyUnloading;
    return quint8(m_phase);
}

// Any data is written before the value is read back, so the reply shows the outcome: a refused
// setting returns the old value. An unknown command gets a reply of integer 0 with the current
// status, and the result is false.
bool DoserModel::handleRequest(const KVEL21DataPacket &request, KVEL21DataPacket &reply)
{
    const W250CommandInfo *c = findW250Command(request.code, request.index);
    reply.code = request.code;
    reply.index = request.index;
    reply.setIntegerValue(0);
    if (c && (request.zerobyte & DataWTS)) {
        const double v = c->dataType == W250DataTypeInteger ? double(request.integerValue())
                                                            : request.fixedValue();
        write(c->code, c->param, v);
    }
    if (c) {
        const double v = value(c->code, c->param);
        // Going through qint64 gives negative values a defined wrap: -1 is sent as 0xFFFFFFFF.
        // Converting a negative double straight to quint32 would be undefined.
        if (c->dataType == W250DataTypeInteger)
            reply.setIntegerValue(quint32(qint64(std::llround(v))));
        else
            reply.setFixedValue(v, c->weightValued ? weightDecimals() : c->dataType);
    }
    reply.status = statusByte();
    reply.ntxt = ntxt();
    return c != nullptr;
}

void DoserModel::write(int code, int param, double v)
{
    m_lastWriteIgnored = false;
    const W250CommandInfo *c = findW250Command(code, param);
    if (!c || !std::isfinite(v))
        return;
    // Plain settings end here: they are stored and start no work. Codes that get past this block
    // are execute commands or read-only values.
    if (c->writable) {
        // Values the panel could not show are refused, as the doser's own menu would.
        if (code == 64 && (v < 0 || v > 3))
            return;
        if (code == 65 && (v < 0 || v > 2))
            return;
        store(code, param, v);
        return;
    }
    if (isLiveValue(code, param) || (code == 0) || code == 1 || code == 30)
        return; // read-only
    store(code, param, v); // an execute command reads back its last data
    switch (code) {
    case 17:
        if (m_error >= 0) {
            m_error = -1;
            m_phase = PhaseReady;
        }
        break;
    // Code 36 doses the target stored under code 32, while code 37 carries its target in the write
    // itself.
    case 36:
        startDose(stored(32, 0), Task::Dose);
        break;
    case 37:
        // An ignored order still reads back its value, since it was stored above, but no dose
        // starts. Each one uses up one of the armed count.
        if (m_ordersToIgnore > 0) {
            --m_ordersToIgnore;
            m_lastWriteIgnored = true;
            break;
        }
        startDose(v, Task::Dose);
        break;
    case 38:
        if (m_unloadToIgnore) {
            m_unloadToIgnore = false;
            m_lastWriteIgnored = true;
            break;
        }
        startUnload();
        break;
    case 40:
        startDose(stored(32, 0), Task::Cycle);
        break;
    case 43:
        // Stops the work and the supply hold but leaves a standing error in place; that takes code
        // 17.
        m_supplyLeft = 0;
        stopWork(PhaseStopped);
        break;
    case 47:
    case 73:
        // The weight is zeroed only when idle, because a running phase computes its weight from
        // values taken earlier.
        if (m_task == Task::None)
            m_weight = 0;
        break;
    case 99:
        // Each nonzero write restarts the full hold time, so the supply stays open only while the
        // order is repeated. Zero, a standing error or a running task ends it.
        if (v != 0 && m_error < 0 && m_task == Task::None)
            m_supplyLeft = supplyHoldTime;
        else
            m_supplyLeft = 0;
        break;
    default:
        break; // 45, 48, 74: accepted, nothing to move
    }
}

void DoserModel::startDose(double target, Task task)
{
    if (m_error >= 0 || m_task != Task::None)
        return;
    // Written as a negation so that NaN is refused along with zero and negative targets. The
    // refusal is silent, unlike that of a hopper that is not empty, which raises an error.
    if (!(target > 0) || target > stored(66, 0))
        return;
    if (std::fabs(m_weight) > emptyBand()) {
        m_finished = false; // the ordered dose is not done
        raiseError(ErrorHopperNotEmpty);
        return;
    }
    const double plus = std::max(0.0, stored(33, 0));
    const double minus = std::max(0.0, stored(34, 0));
    // Uniform within 60 % of each tolerance: a tuned feeder stays well inside.
    const double u = nextRandom() / 4294967296.0;
    m_target = target;
    // With a plus tolerance of 2 and a minus of 1 the deviation runs from -0.6 to just under +1.2,
    // as u stays below 1.
    m_noise = -0.6 * minus + u * 0.6 * (plus + minus);
    m_weightBefore = m_weight;
    m_finalWeight = m_weightBefore + m_target + m_noise;
    m_stall = 0;
    m_supplyLeft = 0;
    m_task = task;
    m_finished = false;
    // The head of m_steps is the phase in progress and m_phase mirrors it. A cycle is a dose with
    // the unload phases appended, so both share the same dosing path.
    m_steps = {PhaseMeasureBefore, PhaseFeedGateOpening, PhaseDosing, PhaseFeedGateClosing, PhaseMeasureAfter};
    if (task == Task::Cycle)
        m_steps += {PhaseUnloadGateOpening, PhaseUnloading, PhaseUnloadGateClosing};
    m_phase = m_steps.first();
    m_phaseTime = 0;
}

// The hopper's weight is not checked: unloading an empty hopper runs its full time and counts as
// an unload.
void DoserModel::startUnload()
{
    if (m_error >= 0 || m_task != Task::None)
        return;
    m_supplyLeft = 0;
    m_task = Task::Unload;
    m_finished = false;
    m_steps = {PhaseUnloadGateOpening, PhaseUnloading, PhaseUnloadGateClosing};
    m_phase = m_steps.first();
    m_phaseTime = 0;
}

void DoserModel::stopWork(int phaseAfter)
{
    // Stopping running work withdraws the finished bit; stopping an idle doser keeps the result of
    // its last task.
    if (m_task != Task::None)
        m_finished = false;
    m_task = Task::None;
    m_steps.clear();
    m_phase = phaseAfter;
    m_phaseTime = 0;
}

void DoserModel::raiseError(int code)
{
    // Codes start at 0, so "no error" is -1 and the tests elsewhere compare with >= 0.
    if (code < 0 || code > 127)
        return;
    m_error = code;
    m_supplyLeft = 0;
    m_feedStopped = false; // the feed fault is spent once it has been reported
    stopWork(m_phase);
}

// Counts completed doses: with 2 and code 5, the first dose ends normally and error 5 stands right
// after the second.
void DoserModel::raiseErrorAfterDoses(int doses, int code)
{
    if (doses < 1 || code < 0 || code > 127)
        return;
    m_dosesBeforeError = doses;
    m_errorCodeAfterDoses = code;
}

void DoserModel::stopFeed()
{
    // Stays in force until raiseError clears it, so it can be armed before the dose is ordered.
    m_feedStopped = true;
}

void DoserModel::ignoreOrders(int count)
{
    m_ordersToIgnore = std::max(0, count);
}

void DoserModel::ignoreNextUnload()
{
    m_unloadToIgnore = true;
}

void DoserModel::setReadingOffset(int divisions)
{
    m_offsetDivisions = divisions;
}

void DoserModel::putWeight(double x)
{
    if (std::isfinite(x))
        m_weight = x;
}

void DoserModel::advance(double realSeconds)
{
    if (!(realSeconds > 0))
        return;
    // The supply hold runs in real seconds, unaffected by the speed factor, because the panel
    // renews it in real time.
    m_supplyLeft = std::max(0.0, m_supplyLeft - realSeconds);
    double dt = realSeconds * m_speed;
    m_clock += dt;
    // One step may cross several phases: 0.5 s at speed 10 gives 5 s, and each phase returns the
    // share it used. What is left when the task ends is dropped.
    while (dt > 0 && m_task != Task::None)
        dt -= processPhase(dt);
}

// Runs the current phase for up to dt process seconds and returns the time used. Finished phases
// return at least 1e-9, so the loop in advance keeps moving even through a phase of no length.
double DoserModel::processPhase(double dt)
{
    switch (m_phase) {
    case PhaseDosing: {
        // The doser's page gives the feed as weight per minute; process time runs in seconds.
        const double rate = std::max(0.0, stored(44, 0)) / 60.0;
        if (m_feedStopped || rate <= 0) {
            // The stall adds up over calls and is reset by startDose, so a feed that stops for
            // long enough ends the dose with ErrorNoFeed. A feed rate of zero counts as a stopped
            // feed.
            const double used = std::min(dt, feedTimeout - m_stall);
            m_stall += used;
            if (m_stall >= feedTimeout)
                raiseError(ErrorNoFeed);
            return std::max(used, 1e-9);
        }
        double used = 0;
        // Coarse feed, then the last share slowly so the dose settles near its target.
        const double fineFrom = m_weightBefore + (1.0 - fineFeedShare) * (m_finalWeight - m_weightBefore);
        // When dt reaches past the coarse part, used holds the time spent there and the rest goes
        // to the slow feed within the same call. The weight is set exactly to each boundary, which
        // keeps rounding errors out of the dose.
        if (m_weight < fineFrom) {
            const double t = (fineFrom - m_weight) / rate;
            if (dt < t) {
                m_weight += rate * dt;
                return dt;
            }
            m_weight = fineFrom;
            used = t;
        }
        const double slow = rate * fineFeedRate;
        const double t = (m_finalWeight - m_weight) / slow;
        if (dt - used < t) {
            m_weight += slow * (dt - used);
            return dt;
        }
        m_weight = m_finalWeight;
        enterNextPhase();
        return std::max(used + t, 1e-9);
    }
    case PhaseUnloading: {
        const double duration = std::max(0.1, stored(80, 0));
        // Zero phase time marks the first step of the unload, so the count rises once however many
        // steps follow.
        if (m_phaseTime == 0) {
            m_unloadFrom = m_weight;
            ++m_unloadCount;
        }
        // Counted as it leaves, so a stop or an error keeps only what went out.
        const double before = m_weight;
        const double left = duration - m_phaseTime;
        const bool done = dt >= left;
        if (done) {
            m_weight = 0;
        } else {
            m_phaseTime += dt;
            // Falls linearly from the starting weight: 50 over 2 s stands at 37.5 after 0.5 s, and
            // 12.5 has been added to the unloaded total.
            m_weight = m_unloadFrom * (1.0 - m_phaseTime / duration);
        }
        m_unloadedWeight += before - m_weight;
        m_persistentChanged = true; // kept in the state file like the dose counters
        if (!done)
            return dt;
        enterNextPhase();
        return std::max(left, 1e-9);
    }
    default: {
        const double duration = (m_phase == PhaseMeasureBefore || m_phase == PhaseMeasureAfter) ? measureTime : gateTime;
        const double left = duration - m_phaseTime;
        if (dt < left) {
            m_phaseTime += dt;
            return dt;
        }
        if (m_phase == PhaseMeasureBefore) {
            // Taken anew because putWeight may have changed the hopper since the order; the final
            // weight must move with it to keep the same net dose.
            m_weightBefore = m_weight; // the dose is net of what the hopper held
            m_finalWeight = m_weightBefore + m_target + m_noise;
        }
        if (m_phase == PhaseMeasureAfter) {
            completeDose();
            if (m_dosesBeforeError > 0 && --m_dosesBeforeError == 0) {
                // The dose is over (a cycle would go on to its unload): the
                // error stands from this instant on.
                enterNextPhase();
                // Comes after enterNextPhase so that a plain dose is already finished and keeps
                // its finished bit. A cycle still has its unload ahead, so stopWork drops that and
                // clears the bit, leaving the dose in the hopper.
                raiseError(m_errorCodeAfterDoses);
                return std::max(left, 1e-9);
            }
        }
        enterNextPhase();
        return std::max(left, 1e-9);
    }
    }
}

void DoserModel::enterNextPhase()
{
    if (!m_steps.isEmpty())
        m_steps.removeFirst();
    m_phaseTime = 0;
    if (m_steps.isEmpty()) {
        m_task = Task::None;
        m_finished = true;
        m_phase = PhaseReady;
        return;
    }
    m_phase = m_steps.first();
}

void DoserModel::completeDose()
{
    // Net of what the hopper held: 0.5 before and 100.3 after is a dose of 99.8. The counts and
    // sums go through store() so that a persistent one is flagged for saving.
    m_lastDose = m_weight - m_weightBefore;
    store(0, 2, stored(0, 2) + 1);
    store(0, 3, stored(0, 3) + m_lastDose);
    store(0, 5, stored(0, 5) + 1);
    store(0, 6, stored(0, 6) + m_lastDose);
    if (m_lastDoseAt >= 0 && m_clock > m_lastDoseAt)
        m_throughput = 60.0 / (m_clock - m_lastDoseAt);
    m_lastDoseAt = m_clock;
}

QString DoserModel::statusLine(const QStringList &lineFaults) const
{
    const quint8 s = statusByte();
    QStringList bits;
    if (s & StatusFinished) bits << "finished";
    if (s & StatusWorking) bits << "working";
    if (s & StatusAutomatic) bits << "automatic";
    if (s & StatusHopperEmpty) bits << "hopper-empty";
    if (s & StatusError) bits << "error";
    const int d = weightDecimals();
    // Shows the true weight; the reading with its offset appears in the armed list. Each piece
    // gets its arguments before it is appended, so a percent sign in an error text or line fault
    // is not taken for a marker.
    QString line = QStringLiteral("weight %1, status 0x%2 [%3], ")
                       .arg(m_weight, 0, 'f', d)
                       .arg(s, 2, 16, QLatin1Char('0'))
                       .arg(bits.join(' '));
    if (m_error >= 0)
        line += QStringLiteral("error %1 (%2)").arg(m_error).arg(w250ErrorText(m_error));
    else
        line += QStringLiteral("phase %1 (%2)").arg(ntxt()).arg(w250PhaseText(ntxt()));
    // Before the counters: the test fixtures read the weight unloaded off the end.
    QStringList armed;
    if (m_ordersToIgnore > 0)
        armed << QStringLiteral("ignore-order %1").arg(m_ordersToIgnore);
    if (m_unloadToIgnore)
        armed << QStringLiteral("ignore-unload");
    if (m_offsetDivisions != 0)
        armed << QStringLiteral("offset %1%2 (reads %3)")
                     .arg(m_offsetDivisions > 0 ? QStringLiteral("+") : QString())
                     .arg(m_offsetDivisions)
                     .arg(weightReading(), 0, 'f', d);
    armed += lineFaults;
    if (!armed.isEmpty())
        line += QStringLiteral(", armed [%1]").arg(armed.join(QStringLiteral(", ")));
    line += QStringLiteral(", last dose %1, doses %2, unloads %3, unloaded %4")
                .arg(m_lastDose, 0, 'f', d)
                .arg(qint64(value(0, 5)))
                .arg(m_unloadCount)
                .arg(m_unloadedWeight, 0, 'f', 6); // beyond the display: tests compare sums
    return line;
}
