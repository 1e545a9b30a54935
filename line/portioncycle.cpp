// LineController: the portion cycle of a running batch and the close of a stopped one.
#include "linecontroller.h"
#include "linetext.h"
#include "tracelog.h"

#include "batchstore.h"
#include "w250.h"

#include <QCoreApplication>
#include <QDateTime>

namespace {

// What lies in the hopper of a portion whose order the dose counter cannot
// speak for (ordered before a restart, or no dose made since).
const QString pendingPortionText = QStringLiteral("в бункере %1 %2 от набранной порции: учтено в партии");

} // namespace

void LineController::LineWorkState(const Done &done)
{
    checkDosersBeforeWork(0, done);
}

// Errors first: a count the store did not take, a doser error, a tolerance
// error that stands after its reset each pause the batch.
void LineController::checkDosersBeforeWork(int from, const Done &done)
{
    for (int i = from; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        const auto pauseOn = [this, i, done] {
            DoserInfo &d = dosers[i];
            pausedByDoser = true;
            SetLineState(PAUSE_STATE);
            if (d.hasError) {
                logLine(QStringLiteral("\nошибка ") + doserList.at(i)->name() + QStringLiteral(": ")
                        + d.lastErrorText + QStringLiteral("\n"));
                emit batchPaused(currentTaskId, d.lastErrorText);
            } else {
                emit batchPaused(currentTaskId, QStringLiteral("учтённый вес не записан в базу данных"));
            }
            done();
        };
        if (d.unsaved || d.hasError) {
            pauseOn();
            return;
        }
        if (!d.toleranceErrorText.isEmpty()) {
            handleToleranceError(i, [this, i, done, pauseOn](bool standing) {
                if (standing)
                    pauseOn();
                else if (lineState == WORK_STATE)
                    checkDosersBeforeWork(i + 1, done);
                else
                    done();
            });
            return;
        }
    }
    int included = 0;
    int finished = 0;
    for (int i = 0; i < doserList.size(); ++i) {
        if (!dosers[i].included)
            continue;
        ++included;
        finished += dosers[i].butchFinished;
    }
    if (included == finished) {
        StopTask();
        logBatchEvent(QStringLiteral("ЗАДАНИЕ ЗАВЕРШЕНО"));
        done();
        return;
    }
    workOnDosers(done);
}

// The dosers whose phase has run out work on their portions at once.
void LineController::workOnDosers(const Done &done)
{
    QList<int> due;
    for (int i = 0; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included || d.butchFinished)
            continue;
        // A batch is done once its last portion has left the hopper, not when it is counted.
        if (d.weightInHopperState == HopperClear && finishIfDone(i))
            continue;
        if (d.lastTick - d.phaseStart < d.phaseDuration) {
            d.lastTick = qint32(lineClock.elapsed());
            continue;
        }
        if (d.isWorking)
            continue;
        due << i;
    }
    forEachAtOnce(due, [this](int i, const Done &worked) { workOnPortion(i, worked); }, done);
}

bool LineController::finishIfDone(int i)
{
    DoserInfo &d = dosers[i];
    if (d.haveDoneWeight < d.taskWeight - qMin(d.doseFaultMinus, d.doseWeight))
        return false;
    logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(" отработал своё задание\n"));
    d.butchFinished = true;
    stored(batchStore->setDoserFinished(d.tableName, currentTaskId), "\n LineWorkState db error 1 = ");
    return true;
}

// A portion outside its tolerance (error 6) is logged once and reset once;
// it stands when the doser still reports an error after its reset, which
// then pauses like any error. Unanswered, it is asked again on the next pass.
void LineController::handleToleranceError(int i, const std::function<void(bool standing)> &then)
{
    W250 *doser = doserList.at(i);
    WriteDeviceInteger(doser, 17, 0, 0, false, [this, i, doser, then](const Answer &reset) {
        DoserInfo &d = dosers[i];
        if (!reset.answered) {
            then(false);
            return;
        }
        const bool standing = doser->isErrorPresent();
        if (standing) {
            d.hasError = true;
            d.lastErrorText = d.toleranceErrorText;
            emit errorIndicatorChanged(d.doserId, true);
        }
        d.toleranceErrorText.clear();
        then(standing);
    });
}

void LineController::pauseWithMessage(int i, const QString &text)
{
    pausedByDoser = true;
    SetLineState(PAUSE_STATE);
    showDoserMessage(i, text);
    logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
    emit batchPaused(currentTaskId, text);
}

