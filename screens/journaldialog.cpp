/*
 * Shows past batches in a table and exports them as CSV or a PDF report. setPeriod and showEvent
 * lead to reload, which has the model reread the store with a date filter; scrolling fetches
 * further rows, and updateButtons then brings the buttons in line with the table. The exports pass
 * a writer function to chooseFolder, which calls it at once or after the operator picks a medium,
 * and the writer ends in finishExport. The message boxes are opened without blocking, so code
 * after open() runs while the box is still up.
 */
#include "journaldialog.h"
#include "ui_journaldialog.h"

#include "batchrecord.h"
#include "batchreport.h"
#include "batchstore.h"
#include "datapaths.h"
#include "exportfolders.h"
#include "journalcsv.h"
#include "journalmodel.h"
#include "journalstore.h"
#include "portionsdialog.h"
#include "screenplacement.h"
#include "touchsize.h"

#include <QDateTime>
#include <QDir>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>

namespace {

// The journal's buttons sit in a taller row than the other dialogs'.
constexpr int buttonHeight = 56;

} // namespace

JournalDialog::JournalDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      ui(std::make_unique<Ui::JournalDialogClass>())
{
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    ui->setupUi(this);
    // Has to follow setupUi, which gives the dialog its designed size; this line then freezes it.
    setFixedSize(size());

    m_model = new JournalModel(this);
    ui->journalTable->setModel(m_model);
    QHeaderView *header = ui->journalTable->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setFixedHeight(40);
    // Needs the model attached first: the header has no columns to size before that, and the
    // titles are read from the model.
    sizeColumns();
    ui->journalTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

    m_messageBox = new QMessageBox(this);
    m_messageBox->setObjectName(QStringLiteral("messageBox"));
    m_messageBox->setWindowTitle(QStringLiteral("сообщение"));
    m_messageBox->setIcon(QMessageBox::Information);
    makeTouchSized(m_messageBox->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole), buttonHeight);

    m_mediaBox = new QMessageBox(this);
    m_mediaBox->setObjectName(QStringLiteral("mediaBox"));
    m_mediaBox->setWindowTitle(QStringLiteral("сообщение"));
    m_mediaBox->setIcon(QMessageBox::Question);
    m_mediaBox->setText(QStringLiteral("куда записать файл?"));

    m_csvBox = new QMessageBox(this);
    m_csvBox->setObjectName(QStringLiteral("csvBox"));
    m_csvBox->setWindowTitle(QStringLiteral("сообщение"));
    m_csvBox->setIcon(QMessageBox::Question);
    m_csvBox->setText(QStringLiteral("что записать в CSV?"));
    // The object names are more than labels: the handler below tells the buttons apart by them.
    // The cancel button matches neither name, so it writes nothing.
    const struct {
        const char *name;
        const char *text;
        QMessageBox::ButtonRole role;
    } csvChoices[] = {{"csvBatchesButton", "партии", QMessageBox::AcceptRole},
                      {"csvPortionsButton", "порции", QMessageBox::AcceptRole},
                      {"csvCancelButton", "отмена", QMessageBox::RejectRole}};
    for (const auto &choice : csvChoices) {
        QPushButton *b = m_csvBox->addButton(QString::fromUtf8(choice.text), choice.role);
        b->setObjectName(QLatin1String(choice.name));
        makeTouchSized(b, buttonHeight);
    }
    // Connected once, since these buttons stay the same; m_mediaBox gets new buttons and a new
    // connection whenever it is asked.
    connect(m_csvBox, &QMessageBox::buttonClicked, this, [this](QAbstractButton *button) {
        if (button->objectName() == QLatin1String("csvBatchesButton"))
            exportBatchesCsv();
        else if (button->objectName() == QLatin1String("csvPortionsButton"))
            exportPortionsCsv();
    });
    m_portions = new PortionsDialog(this);
    m_portions->setObjectName(QStringLiteral("portionsDialog"));

    connect(ui->todayButton, &QPushButton::clicked, this, [this] { setPeriod(Today); });
    connect(ui->weekButton, &QPushButton::clicked, this, [this] { setPeriod(SevenDays); });
    connect(ui->allButton, &QPushButton::clicked, this, [this] { setPeriod(AllBatches); });
    connect(ui->upButton, &QPushButton::clicked, this, [this] { scrollRows(-1); });
    connect(ui->downButton, &QPushButton::clicked, this, [this] { scrollRows(1); });
    connect(ui->csvButton, &QPushButton::clicked, this, &JournalDialog::exportCsv);
    connect(ui->reportButton, &QPushButton::clicked, this, &JournalDialog::exportReport);
    connect(ui->portionsButton, &QPushButton::clicked, this, &JournalDialog::showPortions);
    connect(ui->closeButton, &QPushButton::clicked, this, &QDialog::accept);
    // The range can change without the position moving, as when a page of rows is added, so both
    // signals refresh the arrows.
    connect(ui->journalTable->verticalScrollBar(), &QScrollBar::valueChanged, this, &JournalDialog::updateButtons);
    connect(ui->journalTable->verticalScrollBar(), &QScrollBar::rangeChanged, this, &JournalDialog::updateButtons);
    connect(ui->journalTable, &QTableView::clicked, this, &JournalDialog::updateButtons);
}

