// Line: the state machine, the 50 ms kernel pass and the portion cycle.
#include "line.h"
#include "ui_line.h"
#include "linetext.h"
#include "tracelog.h"

#include "commandpacking.h"
#include "batchpublisher.h"
#include "batchstore.h"
#include "kvel21command.h"
#include "lineeditembedded.h"
#include "serialschedule.h"
#include "w250.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>

#include <cmath>

namespace {

// What lies in the hopper of a portion whose order the dose counter cannot
// speak for (ordered before a restart, or no dose made since).
const QString pendingPortionText = QStringLiteral("в бункере %1 %2 от набранной порции: учтено в партии");

} // namespace


int Line::phaseDurationFor(double totalWorkTime, double taskWeight, double doseWeight)
{
    const double ms = 60.0 * totalWorkTime * 1000.0 / (2 * taskWeight / doseWeight);
    // Truncated toward zero into 32 bits; a value that does not fit has no meaning here.
    if (!std::isfinite(ms) || ms >= 2147483647.0 || ms <= -2147483648.0)
        return 0;
    return int(ms);
}

double Line::portionWeightFor(double remaining, double doseWeight, double *portions)
{
    // In double: a large batch of small portions counts more portions than an int holds.
    const double n = std::trunc(remaining / doseWeight);
    if (portions)
        *portions = n + 1;
    return remaining / (n + 1);
}

void Line::MainKernelLoop()
{
    // While the doser's pages are on screen the batch stands still and the doser polls itself;
    // while a doser's parameters are read after its connection came up, its reads
    // are not mixed with the kernel's.
    if (ui->doser_tab->isVisible() || parametersWalk || endRequested)
        return;
    if (kernelBusy) {
        logLine(QStringLiteral("\n executing main kernel loop"));
        return;
    }
    kernelBusy = true;
    ProcessUserWriteInputCommands();
    UpdateAllDevicesInformation();
    UpdateDosersInfo();
    LineStatesProcess();
    kernelBusy = false;
}

void Line::LineStatesProcess()
{
    switch (lineState) {
    case WORK_STATE:
        LineWorkState();
        break;
    case STOP_STATE:
        LineStopState();
        break;
    case PAUSE_STATE:
        LinePauseState();
        break;
    }
}

void Line::ProcessUserWriteInputCommands()
{
    for (Device *device : std::as_const(pollList)) {
        auto *d = dynamic_cast<KVEL21Device *>(device);
        if (!d)
            continue;
        for (int k = 0; k < userCommands.size();) {
            const UserCommand u = userCommands.at(k);
            if (u.deviceName != d->name()) {
                ++k;
                continue;
            }
            logLine(QStringLiteral("\nввод команды: ") + u.deviceName + QStringLiteral(" code = ")
                    + QString::number(u.code, 16) + QStringLiteral(" param = ") + QString::number(u.param, 16)
                    + QStringLiteral(" data = ") + (u.value ? QString::number(*u.value, 'f', u.decimals) : QString())
                    + QStringLiteral("\n"));
            WriteDeviceValue(d, quint8(u.code), quint8(u.param), u.value.value_or(0), u.decimals, false);
            userCommands.removeAll(u);
        }
    }
}

void Line::UpdateAllDevicesInformation()
{
    for (Device *device : std::as_const(pollList)) {
        auto *d = dynamic_cast<KVEL21Device *>(device);
        if (!d || !d->name().contains(QStringLiteral("дозатор")))
            continue;
        ReadDeviceValue(d, 0, 0, false);
        const int i = doserIndexOf(d);
        if (i >= 0)
            dosers[i].weightAnswered = lastRequestAnswered();
        // Parameters the doser did not give while its connection came up are
        // read again about once a second, after an answered weight read.
        if (!d->unreadParameters().isEmpty() && d->isActive() && lastRequestAnswered()
            && (!unreadClock.isValid() || unreadClock.elapsed() >= 1000)) {
            unreadClock.start();
            awaitAnswer(d, anyAnswer, [d] {
                d->readNextUnreadParameter();
                return true;
            });
        }
    }
}