// Adds what went into the batch to its record, with the pending flag cleared
// and the portion's log row in the same transaction.
void LineController::addToBatch(int i, double weight, const char *prefix, PortionCountedBy by, qint64 counter)
{
    DoserInfo &d = dosers[i];
    const int decimals = d.decimals;
    const bool waste = by == PortionCountedBy::Waste;
    if (!waste) {
        d.haveDoneWeight = roundedToDecimals(d.haveDoneWeight + weight, decimals);
        ++d.portionsCounted;
    }
    // What was counted lies in the hopper until an unload is seen to empty it.
    d.weightInHopperState = AwaitingUnload;
    d.unloadTries = 0;
    d.unsavedPortions.append({weight, by, counter, QDateTime::currentDateTime()});
    PortionRow row;
    if (!stored(batchStore->countPortions(d.tableName, currentTaskId, d.haveDoneWeight, decimals, d.weightInHopperState,
                                          d.unsavedPortions, &row),
                prefix)) {
        d.unsaved = true;
        showDoserMessage(i, QStringLiteral("учтённый вес %1 не записан в базу данных (%2): работа приостановлена")
                                .arg(storedWeight(d.haveDoneWeight, decimals), batchStore->errorText()));
    } else {
        d.unsavedPortions.clear();
    }
    d.leftover = DoserInfo::Leftover::None; // whatever was asked of the hopper is settled by this count
    if (!waste)
        publishPortion(i, weight, row);
}

// Material in the hopper that is not the batch's own count goes where the
// operator says, into the batch named or to waste, before it is unloaded.
// The question is asked once and answered in answerLeftover(); until then
// the doser waits. To waste, it is recorded so, counting nothing.
LineController::LeftoverWay LineController::leftoverWay(int i, const QString &text)
{
    DoserInfo &d = dosers[i];
    const double weight = roundedToDecimals(d.weightInHopper, d.decimals);
    switch (d.leftover) {
    case DoserInfo::Leftover::None:
        d.leftover = DoserInfo::Leftover::Asked;
        emit leftoverQuestionRaised(d.doserId,
                                    doserList.at(i)->name() + QStringLiteral(": ")
                                        + text.arg(storedWeight(weight, d.decimals), d.weightUnit, currentTaskId),
                                    currentTaskId);
        return LeftoverWay::Waiting;
    case DoserInfo::Leftover::Asked:
        return LeftoverWay::Waiting;
    case DoserInfo::Leftover::IntoBatch:
        return LeftoverWay::IntoBatch;
    case DoserInfo::Leftover::Waste:
        break;
    }
    addToBatch(i, weight, "\n LineWorkState db error 6 = ", PortionCountedBy::Waste);
    const QString line = QStringLiteral("в бункере %1 %2: в отход").arg(storedWeight(weight, d.decimals), d.weightUnit);
    showDoserMessage(i, line);
    logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + line + QStringLiteral("\n"));
    return LeftoverWay::Waste;
}

void LineController::answerLeftover(int doserId, bool intoBatch)
{
    const int i = doserIndexByBusAddress(doserId);
    // A question overtaken (the hopper was emptied meanwhile) is answered by nothing.
    if (i < 0 || dosers[i].leftover != DoserInfo::Leftover::Asked)
        return;
    dosers[i].leftover = intoBatch ? DoserInfo::Leftover::IntoBatch : DoserInfo::Leftover::Waste;
    wakeKernel();
}

// What lies in the hopper goes into the batch: a portion whose dose did not
// finish, one ordered before a restart, a leftover of an abandoned batch.
LineController::Count LineController::countFromHopper(int i, const QString &why)
{
    DoserInfo &d = dosers[i];
    if (!d.weightAnswered)
        return Count::NotYet;
    const double weight = roundedToDecimals(d.weightInHopper, d.decimals);
    if (!d.hopperEmpty) {
        addToBatch(i, weight, "\n LineWorkState db error 4 = ",
                   settleAtStop ? PortionCountedBy::AtStop : PortionCountedBy::InHopper);
        const QString text = why.arg(storedWeight(weight, d.decimals), d.weightUnit);
        showDoserMessage(i, text);
        logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
    } else if (d.weightInHopperState == PortionOrdered) {
        d.weightInHopperState = HopperClear;
        stored(batchStore->dropOrder(d.tableName, currentTaskId), "\n LineWorkState db error 4 = ");
    }
    return Count::Counted;
}


