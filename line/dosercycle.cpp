// One doser's cycle in a batch: its record, its portions, its own requests.
#include "dosercycle.h"
#include "linetext.h"
#include "tracelog.h"

#include "batchstore.h"
#include "w250.h"

#include <QDateTime>

#include <cmath>

namespace {

// What lies in the hopper of a portion whose order the dose counter cannot
// speak for (ordered before a restart, or no dose made since).
const QString pendingPortionText = QStringLiteral("в бункере %1 %2 от набранной порции: учтено в партии");

} // namespace

DoserCycle::DoserCycle(W250 *doser, CycleLine &line, const QElapsedTimer &clock, QObject *parent)
    : QObject(parent), m_doser(doser), m_line(line), m_clock(clock)
{
    m_doser->setParent(this);
}

DoserCycle::~DoserCycle() = default;

double DoserCycle::portionWeightFor(double remaining, double doseWeight, double *portions)
{
    // In double: a large batch of small portions counts more portions than an int holds.
    const double n = std::trunc(remaining / doseWeight);
    if (portions)
        *portions = n + 1;
    return remaining / (n + 1);
}

void DoserCycle::storeWrite(std::function<bool(BatchStore &)> write, const char *prefix)
{
    store().run(this, std::move(write), [this, prefix](const StoreAnswer &a) {
        if (a.ok)
            return;
        logLine(QString::fromUtf8(prefix) + a.errorText);
        m_line.storeRefused(a.errorText);
    });
}

