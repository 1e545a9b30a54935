/*
 * Tests BatchPublisher from its calls to what a subscriber receives from a real broker, including
 * restarts, refusals and a full outbox. A broker test starts the broker first, then the subscriber
 * if it needs one, sets the environment, and only then creates the publisher, which takes its
 * settings from there. It then runs the event loop until the received events, the queue length or
 * the connection signal reach the expected value. The same executable has a second role: started
 * with a special argument it queues events and waits to be killed.
 */
#include "batchpublisher.h"
#include "eventconsumer.h"
#include "linehistorywriter.h"
#include "mosquittobroker.h"
#include "payloadjson.h"
#include "temporarydataroots.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

// As first argument it makes main() run the queueing child instead of the tests.
constexpr char childArgument[] = "--queue-child";
// The child's total: one state, one start, 297 portions and one finish make 300.
constexpr int childEvents = 300;
// Milliseconds, for connections, deliveries and the child's report. qWaitFor() returns as soon as
// its condition holds, so a generous bound costs time only when something fails.
constexpr int deliveryBoundMs = 60000;
// Milliseconds, for the broker's log to show that a connection was turned down.
constexpr int refusalBoundMs = 15000;
const QString lineName = QStringLiteral("L1");

// The numbered events a consumer takes (QoS 1 may repeat one), in order of first arrival.
QList<TakenMessage> events(MosquittoSubscriber &sub, QString *problems = nullptr)
{
    // messages() returns everything since the start, so each call builds the full list again and
    // its size can be waited on. Messages without a number, such as the last will, drop out here;
    // tests that need them call takenMessages() themselves.
    QList<TakenMessage> out;
    for (const TakenMessage &m : takenMessages(sub.messages(), problems)) {
        if (m.payload.contains(QLatin1String("event")))
            out.append(m);
    }
    return out;
}

// One "topic number" line per event, as the text of a failed check: it shows at a glance where the
// sequence breaks.
QString describe(const QList<TakenMessage> &list)
{
    QStringList lines;
    for (const TakenMessage &r : list)
        lines << QStringLiteral("%1 %2").arg(r.topic).arg(r.payload.value(QLatin1String("event")).toInteger());
    return lines.join(QLatin1Char('\n'));
}

// Ids unique (by construction) and without gaps, in order.
bool gapFree(const QList<TakenMessage> &list, qint64 first)
{
    // The expected number is first plus the index: with first 5, the third entry must carry 7. An
    // empty list passes, so the callers compare the size beforehand.
    for (int i = 0; i < list.size(); ++i) {
        if (list[i].payload.value(QLatin1String("event")).toInteger() != first + i)
            return false;
    }
    return true;
}

// Has to run before fromEnvironment(), and before a child process is started, since the child
// inherits these variables.
void setMqttEnvironment(const QString &url)
{
    qputenv("BATCHPANEL_MQTT_URL", url.toUtf8());
    qputenv("BATCHPANEL_MQTT_LINE", lineName.toUtf8());
}

// The child: queues events while no broker is there, says so, and waits to be killed.
int runQueueChild()
{
    // Nothing deletes the publisher: the process sits in exec() until it is killed and no
    // destructor runs. What the next publisher finds was therefore stored while the calls below
    // were made or soon after.
    BatchPublisher *publisher = BatchPublisher::fromEnvironment();
    if (!publisher)
        return 2;
    // The first event of a fresh outbox, so it gets number 1; the finish below gets 300. The
    // parent checks both ends.
    publisher->lineStateChanged(QStringLiteral("work"), QStringLiteral("7"), QStringLiteral("Цемент"));
    publisher->batchStarted(QStringLiteral("7"));
    for (int i = 1; i <= childEvents - 3; ++i)
        publisher->portionCounted(QStringLiteral("7"), 1, 1.5, 1.5 * i, 3);
    publisher->batchFinished(QStringLiteral("7"));
    std::printf("queued %d\n", publisher->queuedEvents());
    // Standard output to a pipe is buffered in full, so without the flush the line would stay in
    // this process and the parent would wait in vain.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

// The private slots are the tests, run by QTest in this order. A slot ending in _data supplies the
// rows for the test of the same name, and cleanup() is called by QTest itself.
class TestBatchPublisher : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void payloadNumbers_data();
    void payloadNumbers();
    void batchGivesTheTopicSequence();
    void brokerRestartLosesNothing();
    void killedPanelSendsAfterRestart();
    void unfinishedBatchIsPaused_data();
    void unfinishedBatchIsPaused();
    void wrongPasswordIsOneMessage();
    void unreachableBrokerIsOneMessage();
    void openPasswordFileIsRefused();
    void fullOutboxDropsOldestPortions();
    void tlsBatchArrives();
    void wrongCaIsOneMessage_data();
    void wrongCaIsOneMessage();
};

