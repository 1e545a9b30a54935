/*
 * Carries one slave's reads and writes over the shared link and turns its replies into decoded
 * values, signals and completions. Reads and writes both end in sendRequest, whose callback passes
 * the answer through takeAnswer, which filters out foreign replies, and takeReply, which unpacks
 * the value and updates the device's state. A walk reads the enabled start-up parameters one after
 * the other, each read sent from the completion of the one before, and then either starts polling
 * or puts the device back to checking. Descriptors live in the command set; the poll, check,
 * unread and walk lists only borrow them.
 */
#include "kvel21device.h"

#include "commandpacking.h"
#include "kvel21command.h"
#include "kvel21link.h"
#include "tracelog.h"

#include <QLoggingCategory>
#include <QTimer>

namespace {

// Warnings and above are logged by default; the qCDebug lines about dropped replies appear only
// when debug output is enabled for this category.
Q_LOGGING_CATEGORY(lcDevice, "batchpanel.device", QtWarningMsg)

// Reads of one command while the connection comes up, before it counts as unread.
const int walkReadTries = 3;

} // namespace

KVEL21Device::KVEL21Device(KVEL21Link *portLink, int a0, int a1, int a2, int a3, bool isRelayed,
                           bool isActive, bool checkFirst, QObject *parent)
    : Device(portLink, parent), relayed(isRelayed)
{
    address0 = a0;
    address1 = a1;
    address2 = a2;
    address3 = a3;
    active = isActive;
    // Set directly, without switching timers: the base constructor has already set up the poll
    // timer, and its tick looks at this flag, so a device that starts unchecked reads its check
    // commands on that timer.
    needToBeChecked = checkFirst;
    registerKVEL21MetaTypes();
    senderAddress = 31;
}

KVEL21Device::~KVEL21Device()
{
    // Answers still on their way are dropped with their context, this device.
    pollTimer.stop();
    checkTimer.stop();
}

// The address of the slave itself, not of the relay in front of it. A relayed route is filled from
// the left with 0 for an unused hop, so the last nonzero one wins: 5, 7, 0, 0 gives 7, while the
// same route unrelayed gives 5.
int KVEL21Device::busAddress()
{
    if (!relayed)
        return address0;
    if (address3)
        return address3;
    if (address2)
        return address2;
    return address1;
}

// Adds a descriptor or replaces the one under the same key. The command set owns the result, so
// the caller must not delete the returned pointer.
KVEL21Command *KVEL21Device::addCommand(quint8 code, quint8 param, bool inRecipe, double x1, double x2,
                                        double x3, int dataType, int commandType, quint8 attribute,
                                        const QString &description)
{
    auto *command = new KVEL21Command(code, param, inRecipe, x1, x2, x3, dataType, commandType, attribute,
                                      description);
    Command *previous = commandSet.value(command->key(), nullptr);
    // The lists hold bare pointers, so the old descriptor has to leave them before it is deleted.
    // The new one is not put in its place: a replaced command must be added to the poll or check
    // list again.
    if (previous) {
        permanentDataCommands.removeAll(previous);
        checkCommands.removeAll(previous);
        unreadCommands.removeAll(previous);
        delete previous;
    }
    commandSet.insert(command->key(), command);
    return command;
}

// Builds a fresh packet with the full route and our sender address. takeAnswer also uses it to
// work out which address a reply must come from, so both sides follow the same routing flags.
KVEL21DataPacket KVEL21Device::requestHeader() const
{
    KVEL21DataPacket packet;
    packet.address.zerobyte = quint8((relayed ? AddressSubL : 0) | (withServicePacket ? AddressMD : 0)
                                     | AddressTime);
    packet.address.addr[0] = quint8(address0);
    packet.address.addr[1] = quint8(address1);
    packet.address.addr[2] = quint8(address2);
    packet.address.addr[3] = quint8(address3);
    packet.ao = quint8(senderAddress);
    return packet;
}

// A read without a completion: its result is seen only through the signals and the stored value.
void KVEL21Device::getDeviceData(quint8 code, quint8 param, quint8 ntxt, quint8 status)
{
    readValue(code, param, ntxt, status, {});
}

bool KVEL21Device::readValue(quint8 code, quint8 param, quint8 ntxt, quint8 status, DeviceAnswerThen done)
{
    // The key puts the code in the high byte and the parameter in the low one: code 16, parameter
    // 0 is 4096. An unknown or disabled command returns false before anything is sent, and done is
    // then dropped uncalled.
    const Command *own = ownCommand(code * 256 + param);
    if (!own || !own->enabled)
        return false;
    request = requestHeader();
    request.code = code;
    request.index = param;
    request.ntxt = ntxt;
    request.status = status;
    sendRequest(request, std::move(done));
    return true;
}

