// What leaves the panel: the CSV bytes, the write that never leaves half a
// file, the removable media offered, and the batch report as PDF.
#include "batchreport.h"
#include "batchstore.h"
#include "exportfolders.h"
#include "journalcsv.h"
#include "journalstore.h"
#include "linehistorywriter.h"
#include "pdftext.h"
#include "temporarydataroots.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

// Fills a store with three batches and reads them back: 1 finished, 2 without dosers, 3 still
// running. A failed init or open gives an empty list, which the callers catch by checking for
// three batches.
QList<BatchRecord> writeAndRead(const TemporaryDataRoots &roots)
{
    // SQLite creates a missing database file but not its folder, so the folder has to come first.
    QDir().mkpath(roots.dataDir() + QStringLiteral("/miscdb"));
    LineHistoryWriter w(BatchStore::pathUnder(roots.dataDir()));
    QList<BatchRecord> batches;
    if (!w.init())
        return batches;
    // Batches 1 and 2 are stopped before the next one starts. startBatch() looks the id up among
    // the unfinished batches, so just one may be open at that moment.
    QString id = w.startBatch("2024.05.01", "08:00", "30", {{"DoserInfoTable_1000", "1", "Цемент", "100", "10"}});
    w.countPortion(id, "DoserInfoTable_1000", "100.4");
    w.finishDoser(id, "DoserInfoTable_1000");
    w.stopBatch(id, "2024.05.01", "08:31");
    id = w.startBatch("2024.05.02", "09:00", "12.5", {});
    w.stopBatch(id, "2024.05.02", "09:05");
    // Never stopped, so its end stays empty. The name holds a semicolon, quotes and a line feed,
    // which the CSV test needs for quoting and the report test for HTML escaping.
    w.startBatch("2024.05.03", "10:00", "60", {{"DoserInfoTable_1000", "1", "Смесь; \"М-200\"\nвторая", "10", "1"}});
    JournalStore store(BatchStore::pathUnder(roots.dataDir()));
    if (store.open() == 0)
        store.readBatches({}, 0, -1, batches);
    return batches;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// test of the same name. Tests that need files make their own temporary folders, so they don't
// build on each other's results.
class TestJournalExport : public QObject
{
    Q_OBJECT
private slots:
    void csvBytes();
    void csvFields_data();
    void csvFields();
    void failedWriteLeavesNoFile();
    void removableMedia();
    void reportPdf();
    void reportTableWordsWhole_data();
    void reportTableWordsWhole();
    void reportListsEveryPortion_data();
    void reportListsEveryPortion();
};

// Compares the whole file byte for byte, so the byte order mark, the CRLF row ends and the column
// order are all fixed by this test.
void TestJournalExport::csvBytes()
{
    TemporaryDataRoots roots;
    const QList<BatchRecord> batches = writeAndRead(roots);
    QCOMPARE(batches.size(), 3);
    // Rows run from the newest batch to the oldest. Batch 3 has nothing counted, so its deviation
    // is 0 - 10 = -10; batch 1 gives 100.4 - 100 = 0.4. Batch 2 has no doser, yet keeps its row
    // with the six doser fields empty, so the state stays in the last column. The line feed inside
    // the quoted name is a bare one, unlike the row ends.
    const QByteArray expected =
        "\xEF\xBB\xBF"
        "номер партии;дата начала;время начала;дата окончания;время окончания;время партии, мин;дозатор;компонент;"
        "вес партии;вес порции;выполнено;отклонение;состояние\r\n"
        "3;2024.05.03;10:00;;;60;1;\"Смесь; \"\"М-200\"\"\nвторая\";10;1;0;-10;не завершено\r\n"
        "2;2024.05.02;09:00;2024.05.02;09:05;12.5;;;;;;;завершено\r\n"
        "1;2024.05.01;08:00;2024.05.01;08:31;30;1;Цемент;100;10;100.4;0.4;завершено\r\n";
    QCOMPARE(journalCsv(batches), expected);
}

// A field is quoted only if it holds the separator, a quote or a line break, and a quote inside is
// doubled. The comma needs no quoting because the separator is the semicolon.
void TestJournalExport::csvFields_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("plain") << "Цемент М-500" << QByteArray("Цемент М-500");
    QTest::newRow("empty") << "" << QByteArray();
    QTest::newRow("separator") << "a;b" << QByteArray("\"a;b\"");
    QTest::newRow("quote") << "6\" pipe" << QByteArray("\"6\"\" pipe\"");
    QTest::newRow("line feed") << "a\nb" << QByteArray("\"a\nb\"");
    QTest::newRow("carriage return") << "a\rb" << QByteArray("\"a\rb\"");
    QTest::newRow("comma stays") << "1,5" << QByteArray("1,5");
}

