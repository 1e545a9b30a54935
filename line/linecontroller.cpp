// LineController: the dosers, the line state, starting, pausing and stopping a batch.
#include "linecontroller.h"
#include "linetext.h"
#include "tracelog.h"

#include "batchstore.h"
#include "w250.h"

#include <QCoreApplication>
#include <QDate>
#include <QTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace {

// The digits of joinedAddress(), on the stack: replies are matched to their
// doser without making a string on every one.
struct AddressDigits
{
    AddressDigits(int a0, int a1, int a2, int a3)
    {
        char *end = digits;
        for (int a : {a0, a1, a2, a3})
            end = std::to_chars(end, std::end(digits), a).ptr;
        size = int(end - digits);
    }
    bool operator==(const AddressDigits &o) const
    {
        return std::equal(digits, digits + size, o.digits, o.digits + o.size);
    }
    char digits[4 * 11];
    int size = 0;
};

} // namespace

LineController::LineController(QObject *parent)
    : QObject(parent)
{
    connect(&kernelTimer, &QTimer::timeout, this, &LineController::MainKernelLoop);
}

LineController::~LineController()
{
    StopAllDevices();
    // The store's calls end first: their answers go to the cycles.
    batchStore.reset();
    qDeleteAll(cycles); // with their dosers: answers still under way are dropped with them
    cycles.clear();
}

QString LineController::GetCurrentDate()
{
    return dateText(QDate::currentDate());
}

QString LineController::GetCurrentTime()
{
    return timeText(QTime::currentTime());
}

QString LineController::dateText(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy.MM.dd"));
}

QString LineController::timeText(const QTime &time)
{
    return time.toString(QStringLiteral("hh:mm"));
}

int LineController::phaseDurationFor(double totalWorkTime, double taskWeight, double doseWeight)
{
    const double ms = 60.0 * totalWorkTime * 1000.0 / (2 * taskWeight / doseWeight);
    // Truncated toward zero into 32 bits; a value that does not fit has no meaning here.
    if (!std::isfinite(ms) || ms >= 2147483647.0 || ms <= -2147483648.0)
        return 0;
    return int(ms);
}

// Minutes to the hundredth; a week at most, so a phase's share stays in 32 bits of ms.
WeightEntry LineController::checkWorkTime(const QString &text)
{
    return checkWeightEntry(text, workTimeDecimals, maxWorkMinutes);
}

WeightEntry LineController::checkWorkTime(double minutes)
{
    return checkWeightEntry(minutes, workTimeDecimals, maxWorkMinutes);
}

void LineController::setUp()
{
    requestPhase = requestStatus = 0;
    SetLineState(STOP_STATE);
    totalWorkTime = 30;
    emit totalWorkTimeChanged(storedNumber(totalWorkTime));
    lineClock.start();
}

void LineController::createDosers(KVEL21Link *link)
{
    createDosers(link, doserListFromEnvironment());
}

void LineController::createDosers(KVEL21Link *link, const DoserListSetting &list)
{
    if (!list.refusal.isEmpty()) {
        appendMessage(list.refusal);
        return;
    }
    // Made once: the records are reached by reference from requests under way.
    shownInHopper = shownDone = QStringList(list.addresses.size(), QString());
    for (int i = 0; i < list.addresses.size(); ++i) {
        const int n = list.addresses.at(i);
        W250 *doser = new W250(link, n, 0, 0, 0, false, true, true);
        doser->setMissedAnswerLimit(2);
        doser->setDeviceName(QStringLiteral("дозатор %1").arg(n));
        auto *cycle = new DoserCycle(doser, *this, lineClock);
        cycles.append(cycle);
        connect(cycle, &DoserCycle::messageShown, this, [this, i](const QString &text) { showDoserMessage(i, text); });
        connect(cycle, &DoserCycle::pauseAsked, this, [this, i](const QString &text) { pauseWithMessage(i, text); });
        connect(cycle, &DoserCycle::portionCounted, this,
                [this, i](double weight, const PortionRow &row) { publishPortion(i, weight, row); });
        connect(cycle, &DoserCycle::errorIndicatorChanged, this,
                [this, i](bool shown) { emit errorIndicatorChanged(record(i).doserId, shown); });
        connect(cycle, &DoserCycle::leftoverQuestionRaised, this, [this, i](const QString &text) {
            emit leftoverQuestionRaised(record(i).doserId, text, currentTaskId);
        });
        emit doserCreated(i, doser);
        SetDoserEnable(doser->busAddress(), true);

        DoserInfo &d = record(i);
        d.doserId = doser->busAddress();
        d.tableName = BatchStore::doserTable(
            joinedAddress(doser->address(0), doser->address(1), doser->address(2), doser->address(3)));
        d.productName.clear();
        d.weightUnit = QStringLiteral("--");
        d.workPhase = 1;
        d.butchFinished = true;

        connect(doser, &KVEL21Device::lastTaskFinishedMes, this, &LineController::W250LastTaskFinished);
        connect(doser, &KVEL21Device::isWorkingMes, this, &LineController::W250IsWorking);
        connect(doser, &W250::toleranceAnswered, this, [this, i](int code) { toleranceAnswered(i, code); });
        // The unit as the doser names it, in the doser's own words for it.
        connect(doser, &W250::weightUnitChanged, this, [this, i, doser] {
            record(i).weightUnit = doser->weightUnitText();
            emit weightUnitChanged(record(i).doserId, record(i).weightUnit);
        });
        connect(doser, &KVEL21Device::hasConnectionOkMes, this, &LineController::HasW250ConnectionOkMes);
        connect(doser, &KVEL21Device::hasErrorMes, this, &LineController::HasW250ErrorMes);
        connect(doser, &KVEL21Device::hasErrorResetMes, this, &LineController::HasW250ErrorResetMes);
        connect(doser, &KVEL21Device::hasSysMes, this, &LineController::HasW250SysMes);
    }
}