// Runs after each test and each data row, failed ones included. Without it a setting such as the
// outbox limit of 10 would carry over into the tests that follow.
void TestBatchPublisher::cleanup()
{
    for (const char *name : {"BATCHPANEL_MQTT_URL", "BATCHPANEL_MQTT_LINE", "BATCHPANEL_MQTT_USER", "BATCHPANEL_MQTT_PASSWORD",
                             "BATCHPANEL_MQTT_PASSWORD_FILE", "BATCHPANEL_MQTT_OUTBOX_MAX", "BATCHPANEL_MQTT_CAFILE"})
        qunsetenv(name);
}

void TestBatchPublisher::payloadNumbers_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QByteArray>("expected");
    // Adding up doubles leaves a tail of digits; three decimals cut it off.
    QTest::newRow("a sum of portions") << fixedNumber(11.993000000000002, 3) << QByteArray("11.993");
    // A plain JSON double would come out as 10.01. The zero at the end has to stay, because it
    // shows the precision of the weight.
    QTest::newRow("the doser's zeros") << fixedNumber(10.01, 3) << QByteArray("10.010");
    QTest::newRow("two decimals") << fixedNumber(1234.5, 2) << QByteArray("1234.50");
    // In doubles 0.1 + 0.2 is 0.30000000000000004, which one decimal brings back to 0.3.
    QTest::newRow("rounded to one") << fixedNumber(0.1 + 0.2, 1) << QByteArray("0.3");
    QTest::newRow("none") << fixedNumber(5.0, 0) << QByteArray("5");
    // A negative count of decimals stands for unknown: the number is then written without padding.
    QTest::newRow("decimals unknown") << fixedNumber(2.5, -1) << QByteArray("2.5");
    QTest::newRow("stored weight") << storedNumberValue(QStringLiteral("25.000")) << QByteArray("25.000");
    // Already a valid JSON number, so the stored spelling goes through unchanged, exponent and
    // all.
    QTest::newRow("stored %g") << storedNumberValue(QStringLiteral("-1e-05")) << QByteArray("-1e-05");
    // JSON allows no leading zeros, so this text cannot be passed on as it is and is expected as
    // the number 7. Text that is no number at all becomes a JSON string, as in the next row.
    QTest::newRow("stored, not as JSON writes it") << storedNumberValue(QStringLiteral("007")) << QByteArray("7");
    QTest::newRow("stored text") << storedNumberValue(QStringLiteral("нет")) << QByteArray("\"нет\"");
}

void TestBatchPublisher::payloadNumbers()
{
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, expected);
    // The quotes inside the name check that strings are still escaped when the number next to them
    // is written digit by digit. The component comes first in the text because QJsonObject keeps
    // its keys sorted.
    const QJsonObject payload{{QStringLiteral("component"), QStringLiteral("Цемент \"1\"")}, {QStringLiteral("weight"), value}};
    QCOMPARE(payloadText(payload), QByteArray("{\"component\":\"Цемент \\\"1\\\"\",\"weight\":") + expected + '}');
}