void Line::UpdateDosersInfo()
{
    for (int i = 0; i < doserList.size(); ++i) {
        QCoreApplication::processEvents();
        const int decimals = doserList.at(i)->weightDecimals();
        const QString id = QString::number(dosers[i].doserId);
        for (LineEditEmbedded *edit : std::as_const(lineEdits)) {
            if (edit->accessibleDescription() != id)
                continue;
            QString text;
            if (edit->accessibleName() == QLatin1String("3"))
                text = QString::number(dosers[i].weightInHopper, 'f', decimals);
            else if (edit->accessibleName() == QLatin1String("8"))
                text = QString::number(dosers[i].haveDoneWeight, 'f', decimals);
            else
                continue;
            if (edit->text() != text) // an unchanged weight is not repainted 20 times a second
                edit->setText(text);
        }
    }
}

bool Line::ReadDeviceValue(KVEL21Device *device, quint8 code, quint8 param, bool force)
{
    if (!device->isActive() && !force) {
        logLine(QStringLiteral("\n device ") + device->name() + QStringLiteral(" inactive"));
        return false;
    }
    awaitAnswer(device, code * 256 + param, [&] {
        device->getDeviceData(code, param, requestPhase, requestStatus);
        return true;
    });
    return !device->isErrorPresent();
}

bool Line::awaitAnswer(KVEL21Device *device, int key, const std::function<bool()> &send)
{
    // A request that starts inside another one's wait (a button pressed
    // meanwhile) leaves the outer request unanswered: it is asked again later,
    // never released by the inner request's answer.
    const int outerDoser = awaitedDoser;
    const int outerKey = awaitedKey;
    const bool outerAnswered = awaitedAnswered;
    const QString outerData = awaitedData;
    const bool outerFlag = answerFlag;
    awaitedDoser = doserIndexOf(device);
    awaitedKey = key;
    awaitedAnswered = false;
    awaitedData.clear();
    answerFlag = false;
    if (!send()) {
        awaitedDoser = outerDoser;
        awaitedKey = outerKey;
        awaitedAnswered = outerAnswered;
        awaitedData = outerData;
        answerFlag = outerFlag;
        return false;
    }
    WaitForAnswer();
    lastAnswered = awaitedAnswered;
    lastAnswerData = awaitedData;
    awaitedDoser = outerDoser;
    awaitedKey = outerKey;
    awaitedAnswered = false;
    awaitedData.clear();
    return lastAnswered;
}

bool Line::writeDevice(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals, bool force)
{
    if (!device->isActive() && !force) {
        logLine(QStringLiteral("\n device ") + device->name() + QStringLiteral(" inactive"));
        return false;
    }
    // The value as its text with that many decimals gave it, so the bytes are those of that text.
    const double written = decimalRounded(value, decimals);
    const KVEL21Command command = KVEL21Command::lookup(code, param);
    PackResult packed = PackResult::Packed;
    awaitAnswer(device, command.key(), [&] {
        packed = device->writeCommandValue(command, written, requestPhase, requestStatus);
        return packed == PackResult::Packed;
    });
    if (packed == PackResult::OutOfRange) {
        // A value the doser's format cannot carry would be stored as another number.
        const int dataType = device->commands().value(command.key())->dataType;
        logLine(QStringLiteral("\n") + device->name() + QStringLiteral(": ") + outOfRangeText(dataType)
                + QStringLiteral(" (") + QString::number(value, 'f', decimals) + QStringLiteral(")\n"));
    }
    if (packed != PackResult::Packed)
        return false;
    return !device->isErrorPresent();
}

bool Line::WriteDeviceInteger(KVEL21Device *device, quint8 code, quint8 param, int value, bool force)
{
    return writeDevice(device, code, param, value, 0, force);
}

