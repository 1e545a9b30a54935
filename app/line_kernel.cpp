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
#include "kvel21link.h"
#include "w250.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>

#include <cmath>
#include <cstring>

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
    // A pass is a chain of requests, each step taken when the answer to the
    // previous one (or its no-answer) has come; nothing waits in between.
    kernelBusy = true;
    ProcessUserWriteInputCommands([this] {
        UpdateAllDevicesInformation([this] {
            UpdateDosersInfo();
            LineStatesProcess([this] { kernelBusy = false; });
        });
    });
}

void Line::LineStatesProcess(const Done &done)
{
    switch (lineState) {
    case WORK_STATE:
        LineWorkState(done);
        break;
    case STOP_STATE:
        LineStopState(done);
        break;
    case PAUSE_STATE:
        LinePauseState();
        done();
        break;
    }
}

void Line::ProcessUserWriteInputCommands(const Done &done)
{
    for (Device *device : std::as_const(pollList)) {
        auto *d = dynamic_cast<KVEL21Device *>(device);
        if (!d)
            continue;
        for (const UserCommand &u : std::as_const(userCommands)) {
            if (u.deviceName != d->name())
                continue;
            logLine(QStringLiteral("\nввод команды: ") + u.deviceName + QStringLiteral(" code = ")
                    + QString::number(u.code, 16) + QStringLiteral(" param = ") + QString::number(u.param, 16)
                    + QStringLiteral(" data = ") + (u.value ? QString::number(*u.value, 'f', u.decimals) : QString())
                    + QStringLiteral("\n"));
            const UserCommand sent = u;
            userCommands.removeAll(sent);
            WriteDeviceValue(d, quint8(sent.code), quint8(sent.param), sent.value.value_or(0), sent.decimals, false,
                             [this, done](const Answer &) { ProcessUserWriteInputCommands(done); });
            return;
        }
    }
    writesFirst = false; // nothing queued is left to go first
    done();
}

void Line::UpdateAllDevicesInformation(const Done &done)
{
    updateDeviceInformation(0, done);
}

void Line::updateDeviceInformation(int from, const Done &done)
{
    for (int k = from; k < pollList.size(); ++k) {
        auto *d = dynamic_cast<KVEL21Device *>(pollList.at(k));
        if (!d || !d->name().contains(QStringLiteral("дозатор")))
            continue;
        ReadDeviceValue(d, 0, 0, false, [this, d, k, done](const Answer &weight) {
            const int i = doserIndexOf(d);
            if (i >= 0)
                dosers[i].weightAnswered = weight.answered;
            // Parameters the doser did not give while its connection came up are
            // read again about once a second, after an answered weight read.
            if (!d->unreadParameters().isEmpty() && d->isActive() && weight.answered
                && (!unreadClock.isValid() || unreadClock.elapsed() >= 1000)) {
                unreadClock.start();
                awaitAnswer(d, anyAnswer,
                            [d] {
                                d->readNextUnreadParameter();
                                return true;
                            },
                            [this, k, done](const Answer &) { updateDeviceInformation(k + 1, done); });
                return;
            }
            updateDeviceInformation(k + 1, done);
        });
        return;
    }
    done();
}

void Line::UpdateDosersInfo()
{
    const auto show = [](DoserWidgets::Weight &shown, double value, int decimals) {
        // The same bits and decimals give the same text: only a new weight is formatted.
        if (!shown.formatted || std::memcmp(&value, &shown.value, sizeof value) != 0 || decimals != shown.decimals) {
            shown.formatted = true;
            shown.value = value;
            shown.decimals = decimals;
            shown.text = QString::number(value, 'f', decimals);
        }
        for (LineEditEmbedded *edit : std::as_const(shown.fields))
            if (edit->text() != shown.text) // an unchanged weight is not repainted 20 times a second
                edit->setText(shown.text);
    };
    for (int i = 0; i < doserList.size(); ++i) {
        const int decimals = doserList.at(i)->weightDecimals();
        show(doserWidgets[i].hopperWeight, dosers[i].weightInHopper, decimals);
        show(doserWidgets[i].doneWeight, dosers[i].haveDoneWeight, decimals);
    }
}

