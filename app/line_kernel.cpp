// Line: the state machine, the 50 ms kernel pass and the portion cycle.
#include "line.h"
#include "ui_line.h"
#include "linetext.h"

#include "commandpacking.h"
#include "batchpublisher.h"
#include "database.h"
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


int Line::phaseDurationFor(double totalWorkTime, double taskWeight, double doseWeight)
{
    const double ms = 60.0 * totalWorkTime * 1000.0 / (2 * taskWeight / doseWeight);
    // Truncated toward zero into 32 bits; a value that does not fit has no meaning here.
    if (!std::isfinite(ms) || ms >= 2147483647.0 || ms <= -2147483648.0)
        return 0;
    return int(ms);
}

double Line::portionWeightFor(double remaining, double doseWeight, int *portions)
{
    const int n = int(std::trunc(remaining / doseWeight));
    if (portions)
        *portions = n + 1;
    return remaining / (n + 1);
}

void Line::MainKernelLoop()
{
    // While the doser's pages are on screen the batch stands still and the doser polls itself.
    if (ui->doser_tab->isVisible())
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
                    + QStringLiteral(" data = ") + u.data + QStringLiteral("\n"));
            WriteDeviceValue(d, quint8(u.code), quint8(u.param), u.data.toDouble(), u.decimals, false);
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
        // Parameters the doser did not give while its connection came up are
        // read again about once a second, after an answered weight read.
        if (!d->unreadParameters().isEmpty() && d->isActive() && answerFromDevice
            && lineClock.elapsed() - lastUnreadRead >= 1000) {
            lastUnreadRead = lineClock.elapsed();
            answerFlag = false;
            d->readNextUnreadParameter();
            WaitForAnswer();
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
    answerFlag = false;
    answerFromDevice = false;
    device->getDeviceData(code, param, requestPhase, requestStatus);
    WaitForAnswer();
    return !device->isErrorPresent();
}

bool Line::writeDevice(KVEL21Device *device, quint8 code, quint8 param, const QString &data, bool force)
{
    if (!device->isActive() && !force) {
        logLine(QStringLiteral("\n device ") + device->name() + QStringLiteral(" inactive"));
        return false;
    }
    // A value the doser's format cannot carry would be stored as another number.
    const Command *own = device->commands().value(code * 256 + param, nullptr);
    if (own && !commandValueFits(own->dataType, data.toDouble())) {
        logLine(QStringLiteral("\n") + device->name() + QStringLiteral(": ") + outOfRangeText(own->dataType)
                + QStringLiteral(" (") + data + QStringLiteral(")\n"));
        return false;
    }
    KVEL21Command command(0, 0, false, 0, 0, 0, 8, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QString());
    command.commandCode = code;
    command.commandParam = param;
    answerFlag = false;
    device->setDeviceData(&command, data, requestPhase, requestStatus);
    WaitForAnswer();
    return !device->isErrorPresent();
}

bool Line::WriteDeviceInteger(KVEL21Device *device, quint8 code, quint8 param, int value, bool force)
{
    return writeDevice(device, code, param, QString::number(value), force);
}

bool Line::WriteDeviceValue(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals,
                            bool force)
{
    return writeDevice(device, code, param, QString::number(value, 'f', decimals), force);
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

void Line::QueueUserCommand(const QString &deviceName, int code, int param, const QString &data, int decimals)
{
    const UserCommand u{deviceName, code, param, data, decimals};
    if (!userCommands.contains(u))
        userCommands.append(u);
}

void Line::ResetAllDeviceErrors()
{
    for (Device *device : std::as_const(pollList))
        QueueUserCommand(device->name(), 17, 0, QString(), 0);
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
        if (!dosers[i].included || (doser->isWeightDecimalsKnown() && doser->isMaxCapacityKnown()))
            continue;
        logLine(QStringLiteral("\n") + doser->name()
                + QStringLiteral(": параметры дозатора (знаков после запятой, НПВ) ещё не прочитаны\n"));
        showNotice(QStringLiteral("укажите дозаторы, вес партии, вес порции и компонент"));
        return false;
    }
    return true;
}

