// batchjournal as the plant's IT runs it: arguments, exit codes, the CSV and
// PDF it writes, and a run while the line holds data.db.
#include "batchjournaloptions.h"
#include "batchstore.h"
#include "linehistorywriter.h"
#include "pdftext.h"
#include "temporarydataroots.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

struct Run
{
    // Stays -1 when the tool could not be started, ran past the time limit or crashed, so it
    // cannot be mistaken for one of the codes 0, 1 and 2 the tests expect.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the tool to its end and collects both streams. The child inherits this process's
// environment, so the folders set by a living TemporaryDataRoots reach it when no --data-dir is
// given. If the wait fails, the streams are returned empty and the QProcess destructor ends a tool
// that is still running.
Run runTool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(BATCHJOURNAL_PATH), arguments);
    Run run;
    if (!process.waitForFinished(120000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Builds the store that several tests read: batches 1, 2 and 3, dated two days apart, so that a
// range from 2024.05.02 to 2024.05.04 picks batch 2 alone. The writer is local and gone before the
// caller starts the tool. Expected rows further down depend on these weights, dates and names.
void writeStore(const QString &root)
{
    QDir().mkpath(root + QStringLiteral("/miscdb"));
    LineHistoryWriter w(BatchStore::pathUnder(root));
    QVERIFY(w.init());
    QString id = w.startBatch("2024.05.01", "08:00", "30", {{"DoserInfoTable_1000", "1", "Цемент", "100", "10"}});
    // Batch 1 counted by the doser's answers, batch 2 with an order never carried out, batch 3 one under way.
    const QString table = QStringLiteral("DoserInfoTable_1000");
    const QDateTime at = QDateTime::currentDateTime();
    QVERIFY(w.store().orderPortion(table, id, 50, 0, 1, 1));
    // The weight after the id is the running total, not the portion: 51 made of 50 ordered, then
    // 49 of 49, so the totals are 51 and 100. The 4 and 5 are the dose counter values that belong
    // to the two portions.
    QVERIFY(w.store().countPortions(table, id, 51, 0, 0, {{51, PortionCountedBy::LastDose, 4, at}}));
    QVERIFY(w.store().orderPortion(table, id, 49, 0, 1, 1));
    QVERIFY(w.store().countPortions(table, id, 100, 0, 0, {{49, PortionCountedBy::LastDose, 5, at}}));
    QVERIFY(w.finishDoser(id, "DoserInfoTable_1000"));
    QVERIFY(w.stopBatch(id, "2024.05.01", "08:30"));
    // Stopped without finishDoser and with its order dropped: the list calls this batch stopped by
    // the operator.
    id = w.startBatch("2024.05.03", "09:00", "20", {{"DoserInfoTable_1000", "1", "Песок", "50", "5"}});
    QVERIFY(w.store().orderPortion(table, id, 5, 3));
    QVERIFY(w.store().dropOrder(table, id));
    QVERIFY(w.stopBatch(id, "2024.05.03", "09:10"));
    // There is no stopBatch here, so the list shows - as the end time, and the order is left
    // neither counted nor dropped.
    id = w.startBatch("2024.05.05", "10:00", "20", {{"DoserInfoTable_1000", "1", "Щебень", "50", "5"}});
    QVERIFY(!id.isEmpty());
    QVERIFY(w.store().orderPortion(table, id, 5, 3, 0.05, 0.05));
}

} // namespace

class TestBatchJournal : public QObject
{
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void refusals_data();
    void refusals();
    void lastValueCounts();
    void helpPrintsTheUsage();
    void portionsCsvReadsBackAsTheLog_data();
    void portionsCsvReadsBackAsTheLog();
    void exitCodes_data();
    void exitCodes();
    void defaultRootIsThePanels();
    void runsWhileTheLineWrites();
    void lineOfThree();
};

// usable says whether the parser returns no reason. Together the rows hold these rules: exactly
// one of --list, --csv and --pdf; --pdf only with --batch; --portions only with --csv; --batch
// only beside --pdf or --portions. --help is accepted without a mode.
void TestBatchJournal::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("usable");
    QTest::newRow("list") << QStringList{"--list"} << true;
    QTest::newRow("csv with range") << QStringList{"--data-dir", "/x", "--from", "2024.01.01", "--to=2024.12.31", "--csv", "a.csv"} << true;
    QTest::newRow("pdf") << QStringList{"--pdf", "a.pdf", "--batch", "3"} << true;
    QTest::newRow("nothing to do") << QStringList{"--from", "2024.01.01"} << false;
    QTest::newRow("two modes") << QStringList{"--list", "--csv", "a.csv"} << false;
    QTest::newRow("pdf without batch") << QStringList{"--pdf", "a.pdf"} << false;
    QTest::newRow("batch without pdf") << QStringList{"--list", "--batch", "1"} << false;
    QTest::newRow("portions") << QStringList{"--portions", "--csv", "p.csv"} << true;
    QTest::newRow("portions of a batch") << QStringList{"--csv", "p.csv", "--portions", "--batch", "2"} << true;
    QTest::newRow("portions without csv") << QStringList{"--portions", "--list"} << false;
    QTest::newRow("portions of a pdf") << QStringList{"--portions", "--pdf", "a.pdf", "--batch", "2"} << false;
    QTest::newRow("batch with csv alone") << QStringList{"--csv", "a.csv", "--batch", "2"} << false;
    QTest::newRow("bad batch") << QStringList{"--pdf", "a.pdf", "--batch", "x"} << false;
    QTest::newRow("bad date") << QStringList{"--list", "--from", "01.05.2024"} << false;
    // The text fits yyyy.MM.dd, but February has no 30th day, so a check of the pattern alone
    // would let it through.
    QTest::newRow("impossible date") << QStringList{"--list", "--to", "2024.02.30"} << false;
    QTest::newRow("from after to") << QStringList{"--list", "--from", "2024.05.02", "--to", "2024.05.01"} << false;
    QTest::newRow("missing value") << QStringList{"--list", "--data-dir"} << false;
    QTest::newRow("unknown") << QStringList{"--list", "--verbose"} << false;
    QTest::newRow("value after =") << QStringList{"--list", "--from=2024.01.01", "--data-dir=/x"} << true;
    QTest::newRow("date given twice") << QStringList{"--list", "--from", "2024.01.01", "--from", "2024.02.01"} << true;
    QTest::newRow("help") << QStringList{"--help"} << true;
}