void LineController::readCounter(int i, const std::function<void(bool answered, qint64 counter)> &then)
{
    ReadDeviceValue(doserList.at(i), 0, 5, false,
                    [then](const Answer &a) { then(a.answered, a.answered ? qint64(a.value) : 0); });
}

// The portion ordered by this batch, once the doser is idle again: counted
// only when its dose counter moved since the order, with the weight from the
// answer to this very read of the last dose.
void LineController::countOrderedPortion(int i, const CountThen &then)
{
    if (dosers[i].doseCounterAtOrder < 0) {
        then(countFromHopper(i, pendingPortionText));
        return;
    }
    readCounter(i, [this, i, then](bool answered, qint64 counter) {
        DoserInfo &d = dosers[i];
        if (!answered) {
            then(Count::NotYet);
            return;
        }
        if (counter == d.doseCounterAtOrder) {
            // A dose cut short (an error, a stop) leaves what it fed in the hopper, and that goes into the batch.
            if (d.weightAnswered && !d.hopperEmpty)
                then(countFromHopper(i, QStringLiteral("в бункере %1 %2 от незавершённой дозы: учтено в партии")));
            else
                then(d.weightAnswered ? Count::NotMade : Count::NotYet);
            return;
        }
        ReadDeviceValue(doserList.at(i), 0, 1, false, [this, i, then, counter](const Answer &lastDose) {
            if (!lastDose.answered) {
                then(Count::NotYet);
                return;
            }
            DoserInfo &d = dosers[i];
            const double made = roundedToDecimals(qMax(0.0, lastDose.value), d.decimals);
            if (!doseBelievable(i, made)) {
                confirmDose(i, counter, made, then);
                return;
            }
            countDose(i, made, counter);
            then(Count::Counted);
        });
    });
}

void LineController::countDose(int i, double made, qint64 counter)
{
    DoserInfo &d = dosers[i];
    d.lastDoseWeight = made;
    d.doseReads = 0;
    addToBatch(i, made, "\n LineWorkState db error 3 = ", PortionCountedBy::LastDose, counter);
    d.doseCounterAtOrder = -1;
}

// A dose far from what was ordered: beyond the doser's capacity, or off its
// order by more than half the order and by more than twice its tolerance
// (a stray frame, a reply to another read). A dose that really went so wrong
// is counted all the same, once the doser says it twice.
bool LineController::doseBelievable(int i, double made) const
{
    const DoserInfo &d = dosers[i];
    const W250 *doser = doserList.at(i);
    if (doser->isMaxCapacityKnown() && made > doser->maxCapacity())
        return false;
    if (d.orderedWeight <= 0)
        return true; // ordered before a restart: nothing to hold it against
    const double bound = qMax(d.orderedWeight / 2, 2 * qMax(d.doseFaultPlus, d.doseFaultMinus));
    return qAbs(made - d.orderedWeight) <= bound;
}

// Reads the counter and the last dose again until two reads in a row agree;
// three that do not pause the line.
void LineController::confirmDose(int i, qint64 counter, double made, const CountThen &then)
{
    DoserInfo &d = dosers[i];
    if (d.doseReads > 0 && counter == d.doseReadCounter && made == d.doseReadWeight) {
        countDose(i, made, counter);
        then(Count::Counted);
        return;
    }
    d.doseReadCounter = counter;
    d.doseReadWeight = made;
    if (++d.doseReads >= doseReadLimit) {
        d.doseReads = 0;
        pauseWithMessage(i, QStringLiteral("вес дозы не подтверждён дозатором: прочитано %1 %2 при заказе %3 %2")
                                .arg(storedWeight(made, d.decimals), d.weightUnit,
                                     storedWeight(d.orderedWeight, d.decimals)));
        then(Count::NotYet);
        return;
    }
    readCounter(i, [this, i, then](bool answered, qint64 counter) {
        if (!answered) {
            then(Count::NotYet);
            return;
        }
        ReadDeviceValue(doserList.at(i), 0, 1, false, [this, i, then, counter](const Answer &lastDose) {
            if (!lastDose.answered) {
                then(Count::NotYet);
                return;
            }
            confirmDose(i, counter, roundedToDecimals(qMax(0.0, lastDose.value), dosers[i].decimals), then);
        });
    });
}