void Line::ReadDeviceValue(KVEL21Device *device, quint8 code, quint8 param, bool force, const AnswerThen &then)
{
    if (!device->isActive() && !force) {
        logLine(QStringLiteral("\n device ") + device->name() + QStringLiteral(" inactive"));
        then(Answer());
        return;
    }
    awaitAnswer(device, code * 256 + param,
                [=] {
                    device->getDeviceData(code, param, requestPhase, requestStatus);
                    return true;
                },
                then);
}

void Line::awaitAnswer(KVEL21Device *device, int key, const std::function<bool()> &send, const AnswerThen &then)
{
    awaited = {doserIndexOf(device), key, then};
    answerGuard.start(2 * (portLink ? portLink->sendGateTimeout() : 0));
    if (!send()) {
        answerGuard.stop();
        awaited = {};
        then(Answer());
    }
}

void Line::answerAwaited(const Answer &answer)
{
    answerGuard.stop();
    const AnswerThen then = std::move(awaited.then);
    awaited = {};
    if (!then)
        return;
    // Taken up once the reply's own handling is over, and not while a doser's
    // parameters are being read: the pass goes on after the walk.
    QMetaObject::invokeMethod(this, [this, then, answer] { continueAfterWalk([then, answer] { then(answer); }); },
                              Qt::QueuedConnection);
}

void Line::continueAfterWalk(const Done &step)
{
    if (parametersWalk) {
        stepsAfterWalk.append(step);
        return;
    }
    if (writesFirst) {
        writesFirst = false;
        ProcessUserWriteInputCommands(step);
        return;
    }
    step();
}

void Line::resumeAfterWalk()
{
    const QList<Done> steps = std::exchange(stepsAfterWalk, {});
    for (const Done &step : steps)
        QMetaObject::invokeMethod(this, [this, step] { continueAfterWalk(step); }, Qt::QueuedConnection);
}

void Line::answerTimedOut()
{
    // A parameter walk started by this very answer is still reading: the answer comes after it.
    if (parametersWalk) {
        answerGuard.start();
        return;
    }
    logLine(QStringLiteral("\n DBG = 0 TIMEOUT = %1").arg(portLink ? portLink->sendGateTimeout() : 0));
    answerAwaited(Answer());
}

void Line::writeDevice(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals, bool force,
                       const AnswerThen &then)
{
    if (!device->isActive() && !force) {
        logLine(QStringLiteral("\n device ") + device->name() + QStringLiteral(" inactive"));
        then(Answer());
        return;
    }
    // The value as its text with that many decimals gave it, so the bytes are those of that text.
    const double written = decimalRounded(value, decimals);
    const KVEL21Command command = KVEL21Command::lookup(code, param);
    awaitAnswer(device, command.key(),
                [=] {
                    const PackResult packed = device->writeCommandValue(command, written, requestPhase, requestStatus);
                    if (packed == PackResult::OutOfRange) {
                        // A value the doser's format cannot carry would be stored as another number.
                        const int dataType = device->commands().value(command.key())->dataType;
                        logLine(QStringLiteral("\n") + device->name() + QStringLiteral(": ") + outOfRangeText(dataType)
                                + QStringLiteral(" (") + QString::number(value, 'f', decimals) + QStringLiteral(")\n"));
                    }
                    return packed == PackResult::Packed;
                },
                then);
}

void Line::WriteDeviceInteger(KVEL21Device *device, quint8 code, quint8 param, int value, bool force,
                              const AnswerThen &then)
{
    writeDevice(device, code, param, value, 0, force, then);
}

void Line::WriteDeviceValue(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals, bool force,
                            const AnswerThen &then)
{
    writeDevice(device, code, param, value, decimals, force, then);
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
    // Out before the kernel's next request: a start or a resume reckons with reset dosers.
    writesFirst = true;
    if (!kernelBusy) {
        kernelBusy = true;
        writesFirst = false;
        ProcessUserWriteInputCommands([this] { kernelBusy = false; });
    }
}