// The reason given on standard error, as typed where it names an argument.
void TestBatchJournal::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown") << QStringList{"--list", "--verbose"} << "unknown argument --verbose";
    // The reason names the argument up to the = and leaves out its value.
    QTest::newRow("unknown with a value") << QStringList{"--list", "--verbose=1"} << "unknown argument --verbose";
    QTest::newRow("single dash") << QStringList{"-l"} << "unknown argument -l";
    QTest::newRow("not an option") << QStringList{"--list", "out.csv"} << "unknown argument out.csv";
    QTest::newRow("missing value") << QStringList{"--list", "--data-dir"} << "--data-dir needs a value";
    QTest::newRow("empty value") << QStringList{"--list", "--data-dir="} << "--data-dir needs a value";
    QTest::newRow("flag with a value") << QStringList{"--list=1"} << "--list takes no value";
    // A repeated mode is refused just as two different ones are, unlike a repeated value option,
    // where the last value is taken.
    QTest::newRow("list twice") << QStringList{"--list", "--list"} << "give only one of --csv, --pdf and --list";
    QTest::newRow("csv twice") << QStringList{"--csv", "a.csv", "--csv=b.csv"} << "give only one of --csv, --pdf and --list";
    // The second date is good and would win, yet the arguments are refused: a value is checked
    // where it stands, before a later one can replace it.
    QTest::newRow("bad date given first") << QStringList{"--list", "--from", "1.1.2024", "--from", "2024.01.01"}
                                          << "--from wants a date as yyyy.MM.dd, not 1.1.2024";
    QTest::newRow("help with a bad argument") << QStringList{"--help", "--verbose"} << "unknown argument --verbose";
}

