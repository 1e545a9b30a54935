#pragma once

#include "commandpacking.h"
#include "device.h"
#include "kvel21link.h"
#include "kvel21packet.h"

#include <QHash>

class KVEL21Command;

// A device spoken to over KVEL21: builds requests, decodes replies into the
// values a page shows (valueChanged) and reports status, errors and the connection.
class KVEL21Device : public Device
{
    Q_OBJECT
public:
    KVEL21Device(KVEL21Link *link, int address0, int address1, int address2, int address3, bool relayed,
                 bool active, bool needToBeChecked, QObject *parent = nullptr);
    ~KVEL21Device() override;

    int busAddress() override;
    void saveParameters(const QString &) override {}
    void restoreParameters(const QString &) override {}
    void prepareReceiptInformation() override {}
    void buildCommandSet() override {}
    // The operator's entry for one of the device's commands: a value the slave
    // could not carry out (valueRefusal) or the format cannot hold is refused
    // with valueRefusedMes, nothing is sent.
    void setDeviceData(const Command *command, double value, quint8 codeError_workPhase_arg = 0,
                       quint8 status_arg = 0) override;
    // Writes the value to one of the device's commands, packed by the device's
    // own descriptor; nothing is sent unless the result is Packed, and the
    // caller tells what another result means. A command the device cannot
    // write (unknown, disabled, of another protocol) is UnsupportedType.
    // When it is Packed, done gets this very request's answer.
    PackResult writeCommandValue(const Command &command, double value, quint8 codeError_workPhase_arg = 0,
                                 quint8 status_arg = 0, DeviceAnswerThen done = {});
    void getDeviceData(quint8 code_arg, quint8 param_arg = 0, quint8 codeError_workPhase_arg = 0,
                       quint8 status_arg = 0) override;
    bool readValue(quint8 code, quint8 param, quint8 ntxt, quint8 status, DeviceAnswerThen done) override;
    // Has the link send the device's last request again every periodMs, if
    // it was an answered read of that command, and tell changed once its
    // answer differs from that one (another reply, none, a refusal); the
    // caller reads the value again then. Returns the watch (> 0), or 0 when
    // there is no such answer to compare with or the link takes no watch.
    int watchLastRead(quint8 code, quint8 param, int periodMs, std::function<void()> changed);
    void unwatch(int id);
    virtual void updateControls() {}
    virtual void handleReply(const KVEL21DataPacket &packet, quint32 number, quint32 expected) = 0;
    virtual KVEL21Command *addCommand(quint8 code, quint8 param, bool inRecipe, double x1, double x2,
                                      double x3, int dataType, int commandType, quint8 attribute,
                                      const QString &description);

    // Reads every readable command once, each after the previous answer came;
    // a command whose answer was lost is read again after the others, and
    // what stays unread is reported (hasSysMes) and read on later ticks.
    // Returns false when no walk starts (inactive, nothing to check, one
    // already running); otherwise parametersWalkEnded comes when it ends.
    // A walk started on an active device is given up, as on a lost
    // connection, when the device is made inactive.
    bool updateAllInformation(bool force);
    bool isWalkingParameters() const { return walking; }

    // Whether the reply being handled (during hasGotDeviceAnswer) came from
    // the slave, not from the link standing in for a missing answer.
    bool lastReplyAnswered() const { return replyAnswered; }

    // The last value decoded for a command (code × 256 + param), as its
    // fields show it: the text, and the choice of a combo or check box.
    // Empty text and choice 0 until one is decoded.
    QString valueText(int key) const { return decodedValues.value(key).text; }
    int valueSelection(int key) const { return decodedValues.value(key).selection; }
    bool hasValue(int key) const { return decodedValues.contains(key); }

    void addErrorText(int code, const QString &text);
    void addStateText(int code, const QString &text);
    QString errorText(int code) const;
    QString stateText(int code) const;
    void rearmErrorMessages();
    void rearmStateMessages();