void LineController::startKernel()
{
    if (!kernelTimer.isActive())
        kernelTimer.start(kernelPeriodMs);
}

QString LineController::appendMessage(const QString &text, const char *separator)
{
    const QString line = QStringLiteral(" (") + GetCurrentTime() + QLatin1Char(')') + QLatin1String(separator) + text;
    emit messageLogged(line);
    // The kiosk's journal keeps what the operator was shown.
    logLine(QStringLiteral("\n") + line + QStringLiteral("\n"));
    return line;
}

QString LineController::showDoserMessage(int i, const QString &text)
{
    const QString line = appendMessage(doserAt(i)->name() + QStringLiteral(": ") + text);
    emit doserColumnChanged(line);
    return line;
}

void LineController::showNotice(const QString &text)
{
    emit noticeRaised(text);
}

void LineController::ask(Question question, const QString &text)
{
    asked = question;
    emit questionAsked(question, text);
}

void LineController::answerQuestion(Question question, bool firstChoice)
{
    if (ended || asked != question)
        return;
    asked.reset();
    wakeKernel();
    switch (question) {
    case Question::UnfinishedAtStart:
        if (firstChoice)
            resumeUnfinished();
        else // Closing a batch unfinished is asked twice: one tap must not end it.
            ask(Question::CloseUnfinished,
                QStringLiteral("закрыть задание № %1 незавершённым?").arg(currentTaskId) + unfinishedText);
        break;
    case Question::CloseUnfinished:
        if (firstChoice)
            closeUnfinished();
        else
            ask(Question::UnfinishedAtStart, QStringLiteral("последнее задание не завершено") + unfinishedText);
        break;
    case Question::StopUnfinished:
        if (firstChoice && lineState == PAUSE_STATE)
            stopPausedBatch();
        break;
    }
}

int LineController::doserIndexByAddress(int address0, int address1, int address2, int address3) const
{
    const AddressDigits address(address0, address1, address2, address3);
    for (int i = 0; i < doserCount(); ++i) {
        const W250 *d = doserAt(i);
        if (AddressDigits(d->address(0), d->address(1), d->address(2), d->address(3)) == address)
            return i;
    }
    return -1;
}

int LineController::doserIndexByBusAddress(int id) const
{
    for (int i = 0; i < doserCount(); ++i)
        if (doserAt(i)->busAddress() == id)
            return i;
    return -1;
}

void LineController::StopAllDevices()
{
    wakeKernel();
    for (DoserCycle *cycle : std::as_const(cycles))
        cycle->doser()->setDeviceActive(false);
    if (kernelTimer.isActive())
        kernelTimer.stop();
}

void LineController::ResumeAllDevices()
{
    for (DoserCycle *cycle : std::as_const(cycles))
        cycle->doser()->setDeviceActive(true);
    if (!kernelTimer.isActive())
        kernelTimer.start(kernelPeriodMs);
}

void LineController::rearmDeviceMessages()
{
    for (DoserCycle *cycle : std::as_const(cycles)) {
        cycle->doser()->rearmErrorMessages();
        cycle->doser()->rearmStateMessages();
    }
}