void Line::StartButtonPressed()
{
    disconnect(ui->startButton, &QPushButton::clicked, this, &Line::StartButtonPressed);
    if (IsCurrentRecipeCorrect() && dosersParametersKnown()) {
        if (lineState == STOP_STATE) {
            if (!CheckUnfinishedTask())
                StartTask();
        } else if (lineState == PAUSE_STATE) {
            RestoreTask(currentTaskId, WORK_STATE);
        }
    }
    connect(ui->startButton, &QPushButton::clicked, this, &Line::StartButtonPressed);
}

void Line::StopButtonPressed()
{
    disconnect(ui->stopButton, &QPushButton::clicked, this, &Line::StopButtonPressed);
    if (lineState == WORK_STATE) {
        PauseTask();
    } else if (lineState == PAUSE_STATE) {
        taskQuestionBox->removeButton(resumeButton);
        taskQuestionBox->removeButton(newTaskButton);
        taskQuestionBox->addButton(stopWorkButton, QMessageBox::YesRole);
        taskQuestionBox->addButton(cancelButton, QMessageBox::NoRole);
        taskQuestionBox->setText(QStringLiteral("текущее задание не завершено"));
        taskQuestionBox->exec();
        if (taskQuestionBox->clickedButton() == stopWorkButton)
            StopTask();
    }
    connect(ui->stopButton, &QPushButton::clicked, this, &Line::StopButtonPressed);
}

void Line::PauseTask()
{
    SetLineState(PAUSE_STATE);
    if (publisher)
        publisher->batchPaused(currentTaskId, QStringLiteral("оператор"));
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

    if (!store("\n StartTask db error 1 = ",
               QStringLiteral("INSERT INTO %1 (id, startDate, startTime, endDate, endTime) VALUES (NULL, ?, ?, \"\", \"\");")
                   .arg(butchInfoTable),
               {GetCurrentDate().toUtf8(), GetCurrentTime().toUtf8()}))
        return 1;
    if (!store("\n StartTask db error 2 = ",
               QStringLiteral("SELECT id FROM %1 WHERE (startDate != \"\" AND endDate = \"\");").arg(butchInfoTable)))
        return 2;
    if (dataDb->rowCount() < 1 || dataDb->values().isEmpty()) {
        logLine(QStringLiteral("\n StartTask db error 3 = ") + QString::fromUtf8(dataDb->errorText()));
        return 3;
    }
    currentTaskId = QString::fromUtf8(dataDb->values().first());
    logLine(QStringLiteral("\nномер задания id = %1\n").arg(currentTaskId.toLongLong()));

    if (!store("\n StartTask db error 5 = ",
               QStringLiteral("INSERT INTO %1 (idButch, totalWorkTime) VALUES (?, ?);").arg(lineInfoTable),
               {currentTaskId.toUtf8(), storedNumber(totalWorkTime).toUtf8()}))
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
        if (!store("\n StartTask db error 6 = ",
                   QStringLiteral("INSERT INTO %1 (idButch, doserId, productName, taskWeight, doseWeight, "
                                  "haveDoneWeight, butchFinished, weightInHopperState) VALUES (?, ?, ?, ?, ?, ?, ?, ?);")
                       .arg(d.tableName),
                   {currentTaskId.toUtf8(), QByteArray::number(d.doserId), d.productName.toUtf8(),
                    storedNumber(d.taskWeight).toUtf8(), storedNumber(d.doseWeight).toUtf8(), storedNumber(d.haveDoneWeight).toUtf8(),
                    QByteArray::number(int(d.butchFinished)), QByteArray::number(d.weightInHopperState)}))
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
        if (dosers[i].included && dosers[i].hasError) {
            SetLineState(PAUSE_STATE);
            logLine(QStringLiteral("\nошибка ") + doserList.at(i)->name() + QStringLiteral(": ")
                    + dosers[i].lastErrorText + QStringLiteral("\n"));
            if (publisher)
                publisher->batchPaused(currentTaskId, dosers[i].lastErrorText);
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
        const QString recipe = ui->receiptButton->text();
        ui->errorTextBrowser->append(QStringLiteral(" (") + GetCurrentTime() + QStringLiteral(") ")
                                     + QStringLiteral(" ЗАДАНИЕ ЗАВЕРШЕНО ") + QStringLiteral("\"") + recipe
                                     + QStringLiteral("\""));
        return;
    }

    for (int i = 0; i < doserList.size(); ++i) {
        DoserInfo &d = dosers[i];
        if (!d.included || d.butchFinished)
            continue;
        if (d.haveDoneWeight >= d.taskWeight - d.doseFaultMinus) {
            logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(" отработал своё задание\n"));
            d.butchFinished = true;
            storeDoserColumns(i, "\n LineWorkState db error 1 = ", {QStringLiteral("butchFinished")}, {"1"});
            continue;
        }
        if (d.lastTick - d.phaseStart < d.phaseDuration) {
            d.lastTick = qint32(lineClock.elapsed());
            continue;
        }
        if (d.isWorking)
            continue;
        workOnPortion(i);
    }
}