// Asks the link to repeat the last read and call back on a change, with the answer already held as
// the starting point. Returns 0, meaning no watch, when the last answer was missed or failed,
// belonged to a write, or was for another command.
int KVEL21Device::watchLastRead(quint8 code, quint8 param, int periodMs, std::function<void()> changed)
{
    const KVEL21DataPacket &last = lastAnswer.request;
    if (!link || !lastAnswerTaken || (last.zerobyte & DataWTS) || last.code != code
        || last.index != param)
        return 0;
    return link->watch(last, periodMs, lastAnswer, this,
                       [changed = std::move(changed)](const KVEL21Answer &) { changed(); });
}

void KVEL21Device::unwatch(int id)
{
    if (link && id > 0)
        link->unwatch(id);
}

// Finds the device's own descriptor for a command that may be a copy or come from elsewhere, so
// that the data type and enabled flag used are the device's. A null command fails the first cast
// and is refused too.
Command *KVEL21Device::writableCommand(const Command *command)
{
    if (!dynamic_cast<const KVEL21Command *>(command)) {
        logLine("KVEL21Device::setDeviceData команда НЕ KVEL21 протокола\n");
        return nullptr;
    }
    Command *own = ownCommand(command->key());
    if (!own) {
        logLine("KVEL21Device::setDeviceData команда " + QByteArray::number(command->commandCode)
                + " не поддерживается\n");
        return nullptr;
    }
    if (!dynamic_cast<KVEL21Command *>(own)) {
        logLine("KVEL21Device::setDeviceData в списке команд, данная команда НЕ KVEL21 протокола\n");
        return nullptr;
    }
    if (!own->enabled)
        return nullptr;
    return own;
}

// The write path for callers without a completion: a refused or out-of-range value is reported by
// signal and nothing is sent. An unsupported type is only logged.
void KVEL21Device::setDeviceData(const Command *command, double value, quint8 ntxt, quint8 status)
{
    const Command *own = writableCommand(command);
    if (!own)
        return;
    const QString refusal = valueRefusal(*own, value);
    if (!refusal.isEmpty()) {
        emit valueRefusedMes(refusal, address0, address1, address2, address3);
        return;
    }
    if (packAndSend(*own, value, ntxt, status, {}) == PackResult::OutOfRange) {
        // The format would keep only the low bits: the slave would store another number.
        emit valueRefusedMes(outOfRangeText(own->dataType), address0, address1, address2, address3);
    }
}

// Unlike setDeviceData, this neither asks valueRefusal nor emits a refusal; the caller must act on
// the result. done is called only after Packed, and UnsupportedType also covers a command that
// cannot be written.
PackResult KVEL21Device::writeCommandValue(const Command &command, double value, quint8 ntxt, quint8 status,
                                           DeviceAnswerThen done)
{
    const Command *own = writableCommand(&command);
    return own ? packAndSend(*own, value, ntxt, status, std::move(done)) : PackResult::UnsupportedType;
}

PackResult KVEL21Device::packAndSend(const Command &own, double value, quint8 ntxt, quint8 status,
                                     DeviceAnswerThen done)
{
    request = requestHeader();
    request.zerobyte = DataWTS;
    request.code = own.commandCode;
    request.index = own.commandParam;
    request.ntxt = ntxt;
    request.status = status;
    const PackResult packed = packCommandValue(own, value, request);
    switch (packed) {
    case PackResult::Packed:
        sendRequest(request, std::move(done));
        break;
    case PackResult::UnsupportedType:
        logLine("KVEL21Device::setDeviceData неподдерживаемый тип команды\n");
        break;
    case PackResult::OutOfRange:
        break;
    }
    return packed;
}

void KVEL21Device::sendRequest(const KVEL21DataPacket &packet, DeviceAnswerThen done)
{
    emit requestSignal(packet);
    if (!link) {
        // Queued, so that done never runs before the call that sent the request has returned, just
        // as a caller would expect with a link. A default DeviceAnswer counts as failed.
        if (done)
            QMetaObject::invokeMethod(this, [done] { done(DeviceAnswer()); }, Qt::QueuedConnection);
        return;
    }
    link->request(packet, this, [this, done = std::move(done)](const KVEL21Answer &answer) {
        // Both the answer and its taken flag are stored before done runs, so a completion can call
        // watchLastRead for the read it has just received.
        lastAnswer = answer;
        const DeviceAnswer result = takeAnswer(answer);
        lastAnswerTaken = result.answered && !result.failed;
        if (done)
            done(result);
    });
}

