#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// A message the consumer took: the payload parsed, and as it came.
struct TakenMessage
{
    QString topic;
    QJsonObject payload;
    QByteArray text;
};

// The plant's side as the README tells it to read the panel: messages in
// arrival order, a repeated event number dropped, messages without a number
// (the last will) taken as they come. problems gets what no consumer should
// ever see: a payload that is not a JSON object, a number that came back
// with another payload.
QList<TakenMessage> takenMessages(const QList<QPair<QString, QByteArray>> &messages, QString *problems = nullptr);

// The line's state the consumer holds: the payload of the last message it took on .../state.
QJsonObject heldState(const QList<TakenMessage> &taken);

// What the consumer was told of a batch, event by event: "started", "portion", ...
QStringList batchStory(const QList<TakenMessage> &taken, const QString &batch);

// The state as the panel means it, for comparing with heldState(); batch empty: none.
QJsonObject lineState(const QString &state, const QString &batch, const QString &component);
// The held state without the fields every payload carries, for comparing and for messages.
QJsonObject stateFields(const QJsonObject &state);
QString describe(const QJsonObject &object);
