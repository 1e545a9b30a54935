/*
 * Plays a batch into the database through BatchStore, turning weight texts into the number and
 * decimal count that the store takes. The order of calls is init() for the tables, then
 * startBatch(), whose returned id the later calls for portions, dosers and the end need. Each step
 * goes through done() or exec(), which log a failure and hand back a plain bool, so a caller can
 * stop at the first one. Nothing is rolled back here: a startBatch() that fails midway leaves the
 * rows already written, unless the caller opened a transaction.
 */
#include "linehistorywriter.h"

namespace {

// The decimals a weight text is written with: "100" 0, "12.5" 1, "30.000" 3.
int decimalsOf(const QString &weight)
{
    const int dot = weight.indexOf(QLatin1Char('.'));
    return dot < 0 ? 0 : int(weight.size()) - dot - 1;
}

} // namespace

LineHistoryWriter::LineHistoryWriter(const QString &dataDbPath, const QStringList &doserTables)
    : m_store(dataDbPath), m_doserTables(doserTables)
{
}

bool LineHistoryWriter::done(bool ok, const char *step)
{
    if (!ok)
        qWarning("LineHistoryWriter: %s: %s", step, qPrintable(m_store.errorText()));
    return ok;
}

bool LineHistoryWriter::exec(const QString &sql, const QList<QByteArray> &values)
{
    Database &db = m_store.database();
    // Statements without values, such as BEGIN, go through the overload that takes only the SQL
    // text.
    const int code = values.isEmpty() ? db.query(sql.toUtf8()) : db.query(sql.toUtf8(), values);
    if (code != 0)
        qWarning("LineHistoryWriter: %s: %s", qPrintable(sql), db.errorText().constData());
    return code == 0;
}

bool LineHistoryWriter::init()
{
    return done(m_store.createTables(m_doserTables) == BatchStore::TablesReady, "tables");
}

QString LineHistoryWriter::startBatch(const QString &date, const QString &time, const QString &totalWorkTime,
                                      const QList<DoserStart> &dosers, bool lookUpId)
{
    if (!done(m_store.addBatch(date, time), "batch row"))
        return QString();
    QString id;
    if (lookUpId) {
        QStringList unfinished;
        if (!done(m_store.unfinishedBatches(&unfinished), "unfinished batches") || unfinished.isEmpty())
            return QString();
        // Takes the first unfinished batch, so the id is certain only while no earlier batch is
        // left open.
        id = unfinished.first();
    } else {
        // Must run before the line and doser rows are added, because each insert on this
        // connection changes last_insert_rowid().
        if (!exec(QStringLiteral("SELECT last_insert_rowid();")) || database().values().isEmpty())
            return QString();
        id = QString::fromUtf8(database().values().first());
    }
    if (!done(m_store.addLineRow(id, totalWorkTime.toDouble()), "line row"))
        return QString();
    for (const DoserStart &d : dosers) {
        // Both weights of a row share one decimal count, the larger: "100" and "12.5" give 1.
        const int decimals = qMax(decimalsOf(d.taskWeight), decimalsOf(d.doseWeight));
        if (!done(m_store.addDoserRow(d.table, id, d.doserId.toInt(), d.product, d.taskWeight.toDouble(),
                                      d.doseWeight.toDouble(), decimals),
                  "doser row"))
            return QString();
    }
    return id;
}

bool LineHistoryWriter::countPortion(const QString &id, const QString &table, const QString &doneWeight)
{
    return done(m_store.setDoneWeight(table, id, doneWeight.toDouble(), decimalsOf(doneWeight), 0), "count");
}

bool LineHistoryWriter::finishDoser(const QString &id, const QString &table)
{
    return done(m_store.setDoserFinished(table, id), "doser finished");
}

bool LineHistoryWriter::stopBatch(const QString &id, const QString &date, const QString &time)
{
    return done(m_store.endBatch(id, date, time), "end");
}
