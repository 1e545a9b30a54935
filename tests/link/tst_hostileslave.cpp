#include "kvel21command.h"
#include "kvel21device.h"
#include "kvel21link.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QTest>

#include <atomic>
#include <mutex>
#include <random>

// A slave that misbehaves in every way a plant floor can make it, on a real
// pseudo-terminal against the link and a device on it. Whatever it sends,
// the panel must not crash, every transaction must end, and a device may take
// a value only from a reply the slave gave to a request for that command.

namespace {

constexpr int readTimeout = 50;
constexpr int deviceAddress = 1;
// A transaction ends within the reply window and a read time-out, after at
// most a wait for a quiet line; this is only the net that catches a hang.
constexpr int safetyNetMs = 15000;

// Genuine values stay below 2^24; what a decoy carries has data3 0xF0 or more.
constexpr quint32 poisonBase = 0xF0000000u;

struct Polled
{
    quint8 code;
    quint8 index;
};
const Polled polled[] = {{0, 0}, {0, 2}, {65, 0}};

quint32 genuineValue(int transaction, int which)
{
    return quint32(0x100000 + transaction * 4 + which);
}

// Polls three integer commands and keeps what each reply it accepts carried.
class HostileTestDevice : public KVEL21Device
{
    Q_OBJECT
public:
    explicit HostileTestDevice(KVEL21Link *link)
        : KVEL21Device(link, deviceAddress, 0, 0, 0, false, true, false)
    {
        buildCommandSet();
    }
    void buildCommandSet() override
    {
        for (const Polled &p : polled)
            addCommand(p.code, p.index, false, 0, 0, 0, 4, KVEL21Command::UNCNOWNCOMANDTYPE, 0,
                       QStringLiteral("значение"));
    }
    void handleReply(const KVEL21DataPacket &packet, quint32, quint32) override
    {
        if (packet.replyKind == 0)
            accepted.append(packet);
    }
    double valueOf(quint8 code, quint8 index) { return ownCommand(code * 256 + index)->value; }

    QList<KVEL21DataPacket> accepted;
};

} // namespace

class TestHostileSlave : public QObject
{
    Q_OBJECT

    enum Kind { RandomBytes, HighBitMidReply, Truncated, SplitAroundTimeout, FloodNoHeader, FloodRandom,
                OtherAddresses, Mixed };

    struct Totals
    {
        int transactions = 0;
        qint64 longestMs = 0;
        int accepted = 0;
        int stale = 0;
        int foreignDecoded = 0; // blocks the link decoded that the slave never meant as a reply
    };
    Totals totals;

private slots:
    void cleanupTestCase()
    {
        // A hang fails the test that met it: every transaction here ended.
        qInfo("hostile slave: %d transactions, longest %lld ms, %d replies accepted "
              "(%d of them late), %d noise blocks passed the checksum and were refused by the device",
              totals.transactions, totals.longestMs, totals.accepted, totals.stale,
              totals.foreignDecoded);
    }