void LineController::setSettleAtStop(bool settling, bool abandon)
{
    settleAtStop = settling;
    abandoning = settling && abandon;
    for (DoserCycle *cycle : std::as_const(cycles)) {
        cycle->setSettlingAtStop(settleAtStop);
        cycle->setAbandoning(abandoning);
    }
}

void LineController::SetLineState(linestate state)
{
    wakeKernel();
    if (lineState == WORK_STATE && state != WORK_STATE)
        workMsBefore += lineClock.elapsed();
    lineState = state;
    if (state == WORK_STATE)
        lineClock.restart();
    emit lineStateChanged(state);
    static const char *const lines[] = {"\nсостояние линии: РАБОТА\n", "\nсостояние линии: ОСТАНОВ\n",
                                        "\nсостояние линии: ПАУЗА\n"};
    logLine(QString::fromUtf8(lines[state]));
    // A batch being stopped is published once closed, by LineStopState.
    if (state != STOP_STATE || currentTaskId.isEmpty())
        publishLineState();
}

quint32 LineController::workSeconds() const
{
    if (currentTaskId.isEmpty())
        return 0;
    return quint32((workMsBefore + (lineState == WORK_STATE ? lineClock.elapsed() : 0)) / 1000);
}

void LineController::publishLineState()
{
    static const char *const names[] = {"work", "stop", "pause"};
    QList<std::pair<int, QString>> components;
    for (const DoserCycle *cycle : std::as_const(cycles))
        components.append({cycle->record().doserId, cycle->record().productName});
    emit lineStatePublished(QString::fromLatin1(names[lineState]), currentTaskId,
                            components.isEmpty() ? QString() : components.first().second, components);
}

void LineController::publishPortion(int i, double weight, const PortionRow &row)
{
    emit portionCounted(currentTaskId, record(i).doserId, weight, record(i).haveDoneWeight,
                        record(i).decimals, row.number, row.ordered);
}

void LineController::announceLineState()
{
    // Otherwise the broker would get back the last state the outbox kept from
    // before a restart. A batch the store holds without an end is paused, as
    // the journal counts it, while the restart question waits for the
    // operator: not a stopped line.
    if (!unfinishedAtOpen.isEmpty())
        emit unfinishedBatchFound(unfinishedAtOpen);
    else
        publishLineState();
}

bool LineController::IsCurrentRecipeCorrect()
{
    // Every doser in the batch has what it needs, and at least one is in it.
    bool any = false;
    bool complete = true;
    for (const DoserCycle *cycle : std::as_const(cycles)) {
        const DoserInfo &d = cycle->record();
        if (!d.included)
            continue;
        any = true;
        complete = complete && !d.productName.isEmpty() && d.taskWeight > 0 && d.doseWeight > 0;
    }
    if (any && complete)
        return true;
    showNotice(QStringLiteral("укажите дозаторы, вес партии, вес порции и компонент"));
    return false;
}

// Portions are packed with the doser's decimals and the empty hopper is judged
// by its capacity: a batch must not run on the placeholders of unread values.
bool LineController::dosersParametersKnown()
{
    for (int i = 0; i < doserCount(); ++i) {
        const W250 *doser = doserAt(i);
        if (!record(i).included)
            continue;
        QStringList missing;
        if (!doser->isWeightDecimalsKnown())
            missing << QStringLiteral("знаков после запятой (64/0)");
        if (!doser->isMaxCapacityKnown())
            missing << QStringLiteral("НПВ (66/0)");
        if (missing.isEmpty())
            continue;
        const QString text = doser->name() + QStringLiteral(": параметры дозатора ещё не прочитаны: ")
                             + missing.join(QStringLiteral(", "));
        logLine(QStringLiteral("\n") + text + QStringLiteral("\n"));
        showNotice(text);
        return false;
    }
    return true;
}

// A batch runs only while the kernel polls every device: not while the test
// console holds the line.
bool LineController::devicesPolled()
{
    bool polled = kernelTimer.isActive();
    for (const DoserCycle *cycle : std::as_const(cycles))
        polled = polled && cycle->doser()->isActive();
    if (!polled)
        showNotice(QStringLiteral("опрос дозаторов остановлен: работа не может быть начата"));
    return polled;
}

void LineController::logBatchEvent(const QString &event)
{
    appendMessage(event + QStringLiteral(" \"") + (recipeName ? recipeName() : QString()) + QStringLiteral("\""), "  ");
}

