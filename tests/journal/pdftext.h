#pragma once

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QString>

// The text a PDF from Qt's writer shows, for tests: the page streams are
// inflated and their glyphs mapped back through each font's ToUnicode table.
// Only the forms Qt writes are understood; white space is dropped, since the
// writer places words by position rather than by space glyphs.
inline QString pdfText(const QByteArray &pdf)
{
    QHash<int, QByteArray> objects;
    static const QRegularExpression objectRe(QStringLiteral("(\\d+) 0 obj\\n(.*?)endobj"),
                                             QRegularExpression::DotMatchesEverythingOption);
    const QString latin = QString::fromLatin1(pdf);
    for (auto it = objectRe.globalMatch(latin); it.hasNext();) {
        const auto m = it.next();
        objects.insert(m.captured(1).toInt(), m.captured(2).toLatin1());
    }

    // Font resource name → glyph → text.
    QHash<QString, QHash<int, QString>> fonts;
    static const QRegularExpression resourceRe(QStringLiteral("/(F\\d+) (\\d+) 0 R"));
    static const QRegularExpression toUnicodeRe(QStringLiteral("/ToUnicode (\\d+) 0 R"));
    static const QRegularExpression rangeRe(QStringLiteral("<([0-9A-Fa-f]+)> <([0-9A-Fa-f]+)> (\\[[^\\]]*\\]|<[0-9A-Fa-f]+>)"));
    static const QRegularExpression hexRe(QStringLiteral("<([0-9A-Fa-f]+)>"));
    const auto unicode = [](const QString &hex) {
        QString s;
        for (int i = 0; i + 4 <= hex.size(); i += 4)
            s.append(QChar(char16_t(hex.mid(i, 4).toUShort(nullptr, 16))));
        return s;
    };
    for (auto it = resourceRe.globalMatch(latin); it.hasNext();) {
        const auto m = it.next();
        const QString font = QString::fromLatin1(objects.value(m.captured(2).toInt()));
        const auto t = toUnicodeRe.match(font);
        if (!t.hasMatch())
            continue;
        const QString cmap = QString::fromLatin1(objects.value(t.captured(1).toInt()));
        QHash<int, QString> &map = fonts[m.captured(1)];
        for (auto r = rangeRe.globalMatch(cmap); r.hasNext();) {
            const auto range = r.next();
            const int first = range.captured(1).toInt(nullptr, 16);
            const int last = range.captured(2).toInt(nullptr, 16);
            if (range.captured(3).startsWith(QLatin1Char('['))) {
                int glyph = first;
                for (auto h = hexRe.globalMatch(range.captured(3)); h.hasNext() && glyph <= last; ++glyph)
                    map.insert(glyph, unicode(h.next().captured(1)));
            } else {
                const int base = range.captured(3).mid(1, 4).toInt(nullptr, 16);
                for (int glyph = first; glyph <= last; ++glyph)
                    map.insert(glyph, QString(QChar(char16_t(base + glyph - first))));
            }
        }
    }

    QString text;
    static const QRegularExpression opRe(QStringLiteral("/(F\\d+) [\\d.]+ Tf|<([0-9A-Fa-f]+)> Tj"));
    for (const QByteArray &body : std::as_const(objects)) {
        if (!body.contains("/FlateDecode"))
            continue;
        const int start = body.indexOf("stream\n") + 7;
        const int end = body.lastIndexOf("endstream");
        if (start < 7 || end < start)
            continue;
        QByteArray compressed = body.mid(start, end - start);
        QByteArray sized(4, '\0');
        sized[0] = char(0x01); // a 16 MiB guess; qUncompress grows it if need be
        const QByteArray content = qUncompress(sized + compressed);
        QString font;
        for (auto it = opRe.globalMatch(QString::fromLatin1(content)); it.hasNext();) {
            const auto m = it.next();
            if (!m.captured(1).isEmpty()) {
                font = m.captured(1);
                continue;
            }
            const QString hex = m.captured(2);
            for (int i = 0; i + 4 <= hex.size(); i += 4)
                text += fonts.value(font).value(hex.mid(i, 4).toInt(nullptr, 16));
        }
    }
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    return text;
}
