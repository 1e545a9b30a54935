/*
 * Derives from a batch's stored fields how far each doser missed its task and whether the batch
 * and its dosers finished, were stopped or are still open.
 */
#include "batchrecord.h"

#include "storednumber.h"

// Done minus task, so an underfill is negative; empty when either text is no number.
QString DoserRecord::deviation() const
{
    bool doneOk = false;
    bool taskOk = false;
    const double done = doneWeight.trimmed().toDouble(&doneOk);
    const double task = taskWeight.trimmed().toDouble(&taskOk);
    if (!doneOk || !taskOk)
        return QString();
    const double difference = done - task;
    // A difference that is only the rounding of two stored texts reads as 0, not as -1.77636e-15.
    if (qAbs(difference) < 1e-9 * qMax(qAbs(done), qAbs(task)))
        return QStringLiteral("0");
    return storedNumber(difference);
}

// Without an end date the batch is unfinished even if every doser is done; with one, a single
// unfinished doser makes it stopped.
BatchState BatchRecord::state() const
{
    if (endDate.isEmpty())
        return BatchState::Unfinished;
    for (const DoserRecord &d : dosers) {
        if (!d.finished)
            return BatchState::StoppedByOperator;
    }
    return BatchState::Finished;
}

BatchState BatchRecord::doserState(const DoserRecord &doser) const
{
    // Tested before the end date, so a doser can be finished within an open batch.
    if (doser.finished)
        return BatchState::Finished;
    return endDate.isEmpty() ? BatchState::Unfinished : BatchState::StoppedByOperator;
}

QString batchStateText(BatchState state)
{
    switch (state) {
    case BatchState::Finished:
        return QStringLiteral("завершено");
    case BatchState::StoppedByOperator:
        return QStringLiteral("остановлено оператором");
    case BatchState::Unfinished:
        break;
    }
    return QStringLiteral("не завершено");
}
