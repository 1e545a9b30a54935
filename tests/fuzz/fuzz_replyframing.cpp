#include "fuzzcheck.h"
#include "kvel21link.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <chrono>
#include <mutex>
#include <vector>

// The link's reply framing, through a real pseudo-terminal: a scripted slave
// answers one request with the input's bytes; the first byte picks the
// request's header and route, and so how many replies it expects.
//
// Properties: the transaction ends (a hang is a failure); the framed blocks
// are no more than expected, each a run of bytes the slave really sent; each
// block that decodes is handed over with its position and the request's
// address, and nothing else is; the no-answer packet comes exactly when no
// block was framed; and when the first reply header the slave sent starts a
// well-formed reply, that reply is the first one handed over.

namespace {

constexpr int shortReadTimeout = 10;  // ms: most inputs end in a read time-out
constexpr int patientReadTimeout = 1000;
// Far beyond a transaction's bound (the reply window and one read time-out).
constexpr auto safetyNet = std::chrono::seconds(20);

struct Delivery
{
    KVEL21DataPacket packet;
    quint32 position;
    quint32 expected;
};

struct Outcome
{
    std::vector<Delivery> deliveries;
    std::vector<KVEL21Exchange> exchanges;
    int finished = 0;
};

class Rig
{
public:
    Rig()
    {
        port.open(pty.slavePath());
        link = new KVEL21Link(&port);
        peer.setResponder([this](const QByteArray &) {
            std::lock_guard<std::mutex> lock(mutex);
            return PeerAnswer{{0, answer}};
        });
    }
    ~Rig() { delete link; }

    // One transaction; false when it did not end within the safety net.
    bool exchange(const KVEL21DataPacket &request, const QByteArray &bytes, int readTimeout, Outcome *result)
    {
        port.setReadTimeout(readTimeout); // the worker is idle between transactions
        {
            std::lock_guard<std::mutex> lock(mutex);
            answer = bytes;
            outcome = Outcome();
        }
        // Monitored: the answer carries the exchange as it went over the wire.
        const int queued = link->request(request, link, [this](const KVEL21Answer &a) {
            std::lock_guard<std::mutex> lock(mutex);
            for (int i = 0; i < a.count; ++i)
                if (a.errors[i].isEmpty())
                    outcome.deliveries.push_back({a.packets[i], a.positions[i], a.expected});
            if (a.monitored && a.outcome != KVEL21Answer::Refused)
                outcome.exchanges.push_back(a.exchange);
            ++outcome.finished;
        }, KVEL21Link::Monitored);
        if (queued != 1)
            return false;
        // The link hands its answers over in the thread it lives in: this one.
        const QDeadlineTimer net(std::chrono::duration_cast<std::chrono::milliseconds>(safetyNet));
        QTimer wake; // so that a hang still comes back to the net
        wake.start(100);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (outcome.finished > 0) {
                    *result = outcome;
                    return true;
                }
            }
            if (net.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }

private:
    PtyPair pty;
    ScriptedPeer peer{pty.masterFd()};
    SerialPort port;
    KVEL21Link *link = nullptr;
    std::mutex mutex;
    Outcome outcome;
    QByteArray answer;
};

Rig *theRig = nullptr;

Rig &rig()
{
    if (!theRig) {
        static int argc = 1;
        static char name[] = "fuzz_replyframing";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv); // lives as long as the process
        theRig = new Rig;
        std::atexit([] { delete theRig; theRig = nullptr; }); // joins the worker and the peer
    }
    return *theRig;
}

KVEL21DataPacket requestFor(uint8_t selector)
{
    KVEL21DataPacket p;
    p.address.zerobyte = AddressTime | ((selector & 1) ? AddressMD : 0) | ((selector & 2) ? AddressSubL : 0);
    const int route = std::min((selector >> 2) & 7, 4);
    for (int i = 0; i < route; ++i)
        p.address.addr[i] = quint8(i + 1);
    p.ao = 31;
    p.code = 5;
    p.index = quint8(selector >> 5);
    return p;
}