// Plays one batch of three portions through the store and the publisher side by side, as two
// separate calls per step, then compares what the subscriber took: first the topics and numbers as
// a whole, then single payloads by index.
void TestBatchPublisher::batchGivesTheTopicSequence()
{
    TemporaryDataRoots roots;
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    // Subscribed before the publisher exists, so that no event can go out while nobody listens.
    MosquittoSubscriber sub(broker.port());
    QVERIFY(sub.start());

    // The batch as the line stores it, for the finished record.
    QDir().mkpath(roots.dataDir() + QStringLiteral("/miscdb"));
    LineHistoryWriter store(roots.dataDir() + QStringLiteral("/miscdb/data.db"));
    QVERIFY(store.init());
    const QString id = store.startBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00"), QStringLiteral("30"),
                                        {{QStringLiteral("DoserInfoTable_1000"), QStringLiteral("1"), QStringLiteral("Цемент"),
                                          QStringLiteral("30"), QStringLiteral("10")}});
    QVERIFY(!id.isEmpty());

    setMqttEnvironment(broker.url());
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    // Set up before the first wait, so that the count of signals at the end covers the whole
    // connection.
    QSignalSpy connection(publisher.get(), &BatchPublisher::connectionChanged);

    publisher->lineStateChanged(QStringLiteral("work"), id, QStringLiteral("Цемент"), {{1, QStringLiteral("Цемент")}});
    publisher->batchStarted(id);
    // This portion is given its number and ordered weight, while the two further down leave them
    // out; got[2] and got[6] show what becomes of either case.
    publisher->portionCounted(id, 1, 10.01, 10.01, 3, 1, QStringLiteral("10.000"));
    QVERIFY(store.countPortion(id, QStringLiteral("DoserInfoTable_1000"), QStringLiteral("10.01")));
    publisher->batchPaused(id, QStringLiteral("ошибка дозатора 3"));
    publisher->doserError(1, 3, QStringLiteral("ошибка 3"));
    publisher->batchResumed(id);
    publisher->portionCounted(id, 1, 9.99, 20.0, 3);
    publisher->portionCounted(id, 1, 10.0, 30.0, 3);
    QVERIFY(store.countPortion(id, QStringLiteral("DoserInfoTable_1000"), QStringLiteral("30")));
    QVERIFY(store.finishDoser(id, QStringLiteral("DoserInfoTable_1000")));
    // The batch is closed in the store before batchFinished() is called, because the finished
    // event carries the stored record: the checks on got[8] want its final state and a done weight
    // of 30.
    QVERIFY(store.stopBatch(id, QStringLiteral("2024.05.01"), QStringLiteral("08:30")));
    publisher->batchFinished(id);
    // The line has grown to three dosers meanwhile.
    publisher->lineStateChanged(QStringLiteral("stop"), QString(), QStringLiteral("Цемент"),
                                {{1, QStringLiteral("Цемент")}, {3, QStringLiteral("Вода")}, {2, QStringLiteral("Песок")}});

    const QString root = QStringLiteral("batchpanel/%1/").arg(lineName);
    // The index here is also the index into got below: 0 and 9 are the states, 2, 6 and 7 the
    // portions, 3 the pause, 4 the doser's error, 5 the resumption and 8 the finish.
    const QStringList expected = {root + QStringLiteral("state"),
                                  root + QStringLiteral("batch/%1/started").arg(id),
                                  root + QStringLiteral("batch/%1/portion").arg(id),
                                  root + QStringLiteral("batch/%1/paused").arg(id),
                                  root + QStringLiteral("doser/1/error"),
                                  root + QStringLiteral("batch/%1/resumed").arg(id),
                                  root + QStringLiteral("batch/%1/portion").arg(id),
                                  root + QStringLiteral("batch/%1/portion").arg(id),
                                  root + QStringLiteral("batch/%1/finished").arg(id),
                                  root + QStringLiteral("state")};
    QString bad;
    QVERIFY2(QTest::qWaitFor([&] { return events(sub).size() >= expected.size(); }, deliveryBoundMs),
             qPrintable(describe(events(sub))));
    // Taken once more with a place for problems, so that a broken payload or a reused number fails
    // the test with its text. The exact size is compared next, since the wait above is also
    // content with too many events.
    const QList<TakenMessage> got = events(sub, &bad);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
    QCOMPARE(got.size(), expected.size());
    QStringList topics;
    for (const TakenMessage &r : got)
        topics << r.topic;
    QCOMPARE(topics, expected);
    // Counts from the first event's own number, so the check is about gaps and order and not about
    // where the numbering begins.
    QVERIFY2(gapFree(got, got[0].payload.value(QLatin1String("event")).toInteger()), qPrintable(describe(got)));

    // Accepts 2024-05-01T08:00:00Z, or the same with fractions or an offset such as +03:00, but
    // not a time without its zone.
    const QRegularExpression isoWithZone(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)$"));
    for (const TakenMessage &r : got) {
        QCOMPARE(r.payload.value(QLatin1String("schema")).toInt(), 1);
        QCOMPARE(r.payload.value(QLatin1String("line")).toString(), lineName);
        QVERIFY2(isoWithZone.match(r.payload.value(QLatin1String("time")).toString()).hasMatch(),
                 qPrintable(r.payload.value(QLatin1String("time")).toString()));
    }
    QCOMPARE(got[0].payload.value(QLatin1String("state")).toString(), QStringLiteral("work"));
    QCOMPARE(got[0].payload.value(QLatin1String("batch")).toString(), id);
    QCOMPARE(got[0].payload.value(QLatin1String("component")).toString(), QStringLiteral("Цемент"));
    QVERIFY2(!got[0].payload.contains(QLatin1String("dosers")), got[0].text.constData()); // a line of one as it was
    // The doser's decimals, as the store keeps the weights.
    QVERIFY2(got[2].text.contains(",\"weight\":10.010}") && got[2].text.contains("\"doneWeight\":10.010,"),
             got[2].text.constData());
    // The portion's number and ordered weight from the log; unknown ones are null.
    QVERIFY2(got[2].text.contains("\"orderedWeight\":10.000,\"portion\":1,"), got[2].text.constData());
    QVERIFY(got[6].payload.value(QLatin1String("portion")).isNull());
    QVERIFY(got[6].payload.value(QLatin1String("orderedWeight")).isNull());
    QCOMPARE(got[7].payload.value(QLatin1String("doneWeight")).toDouble(), 30.0);
    QCOMPARE(got[3].payload.value(QLatin1String("reason")).toString(), QStringLiteral("ошибка дозатора 3"));
    QCOMPARE(got[4].payload.value(QLatin1String("code")).toInt(), 3);
    const QJsonObject record = got[8].payload.value(QLatin1String("record")).toObject();
    QCOMPARE(record.value(QLatin1String("state")).toString(), QStringLiteral("завершено"));
    // The store was given 2024.05.01 and 08:00 as two texts, and the record joins them into one
    // time. Only the beginning is compared, because the zone after it depends on the machine.
    QVERIFY(record.value(QLatin1String("start")).toString().startsWith(QLatin1String("2024-05-01T08:00:00")));
    const QJsonObject doser = record.value(QLatin1String("dosers")).toArray().at(0).toObject();
    QCOMPARE(doser.value(QLatin1String("component")).toString(), QStringLiteral("Цемент"));
    QCOMPARE(doser.value(QLatin1String("doneWeight")).toDouble(), 30.0);
    QCOMPARE(got[9].payload.value(QLatin1String("state")).toString(), QStringLiteral("stop"));
    // The dosers are expected in the order of the call, 1, 3, 2, and not sorted by number.
    QCOMPARE(got[9].payload.value(QLatin1String("dosers")).toArray(),
             (QJsonArray{QJsonObject{{QStringLiteral("doser"), 1}, {QStringLiteral("component"), QStringLiteral("Цемент")}},
                         QJsonObject{{QStringLiteral("doser"), 3}, {QStringLiteral("component"), QStringLiteral("Вода")}},
                         QJsonObject{{QStringLiteral("doser"), 2}, {QStringLiteral("component"), QStringLiteral("Песок")}}}));

    // Acknowledged events leave the outbox; the connection was reported once.
    QVERIFY(QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, deliveryBoundMs));
    // The signal may come later than the emptied queue, so it gets a wait of its own before the
    // exact count.
    QVERIFY(QTest::qWaitFor([&] { return connection.size() >= 1; }, deliveryBoundMs));
    QCOMPARE(connection.size(), 1);
    QCOMPARE(connection[0][0].toBool(), true);
}

