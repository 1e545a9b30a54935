// LineController: the 50 ms kernel pass and the requests it sends.
#include "linecontroller.h"
#include "tracelog.h"

#include "commandpacking.h"
#include "kvel21command.h"
#include "w250.h"

#include <QCoreApplication>

#include <memory>

void LineController::MainKernelLoop()
{
    if (resting) {
        if (canRest())
            return;
        wakeKernel();
    }
    // While the doser's pages are on screen the batch stands still and the doser polls itself;
    // while a doser's parameters are read after its connection came up, its reads
    // are not mixed with the kernel's.
    if ((kernelHold && kernelHold()) || parametersWalk || endRequested)
        return;
    if (kernelBusy) {
        logLine(QStringLiteral("\n executing main kernel loop"));
        return;
    }
    // A pass is a chain of requests, each step taken when the answer to the
    // previous one (or its no-answer) has come; nothing waits in between.
    kernelBusy = true;
    pausedByDoser = false;
    ProcessUserWriteInputCommands([this] {
        UpdateAllDevicesInformation([this] {
            UpdateDosersInfo();
            LineStatesProcess([this] {
                kernelBusy = false;
                ++kernelPasses;
                emit kernelPassEnded();
                if (canRest())
                    beginRest();
            });
        });
    });
}

void LineController::setRestAllowed(bool allowed)
{
    restAllowed = allowed;
    if (!allowed)
        wakeKernel();
}

bool LineController::canRest() const
{
    if (!restAllowed || cycles.isEmpty() || lineState != STOP_STATE || !currentTaskId.isEmpty() || kernelBusy
        || !userCommands.isEmpty() || writesFirst || parametersWalk || endRequested || (kernelHold && kernelHold()))
        return false;
    for (int i = 0; i < doserCount(); ++i) {
        const W250 *d = doserAt(i);
        if (!d->isActive() || d->isNeedToBeChecked() || !d->unreadParameters().isEmpty() || !record(i).weightAnswered)
            return false;
    }
    return true;
}

void LineController::beginRest()
{
    // Each doser's weight read of this pass, sent again by the link and
    // compared with this answer there: nothing wakes this thread while the
    // line stands still.
    for (DoserCycle *cycle : std::as_const(cycles)) {
        const int id = cycle->doser()->watchLastRead(0, 0, kernelPeriodMs, [this] { wakeKernel(); });
        if (id == 0) {
            wakeKernel();
            return;
        }
        restWatches.append(id);
    }
    resting = true;
    kernelTimer.start(restCheckMs);
}

void LineController::wakeKernel()
{
    for (int i = 0; i < restWatches.size(); ++i)
        doserAt(i)->unwatch(restWatches.at(i));
    restWatches.clear();
    if (!resting)
        return;
    resting = false;
    if (kernelTimer.isActive())
        kernelTimer.start(kernelPeriodMs);
}