void DoserCycle::showAndLog(const QString &text)
{
    emit messageShown(text);
    logLine(QStringLiteral("\n") + m_doser->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
}

void DoserCycle::answerLeftover(bool intoBatch)
{
    // A question overtaken (the hopper was emptied meanwhile) is answered by nothing.
    if (m_record.leftover == DoserInfo::Leftover::Asked)
        m_record.leftover = intoBatch ? DoserInfo::Leftover::IntoBatch : DoserInfo::Leftover::Waste;
}

void DoserCycle::restartTries()
{
    m_record.unloadTries = 0;
    m_record.unloadClock.invalidate();
    m_record.doseReads = 0;
}

void DoserCycle::saveCounts(const std::function<void(bool)> &then)
{
    if (countsStored()) {
        if (then)
            then(true);
        return;
    }
    if (then)
        m_countWaiters.append(then);
    writeCounts("\n LineWorkState db error 3 = ");
}

void DoserCycle::keepUnsaved(double doneWeight, int hopperState, const QList<PortionCount> &counts)
{
    DoserInfo &d = m_record;
    d.haveDoneWeight = doneWeight;
    d.weightInHopperState = hopperState;
    d.unsavedPortions = counts;
    d.unsaved = true;
    m_unpublished = 0; // told to the plant when they were counted
}

// The counts not taken yet go in one transaction with the record as it stands
// now; one write at a time, so a later write never overtakes an earlier one.
void DoserCycle::writeCounts(const char *prefix)
{
    DoserInfo &d = m_record;
    if (m_countWriting || d.unsavedPortions.isEmpty())
        return;
    m_countWriting = true;
    const int sent = int(d.unsavedPortions.size());
    struct Written
    {
        StoreAnswer answer;
        PortionRow last;
    };
    store().call<Written>(
        this,
        [table = d.tableName, batch = batch(), done = d.haveDoneWeight, decimals = d.decimals,
         hopper = d.weightInHopperState, counts = d.unsavedPortions](BatchStore &s) {
            Written w;
            w.answer.ok = s.countPortions(table, batch, done, decimals, hopper, counts, &w.last);
            if (!w.answer.ok)
                w.answer.errorText = s.errorText();
            return w;
        },
        [this, sent, prefix](const Written &w) { countsWritten(sent, w.answer.ok, w.answer.errorText, w.last, prefix); });
}

void DoserCycle::countsWritten(int sent, bool ok, const QString &why, const PortionRow &last, const char *prefix)
{
    DoserInfo &d = m_record;
    m_countWriting = false;
    // The plant hears of a count once, when the store first answers for it:
    // with its log row, or with none when the store refused it.
    m_unpublished = qMin(m_unpublished, int(d.unsavedPortions.size())); // a new batch cleared the list
    for (int k = int(d.unsavedPortions.size()) - m_unpublished; k < sent; ++k) {
        --m_unpublished;
        const PortionCount &c = d.unsavedPortions.at(k);
        if (c.by != PortionCountedBy::Waste)
            emit portionCounted(c.made, ok && k == sent - 1 ? last : PortionRow());
    }
    if (!ok) {
        if (!d.unsaved)
            emit messageShown(QStringLiteral("учтённый вес %1 не записан в базу данных (%2): работа приостановлена")
                                  .arg(storedWeight(d.haveDoneWeight, d.decimals), why));
        logLine(QString::fromUtf8(prefix) + why);
        m_line.storeRefused(why);
        d.unsaved = true;
    } else {
        d.unsavedPortions.remove(0, sent);
        if (!d.unsavedPortions.isEmpty()) {
            writeCounts(prefix); // counted while the last write was under way
            return;
        }
        d.unsaved = false;
    }
    const auto waiters = std::exchange(m_countWaiters, {});
    for (const auto &then : waiters)
        then(ok);
}

// The hopper and the doser's work as this pass's own read of it found them.
// A reading the doser calls empty (its status bit), or within two of its
// divisions (its last decimal until 67/0 is read) or a thousandth of its
// capacity of zero, is the drift of an empty hopper, not product.
void DoserCycle::takeWeight(const DeviceAnswer &weight)
{
    DoserInfo &d = m_record;
    d.weightAnswered = weight.answered;
    if (!weight.answered)
        return;
    d.isWorking = W250::isWorkingStatus(weight.status);
    d.weightInHopper = qMax(0.0, weight.value);
    const W250::KnownValue division = m_doser->division();
    const double step = division.known ? division.value : std::pow(10.0, -m_doser->weightDecimals());
    const double band = qMax(2 * step, 0.001 * m_doser->maxCapacity());
    d.hopperEmpty = W250::isHopperEmptyStatus(weight.status) || std::fabs(weight.value) <= band;
}

bool DoserCycle::finishIfDone()
{
    DoserInfo &d = m_record;
    if (d.haveDoneWeight < d.taskWeight - qMin(d.doseFaultMinus, d.doseWeight))
        return false;
    logLine(QStringLiteral("\n") + m_doser->name() + QStringLiteral(" отработал своё задание\n"));
    d.butchFinished = true;
    storeWrite([table = d.tableName, batch = batch()](BatchStore &s) { return s.setDoserFinished(table, batch); },
               "\n LineWorkState db error 1 = ");
    return true;
}

// A portion outside its tolerance (error 6) is logged once and reset once;
// it stands when the doser still reports an error after its reset, which
// then pauses like any error. Unanswered, it is asked again on the next pass.
void DoserCycle::handleToleranceError(const std::function<void(bool standing)> &then)
{
    W250 *doser = m_doser;
    m_line.write(doser, 17, 0, 0, 0, [this, doser, then](const DeviceAnswer &reset) {
        DoserInfo &d = m_record;
        if (!reset.answered) {
            then(false);
            return;
        }
        const bool standing = doser->isErrorPresent();
        if (standing) {
            d.hasError = true;
            d.lastErrorText = d.toleranceErrorText;
            emit errorIndicatorChanged(true);
        }
        d.toleranceErrorText.clear();
        then(standing);
    });
}

// Adds what went into the batch to its record, with the pending flag cleared
// and the portion's log row in the same transaction.
void DoserCycle::addToBatch(double weight, const char *prefix, PortionCountedBy by, qint64 counter)
{
    DoserInfo &d = m_record;
    const int decimals = d.decimals;
    const bool waste = by == PortionCountedBy::Waste;
    if (!waste) {
        d.haveDoneWeight = FixedValue::rounded(d.haveDoneWeight + weight, decimals);
        ++d.portionsCounted;
    }
    // What was counted lies in the hopper until an unload is seen to empty it.
    d.weightInHopperState = AwaitingUnload;
    d.unloadTries = 0;
    d.unsavedPortions.append({weight, by, counter, QDateTime::currentDateTime()});
    ++m_unpublished;
    // A store that refused the last count keeps it until saveCounts: the line pauses on it.
    if (!d.unsaved)
        writeCounts(prefix);
    d.leftover = DoserInfo::Leftover::None; // whatever was asked of the hopper is settled by this count
}

// Material in the hopper that is not the batch's own count goes where the
// operator says, into the batch named or to waste, before it is unloaded.
// The question is asked once and answered in answerLeftover(); until then
// the doser waits. To waste, it is recorded so, counting nothing.
DoserCycle::LeftoverWay DoserCycle::leftoverWay(const QString &text)
{
    DoserInfo &d = m_record;
    const double weight = FixedValue::rounded(d.weightInHopper, d.decimals);
    switch (d.leftover) {
    case DoserInfo::Leftover::None:
        d.leftover = DoserInfo::Leftover::Asked;
        emit leftoverQuestionRaised(m_doser->name() + QStringLiteral(": ")
                                    + text.arg(storedWeight(weight, d.decimals), d.weightUnit, batch()));
        return LeftoverWay::Waiting;
    case DoserInfo::Leftover::Asked:
        return LeftoverWay::Waiting;
    case DoserInfo::Leftover::IntoBatch:
        return LeftoverWay::IntoBatch;
    case DoserInfo::Leftover::Waste:
        break;
    }
    addToBatch(weight, "\n LineWorkState db error 6 = ", PortionCountedBy::Waste);
    const QString line = QStringLiteral("в бункере %1 %2: в отход").arg(storedWeight(weight, d.decimals), d.weightUnit);
    showAndLog(line);
    return LeftoverWay::Waste;
}

// What lies in the hopper goes into the batch: a portion whose dose did not
// finish, one ordered before a restart, a leftover of an abandoned batch.
DoserCycle::Count DoserCycle::countFromHopper(const QString &why)
{
    DoserInfo &d = m_record;
    if (!d.weightAnswered)
        return Count::NotYet;
    const double weight = FixedValue::rounded(d.weightInHopper, d.decimals);
    if (!d.hopperEmpty) {
        addToBatch(weight, "\n LineWorkState db error 4 = ",
                   m_settlingAtStop ? PortionCountedBy::AtStop : PortionCountedBy::InHopper);
        const QString text = why.arg(storedWeight(weight, d.decimals), d.weightUnit);
        showAndLog(text);
    } else if (d.weightInHopperState == PortionOrdered) {
        d.weightInHopperState = HopperClear;
        storeWrite([table = d.tableName, batch = batch()](BatchStore &s) { return s.dropOrder(table, batch); },
                   "\n LineWorkState db error 4 = ");
    }
    return Count::Counted;
}

void DoserCycle::readCounter(const std::function<void(bool answered, qint64 counter)> &then)
{
    m_line.read(m_doser, 0, 5, [then](const DeviceAnswer &a) { then(a.answered, a.answered ? qint64(a.value) : 0); });
}

// The portion ordered by this batch, once the doser is idle again: counted
// only when its dose counter moved since the order, with the weight from the
// answer to this very read of the last dose.
void DoserCycle::countOrderedPortion(const CountThen &then)
{
    if (m_record.doseCounterAtOrder < 0) {
        then(countFromHopper(pendingPortionText));
        return;
    }
    readCounter([this, then](bool answered, qint64 counter) {
        DoserInfo &d = m_record;
        if (!answered) {
            then(Count::NotYet);
            return;
        }
        if (counter == d.doseCounterAtOrder) {
            // A dose cut short (an error, a stop) leaves what it fed in the hopper, and that goes into the batch.
            if (d.weightAnswered && !d.hopperEmpty)
                then(countFromHopper(QStringLiteral("в бункере %1 %2 от незавершённой дозы: учтено в партии")));
            else
                then(d.weightAnswered ? Count::NotMade : Count::NotYet);
            return;
        }
        m_line.read(m_doser, 0, 1, [this, then, counter](const DeviceAnswer &lastDose) {
            if (!lastDose.answered) {
                then(Count::NotYet);
                return;
            }
            DoserInfo &d = m_record;
            const double made = FixedValue::rounded(qMax(0.0, lastDose.value), d.decimals);
            if (!doseBelievable(made)) {
                confirmDose(counter, made, then);
                return;
            }
            countDose(made, counter);
            then(Count::Counted);
        });
    });
}

void DoserCycle::countDose(double made, qint64 counter)
{
    DoserInfo &d = m_record;
    d.lastDoseWeight = made;
    d.doseReads = 0;
    addToBatch(made, "\n LineWorkState db error 3 = ", PortionCountedBy::LastDose, counter);
    d.doseCounterAtOrder = -1;
}

// A dose far from what was ordered: beyond the doser's capacity, or off its
// order by more than half the order and by more than twice its tolerance
// (a stray frame, a reply to another read). A dose that really went so wrong
// is counted all the same, once the doser says it twice.
bool DoserCycle::doseBelievable(double made) const
{
    const DoserInfo &d = m_record;
    const W250 *doser = m_doser;
    if (doser->isMaxCapacityKnown() && made > doser->maxCapacity())
        return false;
    if (d.orderedWeight <= 0)
        return true; // ordered before a restart: nothing to hold it against
    const double bound = qMax(d.orderedWeight / 2, 2 * qMax(d.doseFaultPlus, d.doseFaultMinus));
    return qAbs(made - d.orderedWeight) <= bound;
}

// Reads the counter and the last dose again until two reads in a row agree;
// three that do not pause the line.
void DoserCycle::confirmDose(qint64 counter, double made, const CountThen &then)
{
    DoserInfo &d = m_record;
    if (d.doseReads > 0 && counter == d.doseReadCounter && made == d.doseReadWeight) {
        countDose(made, counter);
        then(Count::Counted);
        return;
    }
    d.doseReadCounter = counter;
    d.doseReadWeight = made;
    if (++d.doseReads >= doseReadLimit) {
        d.doseReads = 0;
        emit pauseAsked(QStringLiteral("вес дозы не подтверждён дозатором: прочитано %1 %2 при заказе %3 %2")
            .arg(storedWeight(made, d.decimals), d.weightUnit, storedWeight(d.orderedWeight, d.decimals)));
        then(Count::NotYet);
        return;
    }
    readCounter([this, then](bool answered, qint64 counter) {
        if (!answered) {
            then(Count::NotYet);
            return;
        }
        m_line.read(m_doser, 0, 1, [this, then, counter](const DeviceAnswer &lastDose) {
            if (!lastDose.answered) {
                then(Count::NotYet);
                return;
            }
            confirmDose(counter, FixedValue::rounded(qMax(0.0, lastDose.value), m_record.decimals), then);
        });
    });
}

// A portion still pending when the batch goes on after a pause or a restart,
// or when it is stopped: the doser's own count where this session ordered it
// and the dose was made, else what lies in the hopper.
void DoserCycle::countPendingAtResume(const CountThen &then)
{
    if (m_record.doseCounterAtOrder < 0) {
        then(countFromHopper(pendingPortionText));
        return;
    }
    countOrderedPortion([this, then](Count counted) {
        if (counted != Count::NotMade) {
            then(counted);
            return;
        }
        m_record.doseCounterAtOrder = -1;
        then(countFromHopper(pendingPortionText));
    });
}

// Orders the next portion into the empty hopper; a portion that cannot be
// ordered pauses the batch, an unanswered counter read waits for the next pass.
void DoserCycle::orderPortion(const Done &done)
{
    W250 *doser = m_doser;
    // Packed with the decimals the doser has now; the record keeps the batch's.
    const int decimals = doser->weightDecimals();
    DoserInfo &d = m_record;
    double portions = 0;
    const double portion =
        FixedValue::rounded(portionWeightFor(d.taskWeight - d.haveDoneWeight, d.doseWeight, &portions), decimals);
    const WeightEntry order = doser->checkWeight(portion, true);
    if (!order.accepted) {
        emit pauseAsked(QStringLiteral("команда \"набрать вес\" %1 не отправлена: %2")
            .arg(QString::number(portion, 'f', decimals), order.refusal));
        done();
        return;
    }
    readCounter([this, doser, decimals, portion, portions, done](bool answered, qint64 counter) {
        if (!answered || m_line.pausedThisPass()) {
            done(); // the hopper is looked at again on the next pass
            return;
        }
        DoserInfo &d = m_record;
        d.weightInHopperState = PortionOrdered;
        // The order goes to the doser only once the store holds it: an order
        // the store does not know of would be lost to a restart.
        const QString orderedIn = batch();
        store().run(
            this,
            [table = d.tableName, batch = orderedIn, portion, decimals = d.decimals, plus = d.doseFaultPlus,
             minus = d.doseFaultMinus, counter](BatchStore &s) {
                return s.orderPortion(table, batch, portion, decimals, plus, minus, counter);
            },
            [this, doser, decimals, portion, portions, counter, orderedIn, done](const StoreAnswer &stored) {
                if (batch() != orderedIn) { // the batch was closed meanwhile
                    done();
                    return;
                }
                sendOrder(stored, doser, decimals, portion, portions, counter, done);
            });
    });
}

void DoserCycle::sendOrder(const StoreAnswer &stored, W250 *doser, int decimals, double portion, double portions,
                           qint64 counter, const Done &done)
{
    DoserInfo &d = m_record;
    if (!stored.ok) {
        logLine(QStringLiteral("\n LineWorkState db error 2 = ") + stored.errorText);
        m_line.storeRefused(stored.errorText);
        d.weightInHopperState = HopperClear;
        emit pauseAsked(QStringLiteral("команда \"набрать вес\" не отправлена: база данных истории недоступна (%1)")
                            .arg(stored.errorText));
        done();
        return;
    }
    d.doseCounterAtOrder = counter;
    d.orderedWeight = portion;
    d.doseReads = 0;
    logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(" отвесов = ") + QString::number(portions, 'f', 0)
            + QStringLiteral(" вес набираемой дозы = ") + storedNumber(portion) + QStringLiteral("\n"));
    d.lastTick = d.phaseStart = qint32(m_clock.elapsed());
    d.workPhase = 1;
    m_line.write(doser, 37, 0, portion, decimals, [this, doser, decimals, portion, done](const DeviceAnswer &a) {
        if (a.answered) {
            done();
            return;
        }
        // Sent once more; a doser already dosing ignores it, and the dose counter tells what was made.
        logLine(QStringLiteral("\n") + doser->name()
                + QStringLiteral(": нет ответа на команду \"набрать вес\", повтор\n"));
        m_line.write(doser, 37, 0, portion, decimals, [done](const DeviceAnswer &) { done(); });
    });
}

