#include "stderrcapture.h"
#include "devicename.h"
#include "kvel21link.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

// Whether bytes count as an answer hangs on when they come. A peer or a
// worker held up 100 ms on a loaded machine stays far inside this, so no
// outcome flips. Silence costs this much, answers cost nothing.
constexpr int readTimeout = 500;

KVEL21DataPacket request(quint8 header, quint8 address, quint8 code)
{
    KVEL21DataPacket p;
    p.address.zerobyte = header;
    p.address.addr[0] = address;
    p.ao = 31;
    p.code = code;
    p.index = 2;
    p.ntxt = 9;
    return p;
}

QByteArray frameOf(KVEL21DataPacket p)
{
    QByteArray frame(KVEL21FrameSize, '\0');
    p.encodeFrame(reinterpret_cast<quint8 *>(frame.data()));
    return frame;
}

KVEL21DataPacket packetAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<KVEL21DataPacket>();
}

// Waits until the spy has count entries and gives stragglers a moment to show.
// The bound only keeps a broken run from hanging.
bool settle(QSignalSpy &spy, int count, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (spy.count() < count && clock.elapsed() < timeoutMs)
        spy.wait(50);
    QTest::qWait(30);
    return spy.count() == count;
}

// Every operator message carries the time stamp and ends the line.
bool isMessage(const QString &line, const QString &text)
{
    static const QRegularExpression stamp(
        QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\(\\d\\d:\\d\\d:\\d\\d:\\d{3}\\) "));
    return stamp.match(line).hasMatch() && line.endsWith(text + QLatin1Char('\n'))
        && line.size() == 26 + text.size() + 1;
}


struct Rig
{
    PtyPair pty;
    ScriptedPeer peer{pty.masterFd()};
    SerialPort port;
    // A link takes its gate time-outs from the port when it is made.
    explicit Rig(int timeout = readTimeout)
    {
        port.open(pty.slavePath());
        port.setReadTimeout(timeout);
    }
};

} // namespace