    // Requests queued in bursts, past the queue's bound, on a slave that
    // answers, stays silent, babbles, stalls mid-reply or streams for most of
    // the reply window; at the end the link goes with requests still queued.
    // Each request gets exactly one answer, its own, whatever became of it.
    void everyRequestCompletesOnce()
    {
        PtyPair pty;
        QVERIFY(pty.isValid());
        SerialPort port;
        QVERIFY(port.open(pty.slavePath()));
        QVERIFY(port.setReadTimeout(readTimeout));
        std::mutex mutex;
        std::mt19937_64 peerRng(31);
        ScriptedPeer peer(pty.masterFd(), [&](const QByteArray &frame) {
            std::lock_guard<std::mutex> lock(mutex);
            const QByteArray answer = ScriptedPeer::reply(ScriptedPeer::acknowledge(frame, 1));
            switch (peerRng() % 5) {
            case 0:
                return PeerAnswer{{0, answer}};
            case 1:
                return PeerAnswer{};
            case 2: {
                QByteArray noise;
                for (int n = int(peerRng() % 30); n > 0; --n)
                    noise.append(char(peerRng()));
                return PeerAnswer{{0, noise}};
            }
            case 3:
                return PeerAnswer{{0, answer.left(5)}, {readTimeout + readTimeout / 2, answer.mid(5)}};
            default: {
                PeerAnswer stream;
                for (int n = 0; n < 40; ++n)
                    stream.append({readTimeout / 3, QByteArray(8, '\x01')});
                return stream;
            }
            }
        });

        struct Record
        {
            int completions = 0;
            int queued = 1; // what request() said
            KVEL21Answer::Outcome outcome = KVEL21Answer::Refused;
            int status = 1;
            bool own = true;
        };
        QHash<int, Record> records;
        QObject context;
        auto link = std::make_unique<KVEL21Link>(&port);
        int issued = 0;
        auto send = [&] {
            const int id = issued++;
            KVEL21DataPacket p;
            p.address.zerobyte = AddressTime;
            p.address.addr[0] = deviceAddress;
            p.ao = 31;
            p.code = quint8(id % 100);
            records[id].queued = link->request(p, &context, [&records, id](const KVEL21Answer &a) {
                Record &r = records[id];
                ++r.completions;
                r.outcome = a.outcome;
                r.status = a.linkStatus;
                r.own = a.request.code == quint8(id % 100);
                for (int i = 0; i < a.count; ++i)
                    if (a.errors[i].isEmpty() && a.positions[i] > 0 && a.packets[i].code != a.request.code
                        && a.packets[i].ao == deviceAddress && (a.packets[i].integerValue() == 1))
                        r.own = false; // the slave's answer to another request
            });
        };
        auto completed = [&] {
            for (const Record &r : std::as_const(records))
                if (r.completions == 0)
                    return false;
            return true;
        };

        std::mt19937_64 rng(32);
        for (int burst = 0; burst < 5; ++burst) {
            const int n = 1 + int(rng() % (KVEL21Link::queueLimit + 4));
            for (int i = 0; i < n; ++i)
                send();
            QTRY_VERIFY_WITH_TIMEOUT(completed(), 4 * safetyNetMs);
        }
        for (int i = 0; i < 8; ++i)
            send();
        QVERIFY(link->isBusy());
        link.reset();
        QTRY_VERIFY_WITH_TIMEOUT(completed(), safetyNetMs);
        QTest::qWait(100); // a second completion would be queued by now

        QHash<int, int> outcomes;
        int queueFull = 0, stale = 0, stopped = 0;
        for (auto it = records.cbegin(); it != records.cend(); ++it) {
            const Record &r = it.value();
            QVERIFY2(r.completions == 1, qPrintable(QStringLiteral("request %1 completed %2 times").arg(it.key()).arg(r.completions)));
            QVERIFY2(r.own, qPrintable(QStringLiteral("request %1 got another request's answer").arg(it.key())));
            if (r.queued != 1) {
                // Refused on the spot: the answer says the same.
                QCOMPARE(int(r.outcome), int(KVEL21Answer::Refused));
                QCOMPARE(r.status, r.queued);
            }
            ++outcomes[r.outcome];
            queueFull += r.queued == -8;
            stale += r.queued == 1 && r.status == -8;
            stopped += r.status == -12;
        }
        qInfo("%d requests: %d answered, %d unanswered, %d refused (%d queue full, %d stale, %d at the stop)",
              issued, outcomes.value(KVEL21Answer::Answered), outcomes.value(KVEL21Answer::NoAnswer),
              outcomes.value(KVEL21Answer::Refused), queueFull, stale, stopped);
        QVERIFY(outcomes.value(KVEL21Answer::Answered) > 0);
        QVERIFY(outcomes.value(KVEL21Answer::NoAnswer) > 0);
        QVERIFY(stopped > 0);
    }

