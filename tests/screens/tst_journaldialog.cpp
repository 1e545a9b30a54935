// The journal dialog on a data.db the line wrote: rows and states, the date
// filter, paging under the arrows, and exports by taps.
#include "batchstore.h"
#include "journaldialog.h"
#include "journalmodel.h"
#include "portionchartwidget.h"
#include "portionsdialog.h"
#include "linehistorywriter.h"
#include "temporarydataroots.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Read from the environment at every call and not kept, because each test makes temporary roots of
// its own. Call it while those roots exist.
QString primaryRoot()
{
    return qEnvironmentVariable("BATCHPANEL_DATA_DIR");
}

// Counted back from today, so the filter's periods hold whenever the test is run. The year comes
// first, so the dates sort as text in time order.
QString day(int daysAgo)
{
    return QDate::currentDate().addDays(-daysAgo).toString("yyyy.MM.dd");
}

// Batches on days 30, 3 and 0 before today, then `more` old ones for paging.
void writeStore(int more = 0)
{
    // The miscdb folder must exist already, since SQLite creates a database file but not its
    // folder; each caller makes it first.
    LineHistoryWriter w(BatchStore::pathUnder(primaryRoot()));
    QVERIFY(w.init());
    // The old batches share one transaction, because a commit for each of them would make the
    // paging test slow. With more = 0 it is simply empty.
    QVERIFY(w.exec("BEGIN;"));
    // The old batches are written first, so the three dated ones get the highest numbers: 1, 2 and
    // 3 when more is 0.
    for (int i = 0; i < more; ++i) {
        const QString id = w.startBatch("2020.01.01", "07:00", "10", {{"DoserInfoTable_1000", "1", "Старое", "10", "1"}}, false);
        QVERIFY(w.stopBatch(id, "2020.01.01", "07:10"));
    }
    QVERIFY(w.exec("COMMIT;"));
    // Counted to 100.4 of 100 and its doser finished before the stop, so it reads as completed
    // with a deviation of 0.4.
    QString id = w.startBatch(day(30), "08:00", "30", {{"DoserInfoTable_1000", "1", "Цемент", "100", "10"}});
    QVERIFY(w.countPortion(id, "DoserInfoTable_1000", "100.4"));
    QVERIFY(w.finishDoser(id, "DoserInfoTable_1000"));
    QVERIFY(w.stopBatch(id, day(30), "08:31"));
    // Stopped after one portion of 2.5 out of 12.5 with its doser unfinished, so it reads as
    // stopped by the operator with a deviation of 2.5 - 12.5 = -10.
    id = w.startBatch(day(3), "09:00", "12.5", {{"DoserInfoTable_1000", "1", "Песок", "12.5", "2.5"}});
    QVERIFY(w.countPortion(id, "DoserInfoTable_1000", "2.5"));
    QVERIFY(w.stopBatch(id, day(3), "09:05"));
    // Never stopped, so it has no end time and reads as not completed. The semicolon and the
    // quotes in the component's name are there for the CSV export to escape.
    QVERIFY(!w.startBatch(day(0), "10:00", "60", {{"DoserInfoTable_1000", "1", "Щебень; \"фр. 5-20\"", "10", "1"}}).isEmpty());
}

// "в CSV" asks what to write; the operator taps the answer.
void chooseCsv(JournalDialog &dialog, const char *button)
{
    QPushButton *choice = nullptr;
    // The button may not exist until the choice is offered, so it is looked up again at each try
    // and tested for null before its visibility.
    QTRY_VERIFY((choice = dialog.findChild<QPushButton *>(button)) && choice->isVisible());
    QTest::mouseClick(choice, Qt::LeftButton);
}

} // namespace

// Each test writes a store, opens the dialog on it and works it with mouse clicks on widgets found
// by object name. Renaming a widget in the dialog therefore breaks these tests.
class TestJournalDialog : public QObject
{
    Q_OBJECT
private slots:
    void rowsAndStates();
    void dateFilter_data();
    void dateFilter();
    void pagesUnderTheArrows();
    void exportsByTaps();
    void emptyStore();
    void portionsByTaps();
};

