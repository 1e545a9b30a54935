#pragma once

#include "portionlog.h"

#include <QList>
#include <QRectF>

class QPainter;

// The chart of one doser's portions: per portion the weight ordered, the
// tolerance band around it and the weight made, marked red outside the band.
// Pure painting on any QPainter (a widget, the PDF report) in the painter's
// font; nothing here owns a widget.
void paintPortionChart(QPainter &painter, const QRectF &area, const QList<PortionRow> &rows);

// The width one portion takes on screen, in pixels at the widget's font: a
// chart of n portions is at least n times this wide plus its axis.
qreal portionChartSlotWidth(const QPainter &painter);
qreal portionChartAxisWidth(const QPainter &painter, const QList<PortionRow> &rows);