// Picks at most one reply out of the answer and skips those with errors, from another route or
// from another sender. If none is left, the result stays unanswered and failed.
DeviceAnswer KVEL21Device::takeAnswer(const KVEL21Answer &answer)
{
    DeviceAnswer result;
    bool taken = false;
    // Stays so unless a reply of ours comes and the connection holds (processStatus).
    requestFailed = true;
    for (int i = 0; i < answer.count; ++i) {
        if (!answer.errors[i].isEmpty())
            continue;
        KVEL21DataPacket packet = answer.packets[i];
        if (packet.zerobyte & DataSubL) {
            const quint8 *route = packet.address.addr;
            if (route[0] != address0 || route[1] != address1 || route[2] != address2 || route[3] != address3)
                continue;
        }
        // The link stamps every reply with our route, so only ao tells who
        // answered: the device the request went to, for a relayed one the last
        // hop, not the relay. The link's own no-answer packet carries addr[0].
        const int from = packet.replyKind == 2 ? address0 : requestHeader().address.destination();
        if (packet.ao != from)
            continue;
        if (taken) {
            qCDebug(lcDevice) << deviceName << "second reply" << packet.code << packet.index << "to one request";
            continue;
        }
        taken = true;
        // A reply for another command than the one asked is no answer: noise
        // the 7-bit checksum let by, or a slave answering something else.
        if (packet.replyKind != 2 && (packet.code != answer.request.code || packet.index != answer.request.index)) {
            qCDebug(lcDevice) << deviceName << "reply" << packet.code << packet.index << "answers no request";
            packet = KVEL21Link::noAnswerPacket(answer.request);
        }
        // Judged after the possible swap above, so a reply to another command is reported as a
        // miss and goes through the same handling as silence.
        result.answered = packet.replyKind != 2;
        result.text = takeReply(packet, answer.positions[i], answer.expected);
        if (result.answered) {
            const Command *own = ownCommand(packet.code * 256 + packet.index);
            result.value = own && own->dataType == 4 ? double(packet.integerValue()) : packet.fixedValue();
            result.status = packet.status;
        }
    }
    result.failed = !taken || requestFailed;
    return result;
}

QString KVEL21Device::takeReply(const KVEL21DataPacket &packet, quint32 number, quint32 expected)
{
    // Runs first because it settles requestFailed, which takeAnswer reads afterwards, even when
    // the command turns out to be unknown below.
    processStatus(packet);

    const int key = packet.code * 256 + packet.index;
    replyAnswered = packet.replyKind != 2;
    Command *own = ownCommand(key);
    if (!own)
        return QString();
    if (!dynamic_cast<KVEL21Command *>(own)) {
        logLine("KVEL21Device::replyPacketReceived dynamic_cast<const KVEL21Command *> KVEL21command ERROR\n");
        return QString();
    }
    if (packet.code == 16 && packet.index == 0)
        setDeviceNeedToBeChecked(true);

    QString text;
    // A miss leaves an ordinary parameter at its last value, but a live value is unpacked from the
    // no-answer packet as well, so its display does not keep an old reading.
    if (replyAnswered || isLiveValue(*own)) {
        int selection = 0;
        unpackCommandValue(*own, packet, &text, &selection);
        decodedValues.insert(key, {text, selection});
        emit valueChanged(key, text, selection);
    }
    // An answer that cannot be used puts the parameter on the unread list, where the poll tick
    // tries it again. A usable one takes it off, and the message goes out only when that empties
    // the list. A miss changes nothing here.
    if (replyAnswered && !isUsableReply(packet)) {
        if (!unreadCommands.contains(own))
            unreadCommands.append(own);
    } else if (replyAnswered && unreadCommands.removeAll(own) && unreadCommands.isEmpty()) {
        emit hasSysMes(QStringLiteral("все параметры прочитаны"), address0, address1, address2, address3);
    }
    handleReply(packet, number, expected);
    emit hasGotDeviceAnswer(packet.code, packet.index, text, address0, address1, address2, address3);
    return text;
}

