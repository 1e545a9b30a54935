/*
 * Keeps the rows, widens the widget to fit them and repaints them with the shared chart painter,
 * whose own measurements give that width.
 */
#include "portionchartwidget.h"

#include "portionchart.h"

#include <QImage>
#include <QPainter>

#include <cmath>

PortionChartWidget::PortionChartWidget(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PortionChartWidget::setRows(const QList<PortionRow> &rows)
{
    m_rows = rows;
    setMinimumWidth(neededWidth());
    update();
}

int PortionChartWidget::neededWidth() const
{
    // The measuring functions need a painter outside paintEvent, so a one-pixel image stands in;
    // without rows only the axis width remains.
    QImage probe(1, 1, QImage::Format_RGB32);
    probe.setDevicePixelRatio(devicePixelRatioF());
    QPainter painter(&probe);
    painter.setFont(font());
    return int(std::ceil(portionChartAxisWidth(painter, m_rows) + portionChartSlotWidth(painter) * m_rows.size()));
}

void PortionChartWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setFont(font());
    paintPortionChart(painter, QRectF(rect()).adjusted(4, 4, -8, -4), m_rows);
}
