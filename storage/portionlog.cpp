/*
 * Reads one batch's portion rows over a connection the caller lends, and holds the text forms of
 * times and count kinds. portionsOf() first asks the start table whether the log covers the batch,
 * then steps through the rows, turning the stored kind back with countedByFrom(). Weights stay
 * stored texts; deviation() parses them when asked.
 */
#include "portionlog.h"

#include "sqlitestatement.h"
#include "storednumber.h"

QString PortionRow::deviation() const
{
    // What went to waste is no portion made against its order.
    if (countedBy == PortionCountedBy::Waste)
        return QString();
    bool orderedOk = false;
    bool madeOk = false;
    const double o = ordered.toDouble(&orderedOk);
    const double m = made.toDouble(&madeOk);
    // An empty weight does not parse, so a pending portion or a leftover without an order gets no
    // deviation.
    if (!orderedOk || !madeOk)
        return QString();
    // The finer of the two weights sets the precision. With 3 decimals the scale is 1000: 12.5
    // ordered and 12.345 made round to -155, which gives -0.155.
    const int decimals = qMax(storedWeightDecimals(ordered), storedWeightDecimals(made));
    double scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    // Rounded to the weights' own decimals: a difference of two stored texts never reads "-0.000".
    return storedWeight(double(qRound64((m - o) * scale)) / scale, decimals);
}

namespace PortionLog {

QString table()
{
    return QStringLiteral("PortionLog");
}

QString startTable()
{
    return QStringLiteral("PortionLogStart");
}

QString timeText(const QDateTime &t)
{
    // Qt prints a local time in ISO form without its zone; fixing the offset first puts it in the
    // text.
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QString countedByText(PortionCountedBy by)
{
    switch (by) {
    case PortionCountedBy::Pending:
        break;
    case PortionCountedBy::LastDose:
        return QStringLiteral("dose");
    case PortionCountedBy::InHopper:
        return QStringLiteral("hopper");
    case PortionCountedBy::AtStop:
        return QStringLiteral("stop");
    case PortionCountedBy::NotCarriedOut:
        return QStringLiteral("none");
    case PortionCountedBy::Waste:
        return QStringLiteral("waste");
    }
    return QString();
}

PortionCountedBy countedByFrom(const QString &text)
{
    // Pending is left out because its text is empty: an empty or unknown text falls through to it.
    for (PortionCountedBy by : {PortionCountedBy::LastDose, PortionCountedBy::InHopper, PortionCountedBy::AtStop,
                                PortionCountedBy::NotCarriedOut, PortionCountedBy::Waste})
        if (text == countedByText(by))
            return by;
    return PortionCountedBy::Pending;
}

int portionsOf(sqlite3 *db, qint64 batchId, BatchPortions *out, QString *error)
{
    *out = BatchPortions();
    const auto fail = [db, error](int code) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        return code;
    };
    SqliteStatement first(db, QStringLiteral("SELECT firstBatch FROM %1;").arg(startTable()));
    // A file the log was never added to holds only batches from before it.
    if (first.code() != SQLITE_OK)
        return qstrncmp(sqlite3_errmsg(db), "no such table", 13) == 0 ? SQLITE_OK : fail(first.code());
    int code = first.step();
    if (code == SQLITE_DONE)
        return SQLITE_OK;
    if (code != SQLITE_ROW)
        return fail(code);
    // With 120 in firstBatch, batch 119 returns here with beforeLog still true, while batch 120 is
    // read.
    if (batchId < first.integer(0))
        return SQLITE_OK;
    // From here on, empty rows mean no portion was logged. A later failure can leave rows partly
    // filled, so the caller must check the code first.
    out->beforeLog = false;

    SqliteStatement s(db, QStringLiteral("SELECT idButch, doser, portion, orderedAt, countedAt, orderedWeight, "
                                         "madeWeight, countedBy, IFNULL(doseCounter, ''), tolerancePlus, toleranceMinus FROM %1 "
                                         "WHERE idButch = ?1 ORDER BY doser, portion, id;")
                              .arg(table()));
    if (s.code() != SQLITE_OK)
        return fail(s.code());
    s.bindInt(1, batchId);
    while ((code = s.step()) == SQLITE_ROW) {
        PortionRow r;
        r.batchId = s.integer(0);
        r.doser = s.text(1);
        r.number = int(s.integer(2));
        r.orderedAt = s.text(3);
        r.countedAt = s.text(4);
        r.ordered = s.text(5);
        r.made = s.text(6);
        r.countedBy = countedByFrom(s.text(7));
        r.doseCounter = s.text(8);
        r.tolerancePlus = s.text(9);
        r.toleranceMinus = s.text(10);
        out->rows.append(r);
    }
    return code == SQLITE_DONE ? SQLITE_OK : fail(code);
}

} // namespace PortionLog
