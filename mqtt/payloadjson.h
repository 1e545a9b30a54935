#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Payload numbers as the doser writes them. QJsonDocument writes a double
// in its shortest exact form, 11.993000000000002 for a sum of portions, and
// never "10.010"; these values stand in the object as marked text until
// payloadText() writes them as bare numbers.

// A number with exactly `decimals` fraction digits, the doser's; a plain
// double when the decimals are unknown (below 0) or the value not finite.
QJsonValue fixedNumber(double value, int decimals);
// A number the store keeps as text ("25.000"): as it stands when it is a JSON
// number, else a double, else the text.
QJsonValue storedNumberValue(const QString &text);
// The payload as compact JSON with those numbers in place.
QByteArray payloadText(const QJsonObject &payload);