// The phase's time has run out and the doser is idle.
void DoserCycle::work(const Done &done)
{
    DoserInfo &d = m_record;
    W250 *doser = m_doser;
    if (d.weightInHopperState == AwaitingUnload) {
        // The next portion goes into a hopper seen empty after the last one's unload.
        confirmUnload(done, [this, done] {
            if (finishIfDone())
                done();
            else
                work(done);
        });
        return;
    }
    switch (d.workPhase) {
    case 1:
    case 2: {
        // Phase 1 counts the portion just ordered; phase 2 (a restored batch,
        // a full hopper) counts whatever of this batch is still pending.
        const auto nextPhase = [this, done] {
            DoserInfo &d = m_record;
            d.leftoverCheck = false;
            if (d.workPhase == 1) {
                d.lastTick = d.phaseStart = qint32(m_clock.elapsed());
            } else {
                d.lastTick = d.phaseDuration;
                d.phaseStart = 0;
            }
            d.workPhase = 0;
            unloadHopper(done);
        };
        if (d.weightInHopperState == PortionOrdered) {
            const auto counted = [this, done, nextPhase](Count c) {
                if (c == Count::NotYet) {
                    done(); // asked again on a later pass
                } else if (c == Count::NotMade) {
                    emit pauseAsked(QStringLiteral("команда \"набрать вес\" (37/0) принята, но не выполнена: "
                                                   "дозатор не набрал дозу"));
                    done();
                } else {
                    nextPhase();
                }
            };
            if (d.workPhase == 1)
                countOrderedPortion(counted);
            else
                countPendingAtResume(counted);
            return;
        }
        // What a hopper holds as a new batch begins is not its own: it goes in only if the operator says so.
        if (d.leftoverCheck) {
            if (!d.weightAnswered) {
                done();
                return;
            }
            if (d.hopperEmpty) {
                d.leftover = DoserInfo::Leftover::None;
            } else {
                switch (leftoverWay(QStringLiteral("в бункере остаток %1 %2 не из задания № %3"))) {
                case LeftoverWay::Waiting:
                    done();
                    return;
                case LeftoverWay::IntoBatch:
                    countFromHopper(QStringLiteral("в бункере остаток %1 %2 от прерванного задания: учтён в партии"));
                    break;
                case LeftoverWay::Waste:
                    break;
                }
            }
        }
        nextPhase();
        return;
    }
    case 0:
        if (d.weightInHopper < doser->maxCapacity() * 0.033) {
            orderPortion(done);
            return;
        }
        d.lastTick = d.phaseDuration;
        d.phaseStart = 0;
        d.workPhase = 2;
        break;
    default:
        break;
    }
    done();
}

