// LineController: the dosers' cycles in a running batch, and the close of a stopped one.
#include "linecontroller.h"
#include "linetext.h"
#include "tracelog.h"

#include "batchstore.h"
#include "w250.h"

#include <algorithm>

void LineController::LineWorkState(const Done &done)
{
    checkDosersBeforeWork(0, done);
}

// Errors first: a count the store did not take, a doser error, a tolerance
// error that stands after its reset each pause the batch.
void LineController::checkDosersBeforeWork(int from, const Done &done)
{
    for (int i = from; i < doserCount(); ++i) {
        DoserInfo &d = record(i);
        if (!d.included)
            continue;
        const auto pauseOn = [this, i, done] {
            DoserInfo &d = record(i);
            pausedByDoser = true;
            SetLineState(PAUSE_STATE);
            if (d.hasError) {
                logLine(QStringLiteral("\nошибка ") + doserAt(i)->name() + QStringLiteral(": ")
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
            cycles.at(i)->handleToleranceError([this, i, done, pauseOn](bool standing) {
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
    for (int i = 0; i < doserCount(); ++i) {
        if (!record(i).included)
            continue;
        ++included;
        finished += record(i).butchFinished;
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
    for (int i = 0; i < doserCount(); ++i) {
        DoserInfo &d = record(i);
        if (!d.included || d.butchFinished)
            continue;
        // A batch is done once its last portion has left the hopper, not when it is counted.
        if (d.weightInHopperState == HopperClear && cycles.at(i)->finishIfDone())
            continue;
        if (d.lastTick - d.phaseStart < d.phaseDuration) {
            d.lastTick = qint32(lineClock.elapsed());
            continue;
        }
        if (d.isWorking)
            continue;
        due << i;
    }
    forEachAtOnce(due, [this](int i, const Done &worked) { cycles.at(i)->work(worked); }, done);
}

void LineController::pauseWithMessage(int i, const QString &text)
{
    pausedByDoser = true;
    SetLineState(PAUSE_STATE);
    showDoserMessage(i, text);
    logLine(QStringLiteral("\n") + doserAt(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
    emit batchPaused(currentTaskId, text);
}

void LineController::answerLeftover(int doserId, bool intoBatch)
{
    const int i = doserIndexByBusAddress(doserId);
    if (i < 0)
        return;
    cycles.at(i)->answerLeftover(intoBatch);
    wakeKernel();
}

// After an operator's stop, or a batch closed unfinished: each doser's
// hopper is settled in turn before the batch is closed.
void LineController::settleHoppersAtStop(int from, const SettleState &state, const std::function<void(const SettleState &)> &then)
{
    for (int i = from; i < doserCount(); ++i) {
        if (!record(i).included)
            continue;
        cycles.at(i)->settle(state, [this, i, then](const SettleState &s) { settleHoppersAtStop(i + 1, s, then); });
        return;
    }
    then(state);
}

void LineController::saveUnsavedCounts(const std::function<void(bool)> &then)
{
    auto waiting = std::make_shared<int>(int(cycles.size()) + 1);
    auto allStored = std::make_shared<bool>(true);
    const auto one = [waiting, allStored, then](bool stored) {
        *allStored = *allStored && stored;
        if (--*waiting == 0 && then)
            then(*allStored);
    };
    for (DoserCycle *cycle : std::as_const(cycles))
        cycle->saveCounts(one);
    one(true);
}

bool LineController::countsStored() const
{
    return std::all_of(cycles.cbegin(), cycles.cend(), [](const DoserCycle *c) { return c->countsStored(); });
}

bool LineController::countsRefused() const
{
    return std::any_of(cycles.cbegin(), cycles.cend(), [](const DoserCycle *c) { return c->countsRefused(); });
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
            setSettleAtStop(false);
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
    // A batch whose counts the store has not taken stays open: closed, it
    // would be kept without them. The passes try again until the store takes them.
    if (!countsStored()) {
        if (countsRefused() && !closeHeld) {
            closeHeld = true;
            logLine(QStringLiteral("\n LineStopState: учтённый вес не записан в базу данных\n"));
            appendMessage(QStringLiteral("задание № %1 не закрыто: учтённый вес не записан в базу данных (%2)")
                              .arg(currentTaskId, storeErrorText()));
        }
        saveUnsavedCounts({});
        done();
        return;
    }
    closeHeld = false;
    ResetAllDeviceErrors();
    // The resets go out before the batch is closed.
    ProcessUserWriteInputCommands([this, done] {
        endStoppedBatch();
        done();
    });
}

void LineController::endStoppedBatch()
{
    storeWrite([id = currentTaskId, date = GetCurrentDate(), time = GetCurrentTime()](BatchStore &s) {
        return s.endBatch(id, date, time);
    }, "\n LineStopState db error 1 = ");
    emit batchFinished(currentTaskId);
    currentTaskId.clear();
    publishLineState();
    logLine(QStringLiteral("\nостанов линии зафиксирован в БД\n"));
}