// Stops the broker in the middle of a batch, queues the rest meanwhile and starts the broker
// again. One state, one start, 100 portions, one finish and the state put back after the will make
// the 104 events expected at the end.
void TestBatchPublisher::brokerRestartLosesNothing()
{
    TemporaryDataRoots roots;
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    // The broker keeps the session under this client id. The subscriber process is not restarted:
    // mosquitto_sub connects again by itself and gets what was held for it.
    MosquittoSubscriber sub(broker.port(), QStringLiteral("tst-restart"));
    QVERIFY(sub.start());
    setMqttEnvironment(broker.url());
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    QSignalSpy connection(publisher.get(), &BatchPublisher::connectionChanged);
    const QString id = QStringLiteral("42");
    const QJsonObject working = lineState(QStringLiteral("work"), id, QStringLiteral("Цемент"));
    publisher->lineStateChanged(QStringLiteral("work"), id, QStringLiteral("Цемент"));
    // Waiting for the first connection makes the later counts exact: one signal for up, a second
    // for down, a third for up again.
    QVERIFY(QTest::qWaitFor([&] { return connection.size() == 1; }, deliveryBoundMs));

    publisher->batchStarted(id);
    // Declared outside both loops, as the second one goes on from 50 to 100; the done weight thus
    // rises by 1 over the whole batch.
    int portions = 0;
    for (; portions < 50; ++portions)
        publisher->portionCounted(id, 1, 1.0, portions + 1.0, 3);
    // Mid-batch: the broker goes while events are still on their way.
    QVERIFY(QTest::qWaitFor([&] { return events(sub).size() >= 10; }, deliveryBoundMs));
    // Shows that the consumer held the right state before the shutdown, so that the comparison at
    // the end is about the restart.
    QCOMPARE(stateFields(heldState(takenMessages(sub.messages()))), working);
    QVERIFY(broker.stop());
    QVERIFY(QTest::qWaitFor([&] { return connection.size() == 2; }, deliveryBoundMs));
    QCOMPARE(connection[1][0].toBool(), false);
    for (; portions < 100; ++portions)
        publisher->portionCounted(id, 1, 1.0, portions + 1.0, 3);
    publisher->batchFinished(id);
    // Confirms that part of the batch really waits in the outbox; otherwise the restart would have
    // nothing to deliver.
    QVERIFY(publisher->queuedEvents() > 0);

    // The same object keeps its port and folder, so publisher and subscriber find the broker at
    // the old address, with the saved sessions.
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    QVERIFY(QTest::qWaitFor([&] { return connection.size() == 3; }, deliveryBoundMs));
    QCOMPARE(connection[2][0].toBool(), true);
    // The state, the batch's 102 events and the state put back after the will.
    QVERIFY2(QTest::qWaitFor([&] { return events(sub).size() >= 104; }, deliveryBoundMs), qPrintable(describe(events(sub))));
    QString problems;
    const QList<TakenMessage> taken = takenMessages(sub.messages(), &problems);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
    // A list of its own, because it is sorted below, while taken has to keep the order of arrival
    // for heldState().
    QList<TakenMessage> got = events(sub);
    QCOMPARE(got.size(), 104);
    // The retained state a resubscribing consumer gets may overtake events its session kept.
    std::sort(got.begin(), got.end(), [](const TakenMessage &a, const TakenMessage &b) {
        return a.payload.value(QLatin1String("event")).toInteger() < b.payload.value(QLatin1String("event")).toInteger();
    });
    QVERIFY2(gapFree(got, got[0].payload.value(QLatin1String("event")).toInteger()), qPrintable(describe(got)));
    QVERIFY(got[1].topic.endsWith(QLatin1String("/started")));
    // With the state at 0 and the start at 1, portion i sits at i + 1 and has a done weight of i:
    // got[101] must hold 100. A lost or swapped portion shows as a wrong weight.
    for (int i = 1; i <= 100; ++i)
        QCOMPARE(got[i + 1].payload.value(QLatin1String("doneWeight")).toDouble(), double(i));
    QVERIFY(got[102].topic.endsWith(QLatin1String("/finished")));
    QCOMPARE(stateFields(got[103].payload), working);

    // The broker sent the panel's will on the way down; what the consumer
    // holds in the end is the panel's state all the same.
    const bool willSeen = std::any_of(taken.begin(), taken.end(), [](const TakenMessage &m) {
        // toBool() gives false for a missing field as well, so a state counts as the will unless
        // it says that the panel is online.
        return m.topic.endsWith(QLatin1String("/state")) && !m.payload.value(QLatin1String("online")).toBool();
    });
    QVERIFY(willSeen);
    QCOMPARE(stateFields(heldState(taken)), working);
    QVERIFY(QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, deliveryBoundMs));
    // Still up, down, up: the attempts to reconnect in between must not have been reported one by
    // one.
    QCOMPARE(connection.size(), 3);
}

