/*
 * Tests one small device both over a line and without one. In the line tests, requests leave
 * through a link and a serial port on a pseudo-terminal, and a scripted peer at its other end
 * records and may answer them. In the others, hand-made packets go straight into the device
 * through deliver, so results can be checked at once without waiting. The fixture builds terminal,
 * port and link anew around each test. A test that needs a peer declares it before its device, so
 * the device is destroyed first.
 */
#include "kvel21command.h"
#include "kvel21device.h"
#include "kvel21link.h"
#include "doserexchange.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <mutex>

// A small device: weight 0/0, a counter 0/2, unit 65/0, outputs 49/0 and an
// action 43/0. Its fields on a page are tests/screens/tst_boundfields' matter.
class TestDevice : public KVEL21Device
{
    Q_OBJECT
public:
    // A direct device is a route with one hop: the three zeros mean no further hops, and nothing
    // is relayed.
    TestDevice(KVEL21Link *link, int address) : TestDevice(link, {address, 0, 0, 0}, false) {}
    TestDevice(KVEL21Link *link, const QList<int> &route, bool relayed)
        : KVEL21Device(link, route.at(0), route.at(1), route.at(2), route.at(3), relayed, true, false)
    {
        // The call stands in this constructor's body because a virtual call from the base
        // constructor would not reach this override.
        buildCommandSet();
    }

    void buildCommandSet() override
    {
        // The first two arguments are code and index, and the tests find a command by code * 256 +
        // index: 0/2 is 2, 49/0 is 12544 and 65/0 is 16640.
        addCommand(0, 0, false, 0, 0, 0, 3, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QStringLiteral("вес"));
        addCommand(0, 2, false, 0, 0, 0, 4, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QStringLiteral("доз"));
        addCommand(65, 0, false, 0, 0, 0, 4, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QStringLiteral("ед"));
        addCommand(49, 0, false, 0, 0, 0, 4, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QStringLiteral("вых"));
        // Taken out of the read-everything walk, since 43/0 acts instead of holding a value. The
        // walk test counts on it not being requested.
        addCommand(43, 0, false, 0, 0, 0, 4, KVEL21Command::UNCNOWNCOMANDTYPE, 0, QStringLiteral("стоп"))
            ->readOnUpdate = false;
        const KVEL21Command weightKey = KVEL21Command::lookup(0, 0);
        const KVEL21Command unitKey = KVEL21Command::lookup(65, 0);
        // The order of these two calls is the polling order that pollsOnlyWhileItsPageIsShown
        // checks: weight first, then unit.
        addPermanentDataCommand(&weightKey);
        addPermanentDataCommand(&unitKey);
        addCheckCommand(&weightKey);
    }

    // Only counts, so that a test can tell the hook ran once for each reply taken.
    void handleReply(const KVEL21DataPacket &, quint32, quint32) override { ++hookCalls; }

    // Feeds a reply as the link would hand it over, in the answer to a
    // request for its command as if that had been sent.
    void deliver(const KVEL21DataPacket &packet)
    {
        // The request copies its code and index from the reply, so the two match here whatever the
        // packet says. A reply to the wrong command therefore has to be tested through the peer. A
        // packet with replyKind 2 becomes NoAnswer at position 0, while any other becomes an
        // answer at position 1.
        KVEL21Answer answer;
        answer.request = requestHeader();
        answer.request.code = packet.code;
        answer.request.index = packet.index;
        answer.expected = 1;
        answer.outcome = packet.replyKind == 2 ? KVEL21Answer::NoAnswer : KVEL21Answer::Answered;
        answer.count = 1;
        answer.packets[0] = packet;
        answer.positions[0] = packet.replyKind == 2 ? 0 : 1;
        takeAnswer(answer);
    }

    using KVEL21Device::missedAnswers;
    using KVEL21Device::requestHeader;

    int hookCalls = 0;
};

