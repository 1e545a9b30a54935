// Times the journal on a store of many batches written with the line's own
// statements: the first page as the journal dialog loads it, and the export
// of every batch to CSV. Run by hand: bench_journal [batches]
#include "batchstore.h"
#include "journalcsv.h"
#include "journalmodel.h"
#include "journalstore.h"
#include "linehistorywriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// Takes the list by value, so the caller's order survives the sort. With the seven runs of main
// the index is 7 / 2 = 3, the true middle; an even count would give the upper of the two middle
// values. The list must not be empty.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // An argument that is not a number gives 0, since toInt() reports failure that way.
    const int batches = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    const int pageRows = JournalModel::pageSize;
    QTemporaryDir root;
    QDir().mkpath(root.filePath("miscdb"));
    const QString path = BatchStore::pathUnder(root.path());
    {
        // The writer lives only in this block, so it is destroyed before the timing starts.
        LineHistoryWriter w(path);
        // One transaction holds all the rows. Without it SQLite would commit each statement on its
        // own, and filling thousands of batches would take far longer.
        if (!w.init() || !w.exec("BEGIN;"))
            return 2;
        for (int i = 0; i < batches; ++i) {
            // Eight batches share a day: i = 0 to 7 fall on 2020.01.01, i = 8 on 2020.01.02.
            const QString date = QDate(2020, 1, 1).addDays(i / 8).toString("yyyy.MM.dd");
            const QString id = w.startBatch(date, "08:00", "30", {{"DoserInfoTable_1000", "1", "Цемент М-500", "100", "10"}},
                                            false);
            // Every third batch (i = 0, 3, 6) skips finishDoser, so the store mixes finished
            // dosers with ones stopped early.
            if (id.isEmpty() || !w.countPortion(id, "DoserInfoTable_1000", "100.4")
                || (i % 3 && !w.finishDoser(id, "DoserInfoTable_1000")) || !w.stopBatch(id, date, "08:31"))
                return 2;
        }
        if (!w.exec("COMMIT;"))
            return 2;
    }

    QList<double> firstPage;
    QList<double> exportAll;
    for (int run = 0; run < 7; ++run) {
        QElapsedTimer t;
        t.start();
        // What the journal dialog does when it is shown.
        JournalModel model;
        // The model is new in each run, so opening the store is timed each time. The row count
        // guards against timing a short load.
        if (model.reload(path, {}) != 0 || model.loadedBatches() != qMin(batches, JournalModel::pageSize))
            return 2;
        firstPage.append(t.nsecsElapsed() / 1e6);
        JournalStore &store = *model.store();

        // The store is already open here, so the export figure leaves the opening out.
        t.restart();
        QList<BatchRecord> all;
        if (store.readBatches({}, 0, -1, all) != 0 || all.size() != batches)
            return 2;
        QString reason;
        if (!writeFileAtomically(root.filePath("export.csv"), journalCsv(all), &reason))
            return 2;
        exportAll.append(t.nsecsElapsed() / 1e6);
    }
    std::printf("batches: %d, page: %d rows, 7 runs\n", batches, pageRows);
    std::printf("first page (open, count, first %d batches): median %.1f ms, max %.1f ms\n", pageRows, median(firstPage),
                *std::max_element(firstPage.begin(), firstPage.end()));
    std::printf("CSV export (read all, write): median %.1f ms, max %.1f ms\n", median(exportAll),
                *std::max_element(exportAll.begin(), exportAll.end()));
    return 0;
}
