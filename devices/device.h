#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <functional>

class Command;

// What became of one request of a device, handed to the request's own
// completion once: whether the slave it went to answered it, the value it
// gave as a page shows it, and whether it failed outright (never went out,
// nothing of ours came back, or it was the answer that counted the
// connection lost).
struct DeviceAnswer
{
    bool answered = false;
    QString text;
    bool failed = true;
    // The same value as a number, in the command's own format (a weight with
    // its decimals, an integer), and the reply's status byte; 0 without an answer.
    double value = 0;
    quint8 status = 0;
};
using DeviceAnswerThen = std::function<void(const DeviceAnswer &)>;
class KVEL21Link;

// One slave on the line, without a screen of its own. It polls the slave in
// the background only while a page that shows it is on screen. It talks
// through the link of its port, which the port's owner makes and shares.
class Device : public QObject
{
    Q_OBJECT
public:
    explicit Device(KVEL21Link *link, QObject *parent = nullptr);
    ~Device() override;

    virtual int busAddress() = 0;
    virtual void saveParameters(const QString &path) = 0;
    virtual void restoreParameters(const QString &path) = 0;
    virtual void prepareReceiptInformation() = 0;
    virtual void buildCommandSet() = 0;

    void addPermanentDataCommand(const Command *command);
    void addCheckCommand(const Command *command);
    void setMissedAnswerLimit(int limit) { missedAnswerLimit = limit; }
    void setTableName(const QString &text);

    bool isActive() const { return active; }
    bool isNeedToBeChecked() const { return needToBeChecked; }
    bool isErrorPresent() const { return errorPresent; }
    int getErrorCode() const { return errorCode; }
    bool isWorking() const { return working; }
    QString name() const { return deviceName; }
    int address(int i) const { return i == 0 ? address0 : i == 1 ? address1 : i == 2 ? address2 : address3; }
    const QMap<int, Command *> &commands() const { return commandSet; }
    const QList<Command *> &permanentCommands() const { return permanentDataCommands; }
    const QList<Command *> &checkingCommands() const { return checkCommands; }
    // Parameters whose reading after the connection came up got no answer.
    const QList<Command *> &unreadParameters() const { return unreadCommands; }
    // Reads the next of them again; the tick does this by itself while the
    // page is shown, an owner that reads the device itself calls it. False
    // when nothing was sent; done is then not called.
    bool readNextUnreadParameter(DeviceAnswerThen done = {});
    // Reads one of the device's commands; done gets this very request's
    // answer. False when the device has no such readable command and nothing
    // was sent; done is then not called.
    virtual bool readValue(quint8 code, quint8 param, quint8 ntxt, quint8 status, DeviceAnswerThen done) = 0;
    // Set by the page that shows the device as it comes on screen and goes:
    // the device reads itself only while it is shown, its owner otherwise.
    void setPageShown(bool shown);
    bool isPageShown() const { return pageShown; }

public slots:
    void setDeviceNeedToBeChecked(bool value);
    void setDeviceActive(bool value);
    void getPermanentDataFromDeviceOrCheckDevice();
    void checkDeviceState();
    void setDeviceName(const QString &value);
    void getDeviceName() {}
    virtual void setDeviceData(const Command *command, double value, quint8 codeError_workPhase_arg = 0,
                               quint8 status_arg = 0) = 0;
    virtual void getDeviceData(quint8 code_arg, quint8 param_arg = 0, quint8 codeError_workPhase_arg = 0,
                               quint8 status_arg = 0) = 0;

signals:
    void deviceNameHasChanged(QString);
    void hasGotDeviceAnswer(int code, int param, QString text, int, int, int, int);

protected:
    // A timer started while no page shows the device is held, not run.
    void startTimerByRule(QTimer &timer, int period);
    void stopTimerByRule(QTimer &timer);
    void readNextOf(const QList<Command *> &list);
    Command *ownCommand(int key) const { return commandSet.value(key, nullptr); }

    QTimer pollTimer;
    QTimer checkTimer;
    int pollPeriod = 120;
    int checkPeriod = 220;
    int pollIndex = 0;
    QList<Command *> permanentDataCommands;
    QList<Command *> checkCommands;
    QList<Command *> unreadCommands; // not owned, as the two lists above
    int unreadIndex = 0;
    int ticksSinceUnreadRead = 0;
    QString tableName;
    int missedAnswerLimit = 2;
    int missedAnswers = 0;
    KVEL21Link *link = nullptr; // the port's, not owned
    QMap<int, Command *> commandSet; // a fixed order for reading everything once
    bool errorPresent = false;
    bool working = false;
    int errorCode = -1;
    int address0 = 0;
    int address1 = 0;
    int address2 = 0;
    int address3 = 0;
    int senderAddress = 0;
    bool active = false;
    bool needToBeChecked = false;
    bool pageShown = false;
    QString deviceName;

private:
    void addToList(QList<Command *> &list, const Command *command);
    // Running as far as the rules go: ticking, or held while hidden.
    bool isTimerOn(const QTimer &timer) const { return timer.isActive() || isTimerHeld(timer); }
    bool isTimerHeld(const QTimer &timer) const { return &timer == &pollTimer ? pollTimerHeld : checkTimerHeld; }
    void setTimerHeld(const QTimer &timer, bool held) { (&timer == &pollTimer ? pollTimerHeld : checkTimerHeld) = held; }

    // A tick while no page shows the device does nothing, so its timers are
    // held instead of waking the idle panel several times a second; they go
    // on with their period when the page comes on screen.
    bool pollTimerHeld = false;
    bool checkTimerHeld = false;
};