bool Line::WriteDeviceValue(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals,
                            bool force)
{
    return writeDevice(device, code, param, value, decimals, force);
}

void Line::WaitForAnswer()
{
    const int t = SerialSchedule::sendGateTimeout();
    if (answerFlag)
        return;
    // Sleeps in the event loop until an event comes; the guard's own shot ends a silent wait.
    QElapsedTimer clock;
    clock.start();
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(2 * t);
    while (!answerFlag && clock.elapsed() < 2 * t)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (answerFlag)
        return;
    logLine(QStringLiteral("\n DBG = 0 TIMEOUT = %1").arg(t));
    answerFlag = true;
}

void Line::QueueUserCommand(const QString &deviceName, int code, int param, std::optional<double> value,
                            int decimals)
{
    // Rounded as it is written, so entries that write the same bytes are one.
    if (value)
        value = decimalRounded(*value, decimals);
    const UserCommand u{deviceName, code, param, value, decimals};
    if (!userCommands.contains(u))
        userCommands.append(u);
}

void Line::ResetAllDeviceErrors()
{
    for (Device *device : std::as_const(pollList))
        QueueUserCommand(device->name(), 17, 0, std::nullopt, 0);
    ProcessUserWriteInputCommands();
}

void Line::StopAllDevices()
{
    for (Device *device : std::as_const(pollList))
        device->setDeviceActive(false);
    if (kernelTimer.isActive())
        kernelTimer.stop();
    if (!pollList.isEmpty())
        WaitForAnswer();
}

void Line::ResumeAllDevices()
{
    for (Device *device : std::as_const(pollList))
        device->setDeviceActive(true);
    if (!kernelTimer.isActive())
        kernelTimer.start(50);
}

void Line::SetLineState(linestate state)
{
    lineState = state;
    const bool stop = state == STOP_STATE;
    switch (state) {
    case WORK_STATE:
        lineClock.restart();
        ui->lineStateLabel->setPalette(workPalette);
        ui->lineStateLabel->setText(QStringLiteral("РАБОТА"));
        ui->stopButton->setText(QStringLiteral("пауза"));
        break;
    case STOP_STATE:
        ui->lineStateLabel->setPalette(stopPalette);
        ui->lineStateLabel->setText(QStringLiteral("ОСТАНОВ"));
        ui->stopButton->setText(QStringLiteral("останов"));
        break;
    case PAUSE_STATE:
        ui->lineStateLabel->setPalette(pausePalette);
        ui->lineStateLabel->setText(QStringLiteral("ПАУЗА"));
        ui->stopButton->setText(QStringLiteral("останов"));
        break;
    }
    AllowIncludeingDosersInWork(stop);
    AllowDosersParametersChange(state != WORK_STATE);
    ui->receiptButton->setEnabled(stop);
    const QList<QWidget *> serviceButtons = {ui->w250SettingsButton, ui->addComponentButton,
                                             ui->doserParametersButton, ui->notisLabel, ui->journalButton};
    for (QWidget *button : serviceButtons)
        button->setEnabled(state != WORK_STATE);
    static const char *const lines[] = {"\nсостояние линии: РАБОТА\n", "\nсостояние линии: ОСТАНОВ\n",
                                        "\nсостояние линии: ПАУЗА\n"};
    logLine(QString::fromUtf8(lines[state]));
    // A batch being stopped is published once closed, by LineStopState.
    if (state != STOP_STATE || currentTaskId.isEmpty())
        publishLineState();
}

bool Line::IsCurrentRecipeCorrect()
{
    const DoserInfo &d = dosers[0];
    if (d.included && !d.productName.isEmpty() && d.taskWeight > 0 && d.doseWeight > 0)
        return true;
    showNotice(QStringLiteral("укажите дозаторы, вес партии, вес порции и компонент"));
    return false;
}

