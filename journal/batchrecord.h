#pragma once

#include "portionlog.h"

#include <QList>
#include <QString>

// One doser's row of a batch, as data.db holds it: every value is the stored text.
struct DoserRecord
{
    QString table;      // "DoserInfoTable_1000"
    QString doserId;    // the doser's bus address
    QString component;
    QString taskWeight; // batch weight
    QString doseWeight; // portion weight
    QString doneWeight;
    bool finished = false;

    // done − batch weight in the stored number format; empty when either is not a number.
    QString deviation() const;
};

enum class BatchState { Finished, StoppedByOperator, Unfinished };

struct BatchRecord
{
    qint64 id = 0;
    QString startDate; // "yyyy.MM.dd"
    QString startTime; // "hh:mm"
    QString endDate;   // empty while the batch is unfinished
    QString endTime;
    bool hasLineRow = false;
    QString batchTime; // minutes, empty without a LineInfoTable row
    QList<DoserRecord> dosers;
    // The portion log, read only where asked for (JournalStore::portionsOf):
    // a page of the journal never reads it. Until then, unknown.
    BatchPortions portions;

    // Decided from the store alone: no end date → unfinished; an end date and
    // every doser row finished → finished (so is a batch without doser rows,
    // which the line itself ends at once as done); otherwise the operator stopped it.
    BatchState state() const;
    // The same words for one doser of the batch.
    BatchState doserState(const DoserRecord &doser) const;
};

// "завершено", "остановлено оператором", "не завершено".
QString batchStateText(BatchState state);