// The phase's time has run out and the doser is idle.
void Line::workOnPortion(int i)
{
    DoserInfo &d = dosers[i];
    W250 *doser = doserList.at(i);
    switch (d.workPhase) {
    case 1:
        if (d.weightInHopperState == 1) {
            // Only the doser's own answer counts a portion: without it the
            // phase stays and the read is tried again on a later pass.
            ReadDeviceValue(doser, 0, 1, false);
            if (!answerFromDevice)
                return;
            d.haveDoneWeight += d.lastDoseWeight;
            d.weightInHopperState = 0;
            storeDoserColumns(i, "\n LineWorkState db error 3 = ",
                              {QStringLiteral("haveDoneWeight"), QStringLiteral("weightInHopperState")},
                              {storedNumber(d.haveDoneWeight).toUtf8(), "0"});
            publishPortion(i, d.lastDoseWeight);
        }
        d.lastTick = d.phaseStart = qint32(lineClock.elapsed());
        d.workPhase = 0;
        WriteDeviceInteger(doser, 38, 0, 0, false);
        break;
    case 0: {
        bool ok = false;
        double capacity = doser->maxCapacityText().toDouble(&ok);
        if (!ok)
            capacity = 0;
        const int decimals = doser->weightDecimals();
        if (d.weightInHopper < capacity * 0.033) {
            d.weightInHopperState = 1;
            storeDoserColumns(i, "\n LineWorkState db error 2 = ", {QStringLiteral("weightInHopperState")}, {"1"});
            int portions = 0;
            const double portion = portionWeightFor(d.taskWeight - d.haveDoneWeight, d.doseWeight, &portions);
            logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(" отвесов = ") + QString::number(portions)
                    + QStringLiteral(" вес набираемой дозы = ") + storedNumber(portion) + QStringLiteral("\n"));
            d.lastTick = d.phaseStart = qint32(lineClock.elapsed());
            d.workPhase = 1;
            WriteDeviceValue(doser, 37, 0, portion, decimals, false);
        } else {
            d.lastTick = d.phaseDuration;
            d.phaseStart = 0;
            d.workPhase = 2;
        }
        break;
    }
    case 2:
        if (d.weightInHopperState == 1) {
            d.weightInHopperState = 0;
            d.haveDoneWeight += d.weightInHopper;
            storeDoserColumns(i, "\n LineWorkState db error 4 = ",
                              {QStringLiteral("haveDoneWeight"), QStringLiteral("weightInHopperState")},
                              {storedNumber(d.haveDoneWeight).toUtf8(), "0"});
            publishPortion(i, d.weightInHopper);
        }
        d.lastTick = d.phaseDuration;
        d.phaseStart = 0;
        d.workPhase = 0;
        WriteDeviceInteger(doser, 38, 0, 0, false);
        break;
    default:
        break;
    }
}

void Line::LineStopState()
{
    if (currentTaskId.isEmpty())
        return;
    ResetAllDeviceErrors();
    store("\n LineStopState db error 1 = ",
          QStringLiteral("UPDATE %1 SET endDate = ?, endTime = ? WHERE id = ?").arg(butchInfoTable),
          {GetCurrentDate().toUtf8(), GetCurrentTime().toUtf8(), currentTaskId.toUtf8()});
    if (publisher)
        publisher->batchFinished(currentTaskId);
    currentTaskId.clear();
    publishLineState();
    logLine(QStringLiteral("\nостанов линии зафиксирован в БД\n"));
}