void TestJournalExport::csvFields()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, field);
    QCOMPARE(csvField(text), field);
}

// Checks a write that works, one into a folder that does not exist and one into a folder that
// refuses new files. After a failure there must be a reason for the operator and nothing under the
// final name.
void TestJournalExport::failedWriteLeavesNoFile()
{
    QTemporaryDir dir;
    // The time is written with dashes and padded to two digits: 8:30:05 becomes 08-30-05.
    const QString good = dir.filePath(journalCsvFileName(QDateTime(QDate(2024, 5, 1), QTime(8, 30, 5))));
    QCOMPARE(QFileInfo(good).fileName(), QStringLiteral("batches_2024-05-01_08-30-05.csv"));
    QString reason;
    QVERIFY(writeFileAtomically(good, "abc", &reason));
    QFile f(good);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("abc"));
    // The folder holds the finished file alone, so a temporary file used on the way must be gone.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QFileInfo(good).fileName()});

    const QString missingFolder = dir.filePath("gone/batches.csv");
    QVERIFY(!writeFileAtomically(missingFolder, "abc", &reason));
    QVERIFY(!reason.isEmpty());
    QVERIFY(!QFile::exists(missingFolder));

    // A folder without write permission: nothing under the final name, no leftovers.
    QDir().mkpath(dir.filePath("locked"));
    // Read and execute rights let the test list the folder afterwards, while creating a file in it
    // fails.
    QFile::setPermissions(dir.filePath("locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // Root can write despite the permission bits, so the failure cannot be provoked and the rest
    // is skipped.
    if (QFileInfo(dir.filePath("locked")).isWritable())
        QSKIP("running as root: permissions do not stop the write");
    QVERIFY(!writeFileAtomically(dir.filePath("locked/batches.csv"), "abc", &reason));
    // Hidden files are listed too, since a temporary file may have a name that starts with a dot.
    QVERIFY(QDir(dir.filePath("locked")).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// Feeds a made-up mount table to the lookup. A folder is offered only if it is mounted below one
// of the given roots and also exists.
void TestJournalExport::removableMedia()
{
    QTemporaryDir dir;
    const QString media = dir.filePath("media");
    const QString runMedia = dir.filePath("run/media");
    QVERIFY(QDir().mkpath(media + "/usb stick"));
    QVERIFY(QDir().mkpath(runMedia + "/operator/FLASH"));
    QVERIFY(QDir().mkpath(dir.filePath("mnt/data")));
    const QString mounts = dir.filePath("mounts");
    QFile f(mounts);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("/dev/root / ext4 rw 0 0\n");
    // A mount table writes a space as \040, because plain spaces separate its fields. The expected
    // result below has the real space back. The replace covers a temporary path that itself
    // contains spaces.
    f.write(QFile::encodeName("/dev/sdb1 " + QString(media).replace(' ', "\\040") + "/usb\\040stick vfat rw 0 0\n"));
    f.write(QFile::encodeName("/dev/sdc1 " + runMedia + "/operator/FLASH vfat rw 0 0\n"));
    // This folder exists and is mounted, but lies outside both roots, so it must not be offered.
    f.write(QFile::encodeName("/dev/sdd1 " + dir.filePath("mnt/data") + " ext4 rw 0 0\n"));
    // Listed in the table, but its folder was never created, so it must be left out.
    f.write(QFile::encodeName("/dev/sde1 " + media + "/unplugged vfat rw 0 0\n"));
    f.close();
    QCOMPARE(removableMediaFolders({media, runMedia}, mounts),
             (QStringList{media + "/usb stick", runMedia + "/operator/FLASH"}));
    // An unreadable mount table means no media, not an error.
    QVERIFY(removableMediaFolders({media, runMedia}, dir.filePath("no-such-file")).isEmpty());
}

// Writes a report for each of the three batches and searches the text taken back out of the PDF.
// The escaping is checked on the HTML instead, where the entities are still visible.
void TestJournalExport::reportPdf()
{
    TemporaryDataRoots roots;
    const QList<BatchRecord> batches = writeAndRead(roots);
    QCOMPARE(batches.size(), 3);
    QTemporaryDir dir;
    for (const BatchRecord &b : batches) {
        const QString path = dir.filePath(QStringLiteral("batch-%1.pdf").arg(b.id));
        QString reason;
        QVERIFY2(writeBatchReportPdf(b, QStringLiteral("Линия"), path, &reason), qPrintable(reason));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray pdf = f.readAll();
        QVERIFY(pdf.startsWith("%PDF-"));
        const QString text = pdfText(pdf);
        QVERIFY2(text.contains(QStringLiteral("№%1").arg(b.id)), qPrintable(text));
        // pdfText() drops white space, so the expected state must lose its space as well: "не
        // завершено" is searched for as "незавершено". The phrase on the next line is joined for
        // the same reason.
        QVERIFY(text.contains(batchStateText(b.state()).remove(QLatin1Char(0x20))));
        QVERIFY(text.contains(QStringLiteral("нехранятся")));
    }
    // The list is newest first, so index 0 is batch 3 with the quotes in its name, and index 1
    // further down is batch 2, which has no doser.
    QVERIFY(!batchReportHtml(batches.at(0), "Линия").contains(QStringLiteral("Смесь; \"М")));
    QVERIFY(batchReportHtml(batches.at(0), "Линия").contains(QStringLiteral("Смесь; &quot;М")));
    QVERIFY(batchReportHtml(batches.at(1), "Линия").contains(QStringLiteral("нет записей дозаторов")));
}

// The rows vary the two flags that decide the state, and the last one combines a long name with
// the widest weights to press the column widths. Its name may wrap between words, but not inside
// one.
void TestJournalExport::reportTableWordsWhole_data()
{
    QTest::addColumn<QString>("component");
    QTest::addColumn<QString>("weight");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("ended");
    QTest::newRow("finished") << "Цемент" << "100.4" << true << true;
    QTest::newRow("stopped by the operator") << "Песок" << "12.5" << false << true;
    QTest::newRow("unfinished") << "Щебень" << "1" << false << false;
    QTest::newRow("a long name, the longest weights") << "Смесь сухая строительная М-200 фракции 5-20"
                                                       << "999999.999" << false << true;
}

// Every word of the doser table stands on one line of the PDF, units named.
void TestJournalExport::reportTableWordsWhole()
{
    QFETCH(QString, component);
    QFETCH(QString, weight);
    QFETCH(bool, finished);
    QFETCH(bool, ended);
    // Built by hand, without a store, so the record can hold any mix of weights and states.
    BatchRecord b;
    b.id = 123456;
    b.startDate = "2024.05.01";
    b.startTime = "08:00";
    // Without an end date the batch counts as still running. A batch that has ended with an
    // unfinished doser is the case stopped by the operator.
    if (ended) {
        b.endDate = "2024.05.01";
        b.endTime = "08:31";
    }
    b.hasLineRow = true;
    b.batchTime = "9999";
    DoserRecord d;
    d.doserId = "1";
    d.component = component;
    d.taskWeight = weight;
    d.doseWeight = weight;
    d.doneWeight = weight;
    d.finished = finished;
    b.dosers = {d, d};
    // Marks the batch as one that has a portion log, so that the two rows added below are printed
    // and the portion table's words can be checked as well.
    b.portions.beforeLog = false;
    for (int n : {1, 2}) {
        PortionRow p;
        p.batchId = b.id;
        p.doser = d.doserId;
        p.number = n;
        p.orderedAt = p.countedAt = QStringLiteral("2024-05-01T08:00:00.000+03:00");
        p.ordered = p.made = weight;
        p.countedBy = PortionCountedBy::LastDose;
        b.portions.rows.append(p);
    }

    QTemporaryDir dir;
    const QString path = dir.filePath("batch.pdf");
    QString reason;
    QVERIFY2(writeBatchReportPdf(b, QStringLiteral("Линия"), path, &reason), qPrintable(reason));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));

    // The lines from the doser table's heading to the end; white space is no glyph there.
    QStringList lines;
    bool inTable = false;
    // Each run is copied, because its text is stripped of white space in place.
    for (PdfTextRun run : pdfTextRuns(f.readAll())) {
        run.text.remove(QRegularExpression(QStringLiteral("\\s")));
        // Stays true once the heading has been met, so the heading and all later runs are
        // collected.
        inTable = inTable || run.text == QStringLiteral("Дозаторы");
        if (inTable)
            lines << run.text;
    }
    QVERIFY(!lines.isEmpty());

    // The headings, the split timestamp, the way of counting and the doser's own values, joined by
    // spaces and then split into single words. A cell may therefore wrap between words without
    // failing the test.
    const QString cells = QStringLiteral("дозатор компонент вес партии (ед. дозатора) вес порции (ед. дозатора) "
                                         "выполнено (ед. дозатора) отклонение (ед. дозатора) состояние "
                                         "№ заказ учёт заказано (ед. дозатора) набрано (ед. дозатора) "
                                         "отклонение (ед. дозатора) учтено по 2024-05-01 08:00:00.000 ответ дозатора ")
                          + d.doserId + ' ' + component + ' ' + weight + ' ' + d.deviation() + ' '
                          + batchStateText(b.doserState(d));
    for (const QString &word : cells.split(' ', Qt::SkipEmptyParts)) {
        // A word broken by a narrow column ends up in two runs, and neither of them contains it
        // whole.
        const bool whole = std::any_of(lines.cbegin(), lines.cend(),
                                       [&word](const QString &line) { return line.contains(word); });
        QVERIFY2(whole, qPrintable(QStringLiteral("\"%1\" broken in: %2").arg(word, lines.join(" | "))));
    }
    // The note has to match a complete run, so it must stand on one line by itself.
    QVERIFY(lines.contains(QStringLiteral("ед.дозатора—единицавеса,заданнаянадозаторе;журналпартийеёнехранит.")));
}

void TestJournalExport::reportListsEveryPortion_data()
{
    QTest::addColumn<bool>("beforeLog");
    QTest::newRow("a batch with its log") << false;
    QTest::newRow("a batch before the log") << true;
}

// Each portion of the log in the PDF's text with its weights, the chart's
// legend beside them; a batch from before the log says so and lists none.
void TestJournalExport::reportListsEveryPortion()
{
    QFETCH(bool, beforeLog);
    TemporaryDataRoots roots;
    BatchStore store(roots.dataDir() + QStringLiteral("/data.db"));
    const QString table = QStringLiteral("DoserInfoTable_1000");
    // The row exists before createTables() adds the log, which makes it a batch from before the
    // log. The NULL id lets SQLite number it 1, the id used in the rest of the test; in the other
    // case addBatch() writes the first row of an empty table.
    if (beforeLog) // a batch the file held when the log began
        QVERIFY(store.database().query("CREATE TABLE ButchInfoTable (id INTEGER PRIMARY KEY, startDate TEXT, "
                                       "startTime TEXT, endDate TEXT, endTime TEXT); INSERT INTO ButchInfoTable "
                                       "VALUES (NULL, '2024.05.01', '08:00', '', '');")
                == 0);
    QCOMPARE(store.createTables({table}), int(BatchStore::TablesReady));
    if (!beforeLog)
        QVERIFY(store.addBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00")));
    // A task of 400 in doses of 10 makes the 40 orders of the loop below.
    QVERIFY(store.addDoserRow(table, QStringLiteral("1"), 1, QStringLiteral("Цемент"), 400, 10, 3));
    double done = 0;
    QStringList made;
    for (int i = 1; i <= 40; ++i) {
        // Each order is either dropped or counted before the next one is placed.
        QVERIFY(store.orderPortion(table, QStringLiteral("1"), 10, 3, 0.05, 0.05));
        // The thirteenth order is dropped, so 39 weights are counted and expected in the report.
        if (i == 13) {
            QVERIFY(store.dropOrder(table, QStringLiteral("1")));
            continue;
        }
        // Runs from 9.901 for i = 1 to 9.940 for i = 40. At three decimals no two are alike, so
        // finding a weight in the PDF proves that its own portion was printed.
        const double weight = 9.9 + i / 1000.0; // each portion's weight its own
        done += weight;
        made << QString::number(weight, 'f', 3);
        // The store gets the running total together with the single portion. Only the last one is
        // marked as counted at a stop, which the final check looks for.
        QVERIFY(store.countPortions(table, QStringLiteral("1"), done, 3, 0,
                                    {{weight, i == 40 ? PortionCountedBy::AtStop : PortionCountedBy::LastDose, i,
                                      QDateTime::currentDateTime()}}));
    }
    // Reads the file through a separate store, as the journal would, while the writing one is
    // still open.
    JournalStore journal(store.path());
    QCOMPARE(journal.open(), 0);
    BatchRecord b;
    bool found = false;
    QCOMPARE(journal.readBatch(1, b, found), 0);
    QVERIFY(found);
    // The portions come from a call of their own after readBatch(); the report prints what this
    // call puts in the record.
    QCOMPARE(journal.portionsOf(1, b.portions), 0);
    QCOMPARE(b.portions.beforeLog, beforeLog);

    QTemporaryDir dir;
    const QString path = dir.filePath("batch.pdf");
    QString reason;
    QVERIFY2(writeBatchReportPdf(b, QStringLiteral("Линия"), path, &reason), qPrintable(reason));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QStringList runs;
    for (PdfTextRun run : pdfTextRuns(f.readAll()))
        runs << run.text.remove(QRegularExpression(QStringLiteral("\\s")));
    // The bar keeps neighbouring runs apart, so a phrase cannot be matched across two of them.
    const QString text = runs.join(QLatin1Char('|'));
    QCOMPARE(text.contains(QStringLiteral("доведенияжурналапорций")), beforeLog);
    QCOMPARE(runs.contains(QStringLiteral("допуск")), !beforeLog); // the chart's legend
    // The weight must be a complete run of its own. The comparison turns with the case: with a log
    // every weight has to be found, and for a batch from before the log none may be.
    for (const QString &weight : std::as_const(made))
        QVERIFY2(runs.contains(weight) != beforeLog, qPrintable(weight + QStringLiteral(" in ") + text));
    QCOMPARE(text.contains(QStringLiteral("останове")), !beforeLog); // the last portion, counted at a stop
}

// Supplies main() with a Qt application object. The .moc file has to be included below because the
// Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(TestJournalExport)
#include "tst_journalexport.moc"
