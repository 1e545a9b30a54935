// LineController: what the dosers report outside the kernel's own answers.
#include "linecontroller.h"
#include "tracelog.h"

#include "w250.h"

// The doser's tolerances the line keeps, as the doser answered them; its
// field shows them as the doser's page does. The weight and the doses are
// taken from the answers to the kernel's own reads, never from here.
void LineController::toleranceAnswered(int i, int code)
{
    DoserInfo &d = record(i);
    const W250 *doser = doserAt(i);
    const bool plus = code == 33;
    (plus ? d.doseFaultPlus : d.doseFaultMinus) = (plus ? doser->tolerancePlus() : doser->toleranceMinus()).value;
    emit doserFieldChanged(d.doserId, plus ? 6 : 7, doser->valueText(code * 256));
}

void LineController::W250IsWorking(bool working, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i < 0)
        return;
    // Shown at once; the portion cycle goes by its own weight read's status.
    emit doserWorkingChanged(record(i).doserId, working);
}

// The doser keeps its own finished bit; nothing in the line depends on it.
void LineController::W250LastTaskFinished(bool, int, int, int, int) {}

void LineController::HasW250ErrorMes(qint32 code, QString text, int address0, int address1, int address2,
                                     int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i < 0)
        return;
    // A portion outside its tolerance does not stop the line: it is logged
    // here and reset by the next work pass, which pauses only if it stands.
    if (code == 6) {
        record(i).toleranceErrorText = text;
        showDoserMessage(i, text);
        logLine(QStringLiteral("\n") + doserAt(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
        return;
    }
    record(i).hasError = true;
    record(i).lastErrorText = text;
    emit errorIndicatorChanged(record(i).doserId, true);
    showDoserMessage(i, text);
    emit doserError(record(i).doserId, code, text);
}

void LineController::HasW250ErrorResetMes(QString, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i < 0)
        return;
    // Every good answer resets the error; the column loses only the error's
    // own text, not what else it tells (unread parameters, a count).
    record(i).toleranceErrorText.clear();
    if (!record(i).hasError)
        return; // the usual good answer: nothing on screen to change
    emit doserColumnChanged(QString());
    record(i).hasError = false;
    emit errorIndicatorChanged(record(i).doserId, false);
}

void LineController::HasW250ConnectionOkMes(QString text, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    // One walk at a time: a reply inside it that says the connection came up
    // again is met by the walk already running.
    if (i < 0 || parametersWalk || !doserAt(i)->isNeedToBeChecked())
        return;
    W250 *doser = doserAt(i);
    emit parametersWalkStarted(doser->name());
    connect(
        doser, &KVEL21Device::parametersWalkEnded, this,
        [this, i, text] {
            parametersWalk = false;
            resumeAfterWalk();
            emit parametersWalkStopped();
            showDoserMessage(i, text);
            // Parameters the doser did not give stay in view until they are read.
            if (!record(i).unreadNotice.isEmpty())
                emit doserColumnChanged(record(i).unreadNotice);
        },
        Qt::SingleShotConnection);
    parametersWalk = doser->updateAllInformation(false);
    if (!parametersWalk) {
        disconnect(doser, &KVEL21Device::parametersWalkEnded, this, nullptr);
        emit parametersWalkStopped();
    }
}

// Parameters the doser did not give while its connection came up, and their later recovery.
void LineController::HasW250SysMes(QString text, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i < 0)
        return;
    const QString line = showDoserMessage(i, text);
    record(i).unreadNotice = doserAt(i)->unreadParameters().isEmpty() ? QString() : line;
}