void TestBatchJournal::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    BatchJournalOptions o;
    QCOMPARE(parseBatchJournalOptions(arguments, o), reason);
}

// Mixes the two ways of giving a value, apart and after =, and repeats --batch, --data-dir and
// --to: 4 then 7 gives 7, /a then /b gives /b. An option that was not given, here --from, leaves
// its field empty.
void TestBatchJournal::lastValueCounts()
{
    BatchJournalOptions o;
    QCOMPARE(parseBatchJournalOptions({"--data-dir", "/a", "--pdf", "r.pdf", "--batch=4", "--to", "2024.03.01",
                                       "--batch", "7", "--data-dir=/b", "--to=2024.04.01"},
                                      o),
             QString());
    QCOMPARE(o.mode, BatchJournalOptions::Pdf);
    QCOMPARE(o.file, QStringLiteral("r.pdf"));
    QCOMPARE(o.batch, qint64(7));
    QCOMPARE(o.dataDir, QStringLiteral("/b"));
    QCOMPARE(o.toDate, QStringLiteral("2024.04.01"));
    QVERIFY(o.fromDate.isEmpty());
    QVERIFY(!o.help);
}

void TestBatchJournal::helpPrintsTheUsage()
{
    // --list must have no effect beside --help: the output is compared byte for byte with the
    // usage text, so a single listed batch or message would break it.
    const Run run = runTool({"--help", "--list"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray(batchJournalUsage));
    QCOMPARE(run.err, QByteArray());
}

void TestBatchJournal::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, usable);
    BatchJournalOptions o;
    // The parser returns its reason for refusing as text, and an empty one means that the
    // arguments can be used. Which values it stored is checked in lastValueCounts.
    QCOMPARE(parseBatchJournalOptions(arguments, o).isEmpty(), usable);
}

// The rows expect 0 when something was listed or written, 1 when the request was valid but no
// batch matched or the store is empty or absent, and 2 when the arguments, the root, the database
// or the output file cannot be used. An empty output column leaves the produced bytes unchecked.
void TestBatchJournal::exitCodes_data()
{
    QTest::addColumn<QString>("store"); // "full", "empty", "missing", "garbage", "no root"
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output"); // in standard output or in the written file
    QTest::newRow("list") << "full" << QStringList{"--list"} << 0 << QByteArray("2\t2024.05.03 09:00\t2024.05.03 09:10\t20 мин\tостановлено оператором");
    QTest::newRow("list range") << "full" << QStringList{"--list", "--from", "2024.05.02", "--to", "2024.05.04"} << 0 << QByteArray("Песок");
    QTest::newRow("list none") << "full" << QStringList{"--list", "--from", "2025.01.01"} << 1 << QByteArray();
    // The expected bytes start with the UTF-8 byte order mark, EF BB BF, directly followed by the
    // first column's heading.
    QTest::newRow("csv") << "full" << QStringList{"--csv", "@/out.csv"} << 0 << QByteArray("\xEF\xBB\xBFномер партии;");
    // With no batch in the range the file is still written. The expected text is the end of its
    // header line.
    QTest::newRow("csv none") << "full" << QStringList{"--csv", "@/out.csv", "--to", "2024.04.30"} << 1 << QByteArray("состояние\r\n");
    QTest::newRow("csv unwritable") << "full" << QStringList{"--csv", "@/no/such/out.csv"} << 2 << QByteArray();
    QTest::newRow("pdf") << "full" << QStringList{"--pdf", "@/out.pdf", "--batch", "1"} << 0 << QByteArray("%PDF-");
    QTest::newRow("pdf unknown batch") << "full" << QStringList{"--pdf", "@/out.pdf", "--batch", "9"} << 1 << QByteArray();
    QTest::newRow("empty store") << "empty" << QStringList{"--list"} << 1 << QByteArray();
    // Here the root and its miscdb folder exist but hold no database, which counts as an empty
    // journal and gives 1. A root that does not exist, two rows below, is an error and gives 2.
    QTest::newRow("missing store") << "missing" << QStringList{"--list"} << 1 << QByteArray();
    QTest::newRow("not a database") << "garbage" << QStringList{"--list"} << 2 << QByteArray();
    QTest::newRow("no such root") << "no root" << QStringList{"--list"} << 2 << QByteArray();
    QTest::newRow("bad arguments") << "full" << QStringList{"--list", "--csv", "@/x.csv"} << 2 << QByteArray();
}

