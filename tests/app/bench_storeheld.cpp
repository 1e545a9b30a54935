// The window while another program holds data.db: how long "пуск" takes to
// come back to the event loop, how soon a call posted after it runs, and the
// longest the event loop stood still while the start waited behind the lock,
// against the same stretch of an idle window whose store is free.
//
//   QT_QPA_PLATFORM=offscreen build/tests/app/bench_storeheld [rounds]
// prints per round and at the end: press_us, posted_us, longest_gap_us, with the store held and free.
#include "panelharness.h"

#include "simulatorprocess.h"
#include "storeholder.h"
#include "storeworker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

struct Round
{
    qint64 pressUs = 0;
    qint64 postedUs = 0;
    qint64 longestGapUs = 0;
};

// The longest stretch between two turns of the event loop until done() holds.
qint64 longestGapUntil(const std::function<bool()> &done, int boundMs)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed() / 1000;
        longest = std::max(longest, now - last);
        last = now;
    });
    // An event loop of the bench's own: QTest::qWaitFor sleeps between its turns, which is no gap of the window's.
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(boundMs, &loop, &QEventLoop::quit);
    turn.start();
    check.start();
    loop.exec();
    return longest;
}

Round heldRound(Line &line)
{
    Round r;
    QElapsedTimer clock;
    clock.start();
    press(line, "startButton");
    r.pressUs = clock.nsecsElapsed() / 1000;
    bool posted = false;
    QTimer::singleShot(0, &line, [&] {
        r.postedUs = clock.nsecsElapsed() / 1000;
        posted = true;
    });
    (void)QTest::qWaitFor([&] { return posted; }, eventBoundMs);
    // The start meets the lock past the busy time-out and is refused.
    r.longestGapUs = longestGapUntil([&] { return line.controller()->store().pendingCalls() == 0; }, eventBoundMs);
    return r;
}

void print(const char *what, const QList<Round> &rounds)
{
    QList<qint64> press, posted, gap;
    for (const Round &r : rounds) {
        press << r.pressUs;
        posted << r.postedUs;
        gap << r.longestGapUs;
    }
    for (QList<qint64> *l : {&press, &posted, &gap})
        std::sort(l->begin(), l->end());
    const auto median = [](const QList<qint64> &l) { return l.isEmpty() ? 0 : l.at(l.size() / 2); };
    std::printf("%s: rounds=%d press_us median=%lld max=%lld posted_us median=%lld max=%lld longest_gap_us median=%lld max=%lld\n",
                what, int(rounds.size()), median(press), press.isEmpty() ? 0 : press.last(), median(posted),
                posted.isEmpty() ? 0 : posted.last(), median(gap), gap.isEmpty() ? 0 : gap.last());
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 3 && qstrcmp(argv[1], storeHolderArgument) == 0)
        return runStoreHolder(argv[2], QByteArray(argv[3]).toInt());
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(resources);
    const int rounds = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 10;

    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH));
    if (!sim.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(sim.errorText()));
        return 1;
    }
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    if (!waitForDoserParameters(*line)) {
        std::fprintf(stderr, "no doser\n");
        return 1;
    }
    enterBatch(*line, QStringLiteral("10"), QStringLiteral("5"), QStringLiteral("0.05"));

    // The same stretch of the idle window, its store free: what the event loop does anyway.
    QList<Round> free;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer stretch;
        stretch.start();
        free << Round{0, 0, longestGapUntil([&] { return stretch.elapsed() >= 500; }, eventBoundMs)};
    }

    StoreHolder holder(roots.dataDir() + QStringLiteral("/miscdb/data.db"), rounds * 2000 + 5000);
    if (!holder.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(holder.errorText()));
        return 1;
    }
    QList<Round> held;
    for (int i = 0; i < rounds; ++i) {
        held << heldRound(*line);
        std::printf("held round %d: press_us=%lld posted_us=%lld longest_gap_us=%lld\n", i + 1, held.last().pressUs,
                    held.last().postedUs, held.last().longestGapUs);
        std::fflush(stdout);
    }
    print("store held", held);
    print("store free, idle", free);
    line.reset();
    sim.stop();
    return 0;
}
