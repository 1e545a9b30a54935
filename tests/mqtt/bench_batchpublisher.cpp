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
    {
        std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
        QSignalSpy up(publisher.get(), &BatchPublisher::connectionChanged);
        QTest::qWaitFor([&] { return up.size() > 0; }, 20000);
        std::vector<double> us;
        us.reserve(portions);
        QElapsedTimer t;
        for (int i = 0; i < portions; ++i) {
            t.start();
            publisher->portionCounted(QStringLiteral("1"), 1, 10.0, 10.0 * (i + 1));
            us.push_back(t.nsecsElapsed() / 1000.0);
        }
        std::sort(us.begin(), us.end());
        double sum = 0;
        for (double v : us)
            sum += v;
        std::printf("portionCounted on the GUI thread, %d portions, broker connected: mean %.1f us, median %.1f us, 99%% %.1f us, max %.1f us\n",
                    portions, sum / portions, us[portions / 2], us[portions * 99 / 100], us.back());
        QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, 60000);
    }

    // The broker away: 10 000 events queue up, then the broker comes back.
    broker.stop();
    {
        std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
        for (int i = 0; i < queued; ++i)
            publisher->portionCounted(QStringLiteral("2"), 1, 10.0, 10.0 * (i + 1));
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
