// LineController: the batch store data.db, and resuming an unfinished batch.
#include "linecontroller.h"
#include "tracelog.h"

#include "batchstore.h"
#include "w250.h"

#include <QFileInfo>

bool LineController::stored(const StoreAnswer &answer, const char *prefix)
{
    if (!answer.ok) {
        lastStoreError = answer.errorText;
        logLine(QString::fromUtf8(prefix) + answer.errorText);
    }
    return answer.ok;
}

void LineController::storeWrite(std::function<bool(BatchStore &)> write, const char *prefix)
{
    batchStore->run(this, std::move(write), [this, prefix](const StoreAnswer &a) { stored(a, prefix); });
}

QString LineController::storeErrorText() const
{
    return lastStoreError;
}

// What the start-up found in data.db, read on the store's thread in one go.
struct LineController::OpenedStore
{
    BatchStore::Damage damage = BatchStore::Damage::None;
    QString aside;
    QString why;
    int tables = BatchStore::TablesReady;
    StoreAnswer failure; // the first read that failed, with its log prefix
    const char *failurePrefix = nullptr;
    QStringList closedEmpty; // batches without a doser row, closed
    QString unfinished;      // the first batch left open, if any
    QList<StoredDoserRow> rows; // its rows, one per doser table that has one
    QString journalProblem;     // the count journal could not be opened or read
    QStringList replayed;       // counts a run before could not store, stored now
    QString replayRefused;      // the store still refuses them: they stay kept
};

LineController::OpenedStore LineController::openStore(BatchStore &store, const QStringList &doserTables,
                                                     const QString &date, const QString &time)
{
    OpenedStore o;
    const auto fail = [&](const char *prefix) {
        o.failure = {false, store.resultCode(), store.errorText()};
        o.failurePrefix = prefix;
        return o;
    };
    o.damage = store.setAsideIfDamaged(&o.aside, &o.why);
    if (o.damage == BatchStore::Damage::CannotSetAside)
        return o;
    o.tables = store.createTables(doserTables);
    if (o.tables != BatchStore::TablesReady) {
        o.failure = {false, store.resultCode(), store.errorText()};
        return o;
    }
    // Counts a run before could not store go in before anything reads the batches.
    store.openUnsavedCounts(&o.journalProblem);
    if (!store.replayUnsavedCounts(&o.replayed))
        o.replayRefused = store.errorText();
    QStringList unfinished;
    if (!store.unfinishedBatches(&unfinished))
        return fail("\n CheckUnfinishedTask db error 1 = ");
    // A panel killed in a start before a start was one transaction left a
    // batch row with no doser row: nothing can have been dosed into it.
    while (!unfinished.isEmpty()) {
        bool any = true;
        if (!store.hasDoserRows(unfinished.first(), &any))
            return fail("\n CheckUnfinishedTask db error 2 = ");
        if (any)
            break;
        const QString id = unfinished.takeFirst();
        if (!store.endBatch(id, date, time))
            return fail("\n CheckUnfinishedTask db error 3 = ");
        o.closedEmpty << id;
    }
    if (unfinished.isEmpty())
        return o;
    o.unfinished = unfinished.first();
    for (const QString &table : doserTables) {
        StoredDoserRow row;
        bool found = false;
        if (!store.readDoserRow(table, o.unfinished, &row, &found))
            logLine(QStringLiteral("\n CheckUnfinishedTask db error 1 = ") + store.errorText());
        else if (found)
            o.rows << row;
    }
    return o;
}

void LineController::InitDataDb()
{
    const QString path = BatchStore::panelPath();
    storePathName = path;
    batchStore->open(path);
    QStringList doserTables;
    for (int i = 0; i < doserCount(); ++i)
        doserTables.append(record(i).tableName);
    batchStore->call<OpenedStore>(
        this,
        [doserTables, date = GetCurrentDate(), time = GetCurrentTime()](BatchStore &store) {
            return openStore(store, doserTables, date, time);
        },
        [this, path](const OpenedStore &o) { storeOpenedWith(path, o); });
}

void LineController::storeOpenedWith(const QString &path, const OpenedStore &o)
{
    switch (o.damage) {
    case BatchStore::Damage::None:
        break;
    case BatchStore::Damage::CannotSetAside:
        logLine(QStringLiteral("\n InitDataDb: ") + path + QStringLiteral(" is damaged and cannot be moved aside"));
        emit storeOpened(false);
        return;
    case BatchStore::Damage::SetAside: {
        logLine(QStringLiteral("\n InitDataDb: damaged store (") + o.why + QStringLiteral(") moved to ") + o.aside);
        const QString text = QStringLiteral("Файл истории партий повреждён и сохранён как %1. Начата новая история.")
                                 .arg(QFileInfo(o.aside).fileName());
        appendMessage(text);
        showNotice(text);
        break;
    }
    }
    if (o.tables != BatchStore::TablesReady) {
        lastStoreError = o.failure.errorText;
        logLine(QStringLiteral("\n InitDataDb db error %1 = ").arg(o.tables) + o.failure.errorText);
        emit storeOpened(false);
        return;
    }
    if (!o.journalProblem.isEmpty())
        logLine(QStringLiteral("\n InitDataDb: журнал учтённого веса недоступен: ") + o.journalProblem);
    for (const QString &written : o.replayed)
        logLine(QStringLiteral("\n InitDataDb: учтённый вес из журнала записан в базу данных: ") + written);
    if (!o.replayRefused.isEmpty())
        logLine(QStringLiteral("\n InitDataDb: учтённый вес из журнала не записан в базу данных: ") + o.replayRefused);
    storeReadable = !o.failurePrefix;
    if (o.failurePrefix)
        stored(o.failure, o.failurePrefix);
    for (const QString &id : o.closedEmpty)
        appendMessage(QStringLiteral("задание № %1 без записей дозаторов закрыто").arg(id));
    closedEmptyAtOpen = !o.closedEmpty.isEmpty();
    unfinishedAtOpen = o.unfinished;
    unfinishedText.clear();
    for (const StoredDoserRow &row : o.rows) {
        const int i = doserIndexByBusAddress(row.doserId);
        const QString unit = i < 0 || record(i).weightUnit == QLatin1String("--")
                                 ? QString()
                                 : QStringLiteral(" ") + record(i).weightUnit;
        unfinishedText += QStringLiteral("\nзадание № %1: %2, набрано %3 из %4%5")
                              .arg(o.unfinished, row.productName, row.haveDoneWeightText, row.taskWeightText, unit);
    }
    if (unfinishedText.isEmpty())
        unfinishedText = QStringLiteral("\nзадание № %1").arg(o.unfinished);
    emit storeOpened(true);
}