void TestBatchJournal::exitCodes()
{
    QFETCH(QString, store);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    TemporaryDataRoots roots;
    // The store's root is a subfolder, so files that the tool writes through an @ path land beside
    // the root and not in it.
    const QString root = roots.dataDir() + QStringLiteral("/root");
    QDir().mkpath(root + QStringLiteral("/miscdb"));
    const QString db = BatchStore::pathUnder(root);
    // "missing" and "no root" take neither branch and get no file. A file of zero bytes is a valid
    // empty SQLite database, while 4096 times x is no database. f closes at the end of its block,
    // so its bytes are written out before the tool opens the file.
    if (store == "full") {
        writeStore(root);
    } else if (store == "empty" || store == "garbage") {
        QFile f(db);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(store == "garbage" ? QByteArray(4096, 'x') : QByteArray());
    }
    QString file;
    // "@/out.csv" becomes out.csv in the temporary folder. file keeps that path for the checks
    // below and stays empty in rows that write to standard output.
    for (QString &a : arguments) {
        if (a.startsWith('@'))
            file = a = roots.dataDir() + a.mid(1);
    }
    const QString dataDir = store == "no root" ? root + QStringLiteral("/nowhere") : root;
    const Run run = runTool(QStringList{"--data-dir", dataDir} + arguments);
    QCOMPARE(run.exitCode, exitCode);
    // Success must be silent on standard error. Otherwise the text starts with the tool's name,
    // and for code 1 it is exactly one line; for code 2 the number of lines is left open.
    if (exitCode == 0)
        QVERIFY2(run.err.isEmpty(), run.err.constData());
    else
        QVERIFY2(run.err.startsWith("batchjournal: "), run.err.constData());
    if (exitCode != 2)
        QCOMPARE(run.err.count('\n'), exitCode == 0 ? 0 : 1);
    QByteArray produced = run.out;
    // A written file takes the place of standard output, so that one output column serves both
    // kinds of rows.
    if (!file.isEmpty() && QFile::exists(file)) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        produced = f.readAll();
    }
    if (!output.isEmpty())
        QVERIFY2(produced.contains(output), produced.constData());
    // A run that ends with 2 must leave no output file, whereas one that ends with 1 may, as the
    // "csv none" row shows.
    if (exitCode == 2 && !file.isEmpty())
        QVERIFY(!QFile::exists(file));
}