// A child process queues its events with no broker in reach and is killed outright. A publisher in
// this process must then find all of them in the outbox left behind, send them in order and go on
// with the numbering.
void TestBatchPublisher::killedPanelSendsAfterRestart()
{
    TemporaryDataRoots roots;
    // No broker yet: the child can only queue.
    const int port = MosquittoBroker::freePort();
    // Set before the child starts, as it inherits the environment.
    setMqttEnvironment(QStringLiteral("mqtt://127.0.0.1:%1").arg(port));
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QString::fromLatin1(childArgument)});
    child.start();
    QVERIFY(child.waitForStarted());
    QByteArray out;
    // A child that ends early stops the wait too, and the comparison below then fails with
    // whatever it had printed. The output is gathered in out because the line may arrive in
    // pieces.
    QVERIFY(QTest::qWaitFor([&] {
        out += child.readAllStandardOutput();
        return out.contains('\n') || child.state() == QProcess::NotRunning;
    }, deliveryBoundMs));
    QCOMPARE(out.trimmed(), QByteArray("queued ") + QByteArray::number(childEvents));
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished());
    // Confirms that the signal ended the child. After an orderly exit the test would say nothing
    // about events surviving a kill.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    MosquittoSubscriber sub(broker.port(), QStringLiteral("tst-killed"));
    QVERIFY(sub.start());
    // The new broker has a port of its own, so the address given to the child no longer fits.
    setMqttEnvironment(broker.url());
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    // Compared before anything new is queued and before the first wait, so the 300 come from the
    // outbox the child left.
    QCOMPARE(publisher->queuedEvents(), childEvents);
    QVERIFY2(QTest::qWaitFor([&] { return events(sub).size() >= childEvents; }, deliveryBoundMs),
             qPrintable(describe(events(sub))));
    const QList<TakenMessage> got = events(sub);
    QCOMPARE(got.size(), childEvents);
    // The child began with an empty outbox, so the numbers must run from 1 to 300, across the
    // change of process.
    QVERIFY(gapFree(got, 1));
    QVERIFY(got.first().topic.endsWith(QLatin1String("/state")));
    QVERIFY(got[1].topic.endsWith(QLatin1String("batch/7/started")));
    QVERIFY(got.last().topic.endsWith(QLatin1String("batch/7/finished")));
    QVERIFY(QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, deliveryBoundMs));
    // New events go on from the old ids.
    publisher->batchStarted(QStringLiteral("8"));
    // Waits for exactly one more event: a second delivery of the old ones under new numbers would
    // overshoot the count and fail.
    QVERIFY(QTest::qWaitFor([&] { return events(sub).size() == childEvents + 1; }, deliveryBoundMs));
    QCOMPARE(events(sub).last().payload.value(QLatin1String("event")).toInteger(), qint64(childEvents + 1));
}

void TestBatchPublisher::unfinishedBatchIsPaused_data()
{
    QTest::addColumn<bool>("leftPaused"); // the batch was paused when the panel ended
    QTest::addColumn<QString>("reason");  // of the one pause the consumer is told of
    // Either way the consumer is to hear of a single pause. A batch left running gets it from the
    // new panel, with the panel's restart as reason; one already paused keeps the operator as
    // reason.
    QTest::newRow("left running") << false << QStringLiteral("перезапуск панели");
    QTest::newRow("left paused") << true << QStringLiteral("оператор");
}