// Defaulted here because Ui::JournalDialogClass is only forward declared in the header, and
// unique_ptr needs the complete type to delete it.
JournalDialog::~JournalDialog() = default;

// Each column as wide as its title or its widest value in the table's own
// font, so no word is cut; the component's name takes what is left.
void JournalDialog::sizeColumns()
{
    QTableView *view = ui->journalTable;
    QHeaderView *header = view->horizontalHeader();
    const QFontMetrics cellFont(view->font());
    const QFontMetrics titleFont(header->font());
    // Repeats the margin Qt's item delegate leaves beside cell text: the style's focus margin plus
    // one pixel, on both sides. A focus margin of 2 gives 2 * (2 + 1) = 6.
    const int cellMargin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
    const int titleMargin = 2 * view->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    // The view wraps at spaces, so a state needs its longest word only.
    QString longestStateWord;
    // Words are compared by their width in pixels, not by their number of letters, as the font may
    // be proportional.
    for (BatchState state : {BatchState::Finished, BatchState::StoppedByOperator, BatchState::Unfinished}) {
        for (const QString &word : batchStateText(state).split(QLatin1Char(' ')))
            if (cellFont.horizontalAdvance(word) > cellFont.horizontalAdvance(longestStateWord))
                longestStateWord = word;
    }
    const QString weight = QStringLiteral("000000.000"); // below a million, with the doser's three decimals at most
    const QString deviation = QStringLiteral("-00000.0"); // "%g" keeps six digits
    // Entry c is measured for column c, so the order must follow the model's columns; a new column
    // needs its sample in the same place.
    const QString widest[JournalModel::ColumnCount] = {QStringLiteral("000000"), QStringLiteral("0000.00.00"),
                                                       QStringLiteral("0000.00.00"), longestStateWord,
                                                       QStringLiteral("00"), QString(), weight, weight, weight,
                                                       deviation};
    const int slack = 2; // a pixel either way for the rounding of a face's advances
    // Sums the fixed widths; the component column gets the rest. With 780 pixels inside the frame
    // and 600 used, it is 180 wide.
    int used = 0;
    for (int c = 0; c < JournalModel::ColumnCount; ++c) {
        if (c == JournalModel::Component)
            continue;
        const QString title = m_model->headerData(c, Qt::Horizontal).toString();
        // A title of 60 with margin 8 needs 68 and a value of 70 with margin 6 needs 76, so the
        // column becomes 76 + 2 = 78.
        const int width = qMax(titleFont.horizontalAdvance(title) + titleMargin,
                               cellFont.horizontalAdvance(widest[c]) + cellMargin)
                          + slack;
        view->setColumnWidth(c, width);
        used += width;
    }
    // No scroll bars: the view's inside is all there is.
    view->setColumnWidth(JournalModel::Component, view->width() - 2 * view->frameWidth() - used);
}