void TestBatchJournal::defaultRootIsThePanels()
{
    TemporaryDataRoots roots;
    // The store lies in the fallback root only, while the data root exists and is empty. As no
    // --data-dir is given, the three lines appear only if the tool chooses the fallback root by
    // itself. The newest batch comes first.
    writeStore(roots.fallbackDir());
    const Run run = runTool({"--list"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.count('\n'), 3);
    QVERIFY(run.out.startsWith("3\t2024.05.05 10:00\t-\t20 мин\tне завершено"));
}

void TestBatchJournal::runsWhileTheLineWrites()
{
    TemporaryDataRoots roots;
    writeStore(roots.dataDir());
    LineHistoryWriter line(BatchStore::pathUnder(roots.dataDir()));
    // BEGIN IMMEDIATE takes SQLite's write lock at once, and the 25 counted for batch 3 stays
    // uncommitted while the tool reads. The tool must neither fail nor see it: 0 done of 50
    // planned gives the deviation -50, where a visible 25 would give -25.
    QVERIFY(line.exec("BEGIN IMMEDIATE;"));
    QVERIFY(line.countPortion("3", "DoserInfoTable_1000", "25"));
    const Run run = runTool({"--list", "--from", "2024.05.05"});
    QVERIFY(line.exec("COMMIT;"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("выполнено 0 отклонение -50"), run.out.constData());
}

void TestBatchJournal::portionsCsvReadsBackAsTheLog_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<int>>("batches"); // newest first, as the journal lists them
    QTest::addColumn<int>("exitCode");
    QTest::newRow("all") << QStringList{} << QList<int>{3, 2, 1} << 0;
    QTest::newRow("one batch") << QStringList{"--batch", "1"} << QList<int>{1} << 0;
    QTest::newRow("a range") << QStringList{"--from", "2024.05.02", "--to", "2024.05.04"} << QList<int>{2} << 0;
    // The batch number and the range both have to match: batch 1 is of 2024.05.01, a day before
    // the range, so nothing is left.
    QTest::newRow("a batch outside the range") << QStringList{"--batch", "1", "--from", "2024.05.02"} << QList<int>{} << 1;
    QTest::newRow("no such batch") << QStringList{"--batch", "9"} << QList<int>{} << 1;
}

// The file, parsed back, is the log row by row: every stored text, the
// deviation and how each portion was counted.
void TestBatchJournal::portionsCsvReadsBackAsTheLog()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<int>, batches);
    QFETCH(int, exitCode);
    TemporaryDataRoots roots;
    writeStore(roots.dataDir());
    const QString file = roots.dataDir() + QStringLiteral("/portions.csv");
    const Run run = runTool(QStringList{"--portions", "--csv", file} + arguments);
    QCOMPARE(run.exitCode, exitCode);
    QFile f(file);
    // The file has to exist with its header even in the rows where no batch matches and the code
    // is 1.
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray csv = f.readAll();
    QVERIFY(csv.startsWith("\xEF\xBB\xBFномер партии;дозатор;порция;"));
    QVERIFY(csv.endsWith("\r\n"));
    QList<QStringList> parsed;
    // mid(3) drops the byte order mark, mid(1) the header line, and chopped(1) the \r that
    // splitting at \n leaves behind. The piece after the last \n is empty and skipped. A plain
    // split at ; is enough because the texts from writeStore contain none.
    for (const QByteArray &line : csv.mid(3).split('\n').mid(1))
        if (!line.isEmpty())
            parsed << QString::fromUtf8(line.chopped(1)).split(QLatin1Char(';'));

    QList<QStringList> expected;
    BatchStore store(BatchStore::pathUnder(roots.dataDir()));
    // Order is part of the comparison: the batches as the data row lists them, and within a batch
    // the portions as portionsOf returns them.
    for (int id : batches) {
        BatchPortions portions;
        QVERIFY(store.portionsOf(QString::number(id), &portions));
        QVERIFY(!portions.beforeLog);
        for (const PortionRow &r : portions.rows)
            expected << QStringList{QString::number(r.batchId), r.doser, QString::number(r.number), r.orderedAt,
                                    r.countedAt, r.ordered, r.made, r.deviation(),
                                    QString::fromUtf8(r.countedBy == PortionCountedBy::LastDose        ? "ответ дозатора"
                                                      : r.countedBy == PortionCountedBy::NotCarriedOut ? "не выполнена"
                                                                                                      : ""),
                                    r.doseCounter, r.tolerancePlus, r.toleranceMinus};
    }
    QCOMPARE(parsed, expected);
    // These values do not depend on what BatchStore returns. Batch 1 comes last and has two
    // portions, so size - 2 is its first one. Columns 5 to 10 are ordered 50, made 51, deviation
    // 1, how it was counted, dose counter 4 and upper tolerance 1.
    if (batches.contains(1)) {
        // What the file says of batch 1, written out.
        QCOMPARE(parsed.mid(parsed.size() - 2, 1).value(0).mid(5, 6),
                 (QStringList{"50", "51", "1", "ответ дозатора", "4", "1"}));
    }
}