// Runs two publishers one after the other over the same data, with a batch in the store that is
// started and not stopped. The consumer's view is judged at the end, over the messages of both.
void TestBatchPublisher::unfinishedBatchIsPaused()
{
    QFETCH(bool, leftPaused);
    QFETCH(QString, reason);
    TemporaryDataRoots roots;
    MosquittoBroker broker;
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    MosquittoSubscriber sub(broker.port(), QStringLiteral("tst-unfinished"));
    QVERIFY(sub.start());
    QDir().mkpath(roots.dataDir() + QStringLiteral("/miscdb"));
    LineHistoryWriter store(roots.dataDir() + QStringLiteral("/miscdb/data.db"));
    QVERIFY(store.init());
    const QString id = store.startBatch(QStringLiteral("2024.05.01"), QStringLiteral("08:00"), QStringLiteral("30"),
                                        {{QStringLiteral("DoserInfoTable_1000"), QStringLiteral("1"), QStringLiteral("Цемент"),
                                          QStringLiteral("30.000"), QStringLiteral("10.000")}});
    QVERIFY(!id.isEmpty());
    setMqttEnvironment(broker.url());
    {
        std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
        QVERIFY(publisher);
        publisher->lineStateChanged(QStringLiteral("work"), id, QStringLiteral("Цемент"));
        publisher->batchStarted(id);
        if (leftPaused) {
            publisher->lineStateChanged(QStringLiteral("pause"), id, QStringLiteral("Цемент"));
            publisher->batchPaused(id, QStringLiteral("оператор"));
        }
        // The first publisher goes only after its outbox is empty, so whatever arrives later stems
        // from the second one.
        QVERIFY(QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, deliveryBoundMs));
    }

    // The next panel finds the batch without an end in the store.
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    // Only the id is handed over, yet the state expected below also names the component, so the
    // publisher has to know it from elsewhere.
    publisher->unfinishedBatchFound(id);
    const QJsonObject paused = lineState(QStringLiteral("pause"), id, QStringLiteral("Цемент"));
    QVERIFY2(QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, deliveryBoundMs), qPrintable(describe(events(sub))));
    // An empty outbox means that the broker has the events, not that the subscriber has read them,
    // so the held state needs a wait of its own.
    QVERIFY(QTest::qWaitFor([&] { return stateFields(heldState(takenMessages(sub.messages()))) == paused; }, deliveryBoundMs));
    QString problems;
    const QList<TakenMessage> taken = takenMessages(sub.messages(), &problems);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
    // Compares the whole story, so a second pause or a repeated start would show as an extra word.
    QCOMPARE(batchStory(taken, id), (QStringList{QStringLiteral("started"), QStringLiteral("paused")}));
    for (const TakenMessage &m : taken) {
        if (m.topic.endsWith(QLatin1String("/paused")))
            QCOMPARE(m.payload.value(QLatin1String("reason")).toString(), reason);
    }
}

// A refused login has to be reported once, however often the publisher tries again, without giving
// away the password, losing the queued event or holding up the end of the program.
void TestBatchPublisher::wrongPasswordIsOneMessage()
{
    TemporaryDataRoots roots;
    MosquittoBroker broker;
    // Has to come before start(), which makes the password file from these two values.
    broker.requireLogin(QStringLiteral("panel"), QStringLiteral("right-secret"));
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    setMqttEnvironment(broker.url());
    qputenv("BATCHPANEL_MQTT_USER", "panel");
    qputenv("BATCHPANEL_MQTT_PASSWORD", "wrong-secret");
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    QSignalSpy connection(publisher.get(), &BatchPublisher::connectionChanged);
    publisher->batchStarted(QStringLiteral("1"));
    QVERIFY(QTest::qWaitFor([&] { return connection.size() >= 1; }, deliveryBoundMs));
    // The panel keeps trying; three refusals in the broker's log and still one message.
    QVERIFY2(QTest::qWaitFor([&] { return broker.log().count(QLatin1String("not authorised")) >= 3; }, refusalBoundMs), qPrintable(broker.log()));
    // Delivers signals still waiting in this thread's event queue, so that a second message could
    // not slip past the count.
    QCoreApplication::processEvents();
    QCOMPARE(connection.size(), 1);
    QCOMPARE(connection[0][0].toBool(), false);
    const QString message = connection[0][1].toString();
    // The message has to say that the broker refused, which sets it apart from the one for a
    // broker out of reach.
    QVERIFY2(message.contains(QStringLiteral("отказал")), qPrintable(message));
    // The right and the wrong password share this ending, so one check covers both of them.
    QVERIFY(!message.contains(QLatin1String("secret")));
    // The refusals cost no event: the batch's start is still waiting.
    QCOMPARE(publisher->queuedEvents(), 1);
    QElapsedTimer t;
    t.start();
    // Destroys the publisher while it is still being refused; this has to end in less than 10 s.
    publisher.reset();
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
}

