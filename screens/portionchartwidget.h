#pragma once

#include "portionlog.h"

#include <QWidget>

// One doser's portions as a chart (portionchart.h) on screen: as wide as its
// portions need, so a scroll area around it pans through a long batch.
class PortionChartWidget : public QWidget
{
    Q_OBJECT
public:
    explicit PortionChartWidget(QWidget *parent = nullptr);

    void setRows(const QList<PortionRow> &rows);
    const QList<PortionRow> &rows() const { return m_rows; }
    // The width the rows need at the widget's font.
    int neededWidth() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<PortionRow> m_rows;
};