class TestKVEL21Link : public QObject
{
    Q_OBJECT
private slots:
    void transaction_data()
    {
        QTest::addColumn<int>("header");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QList<int>>("positions");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("message");

        const int direct = AddressTime;
        const QByteArray good = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(request(direct, 1, 5)), 0x01020304));
        QByteArray broken = good;
        broken[11] = char(broken[11] ^ 0x01);

        QTest::newRow("one good reply") << direct << good << QList<int>{1} << 1 << QString();
        QTest::newRow("garbage before the header")
            << direct << QByteArray::fromHex("00 7f 13 05") + good << QList<int>{1} << 1 << QString();
        QTest::newRow("a header restarts the packet")
            << direct << good.left(5) + good << QList<int>{1} << 1 << QString();
        QTest::newRow("another high byte drops the packet")
            << direct << good.left(5) + char(0x85) + good << QList<int>{1} << 1 << QString();
        QTest::newRow("second of two with a bad checksum")
            << int(direct | AddressMD) << good + broken << QList<int>{1} << 2
            << QStringLiteral("Ошибка: неверная контрольная сумма");
        QTest::newRow("silent slave") << direct << QByteArray() << QList<int>{0} << 1 << QString();
        QTest::newRow("silent slave, relayed")
            << int(direct | AddressSubL) << QByteArray() << QList<int>{0} << 1 << QString();
        QTest::newRow("half a packet, then silence")
            << direct << good.left(7) << QList<int>{0} << 1 << QString();
        QTest::newRow("two replies and a restart in one chunk")
            << int(direct | AddressMD) << good.left(3) + good + good << QList<int>{1, 2} << 2 << QString();
    }
    void transaction()
    {
        QFETCH(int, header);
        QFETCH(QByteArray, answer);
        QFETCH(QList<int>, positions);
        QFETCH(int, expected);
        QFETCH(QString, message);

        Rig rig;
        rig.peer.answerWith({{0, answer}});
        KVEL21Link link(&rig.port);
        QSignalSpy replies(&link, &KVEL21Link::replyPacketReceived);
        QSignalSpy messages(&link, &KVEL21Link::hasSysMes);
        QSignalSpy finished(&link, &KVEL21Link::transactionFinished);
        // Replies reach objects of the GUI thread through its event loop.
        QThread *deliveredIn = nullptr;
        connect(&link, &KVEL21Link::replyPacketReceived, this, [&] { deliveredIn = QThread::currentThread(); });

        const KVEL21DataPacket sent = request(quint8(header), 1, 5);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(int(link.sendCommandPacket(sent)), 1);
        QVERIFY(settle(finished, 1));
        const qint64 took = clock.elapsed();
        QVERIFY(settle(replies, int(positions.size())));
        QCOMPARE(deliveredIn, QThread::currentThread());

        QCOMPARE(rig.peer.requests(), QList<QByteArray>{frameOf(sent)});
        for (int i = 0; i < positions.size(); ++i) {
            const KVEL21DataPacket p = packetAt(replies, i);
            QCOMPARE(replies.at(i).at(1).toUInt(), quint32(positions[i]));
            QCOMPARE(replies.at(i).at(2).toUInt(), quint32(expected));
            // Stamped with the request's address for the device to check.
            QCOMPARE(int(p.address.zerobyte), 0x80 | header);
            QCOMPARE(int(p.address.addr[0]), 1);
            if (positions[i] > 0) {
                QCOMPARE(int(p.replyKind), 0);
                QCOMPARE(int(p.zerobyte), 0xC4);
                QCOMPARE(int(p.code), 5);
                QCOMPARE(p.integerValue(), 0x01020304u);
            } else {
                // Nothing came: about one read time-out, then the no-answer packet.
                QVERIFY2(took >= readTimeout && took < readTimeout + 1500, qPrintable(QString::number(took)));
                QCOMPARE(int(p.replyKind), 2);
                QCOMPARE(int(p.ao), 1);
                QCOMPARE(p.integerValue(), 0u);
                if (header & AddressSubL) {
                    QCOMPARE(int(p.zerobyte), 0xE4);
                    QCOMPARE(int(p.code), 30);
                    QCOMPARE(int(p.index), 0);
                    QCOMPARE(int(p.status), 0);
                    QCOMPARE(int(p.ntxt), 9);
                } else {
                    QCOMPARE(int(p.zerobyte), 0xC4);
                    QCOMPARE(int(p.code), 5);
                    QCOMPARE(int(p.index), 2);
                    QCOMPARE(int(p.status), 0x80);
                    QCOMPARE(int(p.ntxt), 0);
                }
            }
        }
        if (message.isEmpty()) {
            QCOMPARE(messages.count(), 0);
        } else {
            QCOMPARE(messages.count(), 1);
            QVERIFY2(isMessage(messages.at(0).at(0).toString(), message), qPrintable(messages.at(0).at(0).toString()));
        }
        QCOMPARE(finished.at(0).at(0).toInt(), 1);
        QCOMPARE(SerialSchedule::gatePermits(), 4);
        QVERIFY(!SerialSchedule::linkBusy());
    }

    void oneHandOffPerExchange()
    {
        // Two replies, the second broken, with the wire trace and the monitor
        // on: everything reaches the link's thread in one queued call, in the
        // order it happened, the end of the transaction last.
        Rig rig;
        const KVEL21DataPacket sent = request(AddressTime | AddressMD, 1, 5);
        const QByteArray good = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(sent), 7));
        QByteArray broken = good;
        broken[11] = char(broken[11] ^ 0x01);
        rig.peer.answerWith({{0, good + broken}});
        KVEL21Link link(&rig.port);
        link.setWireTrace(true);
        QStringList seen;
        QList<QThread *> threads;
        auto note = [&](const QString &what) {
            seen << what;
            threads << QThread::currentThread();
        };
        connect(&link, &KVEL21Link::wireTraced, this, [&] { note(QStringLiteral("trace")); });
        connect(&link, &KVEL21Link::replyPacketReceived, this,
                [&](const KVEL21DataPacket &, quint32 position) { note(QStringLiteral("reply %1").arg(position)); });
        connect(&link, &KVEL21Link::hasSysMes, this, [&] { note(QStringLiteral("message")); });
        connect(&link, &KVEL21Link::exchangeMonitored, this, [&](const KVEL21Exchange &exchange) {
            note(QStringLiteral("monitor %1").arg(exchange.results.size()));
        });
        connect(&link, &KVEL21Link::transactionFinished, this, [&] { note(QStringLiteral("finished")); });

        struct CallCounter : QObject
        {
            int calls = 0;
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::MetaCall)
                    ++calls;
                return false;
            }
        } counter;
        link.installEventFilter(&counter);

        QCOMPARE(int(link.sendCommandPacket(sent)), 1);
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(QStringLiteral("finished")), 3000);
        QCOMPARE(seen, (QStringList{"trace", "reply 1", "message", "monitor 2", "finished"}));
        for (QThread *thread : threads)
            QCOMPARE(thread, QThread::currentThread());
        QCOMPARE(counter.calls, 1);
    }

    void replyInPiecesWithGaps()
    {
        // Each gap is a fiftieth of the read time-out: the reply is still one reply.
        Rig rig;
        const KVEL21DataPacket sent = request(AddressTime, 1, 5);
        const QByteArray good = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(sent), 7));
        rig.peer.answerWith({{0, good.left(1)}, {10, good.mid(1, 6)}, {10, good.mid(7)}});
        KVEL21Link link(&rig.port);
        QSignalSpy replies(&link, &KVEL21Link::replyPacketReceived);
        QSignalSpy finished(&link, &KVEL21Link::transactionFinished);
        QCOMPARE(int(link.sendCommandPacket(sent)), 1);
        QVERIFY(settle(finished, 1));
        QVERIFY(settle(replies, 1));
        QCOMPARE(replies.at(0).at(1).toUInt(), 1u);
        QCOMPARE(packetAt(replies, 0).integerValue(), 7u);
    }

    void bytesAfterTheExpectedReplyAreNotTaken()
    {
        // The link asks the port only for what the framing can still use, so
        // whatever follows the last expected reply stays in the port, where
        // the next request's clearing drops it.
        Rig rig;
        const KVEL21DataPacket sent = request(AddressTime, 1, 5);
        const QByteArray good = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(sent), 7));
        const QByteArray tail = QByteArray::fromHex("c4 01 02");
        rig.peer.answerWith({{0, good + tail}});
        KVEL21Link link(&rig.port);
        QSignalSpy replies(&link, &KVEL21Link::replyPacketReceived);
        QSignalSpy finished(&link, &KVEL21Link::transactionFinished);
        QSignalSpy wire(&link, &KVEL21Link::wireTraced);
        link.setWireTrace(true);
        QCOMPARE(int(link.sendCommandPacket(sent)), 1);
        QVERIFY(settle(finished, 1));
        QVERIFY(settle(replies, 1));
        QCOMPARE(wire.count(), 1);
        QCOMPARE(wire.at(0).at(1).toByteArray(), good);
        char rest[8] = {};
        QCOMPARE(rig.port.read(rest, int(tail.size())), int(tail.size()));
        QCOMPARE(QByteArray(rest, int(tail.size())), tail);
    }

    void lateBytesDoNotReachTheNextTransaction_data()
    {
        QTest::addColumn<QString>("slave");
        QTest::newRow("reply after the read time-out") << QStringLiteral("late");
        QTest::newRow("stalls mid-reply, then the next reply's head and its own tail")
            << QStringLiteral("spliced");
    }
    void lateBytesDoNotReachTheNextTransaction()
    {
        // The first request's answer (or its rest) comes half a read time-out
        // after the link gave up on it, when the next request would already
        // be waiting for its own. The next request goes out only once the line
        // has been quiet for a read time-out, so it gets its own answer.
        QFETCH(QString, slave);
        // Half a time-out after the first gives up and half one before the
        // line counts as quiet: far from both edges.
        Rig rig;
        const int late = readTimeout + readTimeout / 2;
        const KVEL21DataPacket first = request(AddressTime, 1, 5);
        const KVEL21DataPacket second = request(AddressTime, 1, 6);
        const QByteArray firstReply = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(first), 1));
        const QByteArray strayHead = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(second), 99)).left(6);
        const PeerAnswer firstAnswer = slave == QLatin1String("late")
            ? PeerAnswer{{late, firstReply}}
            : PeerAnswer{{0, firstReply.left(6)}, {late, strayHead + firstReply.mid(6)}};
        rig.peer.setResponder([=](const QByteArray &frame) {
            return frame[9] == 5 ? firstAnswer : ScriptedPeer::immediate(2)(frame);
        });
        KVEL21Link link(&rig.port);
        QSignalSpy replies(&link, &KVEL21Link::replyPacketReceived);
        QSignalSpy messages(&link, &KVEL21Link::hasSysMes);
        QSignalSpy finished(&link, &KVEL21Link::transactionFinished);
        // The next request follows the first at once, as a polling device's would.
        int sends = 0;
        connect(&link, &KVEL21Link::transactionFinished, this, [&] {
            if (++sends == 1)
                QCOMPARE(int(link.sendCommandPacket(second)), 1);
        });
        QCOMPARE(int(link.sendCommandPacket(first)), 1);
        QVERIFY(settle(finished, 2));
        QVERIFY(settle(replies, 2));
        QCOMPARE(replies.at(0).at(1).toUInt(), 0u);
        QCOMPARE(replies.at(1).at(1).toUInt(), 1u);
        QCOMPARE(int(packetAt(replies, 1).code), 6);
        QCOMPARE(packetAt(replies, 1).integerValue(), 2u);
        QCOMPARE(messages.count(), 0);
        QCOMPARE(rig.peer.requests(), (QList<QByteArray>{frameOf(first), frameOf(second)}));
    }

    void quietWaitGivesUpOnAStreamingLine()
    {
        // Noise that never stops: the wait for a quiet line is bounded, says
        // so in the log, and the request goes out anyway. The noise comes
        // every 20 ms, a 25th of the read time-out, and stops only once
        // that request is on the wire, so no delay can let the line go quiet.
        Rig rig;
        rig.peer.setResponder([](const QByteArray &frame) {
            return frame[9] == 5 ? PeerAnswer{} : ScriptedPeer::immediate(3)(frame);
        });
        QTimer noise;
        connect(&noise, &QTimer::timeout, this, [&] {
            if (rig.peer.requests().size() >= 2)
                noise.stop();
            else
                rig.pty.writeMaster(QByteArray(1, '\0'));
        });
        KVEL21Link link(&rig.port);
        QSignalSpy replies(&link, &KVEL21Link::replyPacketReceived);
        StderrCapture log;
        QCOMPARE(int(link.sendCommandPacket(request(AddressTime, 1, 5))), 1);
        noise.start(20);
        QVERIFY(settle(replies, 1));
        QCOMPARE(replies.at(0).at(1).toUInt(), 0u);
        QCOMPARE(int(link.sendCommandPacket(request(AddressTime, 1, 6))), 1);
        QVERIFY(settle(replies, 2, 15000));
        QCOMPARE(replies.at(1).at(1).toUInt(), 1u);
        QCOMPARE(packetAt(replies, 1).integerValue(), 3u);
        const QString text = log.text();
        QVERIFY2(text.contains(QStringLiteral("SerialSchedule линия не затихла за %1 мс, запрос послан\n")
                                   .arg(SerialSchedule::quietLineLimit * readTimeout)),
                 qPrintable(text));
    }

    void senderWaitsOutTheQuietLine()
    {
        // A second sender queued behind a transaction that first has to wait
        // for a quiet line gets through instead of timing out at the gate.
        // Stray bytes after the silent request keep the line busy: the quiet
        // wait and the answer take 2.5 read time-outs from the moment the
        // sender queues, half a time-out more than its gate wait of two.
        constexpr int t = readTimeout;
        Rig rig;
        rig.peer.setResponder([](const QByteArray &frame) {
            const QByteArray stray(1, '\0');
            if (frame[9] == 5) // half a time-out apart: never a quiet line
                return PeerAnswer{{3 * t / 2, stray}, {t / 2, stray}, {t / 2, stray}};
            return ScriptedPeer::immediate(4)(frame);
        });
        KVEL21Link a(&rig.port);
        KVEL21Link b(&rig.port);
        QCOMPARE(int(SerialSchedule::sendGateTimeout()), 2 * t);
        QSignalSpy aReplies(&a, &KVEL21Link::replyPacketReceived);
        QSignalSpy bReplies(&b, &KVEL21Link::replyPacketReceived);
        QSignalSpy bMessages(&b, &KVEL21Link::hasSysMes);
        QCOMPARE(int(a.sendCommandPacket(request(AddressTime, 1, 5))), 1); // silence: unsettled
        QCOMPARE(int(a.sendCommandPacket(request(AddressTime, 1, 6))), 1); // waits for the quiet line
        QElapsedTimer queued;
        queued.start();
        QCOMPARE(int(b.sendCommandPacket(request(AddressTime, 2, 7))), 1);
        const qint64 gateWait = queued.elapsed();
        QVERIFY(settle(aReplies, 2));
        QVERIFY(settle(bReplies, 1));
        QCOMPARE(aReplies.at(1).at(1).toUInt(), 1u);
        QCOMPARE(int(packetAt(bReplies, 0).code), 7);
        QCOMPARE(bMessages.count(), 0);
        QVERIFY2(gateWait > 2 * t, qPrintable(QString::number(gateWait))); // it did wait past the plain gate time-out
    }

    void senderQueuedDuringTheQuietWaitWaitsItOut()
    {
        // The same patience for a sender that comes to the gate only after
        // the quiet wait began. A byte left in the driver before the request
        // shows when the wait has begun: the wait drains it. Stray bytes half
        // a time-out apart then keep the line busy for 2.5 time-outs after
        // the sender queued, past its gate wait of two.
        constexpr int t = readTimeout;
        Rig rig;
        rig.peer.setResponder([](const QByteArray &frame) {
            return frame[9] == 5 ? PeerAnswer{} : ScriptedPeer::immediate(4)(frame);
        });
        KVEL21Link a(&rig.port);
        KVEL21Link b(&rig.port);
        QSignalSpy aReplies(&a, &KVEL21Link::replyPacketReceived);
        QSignalSpy bReplies(&b, &KVEL21Link::replyPacketReceived);
        QSignalSpy bMessages(&b, &KVEL21Link::hasSysMes);
        QCOMPARE(int(a.sendCommandPacket(request(AddressTime, 1, 5))), 1); // silence: unsettled
        QVERIFY(settle(aReplies, 1));

        const auto waiting = [&] {
            int n = 0;
            return ::ioctl(rig.pty.slaveFd(), TIOCINQ, &n) == 0 ? n : -1;
        };
        const QByteArray stray(1, '\0');
        QVERIFY(rig.pty.writeMaster(stray));
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 1, 10000);
        QCOMPARE(int(a.sendCommandPacket(request(AddressTime, 1, 6))), 1);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 10000); // the quiet wait has begun

        std::thread feeder([&] {
            for (int i = 0; i < 4; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(t / 2));
                rig.pty.writeMaster(stray);
            }
        });
        QElapsedTimer queued;
        queued.start();
        const int taken = b.sendCommandPacket(request(AddressTime, 2, 7));
        const qint64 gateWait = queued.elapsed();
        feeder.join();
        QCOMPARE(taken, 1);
        QVERIFY(settle(aReplies, 2));
        QVERIFY(settle(bReplies, 1));
        QCOMPARE(aReplies.at(1).at(1).toUInt(), 1u);
        QCOMPARE(int(packetAt(bReplies, 0).code), 7);
        QCOMPARE(bMessages.count(), 0);
        QVERIFY2(gateWait > 2 * t, qPrintable(QString::number(gateWait)));
    }

    void streamingSlaveIsCutByTheReplyWindow()
    {
        // Noise that never forms a packet keeps every read busy; only the
        // reply window ends the transaction, and it holds the gate meanwhile:
        // a second link waits sendGateTimeout and is refused. The noise
        // comes every 10 ms against a read time-out of 250, whose gate wait
        // of 500 is half the reply window: both far from their edges.
        constexpr int t = 250;
        Rig rig(t);
        PeerAnswer noise;
        for (int i = 0; i < 200; ++i)
            noise.append({10, QByteArray(1, '\0')});
        rig.peer.setResponder([noise](const QByteArray &frame) {
            return frame[9] == 5 ? noise : ScriptedPeer::immediate()(frame);
        });
        KVEL21Link first(&rig.port);
        KVEL21Link second(&rig.port);
        QCOMPARE(int(SerialSchedule::sendGateTimeout()), 2 * t);
        QSignalSpy firstReplies(&first, &KVEL21Link::replyPacketReceived);
        QSignalSpy secondReplies(&second, &KVEL21Link::replyPacketReceived);
        QSignalSpy secondMessages(&second, &KVEL21Link::hasSysMes);

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(int(first.sendCommandPacket(request(AddressTime, 1, 5))), 1);
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        QElapsedTimer gateWait;
        gateWait.start();
        QCOMPARE(int(second.sendCommandPacket(request(AddressTime, 2, 6))), -8);
        QVERIFY(gateWait.elapsed() >= 2 * t);
        QCOMPARE(second.linkStatus(), -8);
        QCOMPARE(secondMessages.count(), 1);
        QVERIFY(isMessage(secondMessages.at(0).at(0).toString(), QStringLiteral("Ошибка: таймаут записи в порт %1 мс").arg(2 * t)));

        QVERIFY(settle(firstReplies, 1));
        QVERIFY2(clock.elapsed() >= SerialSchedule::replyWindow, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(firstReplies.at(0).at(1).toUInt(), 0u);

        // Once the gate is free the second link gets through with its own frame.
        QCOMPARE(int(second.sendCommandPacket(request(AddressTime, 2, 6))), 1);
        QVERIFY(settle(secondReplies, 1));
        QCOMPARE(secondReplies.at(0).at(1).toUInt(), 1u);
        QCOMPARE(int(packetAt(secondReplies, 0).code), 6);
        const QList<QByteArray> frames = rig.peer.requests();
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames.at(1), frameOf(request(AddressTime, 2, 6)));
    }

    void destroyedMidTransaction()
    {
        // The destructor waits for the transaction it interrupts, so the gate
        // is free afterwards and the next link gets through.
        Rig rig;
        PeerAnswer noise;
        for (int i = 0; i < 30; ++i)
            noise.append({20, QByteArray(1, '\0')});
        rig.peer.answerWith(noise);
        auto *doomed = new KVEL21Link(&rig.port);
        QCOMPARE(int(doomed->sendCommandPacket(request(AddressTime, 1, 5))), 1);
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        delete doomed;
        QCOMPARE(SerialSchedule::gatePermits(), 4);
        QVERIFY(!SerialSchedule::linkBusy());

        rig.peer.setResponder(ScriptedPeer::immediate());
        KVEL21Link next(&rig.port);
        QSignalSpy replies(&next, &KVEL21Link::replyPacketReceived);
        QCOMPARE(int(next.sendCommandPacket(request(AddressTime, 1, 6))), 1);
        QVERIFY(settle(replies, 1));
        QCOMPARE(replies.at(0).at(1).toUInt(), 1u);
    }

    void linksTakeTurns()
    {
        // Back-to-back senders on two links: every frame is written once, by
        // its own link, in order, and every one is answered.
        Rig rig;
        rig.peer.setResponder(ScriptedPeer::immediate(7));
        KVEL21Link a(&rig.port);
        KVEL21Link b(&rig.port);
        QSignalSpy aReplies(&a, &KVEL21Link::replyPacketReceived);
        QSignalSpy bReplies(&b, &KVEL21Link::replyPacketReceived);
        constexpr int rounds = 40;
        for (int i = 0; i < rounds; ++i) {
            QCOMPARE(int(a.sendCommandPacket(request(AddressTime, 1, quint8(i)))), 1);
            QCOMPARE(int(b.sendCommandPacket(request(AddressTime, 2, quint8(100 + i)))), 1);
        }
        QVERIFY(settle(aReplies, rounds));
        QVERIFY(settle(bReplies, rounds));
        const QList<QByteArray> frames = rig.peer.requests();
        QCOMPARE(frames.size(), 2 * rounds);
        for (int i = 0; i < rounds; ++i) {
            QCOMPARE(frames.at(2 * i), frameOf(request(AddressTime, 1, quint8(i))));
            QCOMPARE(frames.at(2 * i + 1), frameOf(request(AddressTime, 2, quint8(100 + i))));
            QCOMPARE(aReplies.at(i).at(1).toUInt(), 1u);
            QCOMPARE(int(packetAt(aReplies, i).code), i);
            QCOMPARE(int(packetAt(bReplies, i).code), 100 + i);
        }
    }

    void refusedWrite()
    {
        // No peer here: its poll() would keep the master open a while longer.
        PtyPair pty;
        SerialPort port(pty.slavePath());
        KVEL21Link link(&port);
        QSignalSpy replies(&link, &KVEL21Link::replyPacketReceived);
        QSignalSpy messages(&link, &KVEL21Link::hasSysMes);
        QSignalSpy finished(&link, &KVEL21Link::transactionFinished);
        pty.closeMaster(); // the line is gone: the write fails
        QCOMPARE(int(link.sendCommandPacket(request(AddressTime, 1, 5))), 1);
        QVERIFY(settle(finished, 1));
        QCOMPARE(finished.at(0).at(0).toInt(), -5);
        QCOMPARE(link.linkStatus(), -5);
        QCOMPARE(messages.count(), 1);
        QVERIFY2(isMessage(messages.at(0).at(0).toString(), QStringLiteral("Ошибка: послано -1 байт (корректно 18 байт)")),
                 qPrintable(messages.at(0).at(0).toString()));
        QVERIFY(settle(replies, 1));
        QCOMPARE(replies.at(0).at(1).toUInt(), 0u);
        QCOMPARE(int(packetAt(replies, 0).replyKind), 2);
        QCOMPARE(SerialSchedule::gatePermits(), 4);
    }

    void settings()
    {
        Rig rig;
        KVEL21Link link(&rig.port);
        QSignalSpy messages(&link, &KVEL21Link::hasSysMes);
        rig.peer.setResponder(ScriptedPeer::immediate());
        QSignalSpy replies(&link, &KVEL21Link::replyPacketReceived);
        QCOMPARE(int(link.sendCommandPacket(request(AddressTime, 1, 5))), 1); // the worker runs
        QVERIFY(settle(replies, 1));

        QCOMPARE(link.setReadTimeout(200), 1);
        QCOMPARE(int(SerialSchedule::sendGateTimeout()), 400);
        QCOMPARE(rig.port.readTimeout(), 200);
        QCOMPARE(link.setWriteTimeout(50), 1);
        QCOMPARE(link.setBaudRate(9600), 1);
        QCOMPARE(link.setBaudRate(12345), -4);
        QCOMPARE(link.linkStatus(), -4);
        const QStringList expected = {
            QStringLiteral("Установлено предельное время ожидания ответного сообщения (чтение из COM порта) 200 мс"),
            QStringLiteral("Установлено предельное время передачи сообщения (запись в COM порт) 50 мс"),
            QStringLiteral("Установлена скорость 9600 бит/с"),
            QStringLiteral("Ошибка: невозможно установиьт скорость 12345 бит/с"),
        };
        QCOMPARE(messages.count(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(isMessage(messages.at(i).at(0).toString(), expected[i]), qPrintable(messages.at(i).at(0).toString()));

        // Still working after the settings changed.
        QCOMPARE(int(link.sendCommandPacket(request(AddressTime, 1, 5))), 1);
        QVERIFY(settle(replies, 2));
        QCOMPARE(replies.at(1).at(1).toUInt(), 1u);

        messages.clear();
        QCOMPARE(link.openPort(QStringLiteral("/nonexistent/tty")), -11);
        QVERIFY(!link.isPortOpen());
        QCOMPARE(link.setReadTimeout(300), -10);
        QCOMPARE(link.setWriteTimeout(300), -9);
        QCOMPARE(int(link.sendCommandPacket(request(AddressTime, 1, 5))), -3);
        QCOMPARE(link.linkStatus(), -3);
        const QStringList failures = {
            QStringLiteral("Ошибка: невозможно открыть порт /nonexistent/tty"),
            QStringLiteral("Ошибка: невозможно установиьт предельное время ожидания ответного сообщения (чтение из COM порта) 300 мс"),
            QStringLiteral("Ошибка: невозможно установиьт предельное время передачи сообщения (запись в COM порт) 300 мс"),
            QStringLiteral("Ошибка: порт не открыт"),
        };
        QCOMPARE(messages.count(), failures.size());
        for (int i = 0; i < failures.size(); ++i)
            QVERIFY2(isMessage(messages.at(i).at(0).toString(), failures[i]), qPrintable(messages.at(i).at(0).toString()));
        QCOMPARE(int(SerialSchedule::sendGateTimeout()), 400);

        QCOMPARE(link.openPort(rig.pty.slavePath()), 1);
        QVERIFY(link.isPortOpen());
    }

    void newLinkDerivesTimeouts()
    {
        Rig rig;
        rig.port.setReadTimeout(70);
        KVEL21Link link(&rig.port);
        QCOMPARE(int(SerialSchedule::sendGateTimeout()), 140);
        QCOMPARE(int(SerialSchedule::stopWaitTimeout()), 280);
    }

    void cablePull()
    {
        // The port's device node is a symlink, as a udev name for a USB
        // adapter is. The adapter goes (its pty's far end closes and the pty
        // with it) and another comes up under the same name: the link keeps
        // taking requests, answers none while the port is gone, reopens the
        // name about once a second and is answered again without help.
        QTemporaryDir dir;
        DeviceName name(dir.filePath(QStringLiteral("ttyUSB0")));
        auto first = std::make_unique<PtyPair>();
        QVERIFY(name.plug(*first));
        auto firstPeer = std::make_unique<ScriptedPeer>(first->masterFd(), ScriptedPeer::immediate(1));
        SerialPort port(name.path());
        QVERIFY(port.isOpen());
        QVERIFY(port.setReadTimeout(readTimeout));
        KVEL21Link link(&port);
        QSignalSpy replies(&link, &KVEL21Link::replyPacketReceived);
        QSignalSpy finished(&link, &KVEL21Link::transactionFinished);
        // One request, its first reply's position and value (-1: none delivered).
        auto poll = [&](quint32 *value = nullptr) {
            replies.clear();
            finished.clear();
            if (link.sendCommandPacket(request(AddressTime, 1, 5)) != 1)
                return -2;
            if (!settle(finished, 1) || !settle(replies, 1))
                return -1;
            if (value)
                *value = packetAt(replies, 0).integerValue();
            return int(replies.at(0).at(1).toUInt());
        };
        quint32 value = 0;
        QCOMPARE(poll(&value), 1);
        QCOMPARE(value, 1u);

        StderrCapture log;
        QVERIFY(name.unplug());
        firstPeer.reset();
        first.reset();
        QCOMPARE(poll(), 0);
        QVERIFY(port.isLost());
        QVERIFY(!port.isOpen());
        QElapsedTimer gap;
        gap.start();
        int polls = 0;
        while (gap.elapsed() < 3 * SerialPort::reopenIntervalMs / 2) {
            QCOMPARE(poll(), 0); // each a silent line: a read time-out, no busy loop
            ++polls;
        }
        QVERIFY2(polls <= gap.elapsed() / readTimeout + 1, qPrintable(QString::number(polls)));

        PtyPair second;
        ScriptedPeer secondPeer(second.masterFd(), ScriptedPeer::immediate(2));
        QVERIFY(name.plug(second));
        QElapsedTimer back;
        back.start();
        int position = 0;
        while ((position = poll(&value)) == 0 && back.elapsed() < 10 * SerialPort::reopenIntervalMs) {
        }
        QCOMPARE(position, 1);
        QCOMPARE(value, 2u);
        QVERIFY(port.isOpen());
        QVERIFY(!port.isLost());
        QCOMPARE(port.readTimeout(), readTimeout); // settings kept across the reopen
        QCOMPARE(poll(&value), 1);
        const QString text = log.text();
        QVERIFY2(text.contains(QStringLiteral(" SerialPort: порт %1 пропал (").arg(name.path())), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral(" SerialPort: порт %1 снова открыт").arg(name.path())), qPrintable(text));
        QCOMPARE(text.count(QStringLiteral("пропал")), 1); // once per occurrence
    }

    void slaveModeSendsNothing()
    {
        Rig rig;
        KVEL21Link link(&rig.port);
        QSignalSpy master(&link, &KVEL21Link::linkMaster);
        link.setMode(SerialSchedule::SLAVE);
        QCOMPARE(master.count(), 1);
        QCOMPARE(master.at(0).at(0).toBool(), false);
        QCOMPARE(int(link.sendCommandPacket(request(AddressTime, 1, 5))), 0);
        QVERIFY(!rig.peer.waitForRequests(1, 200));
        link.setMode(SerialSchedule::MASTER);
        QCOMPARE(master.at(1).at(0).toBool(), true);
    }
};

QTEST_GUILESS_MAIN(TestKVEL21Link)
#include "tst_kvel21link.moc"