// A portion still pending when the batch goes on after a pause or a restart,
// or when it is stopped: the doser's own count where this session ordered it
// and the dose was made, else what lies in the hopper.
void LineController::countPendingAtResume(int i, const CountThen &then)
{
    if (dosers[i].doseCounterAtOrder < 0) {
        then(countFromHopper(i, pendingPortionText));
        return;
    }
    countOrderedPortion(i, [this, i, then](Count counted) {
        if (counted != Count::NotMade) {
            then(counted);
            return;
        }
        dosers[i].doseCounterAtOrder = -1;
        then(countFromHopper(i, pendingPortionText));
    });
}

// Orders the next portion into the empty hopper; a portion that cannot be
// ordered pauses the batch, an unanswered counter read waits for the next pass.
void LineController::orderPortion(int i, const Done &done)
{
    W250 *doser = doserList.at(i);
    // Packed with the decimals the doser has now; the record keeps the batch's.
    const int decimals = doser->weightDecimals();
    DoserInfo &d = dosers[i];
    double portions = 0;
    const double portion = roundedToDecimals(portionWeightFor(d.taskWeight - d.haveDoneWeight, d.doseWeight, &portions),
                                             decimals);
    const WeightEntry order = doser->checkWeight(portion, true);
    if (!order.accepted) {
        pauseWithMessage(i, QStringLiteral("команда \"набрать вес\" %1 не отправлена: %2")
                                .arg(QString::number(portion, 'f', decimals), order.refusal));
        done();
        return;
    }
    readCounter(i, [this, i, doser, decimals, portion, portions, done](bool answered, qint64 counter) {
        if (!answered || pausedByDoser) {
            done(); // the hopper is looked at again on the next pass
            return;
        }
        DoserInfo &d = dosers[i];
        d.weightInHopperState = PortionOrdered;
        if (!stored(batchStore->orderPortion(d.tableName, currentTaskId, portion, d.decimals, d.doseFaultPlus,
                                             d.doseFaultMinus, counter),
                    "\n LineWorkState db error 2 = ")) {
            // An order the store does not know of would be lost to a restart.
            d.weightInHopperState = HopperClear;
            pauseWithMessage(i, QStringLiteral("команда \"набрать вес\" не отправлена: база данных истории недоступна (%1)")
                                    .arg(batchStore->errorText()));
            done();
            return;
        }
        d.doseCounterAtOrder = counter;
        d.orderedWeight = portion;
        d.doseReads = 0;
        logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(" отвесов = ") + QString::number(portions, 'f', 0)
                + QStringLiteral(" вес набираемой дозы = ") + storedNumber(portion) + QStringLiteral("\n"));
        d.lastTick = d.phaseStart = qint32(lineClock.elapsed());
        d.workPhase = 1;
        WriteDeviceValue(doser, 37, 0, portion, decimals, false, [this, doser, decimals, portion, done](const Answer &a) {
            if (a.answered) {
                done();
                return;
            }
            // Sent once more; a doser already dosing ignores it, and the dose counter tells what was made.
            logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(": нет ответа на команду \"набрать вес\", повтор\n"));
            WriteDeviceValue(doser, 37, 0, portion, decimals, false, [done](const Answer &) { done(); });
        });
    });
}

