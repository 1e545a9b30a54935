#include "device.h"

#include "command.h"

Device::Device(KVEL21Link *portLink, QObject *parent) : QObject(parent), link(portLink)
{
    connect(&pollTimer, &QTimer::timeout, this, &Device::getPermanentDataFromDeviceOrCheckDevice);
    connect(&checkTimer, &QTimer::timeout, this, &Device::getPermanentDataFromDeviceOrCheckDevice);
    startTimerByRule(pollTimer, pollPeriod);
}

Device::~Device()
{
    pollTimer.stop();
    checkTimer.stop();
    permanentDataCommands.clear();
    checkCommands.clear();
    qDeleteAll(commandSet);
    commandSet.clear();
}

void Device::addToList(QList<Command *> &list, const Command *command)
{
    if (!command)
        return;
    Command *own = ownCommand(command->key());
    if (!own)
        return;
    for (const Command *present : list)
        if (present->commandCode == own->commandCode && present->commandParam == own->commandParam)
            return;
    list.append(own);
}

void Device::addPermanentDataCommand(const Command *command)
{
    addToList(permanentDataCommands, command);
}

void Device::addCheckCommand(const Command *command)
{
    addToList(checkCommands, command);
}

void Device::setTableName(const QString &text)
{
    tableName = text.isEmpty() ? objectName() : text;
}

// The link queues every request and carries them one after the other, so
// switching between the poll and the check list needs no pause of its own:
// the first tick of either comes one period after it starts.
void Device::startTimerByRule(QTimer &timer, int period)
{
    if (isTimerOn(timer))
        return;
    timer.setInterval(period);
    if (pageShown)
        timer.start();
    else
        setTimerHeld(timer, true);
}

void Device::stopTimerByRule(QTimer &timer)
{
    timer.stop();
    setTimerHeld(timer, false);
}

void Device::setPageShown(bool shown)
{
    pageShown = shown;
    for (QTimer *timer : {&pollTimer, &checkTimer}) {
        if (shown && isTimerHeld(*timer)) {
            setTimerHeld(*timer, false);
            timer->start();
        } else if (!shown && timer->isActive()) {
            timer->stop();
            setTimerHeld(*timer, true);
        }
    }
}

void Device::setDeviceNeedToBeChecked(bool value)
{
    needToBeChecked = value;
    if (value) {
        stopTimerByRule(pollTimer);
        startTimerByRule(checkTimer, checkPeriod);
    } else {
        stopTimerByRule(checkTimer);
        startTimerByRule(pollTimer, pollPeriod);
    }
}

void Device::setDeviceActive(bool value)
{
    active = value;
}

void Device::getPermanentDataFromDeviceOrCheckDevice()
{
    // In the background a device reads itself only while its page is shown;
    // otherwise its owner reads it.
    if (!pageShown || !active)
        return;
    if (needToBeChecked) {
        checkDeviceState();
        return;
    }
    // An unread parameter takes one tick in four, and only after an answered
    // one, so a parameter the slave never answers cannot add up to a lost
    // connection nor starve the live values.
    if (!unreadCommands.isEmpty() && missedAnswers == 0 && ++ticksSinceUnreadRead >= 4) {
        ticksSinceUnreadRead = 0;
        readNextUnreadParameter();
        return;
    }
    readNextOf(permanentDataCommands);
}

bool Device::readNextUnreadParameter(DeviceAnswerThen done)
{
    if (unreadCommands.isEmpty())
        return false;
    if (unreadIndex >= unreadCommands.size())
        unreadIndex = 0;
    const Command *command = unreadCommands.at(unreadIndex++);
    return readValue(command->commandCode, command->commandParam, 0, 0, std::move(done));
}

void Device::checkDeviceState()
{
    readNextOf(checkCommands);
}

void Device::readNextOf(const QList<Command *> &list)
{
    if (list.isEmpty()) {
        getDeviceData(0, 0, 0, 0);
        return;
    }
    if (pollIndex >= list.size())
        pollIndex = 0;
    const Command *command = list.at(pollIndex);
    ++pollIndex;
    getDeviceData(command->commandCode, command->commandParam, 0, 0);
}

void Device::setDeviceName(const QString &value)
{
    deviceName = value;
    emit deviceNameHasChanged(value);
}
