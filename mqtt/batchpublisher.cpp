/*
 * Turns batch, portion, state and doser events into JSON messages, keeps them in an outbox and
 * wakes the link that sends them. The slots build an event's own fields and pass them to append(),
 * which adds the common ones, makes room, writes the event and only then counts it. The queue
 * count is shared between threads: append() raises it here, and the link lowers it from its own
 * thread as events are acknowledged. The link's other callbacks are queued back to this object's
 * thread, because they emit signals or write to the outbox.
 */
#include "batchpublisher.h"

#include "batchrecord.h"
#include "batchstore.h"
#include "datapaths.h"
#include "journalstore.h"
#include "mqttlink.h"
#include "mqttoutbox.h"
#include "payloadjson.h"
#include "tracelog.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimeZone>

// The category starts at warning level, so the info line announce() writes for a connection that
// is up stays hidden unless logging rules enable it.
Q_LOGGING_CATEGORY(lcMqtt, "batchpanel.mqtt", QtWarningMsg)

namespace {

QString isoTime(const QDateTime &local)
{
    // toString() writes no offset for a plain local time. Converting to a fixed offset first gives
    // "08:30:00.000+03:00" rather than "08:30:00.000".
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// The store's "yyyy.MM.dd" and "hh:mm" as an ISO 8601 time with the zone.
QJsonValue storedTime(const QString &date, const QString &time)
{
    if (date.isEmpty())
        return QJsonValue::Null;
    // The text is read as local time. What does not parse, such as a date with an empty time, goes
    // out as the raw text instead of being lost.
    const QDateTime t = QDateTime::fromString(date + QLatin1Char(' ') + time, QStringLiteral("yyyy.MM.dd hh:mm"));
    if (!t.isValid())
        return QJsonValue(date + QLatin1Char(' ') + time);
    return isoTime(t);
}

QJsonObject recordJson(const BatchRecord &b)
{
    QJsonArray dosers;
    for (const DoserRecord &d : b.dosers) {
        dosers.append(QJsonObject{{QStringLiteral("doser"), storedNumberValue(d.doserId)},
                                  {QStringLiteral("component"), d.component},
                                  {QStringLiteral("batchWeight"), storedNumberValue(d.taskWeight)},
                                  {QStringLiteral("portionWeight"), storedNumberValue(d.doseWeight)},
                                  {QStringLiteral("doneWeight"), storedNumberValue(d.doneWeight)},
                                  {QStringLiteral("deviation"), storedNumberValue(d.deviation())},
                                  {QStringLiteral("state"), batchStateText(b.doserState(d))}});
    }
    return QJsonObject{{QStringLiteral("number"), b.id},
                       {QStringLiteral("start"), storedTime(b.startDate, b.startTime)},
                       {QStringLiteral("end"), storedTime(b.endDate, b.endTime)},
                       {QStringLiteral("batchTime"), b.batchTime.isEmpty() ? QJsonValue(QJsonValue::Null) : storedNumberValue(b.batchTime)},
                       {QStringLiteral("state"), batchStateText(b.state())},
                       {QStringLiteral("dosers"), dosers}};
}

} // namespace

QString BatchPublisher::outboxPath(const QString &miscDbDir)
{
    return QDir(miscDbDir).filePath(QStringLiteral("mqtt-outbox.db"));
}

BatchPublisher *BatchPublisher::fromEnvironment(QObject *parent)
{
    const MqttSettings settings = MqttSettings::fromEnvironment();
    if (!settings.enabled)
        return nullptr;
    const QString miscDb = dataDirectory(QStringLiteral("miscdb"));
    return new BatchPublisher(settings, outboxPath(miscDb), BatchStore::panelPath(), parent);
}

BatchPublisher::BatchPublisher(const MqttSettings &settings, const QString &outboxPath, const QString &dataDbPath,
                               QObject *parent)
    : QObject(parent), m_settings(settings), m_dataDbPath(dataDbPath), m_outbox(std::make_unique<MqttOutbox>())
{
    // Filled in before the link is built: it takes its own copy of the settings and uses the line
    // in its client id and last will, which must match the payloads made here.
    if (m_settings.line.isEmpty())
        m_settings.line = QStringLiteral("line");
    // The outbox works even with a wrong broker setting: the events wait
    // for the setting to be put right, and with no link to share the file
    // it checkpoints on its own.
    const bool linked = m_settings.errorText.isEmpty();
    if (!m_outbox->open(outboxPath, linked ? MqttOutbox::Side::Appender : MqttOutbox::Side::Alone, &m_share)) {
        announce(false, QStringLiteral("MQTT: очередь событий %1 не открывается: %2").arg(outboxPath, m_outbox->errorText()));
        return;
    }
    // Counted before the link starts. Its thread may remove events at once, and a later assignment
    // would wipe out those decrements.
    m_queued = m_outbox->count();
    m_pausedBatch = QString::fromUtf8(m_outbox->pausedBatch());
    if (!m_settings.errorText.isEmpty()) {
        announce(false, m_settings.errorText);
        return;
    }
    m_link = std::make_unique<MqttLink>(
        m_settings, outboxPath, &m_share,
        [this](bool up, const QString &message) {
            // Runs on the link's thread, so the call is posted to this object's thread; with this
            // as the context, it is discarded if the object is gone by then.
            QMetaObject::invokeMethod(this, [this, up, message] { announce(up, message); }, Qt::QueuedConnection);
        },
        [this](int removed) { m_queued -= removed; },
        [this] { QMetaObject::invokeMethod(this, [this] { putStateBack(); }, Qt::QueuedConnection); });
    m_link->start();
    if (m_queued > 0)
        m_link->wake();
}

BatchPublisher::~BatchPublisher()
{
    // stop() joins the thread while all members still exist. Members are destroyed in reverse
    // order, m_queued before m_link, so leaving the join to the link's own destructor would let a
    // callback touch a counter already gone.
    if (m_link)
        m_link->stop();
}

void BatchPublisher::announce(bool up, const QString &message)
{
    if (up)
        qCInfo(lcMqtt).noquote() << message;
    else
        // Local 8-bit, as a C string, then the line break: what printf("%s\n") made of it.
        logLine(QByteArray(message.toLocal8Bit().constData()) + '\n');
    // Queued, so that a message from the constructor reaches whoever connects after it.
    QMetaObject::invokeMethod(this, [this, up, message] { emit connectionChanged(up, message); }, Qt::QueuedConnection);
}

int BatchPublisher::queuedEvents() const
{
    return m_queued;
}

void BatchPublisher::append(Kind kind, const QString &topic, QJsonObject &payload,
                            const std::optional<QString> &pausedBatch)
{
    if (!m_outbox->isOpen())
        return;
    // The number is part of the body, so it is needed before the event is written. setLastState()
    // below must get the same one, since the link compares it with the events it has sent.
    const qint64 id = m_outbox->nextId();
    // insert() replaces existing keys, which putStateBack() relies on: its payload still carries
    // the old event number and time.
    payload.insert(QStringLiteral("schema"), schemaVersion);
    payload.insert(QStringLiteral("event"), id);
    payload.insert(QStringLiteral("line"), m_settings.line);
    payload.insert(QStringLiteral("time"), isoTime(QDateTime::currentDateTime()));
    const QByteArray body = payloadText(payload);
    const QByteArray fullTopic = (m_settings.topicRoot() + topic).toUtf8();

    if (m_queued >= m_settings.outboxMax) {
        // Full: the oldest portions give way, never a start, a finish or a state.
        const int dropped = m_outbox->dropOldestDroppable(m_queued - m_settings.outboxMax + 1);
        if (dropped > 0) {
            m_queued -= dropped;
            // One line when the outbox fills and one when it has room again, not one per portion.
            const bool filling = m_droppedSinceFull == 0;
            m_droppedSinceFull += dropped;
            if (filling) {
                const QString message = QStringLiteral("MQTT: очередь полна (%1 событий), старейшие порции отбрасываются")
                                            .arg(m_settings.outboxMax);
                qCWarning(lcMqtt).noquote() << message;
                emit eventsDropped(dropped, message);
            }
        }
    } else if (m_droppedSinceFull > 0 && m_queued < m_settings.outboxMax * 9 / 10) {
        // The gap between full and nine tenths keeps the messages from alternating. With a limit
        // of 1000, the all-clear waits until fewer than 900 are queued; between 900 and 999
        // nothing is said and the total is kept. The test runs only when another event arrives.
        const QString message = QStringLiteral("MQTT: очередь снова принимает все события, отброшено порций: %1").arg(m_droppedSinceFull);
        qCWarning(lcMqtt).noquote() << message;
        emit eventsDropped(m_droppedSinceFull, message);
        m_droppedSinceFull = 0;
    }

    bool ok;
    if (kind == State || pausedBatch) {
        // One transaction, so that a crash between the writes cannot leave the event in the outbox
        // without the last state or paused batch that belongs to it.
        ok = m_outbox->begin();
        if (ok) {
            ok = m_outbox->append(fullTopic, body, kind == State, false)
                 && (kind != State || m_outbox->setLastState(id, body))
                 && (!pausedBatch || m_outbox->setPausedBatch(pausedBatch->toUtf8()));
            ok = m_outbox->commit() && ok;
        }
    } else {
        // A single write needs no explicit transaction. The last argument marks portions as the
        // events that may be dropped when the outbox is full.
        ok = m_outbox->append(fullTopic, body, false, kind == Portion);
    }
    if (!ok) {
        qCWarning(lcMqtt).noquote() << "MQTT: событие не записано в очередь:" << m_outbox->errorText();
        return;
    }
    ++m_queued;
    // Changed only after the write succeeded, so the copy in memory does not run ahead of the
    // outbox.
    if (pausedBatch)
        m_pausedBatch = *pausedBatch;
    if (m_link)
        m_link->wake();
}

void BatchPublisher::lineStateChanged(const QString &state, const QString &batchId, const QString &component,
                                      const DoserComponents &dosers)
{
    QJsonObject p{{QStringLiteral("online"), true},
                  {QStringLiteral("state"), state},
                  {QStringLiteral("batch"), batchId.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(batchId)},
                  {QStringLiteral("component"), component}};
    // A line of one keeps the state it always had.
    if (dosers.size() > 1) {
        QJsonArray list;
        for (const auto &[address, name] : dosers)
            list.append(QJsonObject{{QStringLiteral("doser"), address}, {QStringLiteral("component"), name}});
        p.insert(QStringLiteral("dosers"), list);
    }
    append(State, QStringLiteral("state"), p);
}

void BatchPublisher::putStateBack()
{
    qint64 id = 0;
    QByteArray last;
    QJsonObject p;
    // A missing or unreadable state leaves the object empty, which leads to the fallback below.
    if (m_outbox->lastState(id, last))
        p = QJsonDocument::fromJson(last).object();
    // No state of the line's yet: at least the will is taken back.
    if (p.isEmpty())
        p.insert(QStringLiteral("online"), true);
    // The old state gets a new number and the current time: stored as event 41, it may go out
    // again as 57. It also becomes the last state, so the next reconnection starts from it.
    append(State, QStringLiteral("state"), p);
}

void BatchPublisher::batchStarted(const QString &batchId)
{
    QJsonObject p{{QStringLiteral("batch"), batchId}};
    // An empty QString() is not the same as leaving the argument out: it clears the paused batch,
    // while the default nullopt leaves it as it was.
    append(Event, QStringLiteral("batch/%1/started").arg(batchId), p, QString());
}

void BatchPublisher::portionCounted(const QString &batchId, int doser, double weight, double doneWeight, int decimals,
                                    int portion, const QString &ordered)
{
    QJsonObject p{{QStringLiteral("batch"), batchId},
                  {QStringLiteral("doser"), doser},
                  {QStringLiteral("weight"), fixedNumber(weight, decimals)},
                  {QStringLiteral("doneWeight"), fixedNumber(doneWeight, decimals)},
                  {QStringLiteral("portion"), portion > 0 ? QJsonValue(portion) : QJsonValue(QJsonValue::Null)},
                  {QStringLiteral("orderedWeight"),
                   ordered.isEmpty() ? QJsonValue(QJsonValue::Null) : storedNumberValue(ordered)}};
    // Sent as Portion, the one kind that append() may later discard to make room.
    append(Portion, QStringLiteral("batch/%1/portion").arg(batchId), p);
}

void BatchPublisher::batchPaused(const QString &batchId, const QString &reason)
{
    QJsonObject p{{QStringLiteral("batch"), batchId}, {QStringLiteral("reason"), reason}};
    // Passing the id records this batch as paused, which unfinishedBatchFound() checks after a
    // restart.
    append(Event, QStringLiteral("batch/%1/paused").arg(batchId), p, batchId);
}

void BatchPublisher::batchResumed(const QString &batchId)
{
    QJsonObject p{{QStringLiteral("batch"), batchId}};
    append(Event, QStringLiteral("batch/%1/resumed").arg(batchId), p, QString());
}

bool BatchPublisher::readRecord(const QString &batchId, BatchRecord &record) const
{
    JournalStore store(m_dataDbPath);
    bool found = false;
    bool ok = false;
    const qint64 id = batchId.toLongLong(&ok);
    // The checks stop at the first failure, so an id that is not a number never gets as far as
    // open(). The record is meant to be used only when this returns true.
    return ok && store.open() == 0 && store.readBatch(id, record, found) == 0 && found;
}

void BatchPublisher::batchFinished(const QString &batchId)
{
    QJsonObject p{{QStringLiteral("batch"), batchId}};
    BatchRecord record;
    // The record is read while this slot runs, so the batch's end must already be in the store to
    // appear in it. If reading fails, the finish is still sent, with a null record.
    if (readRecord(batchId, record))
        p.insert(QStringLiteral("record"), recordJson(record));
    else
        p.insert(QStringLiteral("record"), QJsonValue::Null);
    append(Event, QStringLiteral("batch/%1/finished").arg(batchId), p, QString());
}

void BatchPublisher::unfinishedBatchFound(const QString &batchId)
{
    // A batch the panel left running gets the pause its end of work was; one
    // it left paused already has it.
    if (m_pausedBatch != batchId)
        batchPaused(batchId, QStringLiteral("перезапуск панели"));
    BatchRecord record;
    DoserComponents dosers;
    // If the record cannot be read, the list stays empty and the pause state goes out with an
    // empty component. A doser id that is not a number becomes address 0.
    if (readRecord(batchId, record))
        for (const auto &d : std::as_const(record.dosers))
            dosers.append({d.doserId.toInt(), d.component});
    // Sent after any pause event, so consumers get the reason before the state. The first doser's
    // component fills the single component field.
    lineStateChanged(QStringLiteral("pause"), batchId, dosers.isEmpty() ? QString() : dosers.first().second, dosers);
}

void BatchPublisher::doserError(int doser, int code, const QString &text)
{
    QJsonObject p{{QStringLiteral("doser"), doser}, {QStringLiteral("code"), code}, {QStringLiteral("text"), text}};
    // No paused batch is passed, so an error leaves the pause mark as it is.
    append(Event, QStringLiteral("doser/%1/error").arg(doser), p);
}