    void hostile_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("transactions");
        QTest::addColumn<quint64>("seed");
        QTest::newRow("random bytes") << int(RandomBytes) << 40 << quint64(11);
        QTest::newRow("bit-7 bytes mid-reply") << int(HighBitMidReply) << 40 << quint64(12);
        QTest::newRow("truncated replies") << int(Truncated) << 40 << quint64(13);
        QTest::newRow("split around the read time-out") << int(SplitAroundTimeout) << 40 << quint64(14);
        QTest::newRow("flood without a header") << int(FloodNoHeader) << 4 << quint64(15);
        QTest::newRow("flood of random bytes") << int(FloodRandom) << 6 << quint64(16);
        QTest::newRow("replies for other addresses") << int(OtherAddresses) << 40 << quint64(17);
        QTest::newRow("all of it") << int(Mixed) << 80 << quint64(18);
    }
    void hostile()
    {
        QFETCH(int, kind);
        QFETCH(int, transactions);
        QFETCH(quint64, seed);

        PtyPair pty;
        QVERIFY(pty.isValid());
        SerialPort port;
        QVERIFY(port.open(pty.slavePath()));
        QVERIFY(port.setReadTimeout(readTimeout));
        KVEL21Link portLink(&port);
        HostileTestDevice device(&portLink);
        KVEL21Link *link = device.deviceLink();

        std::mutex mutex;
        std::mt19937_64 rng(seed);
        std::atomic<int> current{0};
        QHash<int, QSet<quint32>> genuine; // by command key: values the slave sent as its answer
        QHash<quint32, int> sentIn;        // genuine value -> transaction

        auto noise = [&](int n, bool headers) {
            QByteArray b;
            for (int i = 0; i < n; ++i) {
                quint8 c = quint8(rng());
                if (!headers && (c & 0xC4) == 0xC4)
                    c &= 0x7F;
                b.append(char(c));
            }
            return b;
        };
        auto decoy = [&](const KVEL21DataPacket &real, bool otherAddress) {
            KVEL21DataPacket p = real;
            if (otherAddress) {
                p.ao = quint8(2 + rng() % 30);
            } else {
                p.code = quint8(real.code + 1 + rng() % 50);
                p.index = quint8(rng() % 4);
            }
            p.setIntegerValue(poisonBase | quint32(rng() & 0x0FFFFFFF));
            return ScriptedPeer::reply(p);
        };

        ScriptedPeer peer(pty.masterFd(), [&](const QByteArray &frame) {
            std::lock_guard<std::mutex> lock(mutex);
            const int t = current.load();
            KVEL21DataPacket request;
            request.decodeFrame(reinterpret_cast<const quint8 *>(frame.constData()), int(frame.size()));
            int which = 0;
            while (polled[which].code != request.code || polled[which].index != request.index)
                ++which;
            KVEL21DataPacket real = ScriptedPeer::acknowledge(frame, genuineValue(t, which));
            const QByteArray answer = ScriptedPeer::reply(real);
            genuine[request.code * 256 + request.index].insert(genuineValue(t, which));
            sentIn.insert(genuineValue(t, which), t);

            const int k = kind == Mixed ? int(rng() % Mixed) : kind;
            PeerAnswer out;
            switch (k) {
            case RandomBytes:
                out.append({0, noise(int(rng() % 40), true)});
                if (rng() & 1)
                    out.append({0, answer + noise(int(rng() % 8), true)});
                break;
            case HighBitMidReply: {
                QByteArray bytes = answer;
                for (int n = 1 + int(rng() % 2); n > 0; --n)
                    bytes.insert(qsizetype(1 + rng() % 11), char(0x80 | (rng() & 0x7F)));
                if (rng() & 1)
                    bytes += answer;
                out.append({0, bytes});
                break;
            }
            case Truncated:
                out.append({0, answer.left(qsizetype(1 + rng() % 11))});
                if (rng() % 3 == 0)
                    out.append({int(rng() % (2 * readTimeout)), answer});
                break;
            case SplitAroundTimeout: {
                const qsizetype cut = qsizetype(rng() % 12);
                const int delay = readTimeout / 2 + int(rng() % readTimeout); // 25..74 ms
                out.append({0, answer.left(cut)});
                out.append({delay, answer.mid(cut)});
                break;
            }
            case FloodNoHeader:
            case FloodRandom:
                // Chunk after chunk with no gap as long as a read time-out, for
                // longer than the reply window.
                for (int n = 0; n < 70; ++n) {
                    QByteArray chunk = noise(48, k == FloodRandom);
                    if (k == FloodRandom && n % 10 == 5)
                        chunk += decoy(real, rng() & 1);
                    out.append({n ? readTimeout / 3 : 0, chunk});
                }
                break;
            case OtherAddresses:
                for (int n = int(rng() % 3); n >= 0; --n)
                    out.append({0, decoy(real, rng() & 1)});
                if (rng() & 1)
                    out.append({0, answer});
                break;
            }
            return out;
        });

        int finished = 0;
        int linkDecoded = 0; // replies the link handed over that were not the slave's answer
        // Goes first when the test ends early: nothing queued reaches the counters after them.
        QObject context;
        // Every exchange of the port, right after the device had its answer.
        connect(link, &KVEL21Link::exchangeMonitored, &context, [&](const KVEL21Exchange &e) {
            ++finished;
            std::lock_guard<std::mutex> lock(mutex);
            for (int i = 0; i < e.results.size(); ++i) {
                if (e.results.at(i) < 0)
                    continue;
                const KVEL21DataPacket p(reinterpret_cast<const quint8 *>(e.replies.constData()) + i * KVEL21ReplySize,
                                         KVEL21ReplySize);
                if (!genuine.value(p.code * 256 + p.index).contains(p.integerValue())
                    && (p.integerValue() & poisonBase) != poisonBase)
                    ++linkDecoded;
            }
        });


        for (int t = 0; t < transactions; ++t) {
            const Polled &p = polled[t % 3];
            current = t;
            const int before = finished;
            const int acceptedBefore = int(device.accepted.size());
            QElapsedTimer clock;
            clock.start();
            device.getDeviceData(p.code, p.index);
            QTRY_VERIFY_WITH_TIMEOUT(finished > before, safetyNetMs);
            totals.longestMs = std::max(totals.longestMs, clock.elapsed());
            ++totals.transactions;

            // The replies of this transaction have reached the device before
            // its end did: they were queued first.
            std::lock_guard<std::mutex> lock(mutex);
            for (int i = acceptedBefore; i < device.accepted.size(); ++i) {
                const KVEL21DataPacket &a = device.accepted.at(i);
                const quint32 value = a.integerValue();
                QVERIFY2(genuine.value(a.code * 256 + a.index).contains(value),
                         qPrintable(QStringLiteral("transaction %1: the device took %2 for %3/%4, never the slave's answer")
                                        .arg(t).arg(value, 8, 16, QLatin1Char('0')).arg(a.code).arg(a.index)));
                ++totals.accepted;
                if (sentIn.value(value) != t)
                    ++totals.stale;
            }
            for (const Polled &q : polled) {
                const double v = device.valueOf(q.code, q.index);
                QVERIFY2(v == 0 || genuine.value(q.code * 256 + q.index).contains(quint32(v)),
                         qPrintable(QStringLiteral("transaction %1: %2/%3 holds %4").arg(t).arg(q.code).arg(q.index).arg(v)));
            }
        }
        totals.foreignDecoded += linkDecoded;
    }
};

QTEST_MAIN(TestHostileSlave)
#include "tst_hostileslave.moc"
