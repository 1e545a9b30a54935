#pragma once

#include "portionlog.h"

#include <QDialog>

#include <memory>

class PortionChartWidget;

namespace Ui {
class PortionsDialogClass;
}

// A batch's portions from the journal: the table (number, times, ordered,
// made, deviation, how counted) and the chart of the doser whose row was
// touched last, both panned by touch. A batch begun before the portion log
// says so instead.
class PortionsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit PortionsDialog(QWidget *parent = nullptr);
    ~PortionsDialog() override;

    void showBatch(qint64 batchId, const BatchPortions &portions);
    PortionChartWidget *chart() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showChartOf(const QString &doser);

    std::unique_ptr<Ui::PortionsDialogClass> ui;
    BatchPortions m_portions;
};
