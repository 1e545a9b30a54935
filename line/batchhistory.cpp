// LineController: the batch store data.db, and resuming an unfinished batch.
#include "linecontroller.h"
#include "tracelog.h"

#include "batchstore.h"
#include "w250.h"

#include <QFileInfo>

bool LineController::stored(bool ok, const char *prefix)
{
    if (!ok)
        logLine(QString::fromUtf8(prefix) + batchStore->errorText());
    return ok;
}

QString LineController::storeErrorText() const
{
    return batchStore ? batchStore->errorText() : QString();
}

bool LineController::InitDataDb()
{
    const QString path = BatchStore::panelPath();
    batchStore = std::make_unique<BatchStore>(path);
    QString aside;
    QString why;
    switch (batchStore->setAsideIfDamaged(&aside, &why)) {
    case BatchStore::Damage::None:
        break;
    case BatchStore::Damage::CannotSetAside:
        logLine(QStringLiteral("\n InitDataDb: ") + path + QStringLiteral(" is damaged and cannot be moved aside"));
        return false;
    case BatchStore::Damage::SetAside: {
        logLine(QStringLiteral("\n InitDataDb: damaged store (") + why + QStringLiteral(") moved to ") + aside);
        const QString text = QStringLiteral("Файл истории партий повреждён и сохранён как %1. Начата новая история.")
                                 .arg(QFileInfo(aside).fileName());
        appendMessage(text);
        showNotice(text);
        break;
    }
    }
    QStringList doserTables;
    for (int i = 0; i < doserCount(); ++i)
        doserTables.append(record(i).tableName);
    const int failed = batchStore->createTables(doserTables);
    if (failed != BatchStore::TablesReady) {
        logLine(QStringLiteral("\n InitDataDb db error %1 = ").arg(failed) + batchStore->errorText());
        return false;
    }
    return true;
}

bool LineController::CheckUnfinishedTask()
{
    QStringList unfinished;
    if (!stored(batchStore->unfinishedBatches(&unfinished), "\n CheckUnfinishedTask db error 1 = "))
        return false;
    // A panel killed in a start before a start was one transaction left a
    // batch row with no doser row: nothing can have been dosed into it.
    bool closed = false;
    while (!unfinished.isEmpty()) {
        bool any = true;
        if (!stored(batchStore->hasDoserRows(unfinished.first(), &any), "\n CheckUnfinishedTask db error 2 = ") || any)
            break;
        const QString id = unfinished.takeFirst();
        if (stored(batchStore->endBatch(id, GetCurrentDate(), GetCurrentTime()), "\n CheckUnfinishedTask db error 3 = "))
            appendMessage(QStringLiteral("задание № %1 без записей дозаторов закрыто").arg(id));
        closed = true;
    }
    if (unfinished.isEmpty()) {
        // The plant was told of it as a batch in pause.
        if (closed)
            publishLineState();
        logLine(QStringLiteral("\nвсе задания завершены\n"));
        return false;
    }
    logLine(QStringLiteral("\nесть не завершенное задание\n"));
    currentTaskId = unfinished.first();
    const QString batch = unfinishedBatchText(currentTaskId);
    // Closing a batch unfinished is asked twice: one tap must not end it.
    for (;;) {
        const bool resume = ask(Question::UnfinishedAtStart, QStringLiteral("последнее задание не завершено") + batch);
        if (ended)
            return true; // unanswered: the batch stays as it is for the next start
        if (resume) {
            RestoreTask(currentTaskId, PAUSE_STATE);
            return true;
        }
        const bool close = ask(Question::CloseUnfinished,
                               QStringLiteral("закрыть задание № %1 незавершённым?").arg(currentTaskId) + batch);
        if (ended)
            return true;
        if (close)
            break;
    }
    logLine(QStringLiteral("\nотказ от продолжения не завершенного задания\n"));
    // Closed by the kernel once its hoppers are settled: what they hold goes
    // where the operator says, never silently into the next batch.
    RestoreTask(currentTaskId, STOP_STATE);
    setSettleAtStop(true, true);
    settleErrorsReset = false;
    settleSilentPasses = 0;
    return true;
}