namespace {

// Builds a reply by hand. With 0x80 in status, ntxt is read as an error number, otherwise as a
// phase number: status 0x80 with ntxt 5 gives error 5, and status 0x03 with ntxt 4 gives state 4.
KVEL21DataPacket answer(quint8 from, quint8 status, quint8 ntxt, quint8 code = 0, quint8 index = 0)
{
    KVEL21DataPacket p;
    p.zerobyte = 0xC0 | DataCS;
    p.ao = from;
    p.status = status;
    p.ntxt = ntxt;
    p.code = code;
    p.index = index;
    return p;
}

// Silence is told by replyKind 2. The status and number also read as error 0, the number under
// which messageSequences registers its no-connection text.
KVEL21DataPacket noAnswer(quint8 from)
{
    KVEL21DataPacket p = answer(from, 0x80, 0);
    p.replyKind = 2;
    return p;
}

// Decodes the raw bytes recorded by the peer, so that tests compare packet fields and not byte
// positions.
KVEL21DataPacket requestIn(const QByteArray &frame)
{
    KVEL21DataPacket p;
    p.decodeFrame(reinterpret_cast<const quint8 *>(frame.constData()), int(frame.size()));
    return p;
}

// Every message signal of a device, recorded in the order they came.
struct MessageLog : QObject
{
    // All signals write into one list, which keeps their order relative to each other. Separate
    // spies would lose it.
    QStringList lines;
    explicit MessageLog(KVEL21Device *d)
    {
        connect(d, &KVEL21Device::handModeMes, this, [this](bool v) { add("hand", v); });
        connect(d, &KVEL21Device::lastTaskFinishedMes, this, [this](bool v) { add("finished", v); });
        connect(d, &KVEL21Device::isWorkingMes, this, [this](bool v) { add("working", v); });
        connect(d, &KVEL21Device::hasConnectionOkMes, this,
                [this](const QString &t) { lines << "ok " + t; });
        connect(d, &KVEL21Device::hasConnectionErrorMes, this,
                [this](const QString &t) { lines << "lost " + t; });
        connect(d, &KVEL21Device::hasErrorMes, this,
                [this](qint32 c, const QString &t) { lines << QStringLiteral("error %1 %2").arg(c).arg(t); });
        // Joined without a space, unlike the others, so a reset that carries no text gives exactly
        // the entry "reset" in the expected lists.
        connect(d, &KVEL21Device::hasErrorResetMes, this,
                [this](const QString &t) { lines << "reset" + t; });
        connect(d, &KVEL21Device::hasStateMes, this,
                [this](qint32 c, const QString &t) { lines << QStringLiteral("state %1 %2").arg(c).arg(t); });
    }
    void add(const char *what, bool v) { lines << QString::fromLatin1(what) + (v ? " 1" : " 0"); }
    // Only the connection, error and state lines: the edges are checked apart.
    QStringList messages() const
    {
        // The filter goes by the words that add is called with. A new flag signal needs its word
        // here too, or it will turn up in the message sequences.
        QStringList out;
        for (const QString &l : lines)
            if (!l.startsWith("hand") && !l.startsWith("finished") && !l.startsWith("working"))
                out << l;
        return out;
    }
};

} // namespace