void JournalDialog::setMediaSearch(const QStringList &roots, const QString &mountsFile)
{
    // Only stored here; chooseFolder searches afresh on each export, so a medium plugged in later
    // is still found.
    m_mediaRoots = roots;
    m_mountsFile = mountsFile;
}

void JournalDialog::showEvent(QShowEvent *event)
{
    placeAboveScreenCentre(this);
    // m_period is not reset, so the dialog comes back with the period chosen last.
    reload();
    QDialog::showEvent(event);
}

void JournalDialog::setPeriod(JournalDialog::Period period)
{
    m_period = period;
    // All three are set, so the buttons agree with the period also when the slot is called from
    // code and not by a touch.
    ui->todayButton->setChecked(period == Today);
    ui->weekButton->setChecked(period == SevenDays);
    ui->allButton->setChecked(period == AllBatches);
    reload();
}

void JournalDialog::reload()
{
    JournalFilter filter;
    // Today counts as one of the seven days, hence six back: on the 10th the filter starts at the
    // 4th. The zero-padded year, month, day order makes the text sort by date. For all batches
    // fromDate keeps its default.
    const QDate today = QDate::currentDate();
    if (m_period == Today)
        filter.fromDate = today.toString(QStringLiteral("yyyy.MM.dd"));
    else if (m_period == SevenDays)
        filter.fromDate = today.addDays(-6).toString(QStringLiteral("yyyy.MM.dd"));
    const int code = m_model->reload(BatchStore::panelPath(), filter);
    if (code != 0)
        ui->countLabel->setText(QStringLiteral("журнал не прочитан: %1").arg(m_model->errorText()));
    else
        ui->countLabel->setText(QStringLiteral("партий: %1").arg(m_model->totalBatches()));
    // An unset std::function would throw when called, hence the test. The label was written anew
    // just above, so the queue text does not pile up over repeated reloads.
    if (m_queuedEvents)
        ui->countLabel->setText(ui->countLabel->text() + QStringLiteral(", в очереди MQTT: %1").arg(m_queuedEvents()));
    ui->journalTable->scrollToTop();
    // Called directly, because a bar already at the top emits no valueChanged.
    updateButtons();
}

// One row a step: held down, the arrow repeats, and the view pulls the next
// page from the store when the last loaded row comes into sight.
void JournalDialog::scrollRows(int step)
{
    QScrollBar *bar = ui->journalTable->verticalScrollBar();
    // setValue clamps to the bar's range, so a step past either end is harmless.
    bar->setValue(bar->value() + step);
    if (step > 0 && bar->value() >= bar->maximum() && m_model->canFetchMore(QModelIndex()))
        m_model->fetchMore(QModelIndex());
    // At the end of the range the bar does not move and emits nothing, so the buttons are
    // refreshed by hand.
    updateButtons();
}

void JournalDialog::updateButtons()
{
    QScrollBar *bar = ui->journalTable->verticalScrollBar();
    ui->upButton->setEnabled(bar->value() > bar->minimum());
    // Rows just inserted may not have reached the scroll range yet: the last
    // row out of sight counts too, or a held arrow would let go mid-way.
    QTableView *view = ui->journalTable;
    // rowAt gives -1 when the rows end above the bottom edge, which means nothing is hidden below.
    // With 20 rows loaded and row 17 at the edge, 17 < 19 keeps the down button enabled.
    const int lastVisible = view->rowAt(view->viewport()->height() - 1);
    const bool rowsBelow = lastVisible >= 0 && lastVisible < m_model->rowCount() - 1;
    ui->downButton->setEnabled(bar->value() < bar->maximum() || rowsBelow || m_model->canFetchMore(QModelIndex()));
    ui->csvButton->setEnabled(m_model->totalBatches() > 0);
    ui->reportButton->setEnabled(ui->journalTable->selectionModel()->hasSelection());
    ui->portionsButton->setEnabled(ui->reportButton->isEnabled());
}

