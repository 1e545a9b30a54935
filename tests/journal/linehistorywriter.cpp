#include "linehistorywriter.h"

#include <QFile>

LineHistoryWriter::LineHistoryWriter(const QString &dataDbPath, const QStringList &doserTables)
    : m_db(QFile::encodeName(dataDbPath)), m_doserTables(doserTables)
{
}

bool LineHistoryWriter::exec(const QString &sql, const QList<QByteArray> &values)
{
    const int code = values.isEmpty() ? m_db.query(sql.toUtf8()) : m_db.query(sql.toUtf8(), values);
    if (code != 0)
        qWarning("LineHistoryWriter: %s: %s", qPrintable(sql), m_db.errorText().constData());
    return code == 0;
}

bool LineHistoryWriter::init()
{
    if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY, startDate TEXT, startTime TEXT, "
                             "endDate TEXT, endTime TEXT);")
                  .arg(QStringLiteral("ButchInfoTable"))))
        return false;
    if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (idButch INTEGER, totalWorkTime TEXT);")
                  .arg(QStringLiteral("LineInfoTable"))))
        return false;
    for (const QString &table : std::as_const(m_doserTables)) {
        if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (idButch INTEGER, doserId TEXT, productName TEXT, "
                                 "taskWeight TEXT, doseWeight TEXT, haveDoneWeight TEXT, butchFinished TEXT, "
                                 "weightInHopperState TEXT);")
                      .arg(table)))
            return false;
    }
    return true;
}

QString LineHistoryWriter::startBatch(const QString &date, const QString &time, const QString &totalWorkTime,
                                      const QList<DoserStart> &dosers, bool lookUpId)
{
    if (!exec(QStringLiteral("INSERT INTO %1 (id, startDate, startTime, endDate, endTime) VALUES (NULL, ?, ?, \"\", \"\");")
                  .arg(QStringLiteral("ButchInfoTable")),
              {date.toUtf8(), time.toUtf8()}))
        return QString();
    const QString lookUp = lookUpId ? QStringLiteral("SELECT id FROM %1 WHERE (startDate != \"\" AND endDate = \"\");")
                                          .arg(QStringLiteral("ButchInfoTable"))
                                    : QStringLiteral("SELECT last_insert_rowid();");
    if (!exec(lookUp) || m_db.values().isEmpty())
        return QString();
    const QString id = QString::fromUtf8(m_db.values().first());
    if (!exec(QStringLiteral("INSERT INTO %1 (idButch, totalWorkTime) VALUES (?, ?);").arg(QStringLiteral("LineInfoTable")),
              {id.toUtf8(), totalWorkTime.toUtf8()}))
        return QString();
    for (const DoserStart &d : dosers) {
        if (!exec(QStringLiteral("INSERT INTO %1 (idButch, doserId, productName, taskWeight, doseWeight, "
                                 "haveDoneWeight, butchFinished, weightInHopperState) VALUES (?, ?, ?, ?, ?, ?, ?, ?);")
                      .arg(d.table),
                  {id.toUtf8(), d.doserId.toUtf8(), d.product.toUtf8(), d.taskWeight.toUtf8(), d.doseWeight.toUtf8(),
                   "0", "0", "0"}))
            return QString();
    }
    return id;
}

bool LineHistoryWriter::countPortion(const QString &id, const QString &table, const QString &doneWeight)
{
    return exec(QStringLiteral("UPDATE %1 SET haveDoneWeight = ?, weightInHopperState = ? WHERE idButch = ?").arg(table),
                {doneWeight.toUtf8(), "0", id.toUtf8()});
}

bool LineHistoryWriter::finishDoser(const QString &id, const QString &table)
{
    return exec(QStringLiteral("UPDATE %1 SET butchFinished = ? WHERE idButch = ?").arg(table), {"1", id.toUtf8()});
}

bool LineHistoryWriter::stopBatch(const QString &id, const QString &date, const QString &time)
{
    return exec(QStringLiteral("UPDATE %1 SET endDate = ?, endTime = ? WHERE id = ?").arg(QStringLiteral("ButchInfoTable")),
                {date.toUtf8(), time.toUtf8(), id.toUtf8()});
}