// Portions are packed with the doser's decimals and the empty hopper is judged
// by its capacity: a batch must not run on the placeholders of unread values.
bool Line::dosersParametersKnown()
{
    for (int i = 0; i < doserList.size(); ++i) {
        const W250 *doser = doserList.at(i);
        if (!dosers[i].included)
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
bool Line::devicesPolled()
{
    bool polled = kernelTimer.isActive();
    for (Device *device : std::as_const(pollList))
        polled = polled && device->isActive();
    if (!polled)
        showNotice(QStringLiteral("опрос дозаторов остановлен: работа не может быть начата"));
    return polled;
}

void Line::logBatchEvent(const QString &event)
{
    appendMessage(event + QStringLiteral(" \"") + ui->receiptButton->text() + QStringLiteral("\""), "  ");
}

// The batch's values as the panel holds them, checked as an entry would be
// now that the doser's capacity is known: a recipe or a resumed batch may
// carry values entered before it was.
bool Line::batchEntriesValid()
{
    for (int i = 0; i < doserList.size(); ++i) {
        const DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        const W250 *doser = doserList.at(i);
        const struct {
            const char *field;
            double value;
            bool capacityBound;
        } weights[] = {{"вес партии", d.taskWeight, false}, {"вес порции", d.doseWeight, true}};
        for (const auto &w : weights) {
            const WeightEntry entry = doser->checkWeight(QString::number(w.value, 'g', 17), w.capacityBound);
            if (!entry.accepted) {
                showNotice(doser->name() + QStringLiteral(", ") + QString::fromUtf8(w.field) + QStringLiteral(": ")
                           + entry.refusal);
                return false;
            }
        }
    }
    const WeightEntry time = checkWorkTime(QString::number(totalWorkTime, 'g', 17));
    if (!time.accepted) {
        showNotice(QStringLiteral("время набора партии: ") + time.refusal);
        return false;
    }
    return true;
}

void Line::StartButtonPressed()
{
    disconnect(ui->startButton, &QPushButton::clicked, this, &Line::StartButtonPressed);
    // A stopped batch is closed by the next passes; until then there is nothing to start.
    const bool closing = lineState == STOP_STATE && !currentTaskId.isEmpty();
    if (!closing && devicesPolled() && IsCurrentRecipeCorrect() && dosersParametersKnown() && batchEntriesValid()) {
        if (lineState == STOP_STATE) {
            if (!CheckUnfinishedTask() && StartTask() == 0)
                logBatchEvent(QStringLiteral("ЗАДАНИЕ НАЧАТО № %1").arg(currentTaskId));
        } else if (lineState == PAUSE_STATE) {
            // The store is brought up to what was counted before the batch is reloaded from it.
            if (saveUnsavedCounts()) {
                RestoreTask(currentTaskId, WORK_STATE);
                if (lineState == WORK_STATE)
                    logBatchEvent(QStringLiteral("ЗАДАНИЕ ПРОДОЛЖЕНО № %1").arg(currentTaskId));
            } else {
                showNotice(QStringLiteral("учтённый вес не записан в базу данных (%1): работа не может быть продолжена")
                               .arg(storeErrorText()));
            }
        }
    }
    connect(ui->startButton, &QPushButton::clicked, this, &Line::StartButtonPressed);
}

void Line::StopButtonPressed()
{
    disconnect(ui->stopButton, &QPushButton::clicked, this, &Line::StopButtonPressed);
    if (lineState == WORK_STATE) {
        PauseTask();
        logBatchEvent(QStringLiteral("ЗАДАНИЕ ПРИОСТАНОВЛЕНО № %1").arg(currentTaskId));
    } else if (lineState == PAUSE_STATE) {
        taskQuestionBox->removeButton(resumeButton);
        taskQuestionBox->removeButton(newTaskButton);
        taskQuestionBox->addButton(stopWorkButton, QMessageBox::YesRole);
        taskQuestionBox->addButton(cancelButton, QMessageBox::NoRole);
        taskQuestionBox->setText(QStringLiteral("текущее задание не завершено"));
        taskQuestionBox->exec();
        if (taskQuestionBox->clickedButton() == stopWorkButton && lineState == PAUSE_STATE) {
            settleAtStop = true;
            settleErrorsReset = false;
            settleSilentPasses = 0;
            logBatchEvent(QStringLiteral("ЗАДАНИЕ ОСТАНОВЛЕНО № %1").arg(currentTaskId));
            StopTask();
        }
    }
    connect(ui->stopButton, &QPushButton::clicked, this, &Line::StopButtonPressed);
}

void Line::PauseTask()
{
    SetLineState(PAUSE_STATE);
    if (publisher)
        publisher->batchPaused(currentTaskId, QStringLiteral("оператор"));
}

void Line::EndInOrder()
{
    if (ended)
        return;
    if (!endRequested) {
        endRequested = true;
        logLine(QStringLiteral("\nзавершение работы панели\n"));
    }
    // A pass or a parameter walk under way ends first; each of its requests is bounded by the link's time-out.
    if (kernelBusy || parametersWalk) {
        QTimer::singleShot(20, this, &Line::EndInOrder);
        return;
    }
    ended = true;
    // A dose under way finishes in the doser and is counted when the batch goes on, as after a pause.
    if (lineState == WORK_STATE) {
        PauseTask();
        logBatchEvent(QStringLiteral("ЗАДАНИЕ ПРИОСТАНОВЛЕНО № %1").arg(currentTaskId));
    }
    if (!saveUnsavedCounts())
        logLine(QStringLiteral("\nучтённый вес не записан в базу данных при завершении: ") + storeErrorText());
    StopAllDevices();
    if (batchStore)
        batchStore->close();
    // Every event loop ends, a modal question's too: the code after it sees no answer.
    QCoreApplication::exit(0);
}

void Line::StopTask()
{
    SetLineState(STOP_STATE);
}

int Line::StartTask()
{
    logLine(QStringLiteral("\nНАЧАТЬ НОВОЕ ЗАДАНИЕ\n"));
    ResetAllDeviceErrors();
    currentTaskId.clear();

    if (!stored(batchStore->addBatch(GetCurrentDate(), GetCurrentTime()), "\n StartTask db error 1 = "))
        return 1;
    // The new batch is the store's first unfinished one.
    QStringList unfinished;
    if (!stored(batchStore->unfinishedBatches(&unfinished), "\n StartTask db error 2 = "))
        return 2;
    if (unfinished.isEmpty()) {
        logLine(QStringLiteral("\n StartTask db error 3 = ") + batchStore->errorText());
        return 3;
    }
    currentTaskId = unfinished.first();
    logLine(QStringLiteral("\nномер задания id = %1\n").arg(currentTaskId.toLongLong()));

    if (!stored(batchStore->addLineRow(currentTaskId, totalWorkTime), "\n StartTask db error 5 = "))
        return 5;

    for (int i = 0; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        d.haveDoneWeight = 0;
        d.phaseDuration = phaseDurationFor(totalWorkTime, d.taskWeight, d.doseWeight);
        d.lastTick = d.phaseDuration;
        d.phaseStart = 0;
        d.weightInHopperState = 0;
        d.workPhase = 1;
        d.butchFinished = false;
        d.doseCounterAtOrder = -1;
        d.leftoverCheck = true;
        d.unsaved = false;
        const int decimals = doserList.at(i)->weightDecimals();
        if (!stored(batchStore->addDoserRow(d.tableName, currentTaskId, d.doserId, d.productName, d.taskWeight,
                                            d.doseWeight, decimals),
                    "\n StartTask db error 6 = "))
            return 6;
    }
    if (publisher)
        publisher->batchStarted(currentTaskId);
    SetLineState(WORK_STATE);
    return 0;
}

void Line::LineWorkState()
{
    for (int i = 0; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        // A count the store did not take is not carried on with.
        if (d.unsaved || d.hasError || !handleToleranceError(i)) {
            SetLineState(PAUSE_STATE);
            if (d.hasError) {
                logLine(QStringLiteral("\nошибка ") + doserList.at(i)->name() + QStringLiteral(": ")
                        + d.lastErrorText + QStringLiteral("\n"));
                if (publisher)
                    publisher->batchPaused(currentTaskId, d.lastErrorText);
            } else if (publisher) {
                publisher->batchPaused(currentTaskId, QStringLiteral("учтённый вес не записан в базу данных"));
            }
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
        return;
    }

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
        workOnPortion(i);
        if (lineState != WORK_STATE)
            return;
    }
}

// A portion outside its tolerance (error 6) is logged once and reset once;
// false when it stands after its reset, which then pauses like any error.
bool Line::handleToleranceError(int i)
{
    DoserInfo &d = dosers[i];
    if (d.toleranceErrorText.isEmpty())
        return true;
    const bool reset = WriteDeviceInteger(doserList.at(i), 17, 0, 0, false);
    if (!lastRequestAnswered())
        return true; // asked again on the next pass
    if (!reset) {
        d.hasError = true;
        d.lastErrorText = d.toleranceErrorText;
        showErrorIndicator(i, true);
    }
    d.toleranceErrorText.clear();
    return reset;
}

void Line::pauseWithMessage(int i, const QString &text)
{
    SetLineState(PAUSE_STATE);
    showDoserMessage(i, text);
    logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
    if (publisher)
        publisher->batchPaused(currentTaskId, text);
}

bool Line::readCounter(int i, qint64 *counter)
{
    ReadDeviceValue(doserList.at(i), 0, 5, false);
    if (!lastRequestAnswered())
        return false;
    *counter = lastAnswerData.toLongLong();
    return true;
}

// Adds what went into the batch to its record, with the pending flag cleared in the same statement.
void Line::addToBatch(int i, double weight, const char *prefix)
{
    DoserInfo &d = dosers[i];
    const int decimals = doserList.at(i)->weightDecimals();
    d.haveDoneWeight = roundedToDecimals(d.haveDoneWeight + weight, decimals);
    d.weightInHopperState = 0;
    if (!stored(batchStore->setDoneWeight(d.tableName, currentTaskId, d.haveDoneWeight, decimals, d.weightInHopperState),
                prefix)) {
        d.unsaved = true;
        showDoserMessage(i, QStringLiteral("учтённый вес %1 не записан в базу данных (%2): работа приостановлена")
                                .arg(storedWeight(d.haveDoneWeight, decimals), batchStore->errorText()));
    }
    publishPortion(i, weight);
}

// What lies in the hopper goes into the batch: a portion whose dose did not
// finish, one ordered before a restart, a leftover of an abandoned batch.
Line::Count Line::countFromHopper(int i, const QString &why)
{
    DoserInfo &d = dosers[i];
    if (!d.weightAnswered)
        return Count::NotYet;
    const double weight = d.weightInHopper;
    if (weight > 0) {
        addToBatch(i, weight, "\n LineWorkState db error 4 = ");
        const QString text = why.arg(QString::number(weight, 'f', doserList.at(i)->weightDecimals()), d.weightUnit);
        showDoserMessage(i, text);
        logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
    } else if (d.weightInHopperState == 1) {
        d.weightInHopperState = 0;
        stored(batchStore->setHopperState(d.tableName, currentTaskId, d.weightInHopperState),
               "\n LineWorkState db error 4 = ");
    }
    return Count::Counted;
}

// The portion ordered by this batch, once the doser is idle again: counted
// only when its dose counter moved since the order, with the weight from the
// answer to this very read of the last dose.
Line::Count Line::countOrderedPortion(int i)
{
    DoserInfo &d = dosers[i];
    if (d.doseCounterAtOrder < 0)
        return countFromHopper(i, pendingPortionText);
    qint64 counter = 0;
    if (!readCounter(i, &counter))
        return Count::NotYet;
    if (counter == d.doseCounterAtOrder) {
        // A dose cut short (an error, a stop) leaves what it fed in the hopper, and that goes into the batch.
        if (d.weightAnswered && d.weightInHopper > 0)
            return countFromHopper(i, QStringLiteral("в бункере %1 %2 от незавершённой дозы: учтено в партии"));
        return d.weightAnswered ? Count::NotMade : Count::NotYet;
    }
    ReadDeviceValue(doserList.at(i), 0, 1, false);
    if (!lastRequestAnswered())
        return Count::NotYet;
    d.lastDoseWeight = qMax(0.0, lastAnswerData.toDouble());
    addToBatch(i, d.lastDoseWeight, "\n LineWorkState db error 3 = ");
    d.doseCounterAtOrder = -1;
    return Count::Counted;
}

// A portion still pending when the batch goes on after a pause or a restart,
// or when it is stopped: the doser's own count where this session ordered it
// and the dose was made, else what lies in the hopper.
Line::Count Line::countPendingAtResume(int i)
{
    DoserInfo &d = dosers[i];
    if (d.doseCounterAtOrder >= 0) {
        const Count counted = countOrderedPortion(i);
        if (counted != Count::NotMade)
            return counted;
        d.doseCounterAtOrder = -1;
    }
    return countFromHopper(i, pendingPortionText);
}

// Orders the next portion into the empty hopper; false when it was not sent.
bool Line::orderPortion(int i)
{
    DoserInfo &d = dosers[i];
    W250 *doser = doserList.at(i);
    const int decimals = doser->weightDecimals();
    double portions = 0;
    const double portion = roundedToDecimals(portionWeightFor(d.taskWeight - d.haveDoneWeight, d.doseWeight, &portions),
                                             decimals);
    const WeightEntry order = doser->checkWeight(QString::number(portion, 'f', decimals), true);
    if (!order.accepted) {
        pauseWithMessage(i, QStringLiteral("команда \"набрать вес\" %1 не отправлена: %2")
                                .arg(QString::number(portion, 'f', decimals), order.refusal));
        return false;
    }
    qint64 counter = 0;
    if (!readCounter(i, &counter))
        return false; // the hopper is looked at again on the next pass
    d.weightInHopperState = 1;
    if (!stored(batchStore->setHopperState(d.tableName, currentTaskId, d.weightInHopperState),
                "\n LineWorkState db error 2 = ")) {
        // An order the store does not know of would be lost to a restart.
        d.weightInHopperState = 0;
        pauseWithMessage(i, QStringLiteral("команда \"набрать вес\" не отправлена: база данных истории недоступна (%1)")
                                .arg(batchStore->errorText()));
        return false;
    }
    d.doseCounterAtOrder = counter;
    logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(" отвесов = ") + QString::number(portions, 'f', 0)
            + QStringLiteral(" вес набираемой дозы = ") + storedNumber(portion) + QStringLiteral("\n"));
    d.lastTick = d.phaseStart = qint32(lineClock.elapsed());
    d.workPhase = 1;
    WriteDeviceValue(doser, 37, 0, portion, decimals, false);
    if (!lastRequestAnswered()) {
        // Sent once more; a doser already dosing ignores it, and the dose counter tells what was made.
        logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(": нет ответа на команду \"набрать вес\", повтор\n"));
        WriteDeviceValue(doser, 37, 0, portion, decimals, false);
    }
    return true;
}

