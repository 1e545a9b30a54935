// What every accepted reply says about the slave itself: hand mode, the
// finished and working edges, errors, work phases and the connection.
#include "kvel21device.h"

#include <QCoreApplication>

namespace {

QString translated(const char *text)
{
    return QCoreApplication::translate("KVEL21Device", text);
}

// Every good reply arms all messages again; only a hash with a disarmed
// flag in it is walked, not the whole table 20 times a second.
void armAll(QHash<int, bool> &flags, bool &disarmed)
{
    if (!disarmed)
        return;
    for (auto it = flags.begin(); it != flags.end(); ++it)
        it.value() = true;
    disarmed = false;
}

} // namespace

void KVEL21Device::addErrorText(int code, const QString &text)
{
    // Storing a text also arms its message, so replacing the text of an error that is still
    // present lets it be announced again.
    errorTexts[code] = text;
    reportedErrors[code] = true;
}

void KVEL21Device::addStateText(int code, const QString &text)
{
    stateTexts[code] = text;
    reportedStates[code] = true;
}

QString KVEL21Device::errorText(int code) const
{
    return errorTexts.contains(code) ? errorTexts.value(code) : QStringLiteral("Ошибка номер %1").arg(code);
}

QString KVEL21Device::stateText(int code) const
{
    return stateTexts.contains(code) ? stateTexts.value(code)
                                     : QStringLiteral("Состояние номер %1").arg(code);
}

void KVEL21Device::rearmErrorMessages()
{
    armAll(reportedErrors, errorsDisarmed);
    lastErrorCode = 0;
}

void KVEL21Device::rearmStateMessages()
{
    armAll(reportedStates, statesDisarmed);
}

// Looks without marking: processStatus turns the flag off once the message goes out, so an error
// held back by missedAnswers stays new. A code with no text, say 40, has no flag at first. It is
// new when it differs from lastErrorCode, and processStatus then stores a flag that silences its
// repeats.
bool KVEL21Device::isNewError(int code)
{
    if (errorTexts.isEmpty())
        return false;
    if (reportedErrors.contains(code))
        return reportedErrors.value(code);
    if (code == lastErrorCode) {
        armAll(reportedErrors, errorsDisarmed);
        return false;
    }
    lastErrorCode = code;
    return true;
}

// An unlisted phase also rearms the listed ones. With texts for 0 to 21, the phases 4, 30, 4 give
// two messages for 4, while 4, 4, 4 give one.
bool KVEL21Device::isNewState(int code)
{
    if (stateTexts.isEmpty())
        return false;
    if (reportedStates.contains(code))
        return reportedStates.value(code);
    // A phase without a text of its own is never reported.
    armAll(reportedStates, statesDisarmed);
    return false;
}

void KVEL21Device::processStatus(const KVEL21DataPacket &reply)
{
    const int a0 = address0, a1 = address1, a2 = address2, a3 = address3;
    const bool finished = reply.status & 0x01;
    const bool isWorking = reply.status & 0x02;

    emit handModeMes(!(reply.status & 0x04), a0, a1, a2, a3);

    // With both flags false the next reply emits whichever state it finds; after that only a
    // change emits.
    if (finished && !previousFinished)
        emit lastTaskFinishedMes(true, a0, a1, a2, a3);
    previousFinished = finished;
    if (!finished && !previousNotFinished)
        emit lastTaskFinishedMes(false, a0, a1, a2, a3);
    previousNotFinished = !finished;

    if (isWorking && !previousWorking)
        emit isWorkingMes(true, a0, a1, a2, a3);
    previousWorking = isWorking;
    if (!isWorking && !previousNotWorking)
        emit isWorkingMes(false, a0, a1, a2, a3);
    previousNotWorking = !isWorking;
    working = isWorking;

    int code = reply.ntxt;
    // A relayed request that got no answer comes back as command 30/0.
    const bool relayNoAnswer = reply.code == 30 && reply.index == 0;
    // Code 0 picks the first error text, which for the W250 is the one for a lost connection,
    // whatever ntxt the reply carried.
    if (relayNoAnswer)
        code = 0;

    requestFailed = false;

    if ((reply.status & 0x80) || relayNoAnswer) {
        errorPresent = true;
        errorCode = code;
        if (reply.replyKind == 2) {
            ++missedAnswers;
            if (missedAnswers >= missedAnswerLimit) {
                requestFailed = true;
                setDeviceNeedToBeChecked(true);
                emit hasConnectionErrorMes(translated("Нет связи"), a0, a1, a2, a3);
                // The zero also lets a fresh error pass the test below: with a limit of 3, misses
                // 1 and 2 return early and the third emits the error message too.
                missedAnswers = 0;
            }
        } else {
            missedAnswers = 0;
            emit hasConnectionOkMes(translated("Связь установлена"), a0, a1, a2, a3);
        }
        const bool fresh = isNewError(code);
        if (!fresh || missedAnswers != 0)
            return;
        // Arming all before silencing this one leaves a single flag off, so errors 6, 8, 6 are
        // announced three times but 6, 6, 6 once.
        armAll(reportedErrors, errorsDisarmed);
        reportedErrors[code] = false;
        // armAll does nothing while this is false, so it must be raised with every flag turned
        // off, or that error would stay silent.
        errorsDisarmed = true;
        armAll(reportedStates, statesDisarmed);
        emit hasErrorMes(code, errorText(code), a0, a1, a2, a3);
        return;
    }

    // 0 is a real error code, so having no error is kept as -1.
    errorCode = -1;
    errorPresent = false;
    missedAnswers = 0;
    emit hasErrorResetMes(QString(), a0, a1, a2, a3);
    emit hasConnectionOkMes(translated("Связь установлена"), a0, a1, a2, a3);
    armAll(reportedErrors, errorsDisarmed);
    lastErrorCode = 0;
    if (!isNewState(code))
        return;
    armAll(reportedStates, statesDisarmed);
    reportedStates[code] = false;
    statesDisarmed = true;
    emit hasStateMes(code, stateText(code), a0, a1, a2, a3);
}
