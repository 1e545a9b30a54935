// Run by hand: the GUI-thread time a counted portion costs, and how long
// 10 000 queued events take to reach a broker on loopback.
#include "batchpublisher.h"
#include "mosquittobroker.h"
#include "temporarydataroots.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    TemporaryDataRoots roots;
    MosquittoBroker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(broker.errorText()));
        return 1;
    }
    qputenv("BATCHPANEL_MQTT_URL", broker.url().toUtf8());
    qputenv("BATCHPANEL_MQTT_LINE", "bench");

    constexpr int portions = 2000;
    constexpr int queued = 10000;
    constexpr double budgetUs = 200;
    {
        std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
        QSignalSpy up(publisher.get(), &BatchPublisher::connectionChanged);
        if (!QTest::qWaitFor([&] { return up.size() > 0; }, 20000))
            std::fprintf(stderr, "no word from the broker\n");
        // paceMs 0: back to back, the network thread removing acknowledged
        // events all the while; otherwise one portion per pace, the event
        // loop running in between, as on the line only faster.
        int batch = 0;
        auto measure = [&](const char *title, int paceMs) {
            ++batch;
            std::vector<double> us;
            us.reserve(portions);
            // Switches during a call tell the machine's share from ours: an
            // involuntary one is the scheduler giving the core to someone
            // else, a voluntary one is the call waiting (a lock, the disk).
            int slow = 0, slowPreempted = 0, slowWaited = 0;
            QElapsedTimer t;
            for (int i = 0; i < portions; ++i) {
                if (paceMs > 0)
                    QTest::qWait(paceMs);
                rusage before, after;
                ::getrusage(RUSAGE_THREAD, &before);
                t.start();
                publisher->portionCounted(QString::number(batch), 1, 10.0, 10.0 * (i + 1), 3);
                us.push_back(t.nsecsElapsed() / 1000.0);
                ::getrusage(RUSAGE_THREAD, &after);
                if (us.back() > budgetUs) {
                    ++slow;
                    slowPreempted += after.ru_nivcsw > before.ru_nivcsw;
                    slowWaited += after.ru_nvcsw > before.ru_nvcsw;
                }
            }
            std::sort(us.begin(), us.end());
            double sum = 0;
            for (double v : us)
                sum += v;
            std::printf("portionCounted on the GUI thread, %d portions %s: mean %.1f us, median %.1f us, "
                        "99%% %.1f us, max %.1f us; over %.0f us: %d (preempted %d, waited %d)\n",
                        portions, title, sum / portions, us[portions / 2], us[portions * 99 / 100], us.back(),
                        budgetUs, slow, slowPreempted, slowWaited);
            if (!QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, 60000))
                std::fprintf(stderr, "%d events still queued\n", publisher->queuedEvents());
        };
        measure("back to back", 0);
        measure("one every 2 ms", 2);
    }

    // The broker away: 10 000 events queue up, then the broker comes back.
    broker.stop();
    {
        std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
        for (int i = 0; i < queued; ++i)
            publisher->portionCounted(QStringLiteral("3"), 1, 10.0, 10.0 * (i + 1), 3);
        const int before = publisher->queuedEvents();
        broker.start();
        QElapsedTimer t;
        t.start();
        QSignalSpy up(publisher.get(), &BatchPublisher::connectionChanged);
        const bool drained = QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, 120000);
        std::printf("%d queued events drained %s in %.2f s after the broker came back (reconnect included)\n", before,
                    drained ? "" : "NOT", t.elapsed() / 1000.0);
    }
    return 0;
}
