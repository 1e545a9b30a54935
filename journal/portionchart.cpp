/*
 * Paints a legend, a weight axis with three grid lines, and one equal slot per portion with its
 * tolerance band, ordered line and made dot. rangeOf sets the vertical scale from the rows, and
 * portionChartAxisWidth uses the same range to reserve room for the labels. Weights arrive as
 * stored text, and an ordered or made weight that does not parse simply leaves its mark out. The
 * two width functions measure with the painter's current font, so it must be set before they are
 * called.
 */
#include "portionchart.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

const QColor bandColor(205, 235, 205);
const QColor orderedColor(30, 60, 160);
const QColor madeColor(20, 120, 40);
const QColor outsideColor(200, 30, 30);
const QColor gridColor(215, 215, 215);

struct Range
{
    double low = 0;
    double high = 0;
};

double number(const QString &text, bool *ok)
{
    return text.toDouble(ok);
}

// From the lowest band edge or made weight to the highest, with a margin.
Range rangeOf(const QList<PortionRow> &rows)
{
    bool any = false;
    Range r;
    // The first value sets both ends, so the initial zeros of Range do not stretch the scale down
    // to 0.
    const auto take = [&](double v) {
        r.low = any ? qMin(r.low, v) : v;
        r.high = any ? qMax(r.high, v) : v;
        any = true;
    };
    for (const PortionRow &row : rows) {
        bool ok = false;
        const double ordered = number(row.ordered, &ok);
        if (ok) {
            // An empty tolerance reads as 0, which puts that band edge on the ordered weight
            // itself.
            take(ordered - row.toleranceMinus.toDouble());
            take(ordered + row.tolerancePlus.toDouble());
        }
        const double made = number(row.made, &ok);
        if (ok)
            take(made);
    }
    // Without a single number the range still needs a height, because the painting divides by it.
    if (!any)
        return {0, 1};
    const double span = r.high - r.low;
    // Weights from 24.9 to 25.1 span 0.2 and get a margin of 0.016 on both sides. If all values
    // are equal, 5 % of the value is used: 20 gives 19 to 21. The floor of 0.001 keeps the range
    // from collapsing when they are all 0.
    const double margin = span > 0 ? span * 0.08 : qMax(qAbs(r.high) * 0.05, 0.001);
    return {r.low - margin, r.high + margin};
}

// Labels take the largest number of decimals found in the rows, with the made weight standing in
// where no order is stored: "25.50" has size 5 and its dot at 2, so 5 - 2 - 1 = 2.
QString axisText(double v, const QList<PortionRow> &rows)
{
    int decimals = 0;
    for (const PortionRow &row : rows) {
        const QString &w = row.ordered.isEmpty() ? row.made : row.ordered;
        const int dot = w.indexOf(QLatin1Char('.'));
        if (dot >= 0)
            decimals = qMax(decimals, int(w.size()) - dot - 1);
    }
    return QString::number(v, 'f', decimals);
}

} // namespace

qreal portionChartSlotWidth(const QPainter &painter)
{
    // Measuring against the painter's device gives widths in that device's resolution, so the
    // result suits a PDF page as well as a screen.
    return QFontMetricsF(painter.font(), painter.device()).horizontalAdvance(QStringLiteral("0000"));
}

qreal portionChartAxisWidth(const QPainter &painter, const QList<PortionRow> &rows)
{
    const QFontMetricsF fm(painter.font(), painter.device());
    const Range r = rangeOf(rows);
    // The extra character width leaves room for the gap of half a character between a label and
    // the plot.
    return qMax(fm.horizontalAdvance(axisText(r.low, rows)), fm.horizontalAdvance(axisText(r.high, rows)))
           + fm.averageCharWidth();
}