// "\nзадание № 7: мука, набрано 12.500 из 25.000 кг", a line per doser of the batch.
QString LineController::unfinishedBatchText(const QString &id)
{
    QString text;
    for (int i = 0; i < doserCount(); ++i) {
        StoredDoserRow row;
        bool found = false;
        if (!stored(batchStore->readDoserRow(record(i).tableName, id, &row, &found),
                    "\n CheckUnfinishedTask db error 1 = ")
            || !found)
            continue;
        const QString unit = record(i).weightUnit == QLatin1String("--") ? QString() : QStringLiteral(" ") + record(i).weightUnit;
        text += QStringLiteral("\nзадание № %1: %2, набрано %3 из %4%5")
                    .arg(id, row.productName, row.haveDoneWeightText, row.taskWeightText, unit);
    }
    return text.isEmpty() ? QStringLiteral("\nзадание № %1").arg(id) : text;
}

void LineController::RestoreTask(QString id, linestate state)
{
    logLine(QStringLiteral("\nвосстанавливаю данные не завершенного задания id = ") + id + QStringLiteral("\n"));
    ResetAllDeviceErrors();
    double minutes = 0;
    bool found = false;
    if (!stored(batchStore->readBatchTime(id, &minutes, &found), "\n RestoreTask db error 2 = "))
        return;
    // Without its line row the batch keeps the batch time it has.
    if (found)
        setTotalWorkTime(minutes);

    bool runnable = true;
    QList<int> withoutRow;
    for (int i = 0; i < doserCount(); ++i) {
        StoredDoserRow row;
        if (!stored(batchStore->readDoserRow(record(i).tableName, id, &row, &found), "\n RestoreTask db error 3 = "))
            continue;
        if (!found) {
            withoutRow << i;
            continue;
        }
        SetDoserEnable(row.doserId, true);
        W250ComponentChanged(row.doserId, row.productName);
        DoserInfo &d = record(i);
        // Weights whose texts tell no decimals take the doser's own.
        d.decimals = row.decimals >= 0 ? row.decimals : doserAt(i)->weightDecimals();
        // Taken as stored; "пуск" checks them against the doser before the batch goes on.
        setDoserWeight(i, 4, row.taskWeight);
        setDoserWeight(i, 5, row.doseWeight);
        d.haveDoneWeight = row.haveDoneWeight;
        d.phaseDuration = phaseDurationFor(totalWorkTime, d.taskWeight, d.doseWeight);
        d.lastTick = d.phaseDuration;
        d.phaseStart = 0;
        d.workPhase = 2;
        d.butchFinished = row.butchFinished;
        d.weightInHopperState = row.weightInHopperState;
        // An order open at the restart is settled from the doser's own count
        // before anything new is sent: a dose made (and even unloaded) while
        // the panel was down is counted from the doser's last dose.
        d.doseCounterAtOrder = -1;
        d.orderedWeight = 0;
        BatchStore::OpenOrder order;
        if (d.weightInHopperState == PortionOrdered
            && stored(batchStore->openOrder(d.tableName, id, &order), "\n RestoreTask db error 4 = ") && order.found) {
            d.doseCounterAtOrder = order.counterAtOrder;
            d.orderedWeight = order.ordered;
        }
        cycles.at(i)->restartTries();
        if (d.included && !d.butchFinished && !(d.taskWeight > 0 && d.doseWeight > 0))
            runnable = false;
    }
    // A doser left out of the batch has no row in it and stays out; a batch
    // without any row keeps the dosers as they are.
    if (withoutRow.size() < doserCount())
        for (int i : std::as_const(withoutRow))
            SetDoserEnable(record(i).doserId, false);
    // No portion can be reckoned from a batch or portion weight of 0: such a batch waits for new values.
    if (state == WORK_STATE && !runnable) {
        appendMessage(QStringLiteral("задание %1 не продолжено: вес партии и вес порции должны быть больше 0").arg(id));
        state = PAUSE_STATE;
    }
    SetLineState(state);
    if (state == WORK_STATE)
        emit batchResumed(id);
}