// Unloads the hopper (38/0); one that gets no answer is sent once more, and
// what came of it is seen in the hopper once the doser is idle again.
void DoserCycle::unloadHopper(const Done &done)
{
    // A count is with the store (stored, or kept in its journal) before its
    // material leaves the hopper.
    if (m_countWriting) {
        m_countWaiters.append([this, done](bool) { unloadHopper(done); });
        return;
    }
    W250 *doser = m_doser;
    m_record.unloadClock.start();
    m_line.write(doser, 38, 0, 0, 0, [this, doser, done](const DeviceAnswer &a) {
        if (a.answered) {
            done();
            return;
        }
        logLine(QStringLiteral("\n") + doser->name()
                + QStringLiteral(": нет ответа на команду \"выгрузка\", повтор\n"));
        m_line.write(doser, 38, 0, 0, 0, [done](const DeviceAnswer &) { done(); });
    });
}

// A counted portion is done with once the idle doser's hopper reads empty.
// An unload the doser answered and did not carry out is sent again after a
// while; after three the line stops, naming the doser and what it holds.
void DoserCycle::confirmUnload(const Done &done, const Done &confirmed)
{
    DoserInfo &d = m_record;
    if (!d.weightAnswered || d.isWorking) {
        done();
        return;
    }
    if (d.hopperEmpty) {
        d.weightInHopperState = HopperClear;
        d.unloadTries = 0;
        storeWrite([table = d.tableName, batch = batch()](BatchStore &s) { return s.setHopperState(table, batch, HopperClear); },
                   "\n LineWorkState db error 5 = ");
        confirmed();
        return;
    }
    if (d.unloadClock.isValid() && d.unloadClock.elapsed() < unloadWaitMs) {
        done();
        return;
    }
    if (++d.unloadTries > unloadTryLimit) {
        d.unloadTries = 0;
        emit pauseAsked(QStringLiteral("команда \"выгрузка\" (38/0) не выполнена: в бункере %1 %2")
            .arg(storedWeight(d.weightInHopper, d.decimals), d.weightUnit));
        done();
        return;
    }
    logLine(QStringLiteral("\n") + m_doser->name() + QStringLiteral(": бункер не пуст после выгрузки, повтор\n"));
    unloadHopper(done);
}

