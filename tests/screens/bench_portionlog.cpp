// Times the portion log: what it adds to a counted portion on the GUI thread
// (the order's and the count's transactions against the plain statements they
// replaced, on a real file with the store's full sync and again without it,
// which leaves the statements' own cost), and opening the journal's detail
// of a batch of 1 000 portions: reading the log, filling the table, painting
// the chart. Run by hand: QT_QPA_PLATFORM=offscreen bench_portionlog [portions]
#include "batchstore.h"
#include "database.h"
#include "journalstore.h"
#include "portionchartwidget.h"
#include "portionsdialog.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

const QString table = QStringLiteral("DoserInfoTable_1000");

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

double msSince(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// Counts portions alternately the way the line did before the log (flag, then
// the total) and with it (order, then count with its row), so both meet the
// same disk; the medians of each call.
void countCost(const QString &path, bool fullSync, int portions)
{
    BatchStore store(path);
    if (!fullSync)
        store.database().query("PRAGMA synchronous=OFF;");
    store.createTables({table});
    store.addBatch(QStringLiteral("2026.01.01"), QStringLiteral("08:00"));
    store.addDoserRow(table, QStringLiteral("1"), 1, QStringLiteral("мука"), 1e6, 10, 3);
    QList<double> plainOrder, plainCount, logOrder, logCount;
    double done = 0;
    for (int i = 0; i < portions; ++i) {
        done += 10.001;
        QElapsedTimer t;
        t.start();
        if (i % 2 == 0) {
            store.setHopperState(table, QStringLiteral("1"), 1);
            plainOrder << msSince(t);
            t.restart();
            store.setDoneWeight(table, QStringLiteral("1"), done, 3, 0);
            plainCount << msSince(t);
        } else {
            store.orderPortion(table, QStringLiteral("1"), 10, 3, 0.05, 0.05);
            logOrder << msSince(t);
            t.restart();
            PortionRow counted; // as the line asks for it, for the plant's event
            store.countPortions(table, QStringLiteral("1"), done, 3, 0,
                                {{10.001, PortionCountedBy::LastDose, i, QDateTime::currentDateTime()}}, &counted);
            logCount << msSince(t);
        }
    }
    std::printf("%s, %d portions each way, medians:\n", fullSync ? "full sync (as the panel writes)" : "sync off (the statements alone)",
                portions / 2);
    std::printf("  order: plain %.3f ms, with the log %.3f ms, added %.3f ms\n", median(plainOrder), median(logOrder),
                median(logOrder) - median(plainOrder));
    std::printf("  count: plain %.3f ms, with the log %.3f ms, added %.3f ms (target <= 0.1)\n", median(plainCount),
                median(logCount), median(logCount) - median(plainCount));
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int portions = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    QTemporaryDir root;
    QDir().mkpath(root.filePath("miscdb"));

    countCost(root.filePath("full.db"), true, 200);
    countCost(root.filePath("off.db"), false, 2000);

    const QString path = BatchStore::pathUnder(root.path());
    {
        BatchStore store(path);
        store.database().query("PRAGMA synchronous=OFF;");
        store.createTables({table});
        store.addBatch(QStringLiteral("2026.01.01"), QStringLiteral("08:00"));
        store.addDoserRow(table, QStringLiteral("1"), 1, QStringLiteral("мука"), 1e6, 10, 3);
        double done = 0;
        for (int i = 0; i < portions; ++i) {
            const double made = 10 + (i % 7 - 3) / 100.0;
            done += made;
            store.orderPortion(table, QStringLiteral("1"), 10, 3, 0.05, 0.05);
            store.countPortions(table, QStringLiteral("1"), done, 3, 0,
                                {{made, PortionCountedBy::LastDose, i, QDateTime::currentDateTime()}});
        }
    }
    PortionsDialog dialog;
    QList<double> read, opened;
    for (int round = 0; round < 7; ++round) {
        QElapsedTimer t;
        t.start();
        JournalStore journal(path);
        BatchPortions log;
        if (journal.open() != 0 || journal.portionsOf(1, log) != 0 || log.rows.size() != portions) {
            std::fprintf(stderr, "bench_portionlog: the log was not read back\n");
            return 2;
        }
        read << msSince(t);
        dialog.showBatch(1, log);
        dialog.show();
        dialog.grab(); // laid out and painted, the chart with it
        opened << msSince(t);
        dialog.hide();
    }
    std::printf("detail of a batch of %d portions: log read %.1f ms, opened and painted %.1f ms (median of 7; target < 100)\n",
                portions, median(read), median(opened));
    return 0;
}
