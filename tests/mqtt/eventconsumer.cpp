/*
 * Turns the topic and payload pairs a subscriber collected into the view of a consumer that drops
 * repeats, and answers questions about that view. takenMessages() parses and filters; heldState()
 * and batchStory() read its result, so a repeated event is already gone when they look.
 * lineState() and stateFields() bring an expected and a received state to the same shape, so that
 * the two can be compared with ==.
 */
#include "eventconsumer.h"

#include <QHash>
#include <QJsonDocument>

QList<TakenMessage> takenMessages(const QList<QPair<QString, QByteArray>> &messages, QString *problems)
{
    QList<TakenMessage> taken;
    QHash<qint64, QByteArray> seen;
    for (const auto &m : messages) {
        const QJsonDocument doc = QJsonDocument::fromJson(m.second);
        if (!doc.isObject()) {
            if (problems)
                *problems += QStringLiteral("not an object: %1 %2\n").arg(m.first, QString::fromUtf8(m.second));
            continue;
        }
        const QJsonObject payload = doc.object();
        if (payload.contains(QLatin1String("event"))) {
            const qint64 number = payload.value(QLatin1String("event")).toInteger();
            // The first payload under a number wins: of events 5, 6, 5 the last is left out, and
            // reported if its bytes differ from the first.
            const auto it = seen.constFind(number);
            if (it != seen.constEnd()) {
                // QoS 1 repeats an event as it was; anything else reused the number.
                if (problems && it.value() != m.second)
                    *problems += QStringLiteral("event %1 reused: %2 then %3\n")
                                     .arg(number)
                                     .arg(QString::fromUtf8(it.value()), QString::fromUtf8(m.second));
                continue;
            }
            seen.insert(number, m.second);
        }
        taken.append({m.first, payload, m.second});
    }
    return taken;
}

QJsonObject heldState(const QList<TakenMessage> &taken)
{
    // Searched from the end, as the latest state replaces the earlier ones. Without a state
    // message the result is an empty object.
    for (qsizetype i = taken.size() - 1; i >= 0; --i) {
        if (taken[i].topic.endsWith(QLatin1String("/state")))
            return taken[i].payload;
    }
    return {};
}

QStringList batchStory(const QList<TakenMessage> &taken, const QString &batch)
{
    // The slashes on both sides keep batch 4 from matching the topics of batch 42.
    const QString infix = QStringLiteral("/batch/%1/").arg(batch);
    QStringList story;
    for (const TakenMessage &m : taken) {
        const qsizetype at = m.topic.indexOf(infix);
        if (at >= 0)
            story << m.topic.mid(at + infix.size());
    }
    return story;
}

QJsonObject lineState(const QString &state, const QString &batch, const QString &component)
{
    return {{QStringLiteral("online"), true},
            {QStringLiteral("state"), state},
            {QStringLiteral("batch"), batch.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(batch)},
            {QStringLiteral("component"), component}};
}

QJsonObject stateFields(const QJsonObject &state)
{
    QJsonObject fields = state;
    for (const char *common : {"schema", "event", "line", "time"})
        fields.remove(QLatin1String(common));
    return fields;
}

QString describe(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