// The reply a faithful framing must hand over first, if any.
bool firstWellFormedReply(const QByteArray &bytes, QByteArray *reply)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if ((quint8(bytes[i]) & 0xC4) != 0xC4)
            continue;
        *reply = bytes.mid(i, KVEL21ReplySize);
        KVEL21DataPacket p;
        return p.decodeReply(reinterpret_cast<const quint8 *>(reply->constData()), int(reply->size()))
            == KVEL21ReplySize;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    KVEL21DataPacket request = requestFor(in.byte());
    const QByteArray answer(reinterpret_cast<const char *>(in.rest()), qsizetype(std::min<size_t>(in.remaining(), 600)));

    quint8 frame[KVEL21FrameSize];
    KVEL21DataPacket sent = request;
    sent.encodeFrame(frame);
    const quint32 expected = sent.replyCount;
    KVEL21DataPacket rebuilt;
    rebuilt.decodeFrame(frame, KVEL21FrameSize);

    QByteArray wanted;
    const bool wellFormedFirst = expected > 0 && firstWellFormedReply(answer, &wanted);

    Outcome outcome;
    FUZZ_CHECK(rig().exchange(request, answer, shortReadTimeout, &outcome)); // else a hang
    // The slave's bytes all go in one write; only a slave thread held up for
    // longer than the short read time-out could make the link miss them, so
    // a miss is judged again with a patient one.
    auto found = [&](const Outcome &o) {
        return !o.deliveries.empty() && o.deliveries.front().position == 1
            && ScriptedPeer::reply(o.deliveries.front().packet) == wanted;
    };
    if (wellFormedFirst && !found(outcome))
        FUZZ_CHECK(rig().exchange(request, answer, patientReadTimeout, &outcome));

    FUZZ_CHECK(outcome.finished == 1);
    FUZZ_CHECK(outcome.exchanges.size() == 1);
    const KVEL21Exchange &exchange = outcome.exchanges.front();
    FUZZ_CHECK(exchange.linkStatus == 1);
    FUZZ_CHECK(exchange.expected == expected);
    FUZZ_CHECK(exchange.request == QByteArray(reinterpret_cast<const char *>(frame), KVEL21FrameSize));
    FUZZ_CHECK(exchange.replies.size() % KVEL21ReplySize == 0);
    const quint32 blocks = quint32(exchange.replies.size() / KVEL21ReplySize);
    FUZZ_CHECK(blocks <= expected);
    FUZZ_CHECK(exchange.results.size() == qsizetype(blocks));

    if (blocks == 0) {
        FUZZ_CHECK(outcome.deliveries.size() == 1);
        const Delivery &d = outcome.deliveries.front();
        FUZZ_CHECK(d.position == 0 && d.expected == expected);
        const KVEL21DataPacket none = KVEL21Link::noAnswerPacket(rebuilt);
        FUZZ_CHECK(std::memcmp(&d.packet, &none, sizeof none) == 0);
        FUZZ_CHECK(!wellFormedFirst);
        return 0;
    }

    size_t next = 0;
    for (quint32 i = 0; i < blocks; ++i) {
        const QByteArray block = exchange.replies.mid(qsizetype(i) * KVEL21ReplySize, KVEL21ReplySize);
        FUZZ_CHECK(answer.contains(block)); // framing never makes up a byte or joins two runs
        KVEL21DataPacket decoded;
        const int result = decoded.decodeReply(reinterpret_cast<const quint8 *>(block.constData()), KVEL21ReplySize);
        FUZZ_CHECK(exchange.results[qsizetype(i)] == result);
        if (result < 0)
            continue;
        FUZZ_CHECK(next < outcome.deliveries.size());
        const Delivery &d = outcome.deliveries[next++];
        FUZZ_CHECK(d.position == i + 1 && d.expected == expected);
        decoded.address = rebuilt.address;
        FUZZ_CHECK(std::memcmp(&d.packet, &decoded, sizeof decoded) == 0);
    }
    FUZZ_CHECK(next == outcome.deliveries.size());
    if (wellFormedFirst)
        FUZZ_CHECK(found(outcome));
    return 0;
}