void TestBatchPublisher::unreachableBrokerIsOneMessage()
{
    TemporaryDataRoots roots;
    // The port was free a moment ago, so nothing is expected to listen there and connecting fails.
    setMqttEnvironment(QStringLiteral("mqtt://127.0.0.1:%1").arg(MosquittoBroker::freePort()));
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    QSignalSpy connection(publisher.get(), &BatchPublisher::connectionChanged);
    QElapsedTimer gui;
    // Measures the call itself: queueing an event has to return within a second, whatever the
    // connection is doing.
    gui.start();
    publisher->batchStarted(QStringLiteral("1"));
    QVERIFY(gui.elapsed() < 1000);
    QVERIFY(QTest::qWaitFor([&] { return connection.size() >= 1; }, deliveryBoundMs));
    QCOMPARE(connection[0][0].toBool(), false);
    QVERIFY2(connection[0][1].toString().contains(QStringLiteral("недоступен")), qPrintable(connection[0][1].toString()));
    QElapsedTimer t;
    t.start();
    publisher.reset();
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
    // Compared after the publisher is gone, so a further message during its shutdown would count
    // as well.
    QCOMPARE(connection.size(), 1);
}

// A password file that others can read is refused with a message naming the file and the remedy.
// The second half tightens the permissions and reads the same file successfully.
void TestBatchPublisher::openPasswordFileIsRefused()
{
    TemporaryDataRoots roots;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mqtt-password"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The line end belongs to the file and not to the password: the comparison at the end expects
    // it to be gone.
    file.write("top-secret\n");
    file.close();
    // Mode 644, so group and others can read the file; this is what the publisher has to object
    // to.
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    setMqttEnvironment(QStringLiteral("mqtt://127.0.0.1:1"));
    qputenv("BATCHPANEL_MQTT_USER", "panel");
    qputenv("BATCHPANEL_MQTT_PASSWORD_FILE", QFile::encodeName(path));
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    QSignalSpy connection(publisher.get(), &BatchPublisher::connectionChanged);
    QVERIFY(QTest::qWaitFor([&] { return connection.size() >= 1; }, deliveryBoundMs));
    const QString message = connection[0][1].toString();
    QVERIFY2(message.contains(QLatin1String("chmod 600")) && message.contains(path), qPrintable(message));
    QVERIFY(!message.contains(QLatin1String("top-secret")));
    // Events still wait in the outbox for the setting to be put right.
    publisher->batchStarted(QStringLiteral("1"));
    QCOMPARE(publisher->queuedEvents(), 1);

    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    QByteArray password;
    QString error;
    // Calls the reader directly; the publisher made earlier is not asked to notice the changed
    // permissions.
    QVERIFY2(MqttSettings::readPasswordFile(path, password, error), qPrintable(error));
    QCOMPARE(password, QByteArray("top-secret"));
}

void TestBatchPublisher::fullOutboxDropsOldestPortions()
{
    TemporaryDataRoots roots;
    setMqttEnvironment(QStringLiteral("mqtt://127.0.0.1:%1").arg(MosquittoBroker::freePort()));
    // Has to be set before the publisher is created, as it reads its limit from the environment.
    qputenv("BATCHPANEL_MQTT_OUTBOX_MAX", "10");
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    QSignalSpy dropped(publisher.get(), &BatchPublisher::eventsDropped);
    publisher->batchStarted(QStringLiteral("1"));
    // With the start and the finish this makes 22 events for 10 places: 12 portions have to go,
    // and 8 stay beside the two.
    for (int i = 0; i < 20; ++i)
        publisher->portionCounted(QStringLiteral("1"), 1, 1.0, i + 1.0, 3);
    publisher->batchFinished(QStringLiteral("1"));
    // The start and the finish stay; the newest portions with them.
    QCOMPARE(publisher->queuedEvents(), 10);
    // A single signal with the value 1, although twelve events are gone by the end: the drops are
    // not reported one by one.
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped[0][0].toInt(), 1);
}