    KVEL21Link *deviceLink() const { return link; }

public slots:
    void setDeviceData(const Command *command) { setDeviceData(command, 0.0); }

signals:
    // A request is on its way to the link.
    void requestSignal(KVEL21DataPacket);
    void handModeMes(bool, int, int, int, int);
    void lastTaskFinishedMes(bool, int, int, int, int);
    void isWorkingMes(bool, int, int, int, int);
    void hasConnectionOkMes(QString, int, int, int, int);
    void hasConnectionErrorMes(QString, int, int, int, int);
    void hasErrorMes(qint32, QString, int, int, int, int);
    void hasErrorResetMes(QString, int, int, int, int);
    void hasStateMes(qint32, QString, int, int, int, int);
    void hasSysMes(QString, int, int, int, int);
    // An entry refused before anything was sent (the value does not fit the command).
    void valueRefusedMes(QString, int, int, int, int);
    // A reply decoded for a command (code × 256 + param): what its fields
    // show. A missing answer decodes only live values, as the zeros it carries.
    void valueChanged(int key, QString text, int selection);
    // The walk updateAllInformation started is over, read through or given
    // up on a lost connection.
    void parametersWalkEnded();

protected:
    // Queues a request on the port's link; its answer comes to takeAnswer
    // and then to done, so no other request's reply can pass for it.
    void sendRequest(const KVEL21DataPacket &packet, DeviceAnswerThen done = {});
    DeviceAnswer takeAnswer(const KVEL21Answer &answer);

    // Live values (measurements, counters) show the zeros of a missing answer
    // as the silence they are; anything else keeps the last value the slave
    // really gave. Every command is live unless a subclass says otherwise.
    virtual bool isLiveValue(const Command &) const { return true; }
    // Why the slave could not carry out this value (empty: it can); checked
    // before the value is packed, so a refused value is never sent.
    virtual QString valueRefusal(const Command &, double) const { return QString(); }
    // Whether the slave's answer is a value the device can use; one it cannot
    // is no answer to the parameter, which stays unread and is read again.
    virtual bool isUsableReply(const KVEL21DataPacket &) const { return true; }

    void processStatus(const KVEL21DataPacket &reply);
    bool isNewError(int code);
    bool isNewState(int code);
    KVEL21DataPacket requestHeader() const;

    QHash<int, QString> errorTexts;
    QHash<int, QString> stateTexts;
    QHash<int, bool> reportedErrors;
    QHash<int, bool> reportedStates;
    // A flag above is false somewhere (only processStatus clears one).
    bool errorsDisarmed = false;
    bool statesDisarmed = false;
    int lastErrorCode = 0;
    KVEL21DataPacket request;
    // The answer to the last request, and whether it was this device's reply to it.
    KVEL21Answer lastAnswer;
    bool lastAnswerTaken = false;
    bool relayed = false;
    bool withServicePacket = false;
    bool previousFinished = false;
    bool previousNotFinished = false;
    bool previousWorking = false;
    bool previousNotWorking = false;
    bool requestFailed = false;
    bool replyAnswered = false;

private:
    // The device's own descriptor for a write, or null (logged) when it has none it can write.
    Command *writableCommand(const Command *command);
    PackResult packAndSend(const Command &own, double value, quint8 ntxt, quint8 status, DeviceAnswerThen done);

    // The walk, one read at a time, each going on from its own answer.
    enum class WalkRead { Answered, Missed, Failed };
    void walkNext();
    void walkRead(const Command *command, const std::function<void(WalkRead)> &then);
    void walkAfter(Command *command, WalkRead read);
    void endWalk(bool readThrough);
    bool walkLostLine() const { return walkNeedsActive && !active; }
    void reportUnreadParameters();
    // One reply packet of this device's, as the answer to its own request:
    // the value's text.
    QString takeReply(const KVEL21DataPacket &packet, quint32 number, quint32 expected);

    struct DecodedValue
    {
        QString text;
        int selection = 0;
    };
    QHash<int, DecodedValue> decodedValues; // by command key
    bool walking = false;
    bool walkNeedsActive = false; // started on an active device: ends when it is not
    QList<Command *> walkQueue;
    QHash<int, int> walkMisses; // lost answers per command key
};