void TestJournalDialog::rowsAndStates()
{
    TemporaryDataRoots roots;
    QDir().mkpath(roots.dataDir() + "/miscdb");
    writeStore();
    JournalDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    JournalModel *m = dialog.model();
    QCOMPARE(m->rowCount(), 3);
    const auto cell = [m](int row, int column) { return m->index(row, column).data().toString(); };
    // The newest batch comes first, so row 0 is batch 3 and row 2 is batch 1.
    QCOMPARE(cell(0, JournalModel::Number), QStringLiteral("3"));
    QCOMPARE(cell(0, JournalModel::Start), day(0) + "\n10:00");
    QCOMPARE(cell(0, JournalModel::End), QString());
    QCOMPARE(cell(0, JournalModel::State), QStringLiteral("не завершено"));
    QCOMPARE(cell(0, JournalModel::Component), QStringLiteral("Щебень; \"фр. 5-20\""));
    QCOMPARE(cell(1, JournalModel::State), QStringLiteral("остановлено оператором"));
    QCOMPARE(cell(1, JournalModel::Deviation), QStringLiteral("-10"));
    QCOMPARE(cell(2, JournalModel::State), QStringLiteral("завершено"));
    QCOMPARE(cell(2, JournalModel::TaskWeight), QStringLiteral("100"));
    QCOMPARE(cell(2, JournalModel::DoseWeight), QStringLiteral("10"));
    QCOMPARE(cell(2, JournalModel::DoneWeight), QStringLiteral("100.4"));
    QCOMPARE(cell(2, JournalModel::Deviation), QStringLiteral("0.4"));
    QCOMPARE(dialog.findChild<QLabel *>("countLabel")->text(), QStringLiteral("партий: 3"));
}

// The three batches are 0, 3 and 30 days old, so each wider period adds exactly one more number.
void TestJournalDialog::dateFilter_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QStringList>("numbers");
    QTest::newRow("today") << "todayButton" << QStringList{"3"};
    QTest::newRow("7 days") << "weekButton" << QStringList{"3", "2"};
    QTest::newRow("all") << "allButton" << QStringList{"3", "2", "1"};
}

void TestJournalDialog::dateFilter()
{
    QFETCH(QString, button);
    QFETCH(QStringList, numbers);
    TemporaryDataRoots roots;
    QDir().mkpath(roots.dataDir() + "/miscdb");
    writeStore();
    JournalDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Starts from the narrowest period, so the 7 days and all buttons have to bring rows back to
    // pass.
    dialog.setPeriod(JournalDialog::Today);
    QTest::mouseClick(dialog.findChild<QPushButton *>(button), Qt::LeftButton);
    QStringList shown;
    for (int r = 0; r < dialog.model()->rowCount(); ++r)
        shown.append(dialog.model()->index(r, JournalModel::Number).data().toString());
    QCOMPARE(shown, numbers);
}

void TestJournalDialog::pagesUnderTheArrows()
{
    TemporaryDataRoots roots;
    QDir().mkpath(roots.dataDir() + "/miscdb");
    // Two full pages of old batches and the three dated ones, so the last page is a short one of
    // three.
    writeStore(JournalModel::pageSize * 2);
    JournalDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    JournalModel *m = dialog.model();
    QCOMPARE(m->totalBatches(), JournalModel::pageSize * 2 + 3);
    // Showing the dialog loads the first page only, while the total already counts every batch.
    QCOMPARE(m->loadedBatches(), JournalModel::pageSize);
    auto *up = dialog.findChild<QPushButton *>("upButton");
    auto *down = dialog.findChild<QPushButton *>("downButton");
    QVERIFY(!up->isEnabled());
    QVERIFY(down->isEnabled());
    // Held down, the arrow repeats until the last batch is in sight.
    QTest::mousePress(down, Qt::LeftButton);
    // The button is pressed and not released, so its auto-repeat does the scrolling while this
    // wait runs the event loop. The message gives the loaded batches, the scroll position and its
    // maximum, which shows where it got stuck.
    QTRY_VERIFY2_WITH_TIMEOUT(!down->isEnabled(), qPrintable(QStringLiteral("%1 %2 %3").arg(m->loadedBatches()).arg(dialog.findChild<QTableView *>("journalTable")->verticalScrollBar()->value()).arg(dialog.findChild<QTableView *>("journalTable")->verticalScrollBar()->maximum())), 60000);
    QTest::mouseRelease(down, Qt::LeftButton);
    // The down arrow may go dead only when all pages are loaded, not at the bottom of the pages
    // loaded so far.
    QCOMPARE(m->loadedBatches(), m->totalBatches());
    QVERIFY(up->isEnabled());
    const auto *view = dialog.findChild<QTableView *>("journalTable");
    // Looks just inside the lower left corner of the viewport; the row found there must be the
    // last one, so the final batch is really in sight.
    QCOMPARE(view->indexAt(view->viewport()->rect().bottomLeft() + QPoint(1, -2)).row(), m->rowCount() - 1);
    QTest::mouseClick(up, Qt::LeftButton);
    QVERIFY(down->isEnabled());
}