// The phase's time has run out and the doser is idle.
void LineController::workOnPortion(int i, const Done &done)
{
    DoserInfo &d = dosers[i];
    W250 *doser = doserList.at(i);
    if (d.weightInHopperState == AwaitingUnload) {
        // The next portion goes into a hopper seen empty after the last one's unload.
        confirmUnload(i, done, [this, i, done] {
            if (finishIfDone(i))
                done();
            else
                workOnPortion(i, done);
        });
        return;
    }
    switch (d.workPhase) {
    case 1:
    case 2: {
        // Phase 1 counts the portion just ordered; phase 2 (a restored batch,
        // a full hopper) counts whatever of this batch is still pending.
        const auto nextPhase = [this, i, done] {
            DoserInfo &d = dosers[i];
            d.leftoverCheck = false;
            if (d.workPhase == 1) {
                d.lastTick = d.phaseStart = qint32(lineClock.elapsed());
            } else {
                d.lastTick = d.phaseDuration;
                d.phaseStart = 0;
            }
            d.workPhase = 0;
            unloadHopper(i, done);
        };
        if (d.weightInHopperState == PortionOrdered) {
            const auto counted = [this, i, done, nextPhase](Count c) {
                if (c == Count::NotYet) {
                    done(); // asked again on a later pass
                } else if (c == Count::NotMade) {
                    pauseWithMessage(i, QStringLiteral("команда \"набрать вес\" (37/0) принята, но не выполнена: "
                                                       "дозатор не набрал дозу"));
                    done();
                } else {
                    nextPhase();
                }
            };
            if (d.workPhase == 1)
                countOrderedPortion(i, counted);
            else
                countPendingAtResume(i, counted);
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
                switch (leftoverWay(i, QStringLiteral("в бункере остаток %1 %2 не из задания № %3"))) {
                case LeftoverWay::Waiting:
                    done();
                    return;
                case LeftoverWay::IntoBatch:
                    countFromHopper(i, QStringLiteral("в бункере остаток %1 %2 от прерванного задания: учтён в партии"));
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
            orderPortion(i, done);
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
void LineController::unloadHopper(int i, const Done &done)
{
    W250 *doser = doserList.at(i);
    dosers[i].unloadClock.start();
    WriteDeviceInteger(doser, 38, 0, 0, false, [this, doser, done](const Answer &a) {
        if (a.answered) {
            done();
            return;
        }
        logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(": нет ответа на команду \"выгрузка\", повтор\n"));
        WriteDeviceInteger(doser, 38, 0, 0, false, [done](const Answer &) { done(); });
    });
}

// A counted portion is done with once the idle doser's hopper reads empty.
// An unload the doser answered and did not carry out is sent again after a
// while; after three the line stops, naming the doser and what it holds.
void LineController::confirmUnload(int i, const Done &done, const Done &confirmed)
{
    DoserInfo &d = dosers[i];
    if (!d.weightAnswered || d.isWorking) {
        done();
        return;
    }
    if (d.hopperEmpty) {
        d.weightInHopperState = HopperClear;
        d.unloadTries = 0;
        stored(batchStore->setHopperState(d.tableName, currentTaskId, HopperClear), "\n LineWorkState db error 5 = ");
        confirmed();
        return;
    }
    if (d.unloadClock.isValid() && d.unloadClock.elapsed() < unloadWaitMs) {
        done();
        return;
    }
    if (++d.unloadTries > unloadTryLimit) {
        d.unloadTries = 0;
        pauseWithMessage(i, QStringLiteral("команда \"выгрузка\" (38/0) не выполнена: в бункере %1 %2")
                                .arg(storedWeight(d.weightInHopper, d.decimals), d.weightUnit));
        done();
        return;
    }
    logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": бункер не пуст после выгрузки, повтор\n"));
    unloadHopper(i, done);
}

// After an operator's stop: what lies in each hopper is counted into the
// batch and unloaded, and the batch is closed once every hopper reads empty.
// Settled is false while a doser still doses, unloads or has not answered
// (then silent); uncounted is set while a portion of the batch is not counted yet.
void LineController::settleHoppersAtStop(int from, const SettleState &state, const std::function<void(const SettleState &)> &then)
{
    for (int i = from; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        SettleState next = state;
        const auto goOn = [this, i, then](const SettleState &s) { settleHoppersAtStop(i + 1, s, then); };
        if (d.isWorking) {
            next.settled = false;
            next.uncounted = next.uncounted || d.weightInHopperState == PortionOrdered;
            goOn(next);
            return;
        }
        const auto unanswered = [this, i, goOn](SettleState s) {
            s.settled = false;
            s.silent = true;
            s.uncounted = s.uncounted || dosers[i].weightInHopperState == PortionOrdered;
            goOn(s);
        };
        if (!d.weightAnswered) {
            unanswered(next);
            return;
        }
        // A batch closed unfinished: what its hopper holds goes where the operator says.
        if (abandoning && d.weightInHopperState != AwaitingUnload) {
            if (d.hopperEmpty) {
                d.leftover = DoserInfo::Leftover::None;
            } else {
                switch (leftoverWay(i, QStringLiteral("в бункере %1 %2 от задания № %3"))) {
                case LeftoverWay::Waiting:
                    next.settled = false;
                    goOn(next);
                    return;
                case LeftoverWay::Waste: // recorded, now to be unloaded
                    settleHoppersAtStop(i, next, then);
                    return;
                case LeftoverWay::IntoBatch:
                    break;
                }
            }
        }
        if (d.weightInHopperState == PortionOrdered) {
            // Counted (or found never made), the doser is looked at again from its new state.
            countPendingAtResume(i, [this, i, next, unanswered, then](Count c) {
                if (c == Count::NotYet)
                    unanswered(next);
                else
                    settleHoppersAtStop(i, next, then);
            });
            return;
        }
        if (d.weightInHopperState == HopperClear && !d.hopperEmpty) {
            // Product of this batch no count has taken yet (a dose cut short): it goes into the batch.
            countFromHopper(i, QStringLiteral("в бункере %1 %2: учтено в партии"));
        }
        if (d.weightInHopperState == AwaitingUnload) {
            if (d.hopperEmpty) {
                d.weightInHopperState = HopperClear;
                stored(batchStore->setHopperState(d.tableName, currentTaskId, HopperClear),
                       "\n LineStopState db error 2 = ");
            } else if (d.unloadClock.isValid() && d.unloadClock.elapsed() < unloadWaitMs) {
                next.settled = false;
            } else if (++d.unloadTries > unloadTryLimit) {
                const QString text = QStringLiteral("команда \"выгрузка\" (38/0) не выполнена: в бункере %1 %2")
                                         .arg(storedWeight(d.weightInHopper, d.decimals), d.weightUnit);
                showDoserMessage(i, text);
                logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
            } else {
                const QString text = QStringLiteral("в бункере %1 %2: выгружено в партию")
                                         .arg(storedWeight(d.weightInHopper, d.decimals), d.weightUnit);
                showDoserMessage(i, text);
                logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
                next.settled = false;
                unloadHopper(i, [goOn, next] { goOn(next); });
                return;
            }
        }
        goOn(next);
        return;
    }
    then(state);
}

// Writes the counts the store refused before; false while it still refuses.
bool LineController::saveUnsavedCounts()
{
    for (int i = 0; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.unsaved)
            continue;
        if (!stored(batchStore->countPortions(d.tableName, currentTaskId, d.haveDoneWeight, d.decimals,
                                              d.weightInHopperState,
                                              d.unsavedPortions),
                    "\n LineWorkState db error 3 = "))
            return false;
        d.unsaved = false;
        d.unsavedPortions.clear();
    }
    return true;
}

void LineController::LineStopState(const Done &done)
{
    if (currentTaskId.isEmpty()) {
        done();
        return;
    }
    if (!settleAtStop) {
        closeStoppedBatch(done);
        return;
    }
    // Errors would keep the doser from unloading. A silent doser does not
    // hold the stop for long: what it keeps in its hopper is taken by the
    // next batch's first unload.
    const auto settle = [this, done] {
        settleHoppersAtStop(0, SettleState(), [this, done](const SettleState &s) {
            if (!s.settled && (!s.silent || ++settleSilentPasses < settleSilentPassLimit)) {
                done();
                return;
            }
            if (s.silent)
                logLine(s.uncounted ? QStringLiteral("\nостаток в бункере не учтён: дозатор не ответил\n")
                                    : QStringLiteral("\nвыгрузка не подтверждена: дозатор не ответил\n"));
            settleAtStop = false;
            abandoning = false;
            closeStoppedBatch(done);
        });
    };
    if (settleErrorsReset) {
        settle();
        return;
    }
    settleErrorsReset = true;
    ResetAllDeviceErrors();
    ProcessUserWriteInputCommands(settle);
}

void LineController::closeStoppedBatch(const Done &done)
{
    if (!saveUnsavedCounts())
        logLine(QStringLiteral("\n LineStopState: учтённый вес не записан в базу данных\n"));
    ResetAllDeviceErrors();
    // In the kernel the resets go out before the batch is closed; on a start they are on their way already.
    if (!done) {
        endStoppedBatch();
        return;
    }
    ProcessUserWriteInputCommands([this, done] {
        endStoppedBatch();
        done();
    });
}

void LineController::endStoppedBatch()
{
    stored(batchStore->endBatch(currentTaskId, GetCurrentDate(), GetCurrentTime()), "\n LineStopState db error 1 = ");
    emit batchFinished(currentTaskId);
    currentTaskId.clear();
    publishLineState();
    logLine(QStringLiteral("\nостанов линии зафиксирован в БД\n"));
}
