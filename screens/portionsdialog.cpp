/*
 * Shows one batch's portions as a table beside the chart of a single doser. The constructor fixes
 * the size and the column widths once. showBatch then keeps a copy of the batch, fills the table
 * and draws the first doser's chart, and later selections redraw the chart from the same copy.
 */
#include "portionsdialog.h"
#include "ui_portionsdialog.h"

#include "batchreport.h"
#include "portionchartwidget.h"
#include "screenplacement.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QScroller>
#include <QStyle>

namespace {

// A finger drags the view; a tap still selects.
void pannedByTouch(QAbstractScrollArea *area)
{
    QScroller::grabGesture(area->viewport(), QScroller::LeftMouseButtonGesture);
}

} // namespace

PortionsDialog::PortionsDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      ui(std::make_unique<Ui::PortionsDialogClass>())
{
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    ui->setupUi(this);
    // Must follow setupUi, which gives the dialog the size frozen here.
    setFixedSize(size());
    QTableWidget *table = ui->portionTable;
    // The unit on a line of its own under each weight's caption.
    QStringList columns = portionColumns();
    for (QString &caption : columns)
        caption.replace(QStringLiteral(" ("), QStringLiteral("\n("));
    table->setColumnCount(int(columns.size()));
    table->setHorizontalHeaderLabels(columns);
    table->horizontalHeader()->setFixedHeight(56);
    table->horizontalHeader()->setDefaultAlignment(Qt::Alignment(int(Qt::AlignCenter) | int(Qt::TextWordWrap)));
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->setWordWrap(true);
    // Widths from the widest value or caption line in the table's own fonts; the last column takes the rest.
    const QFontMetrics cellFont(table->font());
    const QFontMetrics titleFont(table->horizontalHeader()->font());
    const int margin = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1)
                       + 2 * table->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, table->horizontalHeader());
    // One sample for each column but the last; columns.at(c) below needs portionColumns() to
    // return at least these six.
    const QStringList widest = {QStringLiteral("0000"), QStringLiteral("0000-00-00"), QStringLiteral("0000-00-00"),
                                QStringLiteral("000000.000"), QStringLiteral("000000.000"), QStringLiteral("-000000.000")};
    int used = 0;
    for (int c = 0; c < widest.size(); ++c) {
        int width = cellFont.horizontalAdvance(widest.at(c));
        // The comparison gives 1 for columns 1 and 2 and 0 elsewhere, so the time sample can widen
        // only those two.
        width = qMax(width, cellFont.horizontalAdvance(QStringLiteral("00:00:00.000")) * (c == 1 || c == 2));
        // Caption lines are measured one by one, since a broken caption needs only the width of
        // its longest line.
        for (const QString &line : columns.at(c).split(QLatin1Char('\n')))
            width = qMax(width, titleFont.horizontalAdvance(line));
        table->setColumnWidth(c, width + margin + 2);
        used += width + margin + 2;
    }
    // The index just past the samples is the last column. With a table 700 wide, a frame of 1 and
    // 500 used, it gets 198.
    table->setColumnWidth(int(widest.size()), table->width() - 2 * table->frameWidth() - used);
    pannedByTouch(table);
    pannedByTouch(ui->chartArea);
    connect(ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(table, &QTableWidget::itemSelectionChanged, this, [this] {
        // An emptied selection leaves the present chart in place. Otherwise the first item is
        // enough, as the cells of a row all carry the same doser.
        const QList<QTableWidgetItem *> items = ui->portionTable->selectedItems();
        if (!items.isEmpty())
            showChartOf(items.first()->data(Qt::UserRole).toString());
    });
}

PortionsDialog::~PortionsDialog() = default;

PortionChartWidget *PortionsDialog::chart() const
{
    return ui->portionChart;
}

void PortionsDialog::showBatch(qint64 batchId, const BatchPortions &portions)
{
    // Kept for showChartOf, which filters this copy now and at each later selection.
    m_portions = portions;
    QTableWidget *table = ui->portionTable;
    table->setUpdatesEnabled(false);
    table->clearContents();
    table->setRowCount(int(portions.rows.size()));
    const QStringList dosers = portionDosers(portions.rows);
    for (int r = 0; r < portions.rows.size(); ++r) {
        const PortionRow &row = portions.rows.at(r);
        const QStringList cells = portionCells(row);
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells.at(c));
            item->setData(Qt::UserRole, row.doser);
            item->setTextAlignment(c == 0 ? int(Qt::AlignCenter) : int(Qt::AlignLeft | Qt::AlignVCenter));
            // The table takes ownership of the item.
            table->setItem(r, c, item);
        }
    }
    table->setUpdatesEnabled(true);
    table->scrollToTop();
    const QString number = QStringLiteral("партия № %1").arg(batchId);
    // Tested before the row count, so a batch older than the log gets its own note rather than the
    // one for no portions.
    if (portions.beforeLog) {
        ui->titleLabel->setText(number);
        ui->noteLabel->setText(QStringLiteral("Партия начата до ведения журнала порций: её порции не записаны."));
    } else if (portions.rows.isEmpty()) {
        ui->titleLabel->setText(number);
        ui->noteLabel->setText(QStringLiteral("Отсчитанных порций нет."));
    } else {
        // Dosers "1" and "2" of batch 12 give "партия № 12: порции дозаторов 1, 2"; a single doser
        // is not named.
        ui->titleLabel->setText(dosers.size() > 1 ? number + QStringLiteral(": порции дозаторов ") + dosers.join(QStringLiteral(", "))
                                                  : number + QStringLiteral(": порции"));
        ui->noteLabel->clear();
    }
    const bool note = portions.beforeLog || portions.rows.isEmpty();
    ui->noteLabel->setVisible(note);
    table->setVisible(!note);
    // Without dosers value(0) gives an empty string where first() would read out of range, and a
    // batch without rows thus clears the chart.
    showChartOf(dosers.value(0));
}

void PortionsDialog::showChartOf(const QString &doser)
{
    QList<PortionRow> rows;
    for (const PortionRow &r : std::as_const(m_portions.rows))
        if (r.doser == doser)
            rows.append(r);
    ui->portionChart->setRows(rows);
    // The position reached in the previous chart means nothing in this one, so it starts again at
    // its first portion.
    ui->chartArea->horizontalScrollBar()->setValue(0);
}

void PortionsDialog::showEvent(QShowEvent *event)
{
    placeAboveScreenCentre(this);
    QDialog::showEvent(event);
}