// The batch's values as the panel holds them, checked as an entry would be
// now that the doser's capacity is known: a recipe or a resumed batch may
// carry values entered before it was.
bool LineController::batchEntriesValid()
{
    for (int i = 0; i < doserCount(); ++i) {
        const DoserInfo &d = record(i);
        if (!d.included)
            continue;
        const W250 *doser = doserAt(i);
        const struct {
            const char *field;
            double value;
            bool capacityBound;
        } weights[] = {{"вес партии", d.taskWeight, false}, {"вес порции", d.doseWeight, true}};
        for (const auto &w : weights) {
            const WeightEntry entry = doser->checkWeight(w.value, w.capacityBound);
            if (!entry.accepted) {
                showNotice(doser->name() + QStringLiteral(", ") + QString::fromUtf8(w.field) + QStringLiteral(": ")
                           + entry.refusal);
                return false;
            }
        }
    }
    for (int i = 0; i < doserCount(); ++i) {
        const DoserInfo &d = record(i);
        if (!d.included)
            continue;
        // The doser's own tolerances too: one set on its keypad is no more sound than one typed here.
        for (const auto &[field, value] : {std::pair{"погрешность \"+\"", d.doseFaultPlus},
                                           std::pair{"погрешность \"-\"", d.doseFaultMinus}}) {
            const WeightEntry entry = checkTolerance(i, value);
            if (value > 0 && !entry.accepted) {
                showNotice(doserAt(i)->name() + QStringLiteral(", ") + QString::fromUtf8(field)
                           + QStringLiteral(": ") + entry.refusal);
                return false;
            }
        }
    }
    const WeightEntry time = checkWorkTime(totalWorkTime);
    if (!time.accepted) {
        showNotice(QStringLiteral("время набора партии: ") + time.refusal);
        return false;
    }
    return true;
}

WeightEntry LineController::checkTolerance(int i, double value) const
{
    // A tolerance is a portion's: the line also ends a batch that far short
    // of its weight, so one above the portion would end it early.
    const W250 *doser = doserAt(i);
    const double portion = record(i).doseWeight;
    WeightEntry entry = doser->checkWeight(value, true);
    if (!entry.accepted || portion <= 0 || entry.value <= portion)
        return entry;
    entry = checkWeightEntry(value, doser->weightDecimals(), portion);
    entry.refusal += QStringLiteral(" (вес порции)");
    return entry;
}

void LineController::StartButtonPressed()
{
    // A stopped batch is closed by the next passes; until then there is nothing to start.
    const bool closing = lineState == STOP_STATE && !currentTaskId.isEmpty();
    if (closing || starting || restoring || !devicesPolled() || !IsCurrentRecipeCorrect() || !dosersParametersKnown()
        || !batchEntriesValid())
        return;
    if (lineState == STOP_STATE) {
        StartTask();
    } else if (lineState == PAUSE_STATE) {
        // The store is brought up to what was counted before the batch is reloaded from it.
        starting = true;
        saveUnsavedCounts([this](bool saved) {
            starting = false;
            if (!saved) {
                showNotice(QStringLiteral("учтённый вес не записан в базу данных (%1): работа не может быть продолжена")
                               .arg(storeErrorText()));
                return;
            }
            if (lineState != PAUSE_STATE)
                return;
            restoreTask(currentTaskId, WORK_STATE, [this] {
                if (lineState == WORK_STATE)
                    logBatchEvent(QStringLiteral("ЗАДАНИЕ ПРОДОЛЖЕНО № %1").arg(currentTaskId));
            });
        });
    }
}

void LineController::StopButtonPressed()
{
    if (lineState == WORK_STATE) {
        pauseRunningBatch();
    } else if (lineState == PAUSE_STATE) {
        ask(Question::StopUnfinished, QStringLiteral("текущее задание не завершено"));
    }
}

void LineController::stopPausedBatch()
{
    setSettleAtStop(true);
    settleErrorsReset = false;
    settleSilentPasses = 0;
    logBatchEvent(QStringLiteral("ЗАДАНИЕ ОСТАНОВЛЕНО № %1").arg(currentTaskId));
    StopTask();
}

void LineController::pauseRunningBatch()
{
    if (lineState != WORK_STATE)
        return;
    PauseTask();
    logBatchEvent(QStringLiteral("ЗАДАНИЕ ПРИОСТАНОВЛЕНО № %1").arg(currentTaskId));
}

void LineController::PauseTask()
{
    SetLineState(PAUSE_STATE);
    emit batchPaused(currentTaskId, QStringLiteral("оператор"));
}