// The phase's time has run out and the doser is idle.
void Line::workOnPortion(int i)
{
    DoserInfo &d = dosers[i];
    W250 *doser = doserList.at(i);
    switch (d.workPhase) {
    case 1:
    case 2: {
        // Phase 1 counts the portion just ordered; phase 2 (a restored batch,
        // a full hopper) counts whatever of this batch is still pending.
        if (d.weightInHopperState == 1) {
            const Count counted = d.workPhase == 1 ? countOrderedPortion(i) : countPendingAtResume(i);
            if (counted == Count::NotYet)
                return; // asked again on a later pass
            if (counted == Count::NotMade) {
                pauseWithMessage(i, QStringLiteral("команда \"набрать вес\" (37/0) принята, но не выполнена: "
                                                   "дозатор не набрал дозу"));
                return;
            }
        } else if (d.leftoverCheck
                   && countFromHopper(i, QStringLiteral("в бункере остаток %1 %2 от прерванного задания: учтён в партии"))
                          == Count::NotYet) {
            return;
        }
        d.leftoverCheck = false;
        if (d.workPhase == 1) {
            d.lastTick = d.phaseStart = qint32(lineClock.elapsed());
        } else {
            d.lastTick = d.phaseDuration;
            d.phaseStart = 0;
        }
        d.workPhase = 0;
        WriteDeviceInteger(doser, 38, 0, 0, false);
        break;
    }
    case 0:
        if (d.weightInHopper < doser->maxCapacity() * 0.033) {
            orderPortion(i);
        } else {
            d.lastTick = d.phaseDuration;
            d.phaseStart = 0;
            d.workPhase = 2;
        }
        break;
    default:
        break;
    }
}

