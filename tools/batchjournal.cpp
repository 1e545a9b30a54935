// batchjournal: the panel's batch history for the plant's IT, as a list, a
// spreadsheet file or one batch's report. Reads data.db read-only, so it may
// run while the panel writes.

#include "batchjournaloptions.h"
#include "batchpanelversion.h"
#include "batchreport.h"
#include "batchstore.h"
#include "journalcsv.h"
#include "journalstore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>

#include <cstdio>
#include <memory>

namespace {

// Always UTF-8, whatever the locale. The text stays in stdout's buffer until main flushes it.
void out(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

// Hands the status back so that main can report and leave in one return statement.
int fail(int status, const QString &reason)
{
    const QByteArray bytes = QStringLiteral("batchjournal: %1\n").arg(reason).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    return status;
}

// Builds five tab-separated fields (number, start, end, duration, state) and then one more per
// doser. A missing end or duration becomes "-", so the fields after it keep their places.
QString listLine(const BatchRecord &b)
{
    QString line = QStringLiteral("%1\t%2 %3\t%4\t%5\t%6")
                       .arg(b.id)
                       .arg(b.startDate, b.startTime)
                       .arg(b.endDate.isEmpty() ? QStringLiteral("-") : b.endDate + QLatin1Char(' ') + b.endTime)
                       .arg(b.hasLineRow ? b.batchTime + QStringLiteral(" мин") : QStringLiteral("-"))
                       .arg(batchStateText(b.state()));
    // The six values go into one arg() call, which fills all places in a single pass: a component
    // name that contains "%3" is printed as it is.
    for (const DoserRecord &d : b.dosers)
        line += QStringLiteral("\tдозатор %1: %2 партия %3 порция %4 выполнено %5 отклонение %6")
                    .arg(d.doserId, d.component, d.taskWeight, d.doseWeight, d.doneWeight, d.deviation());
    return line;
}

// Swallows every message, but a fatal one still ends the process, as Qt aborts after the handler
// returns.
void dropQtMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

int main(int argc, char *argv[])
{
    // Comes first because the option parser below knows no version option and would refuse it.
    if (printVersionIfAsked(argc, argv, "batchjournal"))
        return 0;
    // Collected by hand: QCoreApplication::arguments() needs an application object, and which kind
    // to create depends on these very options.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    BatchJournalOptions options;
    const QString problem = parseBatchJournalOptions(arguments, options);
    if (!problem.isEmpty()) {
        // The status is not taken from here because the usage text still has to follow the reason
        // on standard error.
        fail(2, problem);
        std::fputs(batchJournalUsage, stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(batchJournalUsage, stdout);
        return 0;
    }

    // Scripts read standard error as the one line of the tool's verdict; the
    // platform's remarks (a missing XDG_RUNTIME_DIR on a server) would muddle it.
    qInstallMessageHandler(dropQtMessage);
    // The report needs fonts, hence a GUI application; a server has no display.
    std::unique_ptr<QCoreApplication> app;
    if (options.mode == BatchJournalOptions::Pdf) {
        // Must be set before the QGuiApplication is constructed, since its constructor loads the
        // platform plugin. A platform the caller chose is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
            && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    const QString root = options.dataDir.isEmpty() ? BatchStore::panelDataRoot() : options.dataDir;
    // Only a folder named on the command line is checked here; trouble with the default root shows
    // up when the store is opened.
    if (!options.dataDir.isEmpty() && !QFileInfo(root).isDir())
        return fail(2, QStringLiteral("%1 is not a folder").arg(root));
    JournalStore store(BatchStore::pathUnder(root));
    if (store.open() != 0)
        return fail(2, QStringLiteral("cannot read %1: %2").arg(store.path(), store.errorText()));

    const JournalFilter filter{options.fromDate, options.toDate};
    if (options.mode == BatchJournalOptions::Pdf) {
        BatchRecord batch;
        bool found = false;
        // Two separate results: a nonzero return is a read error and ends with status 2, while
        // found == false means there is no such batch and ends with status 1.
        if (store.readBatch(options.batch, batch, found) != 0)
            return fail(2, QStringLiteral("cannot read %1: %2").arg(store.path(), store.errorText()));
        // readBatch looks up by number alone, so the date range is applied here, both ends
        // included. Comparing text works because yyyy.MM.dd is zero-padded with the year first:
        // "2024.09.30" sorts before "2024.10.01".
        if (found && ((!filter.fromDate.isEmpty() && batch.startDate < filter.fromDate)
                      || (!filter.toDate.isEmpty() && batch.startDate > filter.toDate)))
            found = false;
        if (!found)
            return fail(1, QStringLiteral("no batch %1 in %2").arg(options.batch).arg(store.path()));
        // readBatch is followed by this separate call to fill in the portions, which the report
        // takes from the record.
        if (store.portionsOf(batch.id, batch.portions) != 0)
            return fail(2, QStringLiteral("cannot read %1: %2").arg(store.path(), store.errorText()));
        QString reason;
        if (!writeBatchReportPdf(batch, QStringLiteral("Линия"), options.file, &reason))
            return fail(2, QStringLiteral("cannot write %1: %2").arg(options.file, reason));
        return 0;
    }

    QList<BatchRecord> batches;
    // batch stays -1 unless --batch was given, so a positive number means that one batch is
    // wanted.
    if (options.portions && options.batch > 0) {
        BatchRecord batch;
        bool found = false;
        if (store.readBatch(options.batch, batch, found) != 0)
            return fail(2, QStringLiteral("cannot read %1: %2").arg(store.path(), store.errorText()));
        // A batch that is absent or out of range just leaves the list empty instead of ending
        // here, so the header-only file is still written before status 1 is returned.
        if (found && (filter.fromDate.isEmpty() || batch.startDate >= filter.fromDate)
            && (filter.toDate.isEmpty() || batch.startDate <= filter.toDate))
            batches.append(batch);
    } else if (store.readBatches(filter, 0, -1, batches) != 0) {
        return fail(2, QStringLiteral("cannot read %1: %2").arg(store.path(), store.errorText()));
    }
    // The option parser lets --portions through only together with --csv, so options.file is set
    // in this branch.
    if (options.portions) {
        QByteArray csv = portionCsvHeader();
        for (const BatchRecord &b : std::as_const(batches)) {
            BatchPortions portions;
            // The rows are gathered in memory first; a read error halfway returns before the
            // output file is touched.
            if (store.portionsOf(b.id, portions) != 0)
                return fail(2, QStringLiteral("cannot read %1: %2").arg(store.path(), store.errorText()));
            appendPortionCsvRows(csv, portions);
        }
        QString reason;
        if (!writeFileAtomically(options.file, csv, &reason))
            return fail(2, QStringLiteral("cannot write %1: %2").arg(options.file, reason));
    } else if (options.mode == BatchJournalOptions::List) {
        for (const BatchRecord &b : std::as_const(batches))
            out(listLine(b));
        std::fflush(stdout);
    } else {
        // A header-only file when nothing matched keeps scripts that import it simple.
        QString reason;
        if (!writeFileAtomically(options.file, journalCsv(batches), &reason))
            return fail(2, QStringLiteral("cannot write %1: %2").arg(options.file, reason));
    }
    // Checked last, so that an empty result still leaves its CSV file behind while the exit status
    // tells the script that nothing matched.
    if (batches.isEmpty())
        return fail(1, QStringLiteral("no batch matched in %1").arg(store.path()));
    return 0;
}
