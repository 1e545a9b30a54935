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
        if (d.haveDoneWeight >= d.taskWeight - d.doseFaultMinus) {
            logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(" отработал своё задание\n"));
            d.butchFinished = true;
            stored(batchStore->setDoserFinished(d.tableName, currentTaskId), "\n LineWorkState db error 1 = ");
            continue;
        }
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
    const int decimals = doserList.at(i)->weightDecimals();
    d.haveDoneWeight = roundedToDecimals(d.haveDoneWeight + weight, decimals);
    ++d.portionsCounted;
    d.weightInHopperState = 0;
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
    publishPortion(i, weight, row);
}

// What lies in the hopper goes into the batch: a portion whose dose did not
// finish, one ordered before a restart, a leftover of an abandoned batch.
LineController::Count LineController::countFromHopper(int i, const QString &why)
{
    DoserInfo &d = dosers[i];
    if (!d.weightAnswered)
        return Count::NotYet;
    const double weight = d.weightInHopper;
    if (weight > 0) {
        addToBatch(i, weight, "\n LineWorkState db error 4 = ",
                   settleAtStop ? PortionCountedBy::AtStop : PortionCountedBy::InHopper);
        const QString text = why.arg(QString::number(weight, 'f', doserList.at(i)->weightDecimals()), d.weightUnit);
        showDoserMessage(i, text);
        logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
    } else if (d.weightInHopperState == 1) {
        d.weightInHopperState = 0;
        stored(batchStore->dropOrder(d.tableName, currentTaskId), "\n LineWorkState db error 4 = ");
    }
    return Count::Counted;
}


void LineController::readCounter(int i, const std::function<void(bool answered, qint64 counter)> &then)
{
    ReadDeviceValue(doserList.at(i), 0, 5, false,
                    [then](const Answer &a) { then(a.answered, a.answered ? a.text.toLongLong() : 0); });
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
            if (d.weightAnswered && d.weightInHopper > 0)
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
            d.lastDoseWeight = qMax(0.0, lastDose.text.toDouble());
            addToBatch(i, d.lastDoseWeight, "\n LineWorkState db error 3 = ", PortionCountedBy::LastDose, counter);
            d.doseCounterAtOrder = -1;
            then(Count::Counted);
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
    const int decimals = doser->weightDecimals();
    DoserInfo &d = dosers[i];
    double portions = 0;
    const double portion = roundedToDecimals(portionWeightFor(d.taskWeight - d.haveDoneWeight, d.doseWeight, &portions),
                                             decimals);
    const WeightEntry order = doser->checkWeight(QString::number(portion, 'f', decimals), true);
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
        d.weightInHopperState = 1;
        if (!stored(batchStore->orderPortion(d.tableName, currentTaskId, portion, decimals, d.doseFaultPlus,
                                             d.doseFaultMinus),
                    "\n LineWorkState db error 2 = ")) {
            // An order the store does not know of would be lost to a restart.
            d.weightInHopperState = 0;
            pauseWithMessage(i, QStringLiteral("команда \"набрать вес\" не отправлена: база данных истории недоступна (%1)")
                                    .arg(batchStore->errorText()));
            done();
            return;
        }
        d.doseCounterAtOrder = counter;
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
    switch (d.workPhase) {
    case 1:
    case 2: {
        // Phase 1 counts the portion just ordered; phase 2 (a restored batch,
        // a full hopper) counts whatever of this batch is still pending.
        const auto nextPhase = [this, i, doser, done] {
            DoserInfo &d = dosers[i];
            d.leftoverCheck = false;
            if (d.workPhase == 1) {
                d.lastTick = d.phaseStart = qint32(lineClock.elapsed());
            } else {
                d.lastTick = d.phaseDuration;
                d.phaseStart = 0;
            }
            d.workPhase = 0;
            WriteDeviceInteger(doser, 38, 0, 0, false, [done](const Answer &) { done(); });
        };
        if (d.weightInHopperState == 1) {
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
        if (d.leftoverCheck
            && countFromHopper(i, QStringLiteral("в бункере остаток %1 %2 от прерванного задания: учтён в партии"))
                   == Count::NotYet) {
            done();
            return;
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

// After an operator's stop: what lies in each hopper is unloaded into the
// batch and counted before the batch is closed. Settled is false while a
// doser still doses or has not answered (then silent).
void LineController::settleHoppersAtStop(int from, const SettleState &state, const std::function<void(const SettleState &)> &then)
{
    for (int i = from; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        if (d.isWorking) {
            SettleState next = state;
            next.settled = false;
            settleHoppersAtStop(i + 1, next, then);
            return;
        }
        const auto unload = [this, i, then](SettleState s) {
            DoserInfo &d = dosers[i];
            if (d.weightInHopper <= 0) {
                settleHoppersAtStop(i + 1, s, then);
                return;
            }
            const QString text = QStringLiteral("в бункере %1 %2: выгружено в партию")
                                     .arg(QString::number(d.weightInHopper, 'f', doserList.at(i)->weightDecimals()),
                                          d.weightUnit);
            showDoserMessage(i, text);
            logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
            WriteDeviceInteger(doserList.at(i), 38, 0, 0, false,
                               [this, i, s, then](const Answer &) { settleHoppersAtStop(i + 1, s, then); });
        };
        const auto unanswered = [this, i, then](SettleState s) {
            s.settled = false;
            s.silent = true;
            settleHoppersAtStop(i + 1, s, then);
        };
        if (!d.weightAnswered) {
            unanswered(state);
            return;
        }
        if (d.weightInHopperState == 1) {
            countPendingAtResume(i, [state, unload, unanswered](Count c) {
                if (c == Count::NotYet)
                    unanswered(state);
                else
                    unload(state);
            });
            return;
        }
        unload(state);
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
        if (!stored(batchStore->countPortions(d.tableName, currentTaskId, d.haveDoneWeight,
                                              doserList.at(i)->weightDecimals(), d.weightInHopperState,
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
                logLine(QStringLiteral("\nостаток в бункере не учтён: дозатор не ответил\n"));
            settleAtStop = false;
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