void Line::StopAllDevices()
{
    for (Device *device : std::as_const(pollList))
        device->setDeviceActive(false);
    if (kernelTimer.isActive())
        kernelTimer.stop();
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

void Line::LineWorkState(const Done &done)
{
    checkDosersBeforeWork(0, done);
}

// Errors first: a count the store did not take, a doser error, a tolerance
// error that stands after its reset each pause the batch.
void Line::checkDosersBeforeWork(int from, const Done &done)
{
    for (int i = from; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included)
            continue;
        const auto pauseOn = [this, i, done] {
            DoserInfo &d = dosers[i];
            SetLineState(PAUSE_STATE);
            if (d.hasError) {
                logLine(QStringLiteral("\nошибка ") + doserList.at(i)->name() + QStringLiteral(": ")
                        + d.lastErrorText + QStringLiteral("\n"));
                if (publisher)
                    publisher->batchPaused(currentTaskId, d.lastErrorText);
            } else if (publisher) {
                publisher->batchPaused(currentTaskId, QStringLiteral("учтённый вес не записан в базу данных"));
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
    workOnDosers(0, done);
}

void Line::workOnDosers(int from, const Done &done)
{
    for (int i = from; i < doserList.size(); ++i) {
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
        workOnPortion(i, [this, i, done] {
            if (lineState != WORK_STATE)
                done();
            else
                workOnDosers(i + 1, done);
        });
        return;
    }
    done();
}

// A portion outside its tolerance (error 6) is logged once and reset once;
// it stands when the doser still reports an error after its reset, which
// then pauses like any error. Unanswered, it is asked again on the next pass.
void Line::handleToleranceError(int i, const std::function<void(bool standing)> &then)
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
            showErrorIndicator(i, true);
        }
        d.toleranceErrorText.clear();
        then(standing);
    });
}

void Line::pauseWithMessage(int i, const QString &text)
{
    SetLineState(PAUSE_STATE);
    showDoserMessage(i, text);
    logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
    if (publisher)
        publisher->batchPaused(currentTaskId, text);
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


void Line::readCounter(int i, const std::function<void(bool answered, qint64 counter)> &then)
{
    ReadDeviceValue(doserList.at(i), 0, 5, false,
                    [then](const Answer &a) { then(a.answered, a.answered ? a.data.toLongLong() : 0); });
}

// The portion ordered by this batch, once the doser is idle again: counted
// only when its dose counter moved since the order, with the weight from the
// answer to this very read of the last dose.
void Line::countOrderedPortion(int i, const CountThen &then)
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
        ReadDeviceValue(doserList.at(i), 0, 1, false, [this, i, then](const Answer &lastDose) {
            if (!lastDose.answered) {
                then(Count::NotYet);
                return;
            }
            DoserInfo &d = dosers[i];
            d.lastDoseWeight = qMax(0.0, lastDose.data.toDouble());
            addToBatch(i, d.lastDoseWeight, "\n LineWorkState db error 3 = ");
            d.doseCounterAtOrder = -1;
            then(Count::Counted);
        });
    });
}

// A portion still pending when the batch goes on after a pause or a restart,
// or when it is stopped: the doser's own count where this session ordered it
// and the dose was made, else what lies in the hopper.
void Line::countPendingAtResume(int i, const CountThen &then)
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
void Line::orderPortion(int i, const Done &done)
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
        if (!answered) {
            done(); // the hopper is looked at again on the next pass
            return;
        }
        DoserInfo &d = dosers[i];
        d.weightInHopperState = 1;
        if (!stored(batchStore->setHopperState(d.tableName, currentTaskId, d.weightInHopperState),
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
void Line::workOnPortion(int i, const Done &done)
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
void Line::settleHoppersAtStop(int from, const SettleState &state, const std::function<void(const SettleState &)> &then)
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

void Line::LineStopState(const Done &done)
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

void Line::closeStoppedBatch(const Done &done)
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

void Line::endStoppedBatch()
{
    stored(batchStore->endBatch(currentTaskId, GetCurrentDate(), GetCurrentTime()), "\n LineStopState db error 1 = ");
    if (publisher)
        publisher->batchFinished(currentTaskId);
    currentTaskId.clear();
    publishLineState();
    logLine(QStringLiteral("\nостанов линии зафиксирован в БД\n"));
}
