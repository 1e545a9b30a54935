#include "payloadjson.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>

namespace {

// A Unicode noncharacter, for a program's own use: no operator text holds it.
constexpr char16_t marker = 0xFDD0;

bool isJsonNumber(const QString &text)
{
    static const QRegularExpression number(QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?$"));
    return number.match(text).hasMatch();
}

QJsonValue marked(const QString &number)
{
    return QString(QChar(marker)) + number;
}

} // namespace

QJsonValue fixedNumber(double value, int decimals)
{
    if (decimals < 0 || !std::isfinite(value))
        return value;
    return marked(QString::number(value, 'f', decimals));
}

QJsonValue storedNumberValue(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (isJsonNumber(trimmed))
        return marked(trimmed);
    bool ok = false;
    const double v = trimmed.toDouble(&ok);
    return ok ? QJsonValue(v) : QJsonValue(text);
}

QByteArray payloadText(const QJsonObject &payload)
{
    const QByteArray json = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    const QByteArray open = '"' + QString(QChar(marker)).toUtf8();
    QByteArray text;
    text.reserve(json.size());
    qsizetype from = 0;
    qsizetype at;
    // A marked value holds digits, a sign, a point and an exponent only: no
    // quote or escape inside it.
    while ((at = json.indexOf(open, from)) >= 0) {
        const qsizetype close = json.indexOf('"', at + open.size());
        if (close < 0)
            break;
        text += json.mid(from, at - from);
        text += json.mid(at + open.size(), close - at - open.size());
        from = close + 1;
    }
    text += json.mid(from);
    return text;
}