void LineController::LineStatesProcess(const Done &done)
{
    // The unfinished batch is the operator's until answered, and the
    // kernel's only once read back: a stop-state pass would close the very
    // batch being asked about.
    if ((asked && asked != Question::StopUnfinished) || restoring) {
        done();
        return;
    }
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

void LineController::ProcessUserWriteInputCommands(const Done &done)
{
    for (DoserCycle *cycle : std::as_const(cycles)) {
        W250 *d = cycle->doser();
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

void LineController::UpdateAllDevicesInformation(const Done &done)
{
    // Every doser's weight in every pass, the reads of all of them on the bus at once.
    QList<int> reads;
    for (int i = 0; i < doserCount(); ++i)
        reads << i;
    forEachAtOnce(reads, [this](int i, const Done &read) { updateDeviceInformation(i, read); }, done);
}

void LineController::updateDeviceInformation(int i, const Done &done)
{
    W250 *d = doserAt(i);
    ReadDeviceValue(d, 0, 0, false, [this, i, d, done](const Answer &weight) {
        cycles.at(i)->takeWeight(weight);
        // Parameters the doser did not give while its connection came up are
        // read again about once a second, after an answered weight read.
        if (!d->unreadParameters().isEmpty() && d->isActive() && weight.answered
            && (!unreadClock.isValid() || unreadClock.elapsed() >= 1000)) {
            unreadClock.start();
            awaitAnswer([d](DeviceAnswerThen answered) { return d->readNextUnreadParameter(std::move(answered)); },
                        [done](const Answer &) { done(); });
            return;
        }
        done();
    });
}

void LineController::forEachAtOnce(const QList<int> &indices, const std::function<void(int, const Done &)> &step,
                                   const Done &done)
{
    if (indices.isEmpty()) {
        done();
        return;
    }
    auto left = std::make_shared<int>(int(indices.size()));
    for (int i : indices)
        step(i, [left, done] {
            if (--*left == 0)
                done();
        });
}

void LineController::UpdateDosersInfo()
{
    for (int i = 0; i < doserCount(); ++i) {
        // The hopper as the doser reads it now; what went into the batch with the batch's own decimals.
        const int decimals = doserAt(i)->weightDecimals();
        const QString inHopper = QString::number(record(i).weightInHopper, 'f', decimals);
        const QString done = QString::number(record(i).haveDoneWeight, 'f',
                                             currentTaskId.isEmpty() ? decimals : record(i).decimals);
        // An unchanged weight is not repainted 20 times a second.
        if (inHopper == shownInHopper[i] && done == shownDone[i])
            continue;
        shownInHopper[i] = inHopper;
        shownDone[i] = done;
        emit doserWeightsChanged(record(i).doserId, inHopper, done);
    }
}

void LineController::ReadDeviceValue(KVEL21Device *device, quint8 code, quint8 param, bool force, const AnswerThen &then)
{
    if (!device->isActive() && !force) {
        logLine(QStringLiteral("\n device ") + device->name() + QStringLiteral(" inactive"));
        then(Answer());
        return;
    }
    awaitAnswer(
        [=](DeviceAnswerThen answered) {
            return device->readValue(code, param, requestPhase, requestStatus, std::move(answered));
        },
        then);
}

void LineController::awaitAnswer(const std::function<bool(DeviceAnswerThen)> &send, const AnswerThen &then)
{
    // The answer comes once the device has handled its reply; the pass goes
    // on from it, but not while a doser's parameters are being read.
    const bool sent = send([this, then](const Answer &answer) {
        continueAfterWalk([then, answer] { then(answer); });
    });
    if (!sent)
        then(Answer());
}

void LineController::continueAfterWalk(const Done &step)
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

void LineController::resumeAfterWalk()
{
    const QList<Done> steps = std::exchange(stepsAfterWalk, {});
    for (const Done &step : steps)
        QMetaObject::invokeMethod(this, [this, step] { continueAfterWalk(step); }, Qt::QueuedConnection);
}

void LineController::writeDevice(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals, bool force,
                       const AnswerThen &then)
{
    if (!device->isActive() && !force) {
        logLine(QStringLiteral("\n device ") + device->name() + QStringLiteral(" inactive"));
        then(Answer());
        return;
    }
    // The value as its text with that many decimals gave it, so the bytes are those of that text.
    const double written = FixedValue::rounded(value, decimals);
    const KVEL21Command command = KVEL21Command::lookup(code, param);
    awaitAnswer(
                [=](DeviceAnswerThen answered) {
                    const PackResult packed = device->writeCommandValue(command, written, requestPhase, requestStatus,
                                                                        std::move(answered));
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

void LineController::read(KVEL21Device *doser, quint8 code, quint8 param, const DeviceAnswerThen &then)
{
    ReadDeviceValue(doser, code, param, false, then);
}

void LineController::write(KVEL21Device *doser, quint8 code, quint8 param, double value, int decimals,
                           const DeviceAnswerThen &then)
{
    writeDevice(doser, code, param, value, decimals, false, then);
}

void LineController::WriteDeviceInteger(KVEL21Device *device, quint8 code, quint8 param, int value, bool force,
                              const AnswerThen &then)
{
    writeDevice(device, code, param, value, 0, force, then);
}

void LineController::WriteDeviceValue(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals, bool force,
                            const AnswerThen &then)
{
    writeDevice(device, code, param, value, decimals, force, then);
}

void LineController::QueueUserCommand(const QString &deviceName, int code, int param, std::optional<double> value,
                            int decimals)
{
    // Rounded as it is written, so entries that write the same bytes are one.
    if (value)
        value = FixedValue::rounded(*value, decimals);
    const UserCommand u{deviceName, code, param, value, decimals};
    if (!userCommands.contains(u))
        userCommands.append(u);
    wakeKernel();
}

void LineController::ResetAllDeviceErrors()
{
    for (const DoserCycle *cycle : std::as_const(cycles))
        QueueUserCommand(cycle->doser()->name(), 17, 0, std::nullopt, 0);
    // Out before the kernel's next request: a start or a resume reckons with reset dosers.
    writesFirst = true;
    if (!kernelBusy) {
        kernelBusy = true;
        writesFirst = false;
        ProcessUserWriteInputCommands([this] { kernelBusy = false; });
    }
}