void JournalDialog::showMessage(const QString &text)
{
    m_messageBox->setText(text);
    // open() returns at once: a signal emitted after showMessage reaches its receivers before the
    // operator has closed the box.
    m_messageBox->open();
}

void JournalDialog::chooseFolder(const std::function<void(const QString &, bool)> &write)
{
    // Without a medium the writer runs before this method returns; otherwise it runs later from
    // the button handler, or not at all after a cancel. Writers must therefore not hold references
    // to the caller's locals.
    const QStringList media = removableMediaFolders(m_mediaRoots, m_mountsFile);
    if (media.isEmpty()) {
        const QString folder = dataDirectory(QStringLiteral("export"));
        write(folder, false);
        return;
    }
    // The box is reused, so the buttons of the last search go first. removeButton only takes a
    // button out of the box; deleteLater is what frees it.
    for (QAbstractButton *b : m_mediaBox->buttons()) {
        m_mediaBox->removeButton(b);
        b->deleteLater();
    }
    // Drops the handler of the previous export; otherwise one touch would run the old writer as
    // well as the new one.
    m_mediaBox->disconnect(this);
    for (int i = 0; i < media.size(); ++i) {
        // The operator sees only the last part of the path, such as "usb1" for /media/usb1; the
        // full path travels in the "folder" property.
        QPushButton *b = m_mediaBox->addButton(QDir(media.at(i)).dirName(), QMessageBox::AcceptRole);
        b->setObjectName(QStringLiteral("mediaButton%1").arg(i));
        b->setProperty("folder", media.at(i));
        makeTouchSized(b, buttonHeight);
    }
    QPushButton *cancel = m_mediaBox->addButton(QStringLiteral("отмена"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    makeTouchSized(cancel, buttonHeight);
    // The writer is captured by value because the caller's function object is gone by the time a
    // button is touched. The cancel button has no "folder" property, so its folder is empty and
    // nothing is written.
    connect(m_mediaBox, &QMessageBox::buttonClicked, this, [this, write](QAbstractButton *button) {
        const QString folder = button->property("folder").toString();
        if (!folder.isEmpty())
            write(folder, true);
    });
    m_mediaBox->open();
}

// Common end of the exports: shows the outcome and emits exactly one of the two signals.
void JournalDialog::finishExport(bool ok, const QString &path, bool removable, const QString &reason)
{
    if (!ok) {
        // Both texts go in through one arg call, so a "%2" inside the path is not replaced by the
        // reason.
        const QString text = QStringLiteral("не удалось записать файл %1: %2").arg(path, reason);
        showMessage(text);
        emit exportFailed(text);
        return;
    }
    showMessage(removable ? QStringLiteral("файл записан: %1").arg(path)
                          : QStringLiteral("съёмный носитель не подключён; файл записан в папку export: %1").arg(path));
    emit exported(path);
}

void JournalDialog::exportCsv()
{
    m_csvBox->open();
}

void JournalDialog::exportPortionsCsv()
{
    chooseFolder([this](const QString &folder, bool removable) {
        // The name takes the time of writing, after the folder was chosen, not the time the export
        // button was touched.
        const QString path = QDir(folder).filePath(portionCsvFileName(QDateTime::currentDateTime()));
        QList<BatchRecord> batches;
        JournalStore *store = m_model->store();
        // Reads from the store and not from the model's rows, which may be loaded only in part.
        // The filter is the one the model holds when the writer runs.
        if (!store || store->readBatches(m_model->filter(), 0, -1, batches) != 0) {
            finishExport(false, path, removable, store ? store->errorText() : QStringLiteral("журнал не прочитан"));
            return;
        }
        // The whole text is built in memory first, so a read failure at a later batch ends the
        // export before any file is written.
        QByteArray csv = portionCsvHeader();
        for (const BatchRecord &b : std::as_const(batches)) {
            // Declared inside the loop, so portions of one batch cannot carry over into the next
            // one's rows.
            BatchPortions portions;
            if (store->portionsOf(b.id, portions) != 0) {
                finishExport(false, path, removable, store->errorText());
                return;
            }
            appendPortionCsvRows(csv, portions);
        }
        QString reason;
        const bool ok = writeFileAtomically(path, csv, &reason);
        finishExport(ok, path, removable, reason);
    });
}

void JournalDialog::exportBatchesCsv()
{
    chooseFolder([this](const QString &folder, bool removable) {
        const QString path = QDir(folder).filePath(journalCsvFileName(QDateTime::currentDateTime()));
        QList<BatchRecord> batches;
        JournalStore *store = m_model->store();
        // A missing store and a failed read end alike, but only an existing store can name its
        // error; otherwise a fixed text is shown.
        if (!store || store->readBatches(m_model->filter(), 0, -1, batches) != 0) {
            finishExport(false, path, removable,
                         store ? store->errorText() : QStringLiteral("журнал не прочитан"));
            return;
        }
        QString reason;
        const bool ok = writeFileAtomically(path, journalCsv(batches), &reason);
        finishExport(ok, path, removable, reason);
    });
}

void JournalDialog::showPortions()
{
    const QModelIndexList selected = ui->journalTable->selectionModel()->selectedRows();
    // The pointer belongs to the model and is used only within this call, with no reload in
    // between. exportReport, whose writing may come later, takes a copy instead.
    const BatchRecord *batch = selected.isEmpty() ? nullptr : m_model->batchAt(selected.first().row());
    if (!batch) {
        showMessage(QStringLiteral("выберите партию в журнале"));
        return;
    }
    BatchPortions portions;
    JournalStore *store = m_model->store();
    if (!store || store->portionsOf(batch->id, portions) != 0) {
        showMessage(QStringLiteral("журнал не прочитан: %1").arg(store ? store->errorText() : QString()));
        return;
    }
    // The dialog is filled before it is opened, so it does not appear with the portions of the
    // batch shown before.
    m_portions->showBatch(batch->id, portions);
    m_portions->open();
}

void JournalDialog::exportReport()
{
    const QModelIndexList selected = ui->journalTable->selectionModel()->selectedRows();
    const BatchRecord *batch = selected.isEmpty() ? nullptr : m_model->batchAt(selected.first().row());
    if (!batch) {
        const QString text = QStringLiteral("выберите партию в журнале");
        showMessage(text);
        emit exportFailed(text);
        return;
    }
    // Copied because the folder question may stay open after this method returns, and a reload
    // meanwhile could leave the model's pointer invalid.
    BatchRecord record = *batch;
    JournalStore *store = m_model->store();
    // Without its portions the report says only what the record holds, as for a batch before the log.
    if (store && store->portionsOf(record.id, record.portions) != 0)
        record.portions = BatchPortions();
    // The record is fixed at the touch of the button, whereas m_lineName is read through this when
    // the file is written.
    chooseFolder([this, record](const QString &folder, bool removable) {
        // Batch 42 gives a name starting with "batch_42_". The time is written with hyphens, since
        // FAT-formatted media do not accept colons in file names.
        const QString path = QDir(folder).filePath(
            QStringLiteral("batch_%1_%2.pdf").arg(record.id).arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss"))));
        QString reason;
        const bool ok = writeBatchReportPdf(record, m_lineName, path, &reason);
        finishExport(ok, path, removable, reason);
    });
}