// A batch of a line of three: the list, the CSV and the PDF each give every
// doser its row, in the line's order, with its own component and weights.
void TestBatchJournal::lineOfThree()
{
    TemporaryDataRoots roots;
    const QString root = roots.dataDir();
    QDir().mkpath(root + QStringLiteral("/miscdb"));
    const QStringList tables = {"DoserInfoTable_1000", "DoserInfoTable_2000", "DoserInfoTable_3000"};
    {
        // The writer lives in a block of its own so that it is gone before the tool opens the
        // store.
        LineHistoryWriter w(BatchStore::pathUnder(root), tables);
        QVERIFY(w.init());
        const QString id = w.startBatch("2024.06.01", "07:00", "40",
                                        {{tables[0], "1", "Мука", "30.000", "3.000"},
                                         {tables[1], "2", "Сахар", "12.000", "2.000"},
                                         {tables[2], "3", "Соль", "1.500", "0.500"}});
        QCOMPARE(id, QStringLiteral("1"));
        // The first two weights differ slightly from the plan (30.010 for 30.000, 11.990 for
        // 12.000), so a planned weight printed in the place of the done one shows up.
        const QStringList done = {"30.010", "11.990", "1.500"};
        for (int k = 0; k < 3; ++k) {
            QVERIFY(w.countPortion(id, tables[k], done[k]));
            QVERIFY(w.finishDoser(id, tables[k]));
        }
        QVERIFY(w.stopBatch(id, "2024.06.01", "07:40"));
    }

    const Run list = runTool({"--data-dir", root, "--list"});
    QCOMPARE(list.exitCode, 0);
    QCOMPARE(list.out.count('\n'), 1); // one batch

    const QString csvPath = root + QStringLiteral("/three.csv");
    QCOMPARE(runTool({"--data-dir", root, "--csv", csvPath}).exitCode, 0);
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).split(QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
    // One header line and a row for each of the three dosers, where the list gave the same batch a
    // single line.
    QCOMPARE(lines.size(), 4);
    const QList<QStringList> expected = {{"1", "Мука", "30.000", "3.000", "30.010"},
                                         {"2", "Сахар", "12.000", "2.000", "11.990"},
                                         {"3", "Соль", "1.500", "0.500", "1.500"}};
    for (int k = 0; k < 3; ++k) {
        // k + 1 steps over the header. Column 0 is the batch number, which is the same in the
        // three rows.
        const QStringList fields = lines.at(k + 1).split(QLatin1Char(';'));
        QCOMPARE(fields.first(), QStringLiteral("1"));
        QCOMPARE(fields.mid(6, 5), expected.at(k)); // doser, component, batch, portion, done
    }

    const QString pdfPath = root + QStringLiteral("/three.pdf");
    QCOMPARE(runTool({"--data-dir", root, "--pdf", pdfPath, "--batch", "1"}).exitCode, 0);
    QFile pdf(pdfPath);
    QVERIFY(pdf.open(QIODevice::ReadOnly));
    const QString text = pdfText(pdf.readAll());
    for (const char *component : {"Мука", "Сахар", "Соль"})
        QVERIFY2(text.contains(QString::fromUtf8(component)), qPrintable(text));
    // indexOf gives -1 for a name that is not there, which would pass as coming first, so these
    // comparisons rely on the loop above having found the three names.
    QVERIFY(text.indexOf(QStringLiteral("Мука")) < text.indexOf(QStringLiteral("Сахар")));
    QVERIFY(text.indexOf(QStringLiteral("Сахар")) < text.indexOf(QStringLiteral("Соль")));
}

QTEST_GUILESS_MAIN(TestBatchJournal)
#include "tst_batchjournal.moc"