// Starts a walk and returns at once; parametersWalkEnded tells when it is over. Only one runs at a
// time, even with force, which skips just the test for an active device waiting to be checked.
bool KVEL21Device::updateAllInformation(bool force)
{
    if (walking || (!force && (!active || !needToBeChecked)))
        return false;
    setDeviceNeedToBeChecked(false);
    // Must follow the line above, which starts the poll timer: background polls would otherwise
    // mix with the walk's own reads.
    stopTimerByRule(pollTimer);

    walkQueue.clear();
    for (Command *command : std::as_const(commandSet)) {
        auto *own = dynamic_cast<KVEL21Command *>(command);
        if (!own)
            logLine("KVEL21Device::updateAllInformation dynamic_cast<const KVEL21Command *> KVEL21command ERROR\n");
        else if (own->readOnUpdate && own->enabled)
            walkQueue.append(own);
    }
    unreadCommands.clear();
    walkMisses.clear();
    walking = true;
    // force can start a walk on an inactive device, so the state at the start is kept.
    walkNeedsActive = active;
    walkNext();
    return true;
}

void KVEL21Device::walkNext()
{
    // The owner took the line from this device (the console has it): the
    // walk stops here, and the device is checked and walked again once it
    // is back.
    if (walkLostLine()) {
        endWalk(false);
        return;
    }
    if (walkQueue.isEmpty()) {
        endWalk(true);
        return;
    }
    Command *command = walkQueue.takeFirst();
    const auto readIt = [this, command] { walkRead(command, [this, command](WalkRead read) { walkAfter(command, read); }); };
    // A second try right after a lost answer first reads a check command:
    // its answer shows the line is alive and keeps one parameter the slave
    // never answers from adding up to a lost connection.
    if (walkMisses.value(command->key()) > 0 && missedAnswers > 0 && !checkCommands.isEmpty()) {
        // A mere miss of the check command does not stop the retry; only a failed read or a lost
        // line ends the walk.
        walkRead(checkCommands.first(), [this, readIt](WalkRead read) {
            if (read == WalkRead::Failed || walkLostLine())
                endWalk(false);
            else
                readIt();
        });
        return;
    }
    readIt();
}

void KVEL21Device::walkRead(const Command *command, const std::function<void(WalkRead)> &then)
{
    const bool sent = readValue(command->commandCode, command->commandParam, 0, 0, [then](const DeviceAnswer &a) {
        // Failed is tested first, because a reply can arrive and the request still count as
        // failed.
        then(a.failed ? WalkRead::Failed : a.answered ? WalkRead::Answered : WalkRead::Missed);
    });
    // Without this the walk would wait forever for a read that was never sent. Queued, so the walk
    // is not re-entered from inside walkNext.
    if (!sent)
        QMetaObject::invokeMethod(this, [then] { then(WalkRead::Failed); }, Qt::QueuedConnection);
}

void KVEL21Device::walkAfter(Command *command, WalkRead read)
{
    switch (read) {
    case WalkRead::Failed:
        endWalk(false);
        return;
    case WalkRead::Missed:
        // A missed parameter goes to the back of the queue, so others are read in between. With
        // three tries, misses one and two queue it again; the third makes it 3 < 3, false, and it
        // joins the unread list.
        if (++walkMisses[command->key()] < walkReadTries)
            walkQueue.append(command);
        else
            unreadCommands.append(command);
        break;
    case WalkRead::Answered:
        break;
    }
    walkNext();
}

// Reading through means every queued parameter was answered or given up, so unread ones do not
// prevent polling. A walk cut short sends the device back to its check commands instead.
void KVEL21Device::endWalk(bool readThrough)
{
    walking = false;
    walkQueue.clear();
    if (readThrough) {
        unreadIndex = 0;
        startTimerByRule(pollTimer, pollPeriod);
        if (!unreadCommands.isEmpty())
            reportUnreadParameters();
    } else {
        setDeviceNeedToBeChecked(true);
    }
    // Emitted last on both outcomes, with walking already cleared, so a slot may start the next
    // walk directly.
    emit parametersWalkEnded();
}

void KVEL21Device::reportUnreadParameters()
{
    QStringList names;
    for (const Command *command : std::as_const(unreadCommands))
        names.append(QStringLiteral("%1/%2 (%3)")
                         .arg(command->commandCode)
                         .arg(command->commandParam)
                         .arg(command->description));
    emit hasSysMes(QStringLiteral("не удалось прочитать параметры: ") + names.join(QStringLiteral(", ")),
                   address0, address1, address2, address3);
}
