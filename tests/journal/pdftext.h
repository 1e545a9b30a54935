#pragma once

#include <algorithm>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>

// One line of text as Qt's PDF writer sets it: a BT..ET block placed at
// (x, y) in the page's text space, its glyphs mapped back to characters.
struct PdfTextRun
{
    double x = 0;
    double y = 0;
    QString text;
};

// The text runs of a PDF from Qt's writer, for tests: the page streams are
// inflated and their glyphs mapped back through each font's ToUnicode table.
// Only the forms Qt writes are understood; white space is never a glyph there,
// since the writer places words by position rather than by space glyphs.
inline QList<PdfTextRun> pdfTextRuns(const QByteArray &pdf)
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

    QList<PdfTextRun> runs;
    static const QRegularExpression opRe(
        QStringLiteral("\\bBT\\b|/(F\\d+) [\\d.]+ Tf|(-?[\\d.]+) (-?[\\d.]+) Td|<([0-9A-Fa-f]+)> Tj"));
    QList<int> streams = objects.keys();
    std::sort(streams.begin(), streams.end());
    for (int number : std::as_const(streams)) {
        const QByteArray &body = objects[number];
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
        bool placed = false;
        for (auto it = opRe.globalMatch(QString::fromLatin1(content)); it.hasNext();) {
            const auto m = it.next();
            if (m.captured(0) == QLatin1String("BT")) {
                runs.append(PdfTextRun());
                placed = false;
            } else if (!m.captured(1).isEmpty()) {
                font = m.captured(1);
            } else if (!m.captured(2).isEmpty()) {
                // The first move places the line; the rest step from glyph to glyph.
                if (!runs.isEmpty() && !placed) {
                    runs.last().x = m.captured(2).toDouble();
                    runs.last().y = m.captured(3).toDouble();
                    placed = true;
                }
            } else if (!runs.isEmpty()) {
                const QString hex = m.captured(4);
                for (int i = 0; i + 4 <= hex.size(); i += 4)
                    runs.last().text += fonts.value(font).value(hex.mid(i, 4).toInt(nullptr, 16));
            }
        }
    }
    return runs;
}

// All the text of a PDF from Qt's writer, white space dropped.
inline QString pdfText(const QByteArray &pdf)
{
    QString text;
    for (const PdfTextRun &run : pdfTextRuns(pdf))
        text += run.text;
    text.remove(QRegularExpression(QStringLiteral("\\s")));
    return text;
}