// After an operator's stop: what lies in each hopper is unloaded into the
// batch and counted before the batch is closed. False while a doser still
// doses or has not answered (then silent).
bool Line::settleHoppersAtStop(bool *silent)
{
    bool settled = true;
    for (int i = 0; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        if (d.isWorking) {
            settled = false;
            continue;
        }
        if (!d.weightAnswered || (d.weightInHopperState == 1 && countPendingAtResume(i) == Count::NotYet)) {
            settled = false;
            *silent = true;
            continue;
        }
        if (d.weightInHopper > 0) {
            const QString text = QStringLiteral("в бункере %1 %2: выгружено в партию")
                                     .arg(QString::number(d.weightInHopper, 'f', doserList.at(i)->weightDecimals()),
                                          d.weightUnit);
            showDoserMessage(i, text);
            logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
            WriteDeviceInteger(doserList.at(i), 38, 0, 0, false);
        }
    }
    return settled;
}

// Writes the counts the store refused before; false while it still refuses.
bool Line::saveUnsavedCounts()
{
    for (int i = 0; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.unsaved)
            continue;
        if (!stored(batchStore->setDoneWeight(d.tableName, currentTaskId, d.haveDoneWeight,
                                              doserList.at(i)->weightDecimals(), d.weightInHopperState),
                    "\n LineWorkState db error 3 = "))
            return false;
        d.unsaved = false;
    }
    return true;
}

void Line::LineStopState()
{
    if (currentTaskId.isEmpty())
        return;
    if (settleAtStop) {
        // Errors would keep the doser from unloading. A silent doser does not
        // hold the stop for long: what it keeps in its hopper is taken by the
        // next batch's first unload.
        if (!settleErrorsReset) {
            ResetAllDeviceErrors();
            settleErrorsReset = true;
        }
        bool silent = false;
        if (!settleHoppersAtStop(&silent) && (!silent || ++settleSilentPasses < settleSilentPassLimit))
            return;
        if (silent)
            logLine(QStringLiteral("\nостаток в бункере не учтён: дозатор не ответил\n"));
        settleAtStop = false;
    }
    if (!saveUnsavedCounts())
        logLine(QStringLiteral("\n LineStopState: учтённый вес не записан в базу данных\n"));
    ResetAllDeviceErrors();
    stored(batchStore->endBatch(currentTaskId, GetCurrentDate(), GetCurrentTime()), "\n LineStopState db error 1 = ");
    if (publisher)
        publisher->batchFinished(currentTaskId);
    currentTaskId.clear();
    publishLineState();
    logLine(QStringLiteral("\nостанов линии зафиксирован в БД\n"));
}