bool LineController::CheckUnfinishedTask()
{
    if (!storeReadable)
        return false;
    if (unfinishedAtOpen.isEmpty()) {
        // The plant was told of it as a batch in pause.
        if (closedEmptyAtOpen)
            publishLineState();
        closedEmptyAtOpen = false;
        logLine(QStringLiteral("\nвсе задания завершены\n"));
        return false;
    }
    logLine(QStringLiteral("\nесть не завершенное задание\n"));
    currentTaskId = std::exchange(unfinishedAtOpen, QString());
    ask(Question::UnfinishedAtStart, QStringLiteral("последнее задание не завершено") + unfinishedText);
    return true;
}

void LineController::resumeUnfinished()
{
    RestoreTask(currentTaskId, PAUSE_STATE);
}

void LineController::closeUnfinished()
{
    logLine(QStringLiteral("\nотказ от продолжения не завершенного задания\n"));
    // Closed by the kernel once its hoppers are settled: what they hold goes
    // where the operator says, never silently into the next batch.
    restoreTask(currentTaskId, STOP_STATE, [this] {
        setSettleAtStop(true, true);
        settleErrorsReset = false;
        settleSilentPasses = 0;
    });
}

// A batch as the store holds it, to be taken up again.
struct LineController::StoredBatch
{
    StoreAnswer failure;
    const char *failurePrefix = nullptr;
    bool timeFound = false;
    double minutes = 0;
    struct Doser
    {
        bool read = false;  // false: its row could not be read, the doser keeps what it has
        bool found = false; // false: no row of the batch, the doser stays out of it
        StoredDoserRow row;
        BatchStore::OpenOrder order;
    };
    QList<Doser> dosers; // in the line's order
    QList<UnsavedEntry> unsaved; // counts the store has not taken, kept in its journal
};

LineController::StoredBatch LineController::readStoredBatch(BatchStore &store, const QString &id,
                                                           const QStringList &tables)
{
    StoredBatch b;
    if (!store.readBatchTime(id, &b.minutes, &b.timeFound)) {
        b.failure = {false, store.resultCode(), store.errorText()};
        b.failurePrefix = "\n RestoreTask db error 2 = ";
        return b;
    }
    for (const QString &table : tables) {
        StoredBatch::Doser d;
        d.read = store.readDoserRow(table, id, &d.row, &d.found);
        if (!d.read)
            logLine(QStringLiteral("\n RestoreTask db error 3 = ") + store.errorText());
        else if (d.found && d.row.weightInHopperState == PortionOrdered && !store.openOrder(table, id, &d.order))
            logLine(QStringLiteral("\n RestoreTask db error 4 = ") + store.errorText());
        b.dosers << d;
    }
    b.unsaved = store.unsavedCountsOf(id);
    return b;
}

void LineController::RestoreTask(QString id, linestate state)
{
    restoreTask(id, state, {});
}

void LineController::restoreTask(const QString &id, linestate state, const Done &then)
{
    logLine(QStringLiteral("\nвосстанавливаю данные не завершенного задания id = ") + id + QStringLiteral("\n"));
    ResetAllDeviceErrors();
    QStringList tables;
    for (int i = 0; i < doserCount(); ++i)
        tables << record(i).tableName;
    restoring = true;
    batchStore->call<StoredBatch>(
        this, [id, tables](BatchStore &store) { return readStoredBatch(store, id, tables); },
        [this, id, state, then](const StoredBatch &b) {
            restoring = false;
            if (ended)
                return;
            if (b.failurePrefix)
                stored(b.failure, b.failurePrefix);
            else if (id == currentTaskId)
                applyStoredBatch(id, state, b);
            if (then)
                then();
        });
}

void LineController::applyStoredBatch(const QString &id, linestate state, const StoredBatch &b)
{
    // Without its line row the batch keeps the batch time it has.
    if (b.timeFound)
        setTotalWorkTime(b.minutes);

    bool runnable = true;
    QList<int> withoutRow;
    for (int i = 0; i < doserCount() && i < b.dosers.size(); ++i) {
        const StoredBatch::Doser &stored = b.dosers.at(i);
        if (!stored.read)
            continue;
        if (!stored.found) {
            withoutRow << i;
            continue;
        }
        const StoredDoserRow &row = stored.row;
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
        if (d.weightInHopperState == PortionOrdered && stored.order.found) {
            d.doseCounterAtOrder = stored.order.counterAtOrder;
            d.orderedWeight = stored.order.ordered;
        }
        // Counts the store refused before a restart stay counted, and wait for it.
        for (const UnsavedEntry &e : b.unsaved)
            if (e.table == d.tableName)
                cycles.at(i)->keepUnsaved(e.doneWeight, e.hopperState, e.counts);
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