class TestDevice_ : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, so no device
    // state or unread bytes pass from one row to the next.
    void init()
    {
        // The order matters: the port opens the terminal's slave path, and the link is given a
        // plain pointer to the port.
        pty.reset(new PtyPair);
        QVERIFY(pty->isValid());
        port.reset(new SerialPort);
        QVERIFY(port->open(pty->slavePath()));
        // Delays in the tests are chosen around these 50 ms: a reply after 15 ms is in time, one
        // after 75 ms is late.
        QVERIFY(port->setReadTimeout(50));
        link.reset(new KVEL21Link(port.get()));
    }

    void cleanup()
    {
        // Taken down in reverse, so the link never outlives the port it points to, nor the port
        // its terminal.
        link.reset();
        port.reset();
        pty.reset();
    }

    void pollsOnlyWhileItsPageIsShown()
    {
        ScriptedPeer peer(pty->masterFd(), ScriptedPeer::immediate(0));
        TestDevice device(link.get(), 1);
        QVERIFY(!device.isPageShown());
        // Half a second is time enough for a poll to show itself if a hidden page were polled.
        QTest::qWait(500);
        QCOMPARE(peer.requests().size(), 0);

        device.setPageShown(true);
        QTRY_VERIFY_WITH_TIMEOUT(peer.requests().size() >= 4, 3000);
        // Round robin over the permanent list: 0/0, 65/0, 0/0, 65/0 ...
        const QList<QByteArray> sent = peer.requests();
        // Even positions must ask for 0/0 and odd ones for 65/0. Each request names device 1 as
        // its first hop and 31 as its sender, and has DataWTS clear because it is a read.
        for (int i = 0; i < 4; ++i) {
            const KVEL21DataPacket r = requestIn(sent.at(i));
            QCOMPARE(r.code, quint8(i % 2 ? 65 : 0));
            QCOMPARE(r.address.zerobyte & 0x3F, int(AddressTime));
            QCOMPARE(r.address.addr[0], quint8(1));
            QCOMPARE(r.ao, quint8(31));
            QCOMPARE(r.zerobyte & DataWTS, 0);
        }
        device.setPageShown(false);
        // A request already under way may still go out after the page is hidden. The count is
        // taken only after this pause and must then hold for another 400 ms.
        QTest::qWait(300);
        const int stopped = peer.requests().size();
        QTest::qWait(400);
        QCOMPARE(peer.requests().size(), stopped);
    }

    void repliesReachTheModel()
    {
        // 0/0 answers 12.345 kg; 65/0 answers 1; 49/0 answers the mask 4.
        ScriptedPeer peer(pty->masterFd(), [](const QByteArray &frame) {
            // The acknowledgement keeps the request's code, which picks the value to send back.
            KVEL21DataPacket a = ScriptedPeer::acknowledge(frame);
            if (a.code == 0)
                a.setFixedValue(12.345, 3);
            else if (a.code == 65)
                a.setIntegerValue(1);
            else
                a.setIntegerValue(4);
            return PeerAnswer{{0, ScriptedPeer::reply(a)}};
        });
        // The page stays hidden, so the three reads below are the only traffic and the counts can
        // be exact.
        TestDevice device(link.get(), 1);
        QSignalSpy answers(&device, &Device::hasGotDeviceAnswer);
        QSignalSpy values(&device, &KVEL21Device::valueChanged);
        // Both signals append to this one list, as two spies could not show which came first.
        QStringList order;
        connect(&device, &KVEL21Device::valueChanged, this, [&] { order << "value"; });
        connect(&device, &Device::hasGotDeviceAnswer, this, [&] { order << "answer"; });
        QVERIFY(!device.hasValue(0));
        device.getDeviceData(0, 0);
        device.getDeviceData(65, 0);
        device.getDeviceData(49, 0);
        QTRY_COMPARE(answers.size(), 3);
        // Each value is announced before its answer: a page shows it first.
        QCOMPARE(order, (QStringList{"value", "answer", "value", "answer", "value", "answer"}));
        QCOMPARE(values.size(), 3);
        // The arguments are key, text and selection. The weight has selection 0, while the integer
        // replies carry their number there: 1 for the unit and 4 for the mask.
        QCOMPARE(values.at(0), (QVariantList{0, QStringLiteral("12.345"), 0}));
        QCOMPARE(values.at(1), (QVariantList{65 * 256, QStringLiteral("1"), 1}));
        QCOMPARE(values.at(2), (QVariantList{49 * 256, QStringLiteral("4"), 4}));
        QCOMPARE(device.valueText(0), QStringLiteral("12.345"));
        QCOMPARE(device.valueSelection(65 * 256), 1);
        QCOMPARE(device.valueSelection(49 * 256), 4);
        QCOMPARE(device.commands().value(0)->value, 12.345);
        QCOMPARE(answers.at(0).at(2).toString(), QStringLiteral("12.345"));
        QCOMPARE(answers.at(0).at(3).toInt(), 1);
        QCOMPARE(device.hookCalls, 3);
    }

    void writePacksByTheDevicesOwnDescriptor()
    {
        ScriptedPeer peer(pty->masterFd(), ScriptedPeer::immediate(0));
        TestDevice device(link.get(), 1);
        // The caller's descriptor differs from the one registered for 0/2, so packing by the wrong
        // one would show in the data bytes.
        KVEL21Command widgetsOwn = KVEL21Command::lookup(0, 2); // type 8: only the key counts
        device.setDeviceData(&widgetsOwn, 15);
        QVERIFY(peer.waitForRequests(1, 2000));
        const KVEL21DataPacket r = requestIn(peer.requests().first());
        // DataWTS set marks a write. The value 15 fills data0 with 0x0F and leaves the other three
        // bytes zero.
        QCOMPARE(r.zerobyte & DataWTS, int(DataWTS));
        QCOMPARE((QList<int>{r.code, r.index, r.data0, r.data1, r.data2, r.data3}),
                 (QList<int>{0, 2, 0x0F, 0, 0, 0}));

        // Commands the device does not know are not sent.
        device.getDeviceData(99, 0);
        KVEL21Command unknown = KVEL21Command::lookup(99, 0);
        device.setDeviceData(&unknown, 1);
        // Nothing can be waited for when nothing should be sent, so this leaves time for a stray
        // frame. The count of 1 is the write made above.
        QTest::qWait(200);
        QCOMPARE(peer.requests().size(), 1);
    }

    // A late reply to an earlier request, or noise that passed the checksum,
    // answers a command nobody asked: it counts as a missing answer.
    void replyForAnotherCommandIsNoAnswer()
    {
        // The reply is well formed and comes from the right device; only its code is changed, to
        // 65.
        ScriptedPeer peer(pty->masterFd(), [](const QByteArray &frame) {
            KVEL21DataPacket a = ScriptedPeer::acknowledge(frame);
            a.code = 65;
            a.setIntegerValue(1);
            return PeerAnswer{{0, ScriptedPeer::reply(a)}};
        });
        TestDevice device(link.get(), 1);
        QSignalSpy answers(&device, &Device::hasGotDeviceAnswer);
        device.getDeviceData(0, 0);
        // A missing answer is still announced, once, so whoever waits for the request is not left
        // hanging. It carries the code that was asked, 0, and not the 65 that came back.
        QTRY_COMPARE(answers.size(), 1);
        QCOMPARE(answers.first().at(0).toInt(), 0);
        QVERIFY(!device.lastReplyAnswered());
        QVERIFY(device.isErrorPresent());
        QCOMPARE(device.missedAnswers, 1);
        // The value in the stray reply must not be stored under the unit either, although the unit
        // is a command this device knows.
        QVERIFY(!device.hasValue(65 * 256));
        QCOMPARE(device.valueSelection(65 * 256), 0);
    }

    // The weight's answer comes after the link gave up on it, while the
    // unit's request already waits in the queue: the weight counts as
    // unanswered, the unit gets its own answer, and the late weight is never
    // taken, as the unit's or anybody's.
    void lateReplyNeverAnswersTheNextRequest()
    {
        // The weight's reply is held for 75 ms, past the port's 50 ms timeout, while the unit is
        // answered at once.
        ScriptedPeer peer(pty->masterFd(), [](const QByteArray &frame) {
            KVEL21DataPacket a = ScriptedPeer::acknowledge(frame);
            if (a.code == 0) {
                a.setFixedValue(12.345, 3);
                return PeerAnswer{{75, ScriptedPeer::reply(a)}};
            }
            a.setIntegerValue(1);
            return PeerAnswer{{0, ScriptedPeer::reply(a)}};
        });
        TestDevice device(link.get(), 1);
        // lastReplyAnswered speaks of the latest reply only, so it is read inside the slot. Read
        // after both answers, it would give the unit's result twice.
        QList<QPair<int, bool>> answers; // command, answered by the slave
        connect(&device, &Device::hasGotDeviceAnswer, this,
                [&](int code) { answers.append({code, device.lastReplyAnswered()}); });
        device.getDeviceData(0, 0);
        device.getDeviceData(65, 0);
        QTRY_COMPARE(answers.size(), 2);
        QCOMPARE(answers.at(0), qMakePair(0, false));
        QCOMPARE(answers.at(1), qMakePair(65, true));
        QCOMPARE(device.valueSelection(65 * 256), 1);
        // Long enough for the held reply to arrive. It must add no third answer and no weight
        // value, and two requests in all show that the weight was not asked again.
        QTest::qWait(200);
        QCOMPARE(answers.size(), 2);
        QVERIFY(device.valueText(0) != QStringLiteral("12.345"));
        QCOMPARE(peer.requests().size(), 2);
    }

    // Only the addressed device's reply counts; the link stamps each with our
    // route, so a relayed one is told by its sender, the route's last hop.
    void replyFromAnotherDeviceChangesNothing_data()
    {
        // Rows change one thing at a time. Sender 5 is right for the route 3, 4, 5 and wrong for
        // the direct device 1. In "another route" the sender is still 5 but the stamp is 3, 4, 6,
        // so the route alone must refuse it.
        QTest::addColumn<QList<int>>("device"); // route; relayed when it has a second hop
        QTest::addColumn<int>("from");          // -1: the link's own no-answer packet
        QTest::addColumn<QList<int>>("route");  // what the reply is stamped with
        QTest::addColumn<bool>("taken");
        const QList<int> direct{1, 0, 0, 0}, relayed{3, 4, 5, 0};
        QTest::newRow("direct, the device") << direct << 1 << direct << true;
        QTest::newRow("direct, another device") << direct << 5 << direct << false;
        QTest::newRow("relayed, the last hop") << relayed << 5 << relayed << true;
        QTest::newRow("relayed, the relay") << relayed << 3 << relayed << false;
        QTest::newRow("relayed, a hop between") << relayed << 4 << relayed << false;
        QTest::newRow("relayed, a stranger") << relayed << 9 << relayed << false;
        QTest::newRow("relayed, another route") << relayed << 5 << QList<int>{3, 4, 6, 0} << false;
        QTest::newRow("relayed, the link's no answer") << relayed << -1 << relayed << true;
    }
    void replyFromAnotherDeviceChangesNothing()
    {
        QFETCH(QList<int>, device);
        QFETCH(int, from);
        QFETCH(QList<int>, route);
        QFETCH(bool, taken);
        // A zero second hop means a direct device, so the rows need no column of their own for
        // this.
        const bool relayed = device.at(1) != 0;
        TestDevice doser(link.get(), device, relayed);
        QSignalSpy answers(&doser, &Device::hasGotDeviceAnswer);
        KVEL21DataPacket request = doser.requestHeader();
        // Puts the row's route in place of the device's own. The two differ only in the "another
        // route" row.
        for (int i = 0; i < 4; ++i)
            request.address.addr[i] = quint8(route.at(i));
        // Used as it is in the row with sender -1; the other rows replace it with a real answer.
        KVEL21DataPacket reply = KVEL21Link::noAnswerPacket(request);
        if (from >= 0) {
            reply = answer(quint8(from), 0x01, 0, 0, 0);
            // A reply that came through a relay carries DataSubL.
            reply.zerobyte |= relayed ? DataSubL : 0;
            reply.address = request.address;
            reply.setFixedValue(3.5, 1);
        }
        doser.deliver(reply);
        // The link's own packet has no value to look for, so the missed-answer counter shows
        // whether it was taken.
        if (from < 0) {
            QCOMPARE(doser.missedAnswers, taken ? 1 : 0);
            return;
        }
        // A refused reply is passed over in silence: no answer signal, no value and no error.
        QCOMPARE(answers.size(), taken ? 1 : 0);
        QCOMPARE(doser.valueText(0), QString(taken ? "3.5" : ""));
        QCOMPARE(doser.isErrorPresent(), false);
    }

    void messageSequences_data()
    {
        QTest::addColumn<QList<KVEL21DataPacket>>("replies");
        QTest::addColumn<QStringList>("expected");
        const QString ok = QStringLiteral("ok Связь установлена");
        const QString lost = QStringLiteral("lost Нет связи");

        QTest::newRow("first reply, registered phase")
            << QList<KVEL21DataPacket>{answer(1, 0x03, 4)}
            << QStringList{"reset", ok, "state 4 набор дозы"};
        // The state line comes only when the phase changes, while reset and ok come with every
        // good reply.
        QTest::newRow("standing phase once")
            << QList<KVEL21DataPacket>{answer(1, 0x03, 4), answer(1, 0x03, 4), answer(1, 0x03, 4)}
            << QStringList{"reset", ok, "state 4 набор дозы", "reset", ok, "reset", ok};
        QTest::newRow("unregistered phase never")
            << QList<KVEL21DataPacket>{answer(1, 0x00, 7)} << QStringList{"reset", ok};
        // The second error 5 adds only ok, as it is already standing. The good reply clears it, so
        // the fourth packet reports it afresh.
        QTest::newRow("error once, again after a good reply")
            << QList<KVEL21DataPacket>{answer(1, 0x80, 5), answer(1, 0x80, 5), answer(1, 0x00, 0),
                                       answer(1, 0x80, 5)}
            << QStringList{ok, "error 5 Нестабильны показания", ok, "reset", ok,
                           "state 0 готов к работе", ok, "error 5 Нестабильны показания"};
        // Number 9 has no registered text, so a general one is made from the number. A phase
        // without text, as in the row for 7, gives no state line at all.
        QTest::newRow("unregistered error once")
            << QList<KVEL21DataPacket>{answer(1, 0x80, 9), answer(1, 0x80, 9)}
            << QStringList{ok, "error 9 Ошибка номер 9", ok};
        QTest::newRow("one silent poll says nothing")
            << QList<KVEL21DataPacket>{answer(1, 0x00, 0), noAnswer(1), answer(1, 0x00, 0)}
            << QStringList{"reset", ok, "state 0 готов к работе", "reset", ok};
        // Four silent polls give "lost" twice, so it does not come with each one, and error 0 is
        // reported only once.
        QTest::newRow("two silent polls lose the connection")
            << QList<KVEL21DataPacket>{answer(1, 0x00, 0), noAnswer(1), noAnswer(1), noAnswer(1),
                                       noAnswer(1)}
            << QStringList{"reset", ok, "state 0 готов к работе", lost, "error 0 Нет связи", lost};
    }

    void messageSequences()
    {
        QFETCH(QList<KVEL21DataPacket>, replies);
        QFETCH(QStringList, expected);
        TestDevice device(link.get(), 1);
        // Error and phase texts are kept apart: 0 means no connection in one and ready in the
        // other. Numbers 7 and 9 must stay unregistered, because two rows depend on it.
        device.addErrorText(0, QStringLiteral("Нет связи"));
        device.addErrorText(5, QStringLiteral("Нестабильны показания"));
        device.addStateText(0, QStringLiteral("готов к работе"));
        device.addStateText(4, QStringLiteral("набор дозы"));
        MessageLog log(&device);
        for (const KVEL21DataPacket &p : replies)
            device.deliver(p);
        QCOMPARE(log.messages(), expected);
    }

    void statusEdgesAndConnectionState()
    {
        TestDevice device(link.get(), 1);
        MessageLog log(&device);
        device.deliver(answer(1, 0x03, 0));
        // The flag lines come ahead of the connection and state lines, so the first three entries
        // are enough.
        QCOMPARE(log.lines.mid(0, 3), (QStringList{"hand 1", "finished 1", "working 1"}));
        log.lines.clear();
        // From 0x03 to 0x07 only bit 0x04 changes, and setting it ends hand mode. The other two
        // flags stand as before and must not be announced again.
        device.deliver(answer(1, 0x07, 0));
        QCOMPARE(log.lines.first(), QStringLiteral("hand 0"));
        QVERIFY(!log.lines.contains("finished 1") && !log.lines.contains("working 1"));
        // From 0x07 to 0x04 the two low bits drop while 0x04 stays, so finished and working both
        // go to 0.
        device.deliver(answer(1, 0x04, 0));
        QVERIFY(log.lines.contains("finished 0") && log.lines.contains("working 0"));

        // The first silence already sets error 0, but only the second in a row asks for the
        // parameters to be read again.
        device.deliver(noAnswer(1));
        QVERIFY(device.isErrorPresent());
        QCOMPARE(device.getErrorCode(), 0);
        QVERIFY(!device.isNeedToBeChecked());
        device.deliver(noAnswer(1));
        QVERIFY(device.isNeedToBeChecked());
        // One good reply is enough to clear the error, and the code goes back to -1, which stands
        // for none because 0 is a real error number.
        device.deliver(answer(1, 0x00, 0));
        QVERIFY(!device.isErrorPresent());
        QCOMPARE(device.getErrorCode(), -1);
    }

    void relayedNoAnswerCountsAsErrorZero()
    {
        TestDevice device(link.get(), 1);
        MessageLog log(&device);
        // Status 0x00 and number 3 would pass for an ordinary phase. replyKind 2 overrides them,
        // so the result is error 0 and not state 3.
        KVEL21DataPacket relay = answer(1, 0x00, 3, 30, 0);
        relay.zerobyte |= DataSubL;
        relay.address.addr[0] = 1;
        relay.replyKind = 2;
        device.deliver(relay);
        QVERIFY(device.isErrorPresent());
        QCOMPARE(device.getErrorCode(), 0);
    }

    void updateAllInformationReadsEachReadableCommandOnce()
    {
        ScriptedPeer peer(pty->masterFd(), ScriptedPeer::immediate(1));
        TestDevice device(link.get(), 1);
        device.setDeviceNeedToBeChecked(true);
        // Counted first so that only frames sent from here on are compared.
        const int before = peer.requests().size();
        QVERIFY(walkParameters(device));
        // A walk that reads everything clears the flag; the two tests below show that one cut
        // short leaves it set.
        QVERIFY(!device.isNeedToBeChecked());
        QList<int> keys;
        for (const QByteArray &frame : peer.requests().mid(before)) {
            const KVEL21DataPacket r = requestIn(frame);
            // The walk goes by ascending key and not by the order of addition: 49/0 comes before
            // 65/0 although it was added after it.
            keys << r.code * 256 + r.index;
        }
        // Everything readable once (43/0 only acts), nothing else: the page is hidden.
        QCOMPARE(keys, (QList<int>{0, 2, 49 * 256, 65 * 256}));
    }

    void updateAllInformationEndsWhenTheLineIsTaken()
    {
        ScriptedPeer peer(pty->masterFd(), ScriptedPeer::immediate(1));
        TestDevice device(link.get(), 1);
        device.setDeviceNeedToBeChecked(true);
        // The owner lends the line out (the console) while the first read is answered.
        connect(&device, &Device::hasGotDeviceAnswer, &device, [&] { device.setDeviceActive(false); },
                Qt::SingleShotConnection);
        const int before = peer.requests().size();
        // True says only that the walk ended, not that it read everything. The single request, out
        // of four readable commands, and the flag still set show that it was cut short.
        QVERIFY(walkParameters(device));
        QCOMPARE(peer.requests().size() - before, 1);
        QVERIFY(device.isNeedToBeChecked()); // walked again once it is back
    }

    void updateAllInformationStopsOnTwoMissedAnswers()
    {
        // With no script the peer never answers, so each read runs into the port's timeout.
        ScriptedPeer peer(pty->masterFd()); // silent
        TestDevice device(link.get(), 1);
        QSignalSpy lost(&device, &KVEL21Device::hasConnectionErrorMes);
        QVERIFY(walkParameters(device, true));
        // Two misses make one lost connection. The walk stops there, with two of its four reads
        // unsent and the flag left set for another try.
        QCOMPARE(lost.size(), 1);
        QVERIFY(device.isNeedToBeChecked());
        QCOMPARE(peer.requests().size(), 2);
    }

    void twoDevicesNeverOverlapOnTheLine()
    {
        // The peer answers after 15 ms; a request arriving before the previous
        // answer went out would mean two transactions on the wire at once.
        std::mutex guard;
        // The clock, the counters and the mutex are declared before the peer, whose handler uses
        // them, so they outlive it.
        QElapsedTimer clock;
        clock.start();
        qint64 busyUntil = 0;
        int overlaps = 0;
        QList<int> addresses;
        ScriptedPeer peer(pty->masterFd(), [&](const QByteArray &frame) {
            std::lock_guard<std::mutex> lock(guard);
            const qint64 now = clock.elapsed();
            // A request at 100 ms keeps the line busy until 115: one arriving at 112 counts as an
            // overlap, one at 115 does not.
            if (now < busyUntil)
                ++overlaps;
            busyUntil = now + 15;
            addresses << requestIn(frame).address.addr[0];
            return PeerAnswer{{15, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame))}};
        });
        TestDevice first(link.get(), 1);
        TestDevice second(link.get(), 2);
        first.setPageShown(true);
        second.setPageShown(true);
        // Twenty requests give both devices many turns, so the test cannot pass with just one of
        // them polling.
        QTRY_VERIFY_WITH_TIMEOUT(peer.requests().size() >= 20, 5000);
        first.setPageShown(false);
        second.setPageShown(false);
        // The handler may still be busy with a last request, so the results are read under its
        // lock. Declared last, the lock is released before the peer is destroyed.
        std::lock_guard<std::mutex> lock(guard);
        QCOMPARE(overlaps, 0);
        QVERIFY(addresses.contains(1) && addresses.contains(2));
    }

private:
    // Declared in the order they depend on each other, so that destruction too runs from link to
    // port to terminal.
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<SerialPort> port;
    std::unique_ptr<KVEL21Link> link;
};

// Supplies main with an application object, which the timers and queued work behind the waits
// need.
QTEST_MAIN(TestDevice_)
#include "tst_device.moc"