// After an operator's stop, or a batch closed unfinished: what the hopper
// holds is counted into the batch (or, closed unfinished, goes where the
// operator says) and unloaded; then goes on with the state it leaves.
void DoserCycle::settle(const SettleState &state, const std::function<void(const SettleState &)> &then)
{
    DoserInfo &d = m_record;
    SettleState next = state;
    if (d.isWorking) {
        next.settled = false;
        next.uncounted = next.uncounted || d.weightInHopperState == PortionOrdered;
        then(next);
        return;
    }
    const auto unanswered = [this, then](SettleState s) {
        s.settled = false;
        s.silent = true;
        s.uncounted = s.uncounted || m_record.weightInHopperState == PortionOrdered;
        then(s);
    };
    if (!d.weightAnswered) {
        unanswered(next);
        return;
    }
    if (m_abandoning && d.weightInHopperState != AwaitingUnload) {
        if (d.hopperEmpty) {
            d.leftover = DoserInfo::Leftover::None;
        } else {
            switch (leftoverWay(QStringLiteral("в бункере %1 %2 от задания № %3"))) {
            case LeftoverWay::Waiting:
                next.settled = false;
                then(next);
                return;
            case LeftoverWay::Waste: // recorded, now to be unloaded
                settle(next, then);
                return;
            case LeftoverWay::IntoBatch:
                break;
            }
        }
    }
    if (d.weightInHopperState == PortionOrdered) {
        // Counted (or found never made), the doser is looked at again from its new state.
        countPendingAtResume([this, next, unanswered, then](Count c) {
            if (c == Count::NotYet)
                unanswered(next);
            else
                settle(next, then);
        });
        return;
    }
    if (d.weightInHopperState == HopperClear && !d.hopperEmpty) {
        // Product of this batch no count has taken yet (a dose cut short): it goes into the batch.
        countFromHopper(QStringLiteral("в бункере %1 %2: учтено в партии"));
    }
    if (d.weightInHopperState == AwaitingUnload) {
        if (d.hopperEmpty) {
            d.weightInHopperState = HopperClear;
            storeWrite([table = d.tableName, batch = batch()](BatchStore &s) { return s.setHopperState(table, batch, HopperClear); },
                       "\n LineStopState db error 2 = ");
        } else if (d.unloadClock.isValid() && d.unloadClock.elapsed() < unloadWaitMs) {
            next.settled = false;
        } else if (++d.unloadTries > unloadTryLimit) {
            showAndLog(QStringLiteral("команда \"выгрузка\" (38/0) не выполнена: в бункере %1 %2")
                           .arg(storedWeight(d.weightInHopper, d.decimals), d.weightUnit));
        } else {
            showAndLog(QStringLiteral("в бункере %1 %2: выгружено в партию")
                           .arg(storedWeight(d.weightInHopper, d.decimals), d.weightUnit));
            next.settled = false;
            unloadHopper([then, next] { then(next); });
            return;
        }
    }
    then(next);
}