// The same path as with plain MQTT, but with both clients checking the broker's certificate
// against the throwaway CA.
void TestBatchPublisher::tlsBatchArrives()
{
    TemporaryDataRoots roots;
    MosquittoBroker broker;
    // Has to come before start(), which writes the certificate and key into the configuration only
    // if a CA is already set.
    QVERIFY2(broker.useTls(), qPrintable(broker.errorText()));
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    // The listener has no plain port beside the TLS one, so the subscriber needs the CA file just
    // as the publisher does.
    MosquittoSubscriber sub(broker.port(), QStringLiteral("tst-tls"), broker.caFile());
    QVERIFY(sub.start());
    QVERIFY(broker.url().startsWith(QLatin1String("mqtts://")));
    setMqttEnvironment(broker.url());
    qputenv("BATCHPANEL_MQTT_CAFILE", QFile::encodeName(broker.caFile()));
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    QSignalSpy connection(publisher.get(), &BatchPublisher::connectionChanged);

    const QString id = QStringLiteral("5");
    publisher->lineStateChanged(QStringLiteral("work"), id, QStringLiteral("Цемент"));
    publisher->batchStarted(id);
    for (int i = 1; i <= 3; ++i)
        publisher->portionCounted(id, 1, 2.5, 2.5 * i, 3);
    publisher->batchFinished(id);
    // Six events: the state, the start, three portions and the finish. The broker's log is added
    // to the failure text because a failed handshake would show there.
    QVERIFY2(QTest::qWaitFor([&] { return events(sub).size() >= 6; }, deliveryBoundMs),
             qPrintable(describe(events(sub)) + broker.log()));
    const QList<TakenMessage> got = events(sub);
    QCOMPARE(got.size(), 6);
    QVERIFY(gapFree(got, 1));
    QVERIFY(got[1].topic.endsWith(QLatin1String("batch/5/started")));
    // The third portion, after the state, the start and two others: 3 times 2.5 is 7.5.
    QCOMPARE(got[4].payload.value(QLatin1String("doneWeight")).toDouble(), 7.5);
    QVERIFY(got.last().topic.endsWith(QLatin1String("batch/5/finished")));
    QVERIFY(QTest::qWaitFor([&] { return publisher->queuedEvents() == 0; }, deliveryBoundMs));
    QVERIFY(QTest::qWaitFor([&] { return connection.size() >= 1; }, deliveryBoundMs));
    QCOMPARE(connection.size(), 1);
    QCOMPARE(connection[0][0].toBool(), true);
}

void TestBatchPublisher::wrongCaIsOneMessage_data()
{
    QTest::addColumn<QString>("ca");           // what BATCHPANEL_MQTT_CAFILE points at
    QTest::addColumn<QString>("expected");     // in the one message
    QTest::addColumn<bool>("reachesBroker");   // the panel's attempts show in the broker's log
    // A missing or unreadable CA file is not expected to leave a trace at the broker. With a valid
    // but foreign CA the handshake gets far enough for the broker to log the refusal.
    QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("не найден") << false;
    QTest::newRow("another CA") << QStringLiteral("other") << QStringLiteral("TLS") << true;
    QTest::newRow("not a certificate") << QStringLiteral("garbage") << QStringLiteral("TLS") << false;
}

// Three ways to get the CA file wrong, each expected to give one message with its own wording and
// to leave the events queued.
void TestBatchPublisher::wrongCaIsOneMessage()
{
    QFETCH(QString, ca);
    QFETCH(QString, expected);
    QFETCH(bool, reachesBroker);
    TemporaryDataRoots roots;
    MosquittoBroker broker;
    QVERIFY2(broker.useTls(), qPrintable(broker.errorText()));
    QVERIFY2(broker.start(), qPrintable(broker.errorText()));
    QTemporaryDir dir;
    // In the "missing" row nothing creates this file, so the setting points at a path that does
    // not exist.
    QString caFile = dir.filePath(QStringLiteral("ca.crt"));
    if (ca == QLatin1String("other")) {
        QString error;
        // Writes its ca.crt into this folder, which is the very path in caFile. It is a proper CA,
        // but not the one that signed the broker's certificate.
        QVERIFY2(MosquittoBroker::makeAuthority(dir.path(), error), qPrintable(error));
    } else if (ca == QLatin1String("garbage")) {
        QFile file(caFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a certificate\n");
    }
    setMqttEnvironment(broker.url());
    qputenv("BATCHPANEL_MQTT_CAFILE", QFile::encodeName(caFile));
    std::unique_ptr<BatchPublisher> publisher(BatchPublisher::fromEnvironment());
    QVERIFY(publisher);
    QSignalSpy connection(publisher.get(), &BatchPublisher::connectionChanged);
    publisher->batchStarted(QStringLiteral("1"));
    publisher->portionCounted(QStringLiteral("1"), 1, 1.0, 1.0, 3);
    QVERIFY(QTest::qWaitFor([&] { return connection.size() >= 1; }, deliveryBoundMs));
    if (reachesBroker) {
        // The broker saw the panel refuse its certificate.
        QVERIFY2(QTest::qWaitFor([&] { return broker.log().contains(QLatin1String("unknown ca")); }, refusalBoundMs),
                 qPrintable(broker.log()));
    }
    // Lets signals that are still pending reach the spy before they are counted.
    QCoreApplication::processEvents();
    QCOMPARE(connection.size(), 1);
    QCOMPARE(connection[0][0].toBool(), false);
    const QString message = connection[0][1].toString();
    QVERIFY2(message.contains(expected), qPrintable(message));
    // Both the start and the portion are kept, as neither could be delivered.
    QCOMPARE(publisher->queuedEvents(), 2);
    QElapsedTimer t;
    t.start();
    publisher.reset();
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Decided before QTest sees the arguments, since it would reject this one as unknown. The
    // application object exists by then, which the child needs for its event loop.
    if (argc > 1 && qstrcmp(argv[1], childArgument) == 0)
        return runQueueChild();
    TestBatchPublisher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_batchpublisher.moc"