void paintPortionChart(QPainter &painter, const QRectF &area, const QList<PortionRow> &rows)
{
    // Each return after this point needs its own restore, or the caller's painter keeps the
    // changed pen, brush and hint.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetricsF fm(painter.font(), painter.device());
    const qreal line = fm.height();
    // Pen widths and spacing derive from the font height, so the drawing scales with the font; 1
    // is the thinnest pen.
    const qreal pen = qMax<qreal>(1, line / 10);

    // The legend on top.
    qreal x = area.left() + portionChartAxisWidth(painter, rows);
    const qreal legendY = area.top() + line / 2;
    const qreal swatch = line;
    painter.fillRect(QRectF(x, area.top() + line * 0.2, swatch, line * 0.6), bandColor);
    x += swatch + fm.averageCharWidth();
    painter.setPen(Qt::black);
    painter.drawText(QPointF(x, area.top() + fm.ascent()), QStringLiteral("допуск"));
    x += fm.horizontalAdvance(QStringLiteral("допуск")) + line;
    painter.setPen(QPen(orderedColor, pen * 2));
    painter.drawLine(QPointF(x, legendY), QPointF(x + swatch, legendY));
    x += swatch + fm.averageCharWidth();
    painter.setPen(Qt::black);
    painter.drawText(QPointF(x, area.top() + fm.ascent()), QStringLiteral("заказано"));
    x += fm.horizontalAdvance(QStringLiteral("заказано")) + line;
    painter.setPen(Qt::NoPen);
    painter.setBrush(madeColor);
    painter.drawEllipse(QPointF(x + swatch / 2, legendY), line / 4, line / 4);
    x += swatch + fm.averageCharWidth();
    painter.setPen(Qt::black);
    painter.drawText(QPointF(x, area.top() + fm.ascent()), QStringLiteral("набрано"));

    // One and a half lines above hold the legend, and the same height below is left for the
    // portion numbers.
    const QRectF plot(area.left() + portionChartAxisWidth(painter, rows), area.top() + line * 1.5,
                      area.width() - portionChartAxisWidth(painter, rows), area.height() - line * 3);
    // Empty rows must leave here, since the slot width is divided by their number.
    if (plot.width() <= 0 || plot.height() <= 0 || rows.isEmpty()) {
        painter.restore();
        return;
    }
    const Range range = rangeOf(rows);
    // Painter coordinates grow downwards, so range.low maps to the bottom of the plot and
    // range.high to its top.
    const auto yOf = [&](double v) { return plot.bottom() - (v - range.low) / (range.high - range.low) * plot.height(); };

    // Grid and the weight axis: bottom, middle, top.
    for (int i = 0; i <= 2; ++i) {
        const double v = range.low + (range.high - range.low) * i / 2;
        const qreal y = yOf(v);
        painter.setPen(QPen(gridColor, pen));
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(Qt::black);
        const QString text = axisText(v, rows);
        painter.drawText(QPointF(plot.left() - fm.horizontalAdvance(text) - fm.averageCharWidth() / 2,
                                 y + fm.ascent() / 2 - fm.descent() / 2),
                         text);
    }

    const qreal slot = plot.width() / rows.size();
    // Portion numbers where they fit side by side.
    const int every = qMax(1, int(std::ceil(fm.horizontalAdvance(QStringLiteral("0000")) / slot)));
    for (int i = 0; i < rows.size(); ++i) {
        const PortionRow &row = rows.at(i);
        const qreal left = plot.left() + i * slot;
        bool hasOrder = false;
        const double ordered = row.ordered.toDouble(&hasOrder);
        bool hasMade = false;
        const double made = row.made.toDouble(&hasMade);
        hasMade = hasMade && row.countedBy != PortionCountedBy::Waste; // sent to waste, not made into the batch
        // Stays true for a portion without an order or tolerance, which then gets the normal
        // colour.
        bool inside = true;
        if (hasOrder) {
            // An order of 25 with tolerances of 0.1 gives a band from 24.9 to 25.1. The comparison
            // below allows 1e-9 more, so that binary rounding does not mark a weight lying exactly
            // on an edge as outside.
            const double low = ordered - row.toleranceMinus.toDouble();
            const double high = ordered + row.tolerancePlus.toDouble();
            painter.fillRect(QRectF(QPointF(left + slot * 0.1, yOf(high)), QPointF(left + slot * 0.9, yOf(low))),
                             bandColor);
            painter.setPen(QPen(orderedColor, qMax(pen, qMin(slot * 0.08, pen * 2))));
            painter.drawLine(QPointF(left + slot * 0.1, yOf(ordered)), QPointF(left + slot * 0.9, yOf(ordered)));
            // Without a stored tolerance there is no band to be outside of.
            if (hasMade && (!row.tolerancePlus.isEmpty() || !row.toleranceMinus.isEmpty()))
                inside = made >= low - 1e-9 && made <= high + 1e-9;
        }
        if (hasMade) {
            // At 30 % of the slot neighbouring dots stay apart; the cap is the legend's dot size,
            // and the pen width keeps a dot visible in very narrow slots.
            const qreal r = qMax(pen, qMin(slot * 0.3, line / 4));
            painter.setPen(Qt::NoPen);
            painter.setBrush(inside ? madeColor : outsideColor);
            painter.drawEllipse(QPointF(left + slot / 2, yOf(made)), r, r);
        }
        // If "0000" is 30 wide and a slot 12, every is ceil(2.5) = 3, so rows 0, 3 and 6 get their
        // numbers.
        if (i % every == 0) {
            painter.setPen(Qt::black);
            const QString text = QString::number(row.number);
            painter.drawText(QPointF(left + slot / 2 - fm.horizontalAdvance(text) / 2, plot.bottom() + fm.ascent() + pen * 2),
                             text);
        }
    }
    // The axes come last so that bands and grid lines do not cover them.
    painter.setPen(QPen(Qt::black, pen));
    painter.drawLine(plot.bottomLeft(), plot.bottomRight());
    painter.drawLine(plot.bottomLeft(), plot.topLeft());
    painter.restore();
}
