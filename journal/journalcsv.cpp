/*
 * Turns batches and portions into semicolon-separated bytes and puts such bytes on disk under
 * their final name only once they are complete. Rows pass through appendRow, which escapes their
 * fields with csvField. The row functions only append, so the matching header has to be in the
 * array first; journalCsv does both steps for a whole list.
 */
#include "journalcsv.h"

#include <QDateTime>
#include <QSaveFile>

#include <unistd.h>

namespace {

const char separator = ';';
const char lineEnd[] = "\r\n";

// An empty field still gets its separator, so the number of columns equals the size of the list
// and later cells keep their place.
void appendRow(QByteArray &csv, const QStringList &fields)
{
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0)
            csv.append(separator);
        csv.append(csvField(fields.at(i)));
    }
    csv.append(lineEnd);
}

} // namespace

QByteArray csvField(const QString &text)
{
    // Searching the encoded bytes is enough: in UTF-8 an ASCII byte cannot occur inside a longer
    // character. For example a;"b" becomes "a;""b""".
    const QByteArray bytes = text.toUtf8();
    if (!bytes.contains(separator) && !bytes.contains('"') && !bytes.contains('\n') && !bytes.contains('\r'))
        return bytes;
    QByteArray quoted = bytes;
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

QByteArray journalCsvHeader()
{
    // The byte-order mark counts only as the first bytes of a file, so a header goes in once,
    // before the rows.
    QByteArray csv("\xEF\xBB\xBF");
    appendRow(csv, {QStringLiteral("номер партии"), QStringLiteral("дата начала"), QStringLiteral("время начала"),
                    QStringLiteral("дата окончания"), QStringLiteral("время окончания"),
                    QStringLiteral("время партии, мин"), QStringLiteral("дозатор"), QStringLiteral("компонент"),
                    QStringLiteral("вес партии"), QStringLiteral("вес порции"), QStringLiteral("выполнено"),
                    QStringLiteral("отклонение"), QStringLiteral("состояние")});
    return csv;
}

void appendJournalCsvRows(QByteArray &csv, const BatchRecord &batch)
{
    const QStringList head = {QString::number(batch.id), batch.startDate, batch.startTime, batch.endDate,
                              batch.endTime,             batch.batchTime};
    // This is the state of the batch, repeated on each of its doser rows, not the doser's own from
    // doserState.
    const QString state = batchStateText(batch.state());
    if (batch.dosers.isEmpty()) {
        // Six empty cells stand for the doser's columns, so the state still lands in the
        // thirteenth column, under its caption.
        appendRow(csv, head + QStringList{QString(), QString(), QString(), QString(), QString(), QString(), state});
        return;
    }
    for (const DoserRecord &d : batch.dosers)
        appendRow(csv, head + QStringList{d.doserId, d.component, d.taskWeight, d.doseWeight, d.doneWeight,
                                          d.deviation(), state});
}

QByteArray journalCsv(const QList<BatchRecord> &batches)
{
    QByteArray csv = journalCsvHeader();
    // 120 bytes per batch is only an estimate to save reallocations; longer rows make the array
    // grow as usual.
    csv.reserve(csv.size() + batches.size() * 120);
    for (const BatchRecord &b : batches)
        appendJournalCsvRows(csv, b);
    return csv;
}

QByteArray portionCsvHeader()
{
    QByteArray csv("\xEF\xBB\xBF");
    appendRow(csv, {QStringLiteral("номер партии"), QStringLiteral("дозатор"), QStringLiteral("порция"),
                    QStringLiteral("время заказа"), QStringLiteral("время учёта"), QStringLiteral("заказано"),
                    QStringLiteral("набрано"), QStringLiteral("отклонение"), QStringLiteral("учтено по"),
                    QStringLiteral("счётчик доз"), QStringLiteral("допуск +"), QStringLiteral("допуск -")});
    return csv;
}

QString portionCountedByText(PortionCountedBy by)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when one is added.
    switch (by) {
    case PortionCountedBy::Pending:
        break;
    case PortionCountedBy::LastDose:
        return QStringLiteral("ответ дозатора");
    case PortionCountedBy::InHopper:
        return QStringLiteral("вес в бункере");
    case PortionCountedBy::AtStop:
        return QStringLiteral("бункер при останове");
    case PortionCountedBy::NotCarriedOut:
        return QStringLiteral("не выполнена");
    case PortionCountedBy::Waste:
        return QStringLiteral("в отход");
    }
    return QString();
}

void appendPortionCsvRows(QByteArray &csv, const BatchPortions &portions)
{
    // The twelve cells must stay in the order of the captions in portionCsvHeader, as nothing else
    // ties them together.
    for (const PortionRow &r : portions.rows)
        appendRow(csv, {QString::number(r.batchId), r.doser, QString::number(r.number), r.orderedAt, r.countedAt,
                        r.ordered, r.made, r.deviation(), portionCountedByText(r.countedBy), r.doseCounter,
                        r.tolerancePlus, r.toleranceMinus});
}

bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *reason)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
    // A short write counts as a failure. The flush hands Qt's buffer to the system first, because
    // fsync reaches only what the kernel already has.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        if (reason)
            *reason = file.errorString();
        file.cancelWriting();
        return false;
    }
    // A stick may be pulled soon after the message: the bytes are on it before the name is.
    ::fsync(file.handle());
    // The rename happens here; if it fails, a file that already had this name keeps its old
    // content.
    if (!file.commit()) {
        if (reason)
            *reason = file.errorString();
        return false;
    }
    return true;
}

QString journalCsvFileName(const QDateTime &when)
{
    // Hyphens separate the time because FAT names cannot hold colons, and the zero-padded order
    // from year to second makes names sort by time.
    return QStringLiteral("batches_%1.csv").arg(when.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
}

QString portionCsvFileName(const QDateTime &when)
{
    return QStringLiteral("portions_%1.csv").arg(when.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
}
