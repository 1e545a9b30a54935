/*
 * Keeps a list of entries in memory and mirrors it as compact JSON in a journal file. open() must
 * succeed first: it fills the list from the file, and save() fails while the journal is not open.
 * Each change alters the list and then writes all of it again, so the journal holds a complete
 * list, not a series of changes. Table and batch id together are the key of an entry.
 */
#include "unsavedcounts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

UnsavedCounts::UnsavedCounts(const QString &storePath) : m_journal(storePath + QStringLiteral(".counts")) {}

bool UnsavedCounts::open()
{
    m_entries.clear();
    if (!m_journal.open()) {
        m_errorText = m_journal.errorText();
        return false;
    }
    QByteArray json;
    // Either the journal cannot be read or its text does not parse; when the journal has no reason
    // of its own, the generic one is told. Entries parsed before the bad one are dropped too.
    if (!m_journal.read(&json) || !fromJson(json, &m_entries)) {
        m_errorText = m_journal.errorText().isEmpty() ? QStringLiteral("unreadable count journal") : m_journal.errorText();
        m_entries.clear();
        return false;
    }
    return true;
}

QList<UnsavedEntry> UnsavedCounts::entriesOf(const QString &batchId) const
{
    QList<UnsavedEntry> of;
    for (const UnsavedEntry &e : m_entries)
        if (e.batchId == batchId)
            of << e;
    return of;
}

// The entry replaces the earlier one whole and its counts are not merged: if two counts are kept
// and e brings only the third, the first two are gone. So e must carry all the counts still
// unsaved. The list keeps e even when the write fails.
bool UnsavedCounts::keep(const UnsavedEntry &e)
{
    for (UnsavedEntry &kept : m_entries)
        if (kept.table == e.table && kept.batchId == e.batchId) {
            kept = e;
            return save();
        }
    m_entries << e;
    return save();
}

// With no matching entry the size is unchanged, and the answer is true without a write, even if
// the journal is not open.
bool UnsavedCounts::drop(const QString &table, const QString &batchId)
{
    const qsizetype before = m_entries.size();
    m_entries.removeIf([&](const UnsavedEntry &e) { return e.table == table && e.batchId == batchId; });
    return m_entries.size() == before || save();
}

bool UnsavedCounts::save()
{
    if (!m_journal.isOpen() || !m_journal.write(toJson(m_entries))) {
        m_errorText = m_journal.isOpen() ? m_journal.errorText() : QStringLiteral("count journal not open");
        return false;
    }
    return true;
}

QByteArray UnsavedCounts::toJson(const QList<UnsavedEntry> &entries)
{
    // No entries become no bytes rather than "[]"; fromJson takes empty input as an empty list.
    if (entries.isEmpty())
        return QByteArray();
    QJsonArray all;
    for (const UnsavedEntry &e : entries) {
        QJsonArray counts;
        // The counter goes through a double, as JSON numbers do in Qt; whole numbers up to 2^53
        // come back exact. Times keep their milliseconds, and fromJson must parse them with the
        // same format.
        for (const PortionCount &c : e.counts)
            counts.append(QJsonObject{{QStringLiteral("made"), c.made},
                                      {QStringLiteral("by"), PortionLog::countedByText(c.by)},
                                      {QStringLiteral("counter"), double(c.doseCounter)},
                                      {QStringLiteral("at"), c.at.toString(Qt::ISODateWithMs)}});
        all.append(QJsonObject{{QStringLiteral("table"), e.table},
                               {QStringLiteral("batch"), e.batchId},
                               {QStringLiteral("done"), e.doneWeight},
                               {QStringLiteral("decimals"), e.decimals},
                               {QStringLiteral("hopper"), e.hopperState},
                               {QStringLiteral("counts"), counts}});
    }
    return QJsonDocument(all).toJson(QJsonDocument::Compact);
}

bool UnsavedCounts::fromJson(const QByteArray &json, QList<UnsavedEntry> *entries)
{
    entries->clear();
    if (json.isEmpty())
        return true;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return false;
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject o = v.toObject();
        UnsavedEntry e;
        e.table = o.value(QStringLiteral("table")).toString();
        e.batchId = o.value(QStringLiteral("batch")).toString();
        e.doneWeight = o.value(QStringLiteral("done")).toDouble();
        e.decimals = o.value(QStringLiteral("decimals")).toInt();
        e.hopperState = o.value(QStringLiteral("hopper")).toInt();
        for (const QJsonValue &cv : o.value(QStringLiteral("counts")).toArray()) {
            const QJsonObject c = cv.toObject();
            e.counts.append({c.value(QStringLiteral("made")).toDouble(),
                             PortionLog::countedByFrom(c.value(QStringLiteral("by")).toString()),
                             qint64(c.value(QStringLiteral("counter")).toDouble()),
                             QDateTime::fromString(c.value(QStringLiteral("at")).toString(), Qt::ISODateWithMs)});
        }
        // Missing or mistyped keys read as empty or 0, so this is where an entry without a table,
        // batch or counts is caught. A missing "decimals" passes as 0. On false, *entries still
        // holds the entries before this one.
        if (e.table.isEmpty() || e.batchId.isEmpty() || e.counts.isEmpty())
            return false;
        *entries << e;
    }
    return true;
}