void LineController::EndInOrder()
{
    if (ended)
        return;
    wakeKernel();
    if (!endRequested) {
        endRequested = true;
        logLine(QStringLiteral("\nзавершение работы панели\n"));
    }
    // A pass or a parameter walk under way ends first; each of its requests is bounded by the link's time-out.
    if (kernelBusy || parametersWalk) {
        QTimer::singleShot(20, this, &LineController::EndInOrder);
        return;
    }
    ended = true;
    // A dose under way finishes in the doser and is counted when the batch goes on, as after a pause.
    if (lineState == WORK_STATE) {
        PauseTask();
        logBatchEvent(QStringLiteral("ЗАДАНИЕ ПРИОСТАНОВЛЕНО № %1").arg(currentTaskId));
    }
    // A question still on screen goes unanswered: its batch stays for the next start.
    asked.reset();
    StopAllDevices();
    // What the store has not taken yet goes now; a store that does not
    // answer in time keeps the panel no longer than its bound.
    saveUnsavedCounts([this](bool saved) {
        if (!saved)
            logLine(QStringLiteral("\nучтённый вес не записан в базу данных при завершении: ") + storeErrorText());
        batchStore->close();
        batchStore->run(this, [](BatchStore &) { return true; }, [this](const StoreAnswer &) { exitEventLoop(); });
    });
    QTimer::singleShot(endStoreWaitMs, this, &LineController::exitEventLoop);
}

void LineController::exitEventLoop()
{
    if (std::exchange(exitDone, true))
        return;
    QCoreApplication::exit(0);
}

void LineController::StopTask()
{
    SetLineState(STOP_STATE);
}

void LineController::StartTask()
{
    logLine(QStringLiteral("\nНАЧАТЬ НОВОЕ ЗАДАНИЕ\n"));
    ResetAllDeviceErrors();
    currentTaskId.clear();

    QList<DoserStart> rows;
    for (int i = 0; i < doserCount(); ++i) {
        const DoserInfo &d = record(i);
        if (d.included)
            rows.append({d.tableName, d.doserId, d.productName, d.taskWeight, d.doseWeight,
                         doserAt(i)->weightDecimals()});
    }
    struct Started
    {
        int result = BatchStore::BatchStarted;
        QString id;
        QString why;
    };
    // One transaction: a kill in the start must not leave a batch with no doser in it.
    starting = true;
    batchStore->call<Started>(
        this,
        [rows, date = GetCurrentDate(), time = GetCurrentTime(), minutes = totalWorkTime](BatchStore &store) {
            Started s;
            s.result = store.startBatch(date, time, minutes, rows, &s.id);
            if (s.result != BatchStore::BatchStarted)
                s.why = store.errorText();
            return s;
        },
        [this](const Started &s) {
            starting = false;
            // Ended meanwhile: the batch the store has now waits for the next start, as after a kill.
            if (ended)
                return;
            if (s.result != BatchStore::BatchStarted) {
                lastStoreError = s.why;
                logLine(QStringLiteral("\n StartTask db error %1 = ").arg(s.result) + s.why);
                // Nothing was started: the operator is told, and starts again once the store takes it.
                showNotice(QStringLiteral("задание не начато: база данных истории недоступна (%1)").arg(s.why));
                return;
            }
            takeStartedBatch(s.id);
        });
}

void LineController::takeStartedBatch(const QString &id)
{
    currentTaskId = id;
    workMsBefore = 0;
    logLine(QStringLiteral("\nномер задания id = %1\n").arg(currentTaskId.toLongLong()));

    for (int i = 0; i < doserCount(); ++i) {
        DoserInfo &d = record(i);
        if (!d.included)
            continue;
        d.haveDoneWeight = 0;
        d.portionsCounted = 0;
        d.phaseDuration = phaseDurationFor(totalWorkTime, d.taskWeight, d.doseWeight);
        d.lastTick = d.phaseDuration;
        d.phaseStart = 0;
        d.weightInHopperState = HopperClear;
        d.decimals = doserAt(i)->weightDecimals();
        cycles.at(i)->restartTries();
        d.workPhase = 1;
        d.butchFinished = false;
        d.doseCounterAtOrder = -1;
        d.leftoverCheck = true;
        d.unsaved = false;
        d.unsavedPortions.clear();
    }
    emit batchStarted(currentTaskId);
    SetLineState(WORK_STATE);
    logBatchEvent(QStringLiteral("ЗАДАНИЕ НАЧАТО № %1").arg(currentTaskId));
}