void TestJournalDialog::exportsByTaps()
{
    TemporaryDataRoots roots;
    QDir().mkpath(roots.dataDir() + "/miscdb");
    writeStore();
    QTemporaryDir media;
    // The STICK folder exists from the start but is not in the mounts file yet, so the first
    // export must not offer it: a folder alone does not count as a medium.
    QVERIFY(QDir().mkpath(media.filePath("media/STICK")));
    const QString mounts = media.filePath("mounts");
    QFile f(mounts);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();

    JournalDialog dialog;
    dialog.setMediaSearch({media.filePath("media")}, mounts);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy exported(&dialog, &JournalDialog::exported);
    auto *message = dialog.findChild<QMessageBox *>("messageBox");

    // Nothing mounted: the data root's export folder, and the operator is told so.
    QTest::mouseClick(dialog.findChild<QPushButton *>("csvButton"), Qt::LeftButton);
    chooseCsv(dialog, "csvBatchesButton");
    // The export is waited for by its signal, which also carries the path of the file written.
    QTRY_COMPARE(exported.size(), 1);
    QString path = exported.at(0).at(0).toString();
    QVERIFY(path.startsWith(roots.dataDir() + "/export/batches_"));
    QTRY_VERIFY(message->isVisible());
    QVERIFY(message->text().contains(QStringLiteral("съёмный носитель не подключён")));
    QFile csv(path);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QByteArray bytes = csv.readAll();
    // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding of the Cyrillic text.
    QVERIFY(bytes.startsWith("\xEF\xBB\xBFномер партии;"));
    // One header and three batches make four lines, each closed by CR LF.
    QCOMPARE(bytes.count("\r\n"), 4);
    // A field holding the separator or quotes is enclosed in quotes and its inner quotes are
    // doubled.
    QVERIFY(bytes.contains("\"Щебень; \"\"фр. 5-20\"\"\""));
    message->accept();

    // A stick mounted: the operator taps it, the report of the selected batch goes there.
    QVERIFY(f.open(QIODevice::WriteOnly));
    // One line in the form of /proc/mounts: device, mount point, file system, options and two
    // numbers. Opening for writing emptied the file first, and closing it puts the line on disk
    // before the dialog looks.
    f.write(QFile::encodeName("/dev/sdb1 " + media.filePath("media/STICK") + " vfat rw 0 0\n"));
    f.close();
    auto *view = dialog.findChild<QTableView *>("journalTable");
    // Row 2 is batch 1, the oldest, which is why the report's name below begins with batch_1_.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(dialog.model()->index(2, 3)).center());
    auto *report = dialog.findChild<QPushButton *>("reportButton");
    QTRY_VERIFY(report->isEnabled());
    QTest::mouseClick(report, Qt::LeftButton);
    QPushButton *stick = nullptr;
    QTRY_VERIFY((stick = dialog.findChild<QPushButton *>("mediaButton0")) && stick->isVisible());
    QCOMPARE(stick->text(), QStringLiteral("STICK"));
    QTest::mouseClick(stick, Qt::LeftButton);
    QTRY_COMPARE(exported.size(), 2);
    path = exported.at(1).at(0).toString();
    QVERIFY(path.startsWith(media.filePath("media/STICK") + "/batch_1_"));
    QVERIFY(path.endsWith(".pdf"));
    QFile pdf(path);
    QVERIFY(pdf.open(QIODevice::ReadOnly));
    // Every PDF file starts with these five bytes; the content of the report is not checked
    // further.
    QVERIFY(pdf.read(5) == "%PDF-");

    // A medium that cannot be written: a clear message, no file.
    QFile::setPermissions(media.filePath("media/STICK"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // The folder can be entered and read but not written. Root is not held back by permissions, so
    // the rest is skipped there; the checks above have already run.
    if (QFileInfo(media.filePath("media/STICK")).isWritable())
        QSKIP("running as root: permissions do not stop the write");
    QSignalSpy failed(&dialog, &JournalDialog::exportFailed);
    // The message of the previous export is closed before the next tap.
    message->accept();
    QTest::mouseClick(dialog.findChild<QPushButton *>("csvButton"), Qt::LeftButton);
    chooseCsv(dialog, "csvBatchesButton");
    QTRY_VERIFY((stick = dialog.findChild<QPushButton *>("mediaButton0")) && stick->isVisible());
    QTest::mouseClick(stick, Qt::LeftButton);
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY(failed.at(0).at(0).toString().startsWith(QStringLiteral("не удалось записать файл")));
}

// Neither the folder nor a store is written here, so the dialog opens with no batches: the count
// is 0, and there is nothing to export or scroll to.
void TestJournalDialog::emptyStore()
{
    TemporaryDataRoots roots;
    JournalDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.model()->rowCount(), 0);
    QCOMPARE(dialog.findChild<QLabel *>("countLabel")->text(), QStringLiteral("партий: 0"));
    QVERIFY(!dialog.findChild<QPushButton *>("csvButton")->isEnabled());
    QVERIFY(!dialog.findChild<QPushButton *>("downButton")->isEnabled());
}

// The touched batch's portions in their dialog, table and chart, and "в CSV"
// writing the portions of the batches shown.
void TestJournalDialog::portionsByTaps()
{
    TemporaryDataRoots roots;
    QDir().mkpath(roots.dataDir() + "/miscdb");
    writeStore();
    {
        // The store is closed at the end of this block, before the dialog reads the file.
        BatchStore store(BatchStore::pathUnder(primaryRoot()));
        const QString table = QStringLiteral("DoserInfoTable_1000");
        // Batch 2 gets two orders of 2.5: one counted at 2.4, which is 0.1 short, and one dropped
        // without a count.
        QVERIFY(store.orderPortion(table, "2", 2.5, 1, 0.1, 0.1));
        QVERIFY(store.countPortions(table, "2", 2.4, 1, 0, {{2.4, PortionCountedBy::LastDose, 3, QDateTime::currentDateTime()}}));
        QVERIFY(store.orderPortion(table, "2", 2.5, 1, 0.1, 0.1));
        QVERIFY(store.dropOrder(table, "2"));
    }
    JournalDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *portionsButton = dialog.findChild<QPushButton *>("portionsButton");
    QCOMPARE(portionsButton->text(), QStringLiteral("порции"));
    QVERIFY(!portionsButton->isEnabled()); // no batch touched yet
    auto *view = dialog.findChild<QTableView *>("journalTable");
    // Row 1 is batch 2, the one with the logged portions.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(dialog.model()->index(1, 3)).center());
    QTRY_VERIFY(portionsButton->isEnabled());
    QTest::mouseClick(portionsButton, Qt::LeftButton);
    auto *portions = dialog.findChild<PortionsDialog *>("portionsDialog");
    QTRY_VERIFY(portions->isVisible());
    auto *table = portions->findChild<QTableWidget *>("portionTable");
    QVERIFY(table->isVisible());
    // The dropped order keeps its row and is shown as not carried out.
    QCOMPARE(table->rowCount(), 2);
    const QStringList first{table->item(0, 0)->text(), table->item(0, 3)->text(), table->item(0, 4)->text(),
                            table->item(0, 5)->text(), table->item(0, 6)->text()};
    QCOMPARE(first, (QStringList{"1", "2.5", "2.4", "-0.1", QStringLiteral("ответ дозатора")}));
    QCOMPARE(table->item(1, 6)->text(), QStringLiteral("не выполнена"));
    QCOMPARE(portions->chart()->rows().size(), 2);
    // The chart is given at least the width it asks for, so its portions are not squeezed
    // together.
    QVERIFY(portions->chart()->width() >= portions->chart()->neededWidth());
    QTest::mouseClick(portions->findChild<QPushButton *>("closeButton"), Qt::LeftButton);
    QTRY_VERIFY(!portions->isVisible());

    // Batch 1, written before any portion was logged: no portions, said so.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(dialog.model()->index(2, 3)).center());
    // The same portions dialog is used again, so the table from batch 2 has to be hidden and
    // replaced by the note.
    QTest::mouseClick(portionsButton, Qt::LeftButton);
    QTRY_VERIFY(portions->isVisible());
    QVERIFY(!table->isVisible());
    QCOMPARE(portions->findChild<QLabel *>("noteLabel")->text(), QStringLiteral("Отсчитанных порций нет."));
    portions->accept();

    QSignalSpy exported(&dialog, &JournalDialog::exported);
    QTest::mouseClick(dialog.findChild<QPushButton *>("csvButton"), Qt::LeftButton);
    chooseCsv(dialog, "csvPortionsButton");
    QTRY_COMPARE(exported.size(), 1);
    const QString path = exported.at(0).at(0).toString();
    QVERIFY(path.startsWith(roots.dataDir() + "/export/portions_"));
    QFile csv(path);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QByteArray bytes = csv.readAll();
    QVERIFY(bytes.startsWith("\xEF\xBB\xBFномер партии;дозатор;порция;"));
    // One header and the two portions of batch 2; batches 1 and 3 are in the list too but have no
    // portions to add.
    QCOMPARE(bytes.count("\r\n"), 3);
    // The values as stored above: ordered 2.5, counted 2.4, the difference, how it was counted,
    // the 3 given with the count and the two 0.1 given with the order.
    QVERIFY(bytes.contains(";2.5;2.4;-0.1;ответ дозатора;3;0.1;0.1\r\n"));
}

QTEST_MAIN(TestJournalDialog)
#include "tst_journaldialog.moc"
