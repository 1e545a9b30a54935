#include "answerlog.h"
#include "devicename.h"
#include "stderrcapture.h"
#include "kvel21link.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"
#include "settingoutcome.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSemaphore>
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

// The first packet block of an answer.
KVEL21DataPacket firstPacket(const KVEL21Answer &answer)
{
    const QList<KVEL21DataPacket> packets = AnswerLog::packets(answer);
    return packets.isEmpty() ? KVEL21DataPacket() : packets.first();
}

quint32 firstPosition(const KVEL21Answer &answer)
{
    const QList<quint32> positions = AnswerLog::positions(answer);
    return positions.isEmpty() ? 99 : positions.first();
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
    // The link derives its time-outs from the port's read time-out.
    explicit Rig(int timeout = readTimeout)
    {
        port.open(pty.slavePath());
        port.setReadTimeout(timeout);
    }
};

// Two requests: both queued at once, the second waiting while the first is
// on the wire, or the second sent from the first's answer, as a polling
// device's would be. False when the link refused to take one (the second's
// refusal, sent from the answer, shows in its own answer).
bool sendPair(KVEL21Link &link, AnswerLog &log, const KVEL21DataPacket &first, const KVEL21DataPacket &second,
              bool queuedAhead)
{
    if (queuedAhead)
        return log.send(link, first) == 1 && log.send(link, second) == 1;
    return link.request(first, &log, [&link, &log, second](const KVEL21Answer &a) {
        log.completion()(a);
        log.send(link, second);
    }) == 1;
}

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
        QSignalSpy linkMessages(&link, &KVEL21Link::hasSysMes);
        AnswerLog log;

        const KVEL21DataPacket sent = request(quint8(header), 1, 5);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(log.send(link, sent), 1);
        QVERIFY(log.settle(1));
        const qint64 took = clock.elapsed();
        const KVEL21Answer &a = log.at(0);
        // Answers reach the caller through its own thread's event loop.
        QCOMPARE(log.threads.at(0), QThread::currentThread());
        QCOMPARE(int(a.outcome), int(positions == QList<int>{0} ? KVEL21Answer::NoAnswer : KVEL21Answer::Answered));
        QCOMPARE(a.request.code, sent.code);

        QCOMPARE(rig.peer.requests(), QList<QByteArray>{frameOf(sent)});
        const QList<KVEL21DataPacket> packets = AnswerLog::packets(a);
        QCOMPARE(packets.size(), positions.size());
        QCOMPARE(int(a.expected), expected);
        for (int i = 0; i < positions.size(); ++i) {
            const KVEL21DataPacket p = packets.at(i);
            QCOMPARE(AnswerLog::positions(a).at(i), quint32(positions[i]));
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
        const QStringList messages = AnswerLog::messages(a);
        if (message.isEmpty()) {
            QCOMPARE(messages.size(), 0);
        } else {
            QCOMPARE(messages.size(), 1);
            QVERIFY2(isMessage(messages.at(0), message), qPrintable(messages.at(0)));
        }
        // A request's messages are its answer's, not the link's.
        QCOMPARE(linkMessages.count(), 0);
        QCOMPARE(a.linkStatus, 1);
        QVERIFY(!link.isBusy());
    }

    void oneHandOffPerExchange()
    {
        // Two replies, the second broken, with the wire trace and the monitor
        // on: everything reaches the caller's thread in one queued call, in
        // the order it happened: the trace, the answer, its end, then the
        // port's monitor.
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
        connect(&link, &KVEL21Link::hasSysMes, this, [&] { note(QStringLiteral("link message")); });
        connect(&link, &KVEL21Link::exchangeMonitored, this, [&](const KVEL21Exchange &exchange) {
            note(QStringLiteral("monitor %1").arg(exchange.results.size()));
        });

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

        QObject context;
        const int queued = link.request(sent, &context, [&](const KVEL21Answer &a) {
            for (int i = 0; i < a.count; ++i)
                note(a.errors[i].isEmpty() ? QStringLiteral("reply %1").arg(a.positions[i]) : QStringLiteral("message"));
            note(QStringLiteral("answered"));
        });
        QCOMPARE(queued, 1);
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(QStringLiteral("monitor 2")), 3000);
        QTest::qWait(30);
        QCOMPARE(seen, (QStringList{"trace", "reply 1", "message", "answered", "monitor 2"}));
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
        AnswerLog log;
        QCOMPARE(log.send(link, sent), 1);
        QVERIFY(log.settle(1));
        QCOMPARE(AnswerLog::positions(log.at(0)), QList<quint32>{1});
        QCOMPARE(firstPacket(log.at(0)).integerValue(), 7u);
    }

    void bytesAfterTheExpectedReplyAnswerNothing_data()
    {
        QTest::addColumn<bool>("queuedAhead");
        QTest::addRow("next sent on the answer") << false;
        QTest::addRow("next queued ahead") << true;
    }
    void bytesAfterTheExpectedReplyAnswerNothing()
    {
        // Stray replies right behind the expected one (as if for the next
        // request, and more than the link reads at once) are no part of this
        // answer, and the next request, however soon it follows, gets its own.
        QFETCH(bool, queuedAhead);
        Rig rig;
        const KVEL21DataPacket first = request(AddressTime, 1, 5);
        const KVEL21DataPacket second = request(AddressTime, 1, 6);
        const QByteArray good = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(first), 7));
        const QByteArray tail = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(second), 99)).repeated(20);
        rig.peer.setResponder([=](const QByteArray &frame) {
            return frame[9] == 5 ? PeerAnswer{{0, good + tail}} : ScriptedPeer::immediate(2)(frame);
        });
        KVEL21Link link(&rig.port);
        QSignalSpy wire(&link, &KVEL21Link::wireTraced);
        link.setWireTrace(true);
        AnswerLog log;
        QVERIFY(sendPair(link, log, first, second, queuedAhead));
        QVERIFY(log.settle(2));
        QCOMPARE(AnswerLog::positions(log.at(0)), QList<quint32>{1});
        QCOMPARE(firstPacket(log.at(0)).integerValue(), 7u);
        QCOMPARE(wire.count(), 2);
        QCOMPARE(wire.at(0).at(1).toByteArray(), good);
        QCOMPARE(AnswerLog::positions(log.at(1)), QList<quint32>{1});
        QCOMPARE(int(firstPacket(log.at(1)).code), 6);
        QCOMPARE(firstPacket(log.at(1)).integerValue(), 2u);
    }

    void aCopyOfTheLastReplyAnswersNothing_data()
    {
        QTest::addColumn<int>("delayMs");
        for (int ms : {0, 2, 10})
            QTest::addRow("copy %d ms after the reply", ms) << ms;
    }
    void aCopyOfTheLastReplyAnswersNothing()
    {
        // An echo or a duplicated frame: a well-formed copy of the reply just
        // taken, in the driver when the same read goes out again. Replies are
        // not matched by content, so only reading it away before the write
        // keeps it from passing for the new answer.
        QFETCH(int, delayMs);
        Rig rig;
        KVEL21DataPacket read = request(AddressTime, 1, 0);
        read.index = 1;
        const QByteArray first = ScriptedPeer::reply(ScriptedPeer::acknowledge(frameOf(read), 111));
        std::atomic<int> asked{0};
        rig.peer.setResponder([&](const QByteArray &frame) {
            return asked++ == 0 ? PeerAnswer{{0, first}, {delayMs, first}} : ScriptedPeer::immediate(222)(frame);
        });
        KVEL21Link link(&rig.port);
        AnswerLog log;
        QCOMPARE(log.send(link, read), 1);
        QVERIFY(rig.peer.waitForAnswers(1, 10000));
        QVERIFY(log.settle(1));
        QCOMPARE(log.send(link, read), 1);
        QVERIFY(log.settle(2));
        QCOMPARE(firstPacket(log.at(0)).integerValue(), 111u);
        QCOMPARE(AnswerLog::positions(log.at(1)), QList<quint32>{1});
        QCOMPARE(firstPacket(log.at(1)).integerValue(), 222u);
    }

    void lateBytesDoNotReachTheNextTransaction_data()
    {
        QTest::addColumn<QString>("slave");
        QTest::addColumn<bool>("queuedAhead");
        for (bool ahead : {false, true}) {
            const char *when = ahead ? "next queued ahead" : "next sent on the answer";
            QTest::addRow("reply after the read time-out, %s", when) << QStringLiteral("late") << ahead;
            QTest::addRow("stalls mid-reply, then the next reply's head and its own tail, %s", when)
                << QStringLiteral("spliced") << ahead;
        }
    }
    void lateBytesDoNotReachTheNextTransaction()
    {
        // The first request's answer (or its rest) comes half a read time-out
        // after the link gave up on it, when the next request would already
        // be waiting for its own. The next request goes out only once the line
        // has been quiet for a read time-out, so it gets its own answer, and
        // the late reply never passes for it: it answers nothing.
        QFETCH(QString, slave);
        QFETCH(bool, queuedAhead);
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
        QSignalSpy linkMessages(&link, &KVEL21Link::hasSysMes);
        AnswerLog log;
        QVERIFY(sendPair(link, log, first, second, queuedAhead));
        QVERIFY(log.settle(2));
        QCOMPARE(log.at(0).request.code, quint8(5));
        QCOMPARE(int(log.at(0).outcome), int(KVEL21Answer::NoAnswer));
        QCOMPARE(AnswerLog::positions(log.at(0)), QList<quint32>{0});
        QCOMPARE(log.at(1).request.code, quint8(6));
        QCOMPARE(AnswerLog::positions(log.at(1)), QList<quint32>{1});
        QCOMPARE(int(firstPacket(log.at(1)).code), 6);
        QCOMPARE(firstPacket(log.at(1)).integerValue(), 2u);
        QCOMPARE(AnswerLog::messages(log.at(0)), QStringList());
        QCOMPARE(AnswerLog::messages(log.at(1)), QStringList());
        QCOMPARE(linkMessages.count(), 0);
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
        AnswerLog log;
        StderrCapture stderrLog;
        QCOMPARE(log.send(link, request(AddressTime, 1, 5)), 1);
        noise.start(20);
        QVERIFY(log.settle(1));
        QCOMPARE(AnswerLog::positions(log.at(0)), QList<quint32>{0});
        QCOMPARE(log.send(link, request(AddressTime, 1, 6)), 1);
        QVERIFY(log.settle(2, 15000));
        QCOMPARE(AnswerLog::positions(log.at(1)), QList<quint32>{1});
        QCOMPARE(firstPacket(log.at(1)).integerValue(), 3u);
        const QString text = stderrLog.text();
        QVERIFY2(text.contains(QStringLiteral("SerialSchedule линия не затихла за %1 мс, запрос послан\n")
                                   .arg(KVEL21Link::quietLineLimit * readTimeout)),
                 qPrintable(text));
    }

    void requestQueuedBehindTheQuietWaitWaitsItOut()
    {
        // A second caller's request queued behind a transaction that first
        // has to wait for a quiet line goes out, instead of being refused as
        // stale, and the caller never waited for it. Stray bytes after the
        // silent request keep the line busy: the quiet wait and the answer
        // take 2.5 read time-outs from the moment it is queued, half a
        // time-out more than sendGateTimeout().
        constexpr int t = readTimeout;
        Rig rig;
        rig.peer.setResponder([](const QByteArray &frame) {
            const QByteArray stray(1, '\0');
            if (frame[9] == 5) // half a time-out apart: never a quiet line
                return PeerAnswer{{3 * t / 2, stray}, {t / 2, stray}, {t / 2, stray}};
            return ScriptedPeer::immediate(4)(frame);
        });
        KVEL21Link link(&rig.port);
        QCOMPARE(int(link.sendGateTimeout()), 2 * t);
        AnswerLog a;
        AnswerLog b;
        QCOMPARE(a.send(link, request(AddressTime, 1, 5)), 1); // silence: unsettled
        QCOMPARE(a.send(link, request(AddressTime, 1, 6)), 1); // waits for the quiet line
        QElapsedTimer queued;
        queued.start();
        QCOMPARE(b.send(link, request(AddressTime, 2, 7)), 1);
        QVERIFY(queued.elapsed() < t); // the caller goes on at once
        QVERIFY(a.settle(2));
        QVERIFY(b.settle(1));
        const qint64 waited = queued.elapsed();
        QCOMPARE(AnswerLog::positions(a.at(1)), QList<quint32>{1});
        QCOMPARE(int(firstPacket(b.at(0)).code), 7);
        QCOMPARE(AnswerLog::messages(b.at(0)), QStringList());
        QVERIFY2(waited > 2 * t, qPrintable(QString::number(waited))); // it did wait past sendGateTimeout()
    }

    void requestQueuedDuringTheQuietWaitWaitsItOut()
    {
        // The same patience for a request queued only after the quiet wait
        // began. A byte left in the driver before the request shows when the
        // wait has begun: the wait drains it. Stray bytes half a time-out
        // apart then keep the line busy for 2.5 time-outs after the request
        // was queued, past sendGateTimeout()'s two.
        constexpr int t = readTimeout;
        Rig rig;
        rig.peer.setResponder([](const QByteArray &frame) {
            return frame[9] == 5 ? PeerAnswer{} : ScriptedPeer::immediate(4)(frame);
        });
        KVEL21Link link(&rig.port);
        AnswerLog a;
        AnswerLog b;
        QCOMPARE(a.send(link, request(AddressTime, 1, 5)), 1); // silence: unsettled
        QVERIFY(a.settle(1));

        const auto waiting = [&] {
            int n = 0;
            return ::ioctl(rig.pty.slaveFd(), TIOCINQ, &n) == 0 ? n : -1;
        };
        const QByteArray stray(1, '\0');
        QVERIFY(rig.pty.writeMaster(stray));
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 1, 10000);
        QCOMPARE(a.send(link, request(AddressTime, 1, 6)), 1);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), 0, 10000); // the quiet wait has begun

        std::thread feeder([&] {
            for (int i = 0; i < 4; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(t / 2));
                rig.pty.writeMaster(stray);
            }
        });
        QElapsedTimer queued;
        queued.start();
        const int taken = b.send(link, request(AddressTime, 2, 7));
        QVERIFY(queued.elapsed() < t);
        QVERIFY(a.settle(2));
        QVERIFY(b.settle(1));
        const qint64 waited = queued.elapsed();
        feeder.join();
        QCOMPARE(taken, 1);
        QCOMPARE(AnswerLog::positions(a.at(1)), QList<quint32>{1});
        QCOMPARE(int(firstPacket(b.at(0)).code), 7);
        QCOMPARE(AnswerLog::messages(b.at(0)), QStringList());
        QVERIFY2(waited > 2 * t, qPrintable(QString::number(waited)));
    }

    void streamingSlaveIsCutByTheReplyWindow()
    {
        // Noise that never forms a packet keeps every read busy; only the
        // reply window ends the transaction, and it holds the line meanwhile:
        // another caller's request queued then waits sendGateTimeout() and is
        // refused as stale, as told in its answer. The noise comes every 10
        // ms against a read time-out of 250, whose sendGateTimeout() of 500
        // is half the reply window: both far from their edges.
        constexpr int t = 250;
        Rig rig(t);
        PeerAnswer noise;
        for (int i = 0; i < 200; ++i)
            noise.append({10, QByteArray(1, '\0')});
        rig.peer.setResponder([noise](const QByteArray &frame) {
            return frame[9] == 5 ? noise : ScriptedPeer::immediate()(frame);
        });
        KVEL21Link link(&rig.port);
        QCOMPARE(int(link.sendGateTimeout()), 2 * t);
        AnswerLog first;
        AnswerLog second;

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(first.send(link, request(AddressTime, 1, 5)), 1);
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        QElapsedTimer queued;
        queued.start();
        QCOMPARE(second.send(link, request(AddressTime, 2, 6)), 1);
        QVERIFY(second.settle(1));
        QVERIFY(queued.elapsed() >= 2 * t);
        const KVEL21Answer &refused = second.at(0);
        QCOMPARE(int(refused.outcome), int(KVEL21Answer::Refused));
        QCOMPARE(refused.linkStatus, -8);
        QCOMPARE(link.linkStatus(), -8);
        QCOMPARE(refused.count, 0);
        QCOMPARE(refused.messages.size(), 1);
        QVERIFY(isMessage(refused.messages.at(0), QStringLiteral("Ошибка: таймаут записи в порт %1 мс").arg(2 * t)));

        QVERIFY(first.settle(1));
        QVERIFY2(clock.elapsed() >= KVEL21Link::replyWindow, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(AnswerLog::positions(first.at(0)), QList<quint32>{0});

        // With the line free the second caller gets through with its own frame.
        QCOMPARE(second.send(link, request(AddressTime, 2, 6)), 1);
        QVERIFY(second.settle(2));
        QCOMPARE(AnswerLog::positions(second.at(1)), QList<quint32>{1});
        QCOMPARE(int(firstPacket(second.at(1)).code), 6);
        const QList<QByteArray> frames = rig.peer.requests();
        QCOMPARE(frames.size(), 2);
        QCOMPARE(frames.at(1), frameOf(request(AddressTime, 2, 6)));
    }

    void destroyedMidTransaction()
    {
        // The destructor waits for the transaction it interrupts and hands
        // its answer over all the same; the next link gets through.
        Rig rig;
        PeerAnswer noise;
        for (int i = 0; i < 30; ++i)
            noise.append({20, QByteArray(1, '\0')});
        rig.peer.answerWith(noise);
        auto *doomed = new KVEL21Link(&rig.port);
        AnswerLog log;
        QCOMPARE(log.send(*doomed, request(AddressTime, 1, 5)), 1);
        QCOMPARE(log.send(*doomed, request(AddressTime, 1, 7)), 1);
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        delete doomed;
        QVERIFY(log.settle(2));
        QCOMPARE(int(log.at(0).outcome), int(KVEL21Answer::NoAnswer));
        QCOMPARE(int(log.at(1).outcome), int(KVEL21Answer::Refused));
        QCOMPARE(log.at(1).linkStatus, -12);
        QCOMPARE(rig.peer.requests().size(), 1);

        rig.peer.setResponder(ScriptedPeer::immediate());
        KVEL21Link next(&rig.port);
        QCOMPARE(log.send(next, request(AddressTime, 1, 6)), 1);
        QVERIFY(log.settle(3));
        QCOMPARE(AnswerLog::positions(log.at(2)), QList<quint32>{1});
    }

    void destroyedDuringALongWaitEndsInTime_data()
    {
        QTest::addColumn<bool>("unsettled"); // the line still talking: the request waits for quiet first
        QTest::newRow("reply awaited") << false;
        QTest::newRow("quiet awaited") << true;
    }
    void destroyedDuringALongWaitEndsInTime()
    {
        // A read time-out of a minute and a silent slave: the destructor cuts
        // the wait short and is done within workerJoinTimeout. An exchange
        // on the wire ends as no answer; a frame still waiting for a quiet
        // line is not sent; the request behind it is refused.
        QFETCH(bool, unsettled);
        Rig rig(60000);
        if (unsettled)
            rig.port.markUnsettled();
        auto *doomed = new KVEL21Link(&rig.port);
        AnswerLog log;
        QCOMPARE(log.send(*doomed, request(AddressTime, 1, 5)), 1);
        QCOMPARE(log.send(*doomed, request(AddressTime, 1, 6)), 1);
        if (unsettled)
            QTRY_COMPARE(doomed->queuedRequests(), 1); // the first is the worker's
        else
            QVERIFY(rig.peer.waitForRequests(1, 2000));
        QElapsedTimer clock;
        clock.start();
        delete doomed;
        QVERIFY2(clock.elapsed() < KVEL21Link::workerJoinTimeout, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(log.settle(2));
        QCOMPARE(int(log.at(0).outcome), int(unsettled ? KVEL21Answer::Refused : KVEL21Answer::NoAnswer));
        QCOMPARE(log.at(0).linkStatus, unsettled ? -12 : 1);
        QCOMPARE(int(log.at(1).outcome), int(KVEL21Answer::Refused));
        QCOMPARE(log.at(1).linkStatus, -12);
        QCOMPARE(rig.peer.requests().size(), unsettled ? 0 : 1);
    }

    void callersTakeTurns()
    {
        // Two callers queueing back to back on one link: every frame is
        // written once, in the order it was queued, and every one is answered
        // to its own caller.
        Rig rig;
        rig.peer.setResponder(ScriptedPeer::immediate(7));
        KVEL21Link link(&rig.port);
        AnswerLog a;
        AnswerLog b;
        constexpr int rounds = 40;
        for (int i = 0; i < rounds; ++i) {
            QTRY_VERIFY(link.queuedRequests() <= KVEL21Link::queueLimit - 2);
            QCOMPARE(a.send(link, request(AddressTime, 1, quint8(i))), 1);
            QCOMPARE(b.send(link, request(AddressTime, 2, quint8(100 + i))), 1);
        }
        QVERIFY(a.settle(rounds));
        QVERIFY(b.settle(rounds));
        const QList<QByteArray> frames = rig.peer.requests();
        QCOMPARE(frames.size(), 2 * rounds);
        for (int i = 0; i < rounds; ++i) {
            QCOMPARE(frames.at(2 * i), frameOf(request(AddressTime, 1, quint8(i))));
            QCOMPARE(frames.at(2 * i + 1), frameOf(request(AddressTime, 2, quint8(100 + i))));
            QCOMPARE(AnswerLog::positions(a.at(i)), QList<quint32>{1});
            QCOMPARE(int(firstPacket(a.at(i)).code), i);
            QCOMPARE(int(firstPacket(b.at(i)).code), 100 + i);
        }
    }

    void requestsQueuedAheadAreAnsweredInOrder()
    {
        // A caller that keeps requests queued ahead (as kvelpoll does) gets
        // every answer, once, in order, each its own request's, though the
        // link hands them over several at a time.
        Rig rig;
        rig.peer.setResponder([](const QByteArray &frame) {
            return PeerAnswer{{0, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame, quint8(frame[9]) + 1000))}};
        });
        KVEL21Link link(&rig.port);
        AnswerLog log;
        constexpr int count = 12;
        for (int i = 0; i < count; ++i)
            QCOMPARE(log.send(link, request(AddressTime, 1, quint8(i)), KVEL21Link::Patient), 1);
        QVERIFY(log.settle(count));
        for (int i = 0; i < count; ++i) {
            QCOMPARE(log.at(i).request.code, quint8(i));
            QCOMPARE(AnswerLog::positions(log.at(i)), QList<quint32>{1});
            QCOMPARE(firstPacket(log.at(i)).integerValue(), quint32(i + 1000));
        }
        QCOMPARE(rig.peer.requests().size(), count);
    }

    void refusedWrite()
    {
        // No peer here: its poll() would keep the master open a while longer.
        PtyPair pty;
        SerialPort port(pty.slavePath());
        KVEL21Link link(&port);
        QSignalSpy linkMessages(&link, &KVEL21Link::hasSysMes);
        AnswerLog log;
        pty.closeMaster(); // the line is gone: the write fails
        QCOMPARE(log.send(link, request(AddressTime, 1, 5)), 1);
        QVERIFY(log.settle(1));
        const KVEL21Answer &a = log.at(0);
        QCOMPARE(a.linkStatus, -5);
        QCOMPARE(link.linkStatus(), -5);
        QCOMPARE(a.messages.size(), 1);
        QVERIFY2(isMessage(a.messages.at(0), QStringLiteral("Ошибка: послано -1 байт (корректно 18 байт)")),
                 qPrintable(a.messages.at(0)));
        QCOMPARE(linkMessages.count(), 0);
        QCOMPARE(int(a.outcome), int(KVEL21Answer::NoAnswer));
        QCOMPARE(AnswerLog::positions(a), QList<quint32>{0});
        QCOMPARE(int(firstPacket(a).replyKind), 2);
        QVERIFY(!link.isBusy());
    }

    void settings()
    {
        Rig rig;
        KVEL21Link link(&rig.port);
        QSignalSpy messages(&link, &KVEL21Link::hasSysMes);
        rig.peer.setResponder(ScriptedPeer::immediate());
        AnswerLog log;
        QCOMPARE(log.send(link, request(AddressTime, 1, 5)), 1); // the worker runs
        QVERIFY(log.settle(1));

        SettingOutcome read, write, rate, badRate;
        link.setReadTimeout(200, &read, read.done());
        link.setWriteTimeout(50, &write, write.done());
        link.setBaudRate(9600, &rate, rate.done());
        link.setBaudRate(12345, &badRate, badRate.done());
        QCOMPARE(badRate.wait(), -4);
        QCOMPARE(read.wait(), 1);
        QCOMPARE(write.wait(), 1);
        QCOMPARE(rate.wait(), 1);
        QCOMPARE(int(link.sendGateTimeout()), 400);
        QCOMPARE(rig.port.readTimeout(), 200);
        QCOMPARE(rig.port.writeTimeout(), 50);
        QCOMPARE(rig.port.baudRate(), 9600);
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
        QCOMPARE(log.send(link, request(AddressTime, 1, 5)), 1);
        QVERIFY(log.settle(2));
        QCOMPARE(AnswerLog::positions(log.at(1)), QList<quint32>{1});

        messages.clear();
        SettingOutcome badOpen, closedRead, closedWrite;
        link.openPort(QStringLiteral("/nonexistent/tty"), &badOpen, badOpen.done());
        link.setReadTimeout(300, &closedRead, closedRead.done());
        link.setWriteTimeout(300, &closedWrite, closedWrite.done());
        QCOMPARE(badOpen.wait(), -11);
        QVERIFY(!link.isPortOpen());
        QCOMPARE(closedRead.wait(), -10);
        QCOMPARE(closedWrite.wait(), -9);
        QCOMPARE(log.send(link, request(AddressTime, 1, 5)), -3);
        QCOMPARE(link.linkStatus(), -3);
        const QStringList failures = {
            QStringLiteral("Ошибка: невозможно открыть порт /nonexistent/tty"),
            QStringLiteral("Ошибка: невозможно установиьт предельное время ожидания ответного сообщения (чтение из COM порта) 300 мс"),
            QStringLiteral("Ошибка: невозможно установиьт предельное время передачи сообщения (запись в COM порт) 300 мс"),
        };
        QCOMPARE(messages.count(), failures.size());
        for (int i = 0; i < failures.size(); ++i)
            QVERIFY2(isMessage(messages.at(i).at(0).toString(), failures[i]), qPrintable(messages.at(i).at(0).toString()));
        // The refused request's message comes with its answer.
        QVERIFY(log.settle(3));
        QCOMPARE(int(log.at(2).outcome), int(KVEL21Answer::Refused));
        QCOMPARE(log.at(2).linkStatus, -3);
        QCOMPARE(log.at(2).messages.size(), 1);
        QVERIFY2(isMessage(log.at(2).messages.at(0), QStringLiteral("Ошибка: порт не открыт")),
                 qPrintable(log.at(2).messages.at(0)));
        QCOMPARE(int(link.sendGateTimeout()), 400);

        SettingOutcome open;
        link.openPort(rig.pty.slavePath(), &open, open.done());
        QCOMPARE(open.wait(), 1);
        QVERIFY(link.isPortOpen());
        QCOMPARE(messages.count(), failures.size()); // an open that worked says nothing
        QCOMPARE(log.send(link, request(AddressTime, 1, 5)), 1);
        QVERIFY(log.settle(4));
        QCOMPARE(AnswerLog::positions(log.at(3)), QList<quint32>{1});
    }

    void settingIsQueuedBehindTheExchangeOnTheWire()
    {
        // The port is the worker's while it runs: a setting asked for while a
        // request is on the wire returns at once and is made once that
        // exchange is over. Its outcome comes after that request's answer,
        // and the request queued behind it goes out with it in force.
        Rig rig;
        QSemaphore answerNow;
        std::atomic<int> rateAtSix{0};
        rig.peer.setResponder([&](const QByteArray &frame) -> PeerAnswer {
            if (frame[9] == 5)
                answerNow.acquire();
            return {{0, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame, 1))}};
        });
        struct LetGo
        {
            QSemaphore &s;
            ~LetGo() { s.release(100); }
        } letGo{answerNow};
        KVEL21Link link(&rig.port);
        QStringList order;
        QObject context;
        link.request(request(AddressTime, 1, 5), &context, [&](const KVEL21Answer &a) {
            order << QStringLiteral("answer %1").arg(a.request.code);
        });
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        SettingOutcome rate;
        link.setBaudRate(9600, &rate, [&order, done = rate.done()](int status) {
            order << QStringLiteral("rate %1").arg(status);
            done(status);
        });
        link.request(request(AddressTime, 1, 6), &context, [&](const KVEL21Answer &a) {
            rateAtSix = rig.port.baudRate();
            order << QStringLiteral("answer %1").arg(a.request.code);
        });
        QVERIFY(link.isBusy());
        QCOMPARE(rig.port.baudRate(), 115200);
        QCoreApplication::processEvents();
        QVERIFY(!rate.arrived());

        answerNow.release();
        QCOMPARE(rate.wait(), 1);
        QTRY_COMPARE(order.size(), 3);
        QCOMPARE(order, (QStringList{"answer 5", "rate 1", "answer 6"}));
        QCOMPARE(rateAtSix.load(), 9600);
        QCOMPARE(rig.peer.requests().size(), 2);
    }

    void monitoredExchangeCarriesItsOwnStatus()
    {
        // A request refused while another is on the wire (the queue is full)
        // sets the link's status from the caller's thread; the monitor still
        // shows the exchange on the wire with its own, and every one after.
        Rig rig;
        QSemaphore answerNow;
        rig.peer.setResponder([&](const QByteArray &frame) -> PeerAnswer {
            if (frame[9] == 0)
                answerNow.acquire();
            return {{0, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame, 1))}};
        });
        struct LetGo
        {
            QSemaphore &s;
            ~LetGo() { s.release(100); }
        } letGo{answerNow};
        KVEL21Link link(&rig.port);
        QList<KVEL21Exchange> shown;
        QObject monitor;
        connect(&link, &KVEL21Link::exchangeMonitored, &monitor, [&shown](const KVEL21Exchange &e) { shown.append(e); });
        AnswerLog log;
        QCOMPARE(log.send(link, request(AddressTime, 1, 0)), 1);
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        for (int i = 1; i <= KVEL21Link::queueLimit; ++i)
            QCOMPARE(log.send(link, request(AddressTime, 1, quint8(i)), KVEL21Link::Patient), 1);
        QCOMPARE(log.send(link, request(AddressTime, 1, 99)), -8);
        QCOMPARE(link.linkStatus(), -8);

        answerNow.release();
        QVERIFY(log.settle(KVEL21Link::queueLimit + 2));
        QTRY_COMPARE(shown.size(), KVEL21Link::queueLimit + 1);
        for (int i = 0; i < shown.size(); ++i) {
            const KVEL21Exchange &e = shown.at(i);
            QCOMPARE(e.request, frameOf(request(AddressTime, 1, quint8(i))));
            QCOMPARE(e.linkStatus, 1);
            QCOMPARE(e.results, QList<int>{KVEL21ReplySize});
        }
        QCOMPARE(log.at(0).request.code, quint8(99));
        QCOMPARE(log.at(0).linkStatus, -8);
    }

    void newLinkDerivesTimeouts()
    {
        Rig rig;
        rig.port.setReadTimeout(70);
        KVEL21Link link(&rig.port);
        QCOMPARE(int(link.sendGateTimeout()), 140);
        QCOMPARE(int(link.stopWaitTimeout()), 280);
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
        AnswerLog log;
        // One request, its first reply's position and value (-1: none delivered).
        auto poll = [&](quint32 *value = nullptr) {
            log.clear();
            if (log.send(link, request(AddressTime, 1, 5)) != 1)
                return -2;
            if (!log.settle(1) || AnswerLog::packets(log.at(0)).isEmpty())
                return -1;
            if (value)
                *value = firstPacket(log.at(0)).integerValue();
            return int(firstPosition(log.at(0)));
        };
        quint32 value = 0;
        QCOMPARE(poll(&value), 1);
        QCOMPARE(value, 1u);

        StderrCapture stderrLog;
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
        const QString text = stderrLog.text();
        QVERIFY2(text.contains(QStringLiteral(" SerialPort: порт %1 пропал (").arg(name.path())), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral(" SerialPort: порт %1 снова открыт").arg(name.path())), qPrintable(text));
        QCOMPARE(text.count(QStringLiteral("пропал")), 1); // once per occurrence
    }

    void slaveModeSendsNothing()
    {
        Rig rig;
        KVEL21Link link(&rig.port);
        QSignalSpy master(&link, &KVEL21Link::linkMaster);
        link.setMode(KVEL21Link::SLAVE);
        QCOMPARE(master.count(), 1);
        QCOMPARE(master.at(0).at(0).toBool(), false);
        AnswerLog log;
        QCOMPARE(log.send(link, request(AddressTime, 1, 5)), 0);
        QVERIFY(log.settle(1));
        QCOMPARE(int(log.at(0).outcome), int(KVEL21Answer::Refused));
        QCOMPARE(log.at(0).linkStatus, 0);
        QVERIFY(!rig.peer.waitForRequests(1, 200));
        link.setMode(KVEL21Link::MASTER);
        QCOMPARE(master.at(1).at(0).toBool(), true);
    }

    void stopRefusesWhatIsQueuedAndJoinsInTime()
    {
        // A silent slave and five requests queued: the stop lets the one on
        // the wire end (a read time-out), refuses the other four and is
        // joined well inside stopWaitTimeout(). The next request starts the
        // worker again.
        Rig rig;
        KVEL21Link link(&rig.port);
        AnswerLog log;
        for (quint8 code = 1; code <= 5; ++code)
            QCOMPARE(log.send(link, request(AddressTime, 1, code)), 1);
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        QVERIFY(link.isRunning());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(link.stop());
        QVERIFY2(clock.elapsed() <= link.stopWaitTimeout(), qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!link.isRunning());
        QVERIFY(!link.isBusy());
        QVERIFY(log.settle(5));
        QCOMPARE(int(log.at(0).outcome), int(KVEL21Answer::NoAnswer));
        QCOMPARE(log.at(0).request.code, quint8(1));
        for (int i = 1; i < 5; ++i) {
            QCOMPARE(int(log.at(i).outcome), int(KVEL21Answer::Refused));
            QCOMPARE(log.at(i).linkStatus, -12);
            QCOMPARE(log.at(i).request.code, quint8(i + 1));
        }
        QCOMPARE(rig.peer.requests().size(), 1);

        rig.peer.setResponder(ScriptedPeer::immediate(3));
        QCOMPARE(log.send(link, request(AddressTime, 1, 6)), 1);
        QVERIFY(log.settle(6));
        QCOMPARE(AnswerLog::positions(log.at(5)), QList<quint32>{1});
        QCOMPARE(firstPacket(log.at(5)).integerValue(), 3u);
    }

    void queueHasABound()
    {
        // A silent slave holds the first request on the wire; the queue
        // behind it takes queueLimit more, and the next is refused at once.
        Rig rig;
        KVEL21Link link(&rig.port);
        AnswerLog log;
        QCOMPARE(log.send(link, request(AddressTime, 1, 0)), 1);
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        for (int i = 1; i <= KVEL21Link::queueLimit; ++i)
            QCOMPARE(log.send(link, request(AddressTime, 1, quint8(i)), KVEL21Link::Patient), 1);
        QCOMPARE(link.queuedRequests(), KVEL21Link::queueLimit);
        QCOMPARE(log.send(link, request(AddressTime, 1, 99)), -8);
        QTRY_VERIFY_WITH_TIMEOUT(!log.answers.isEmpty(), 10000);
        // The refusal does not wait for the requests ahead of it.
        const KVEL21Answer &refused = log.at(0);
        QCOMPARE(refused.request.code, quint8(99));
        QCOMPARE(int(refused.outcome), int(KVEL21Answer::Refused));
        QCOMPARE(refused.linkStatus, -8);
        QCOMPARE(refused.messages.size(), 1);
        QVERIFY(isMessage(refused.messages.at(0),
                          QStringLiteral("Ошибка: таймаут записи в порт %1 мс").arg(link.sendGateTimeout())));
        QVERIFY(link.stop());
        QVERIFY(log.settle(KVEL21Link::queueLimit + 2));
    }

    void watchWakesOnlyWhenTheAnswerChanges_data()
    {
        QTest::addColumn<int>("change"); // 0 another value, 1 silence, 2 the link stopped
        QTest::newRow("another value") << 0;
        QTest::newRow("no answer") << 1;
        QTest::newRow("stopped") << 2;
    }

    void watchWakesOnlyWhenTheAnswerChanges()
    {
        // A watched read goes out again and again while the slave keeps
        // giving the answer it gave; nobody hears of it until that changes,
        // and then once: the watch has ended.
        QFETCH(int, change);
        Rig rig(100);
        std::atomic<int> value{5};
        rig.peer.setResponder([&value](const QByteArray &frame) {
            if (value.load() < 0)
                return PeerAnswer{};
            return PeerAnswer{{0, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame, quint32(value.load())))}};
        });
        KVEL21Link link(&rig.port);
        AnswerLog seed;
        const KVEL21DataPacket read = request(AddressTime, 1, 0);
        QCOMPARE(seed.send(link, read), 1);
        QVERIFY(seed.settle(1));
        AnswerLog log;
        const int id = link.watch(read, 10, seed.at(0), &log, [&log](const KVEL21Answer &a) { log.answers.append(a); });
        QVERIFY(id > 0);
        QCOMPARE(link.watches(), 1);
        QVERIFY(rig.peer.waitForRequests(8, 10000));
        QCoreApplication::processEvents();
        QVERIFY(log.answers.isEmpty());

        if (change == 0)
            value = 6;
        else if (change == 1)
            value = -1;
        else
            QVERIFY(link.stop());
        QVERIFY(log.settle(1));
        const KVEL21Answer &changed = log.at(0);
        QCOMPARE(changed.request.code, read.code);
        const int expectedOutcome[] = {KVEL21Answer::Answered, KVEL21Answer::NoAnswer, KVEL21Answer::Refused};
        QCOMPARE(int(changed.outcome), expectedOutcome[change]);
        if (change == 0)
            QCOMPARE(firstPacket(changed).integerValue(), 6u);
        if (change == 2)
            QCOMPARE(changed.linkStatus, -12);
        QCOMPARE(link.watches(), 0);
        // Ended: what goes on the wire next is the next request alone.
        const int sent = int(rig.peer.requests().size());
        value = 7;
        QCOMPARE(seed.send(link, request(AddressTime, 1, 9)), 1);
        QVERIFY(seed.settle(2));
        QCOMPARE(rig.peer.requests().size(), sent + 1);
        QCOMPARE(log.answers.size(), 1);
    }

    void unwatchedOrMonitoredWatch()
    {
        // The bus monitor sees every exchange of a watch; its owner still
        // hears only of a change, and nothing once it has ended the watch.
        Rig rig(100);
        rig.peer.setResponder(ScriptedPeer::immediate(5));
        KVEL21Link link(&rig.port);
        QSignalSpy monitored(&link, &KVEL21Link::exchangeMonitored);
        AnswerLog seed;
        const KVEL21DataPacket read = request(AddressTime, 1, 0);
        QCOMPARE(seed.send(link, read), 1);
        QVERIFY(seed.settle(1));
        int heard = 0;
        QObject owner;
        const int id = link.watch(read, 10, seed.at(0), &owner, [&heard](const KVEL21Answer &) { ++heard; });
        QTRY_VERIFY_WITH_TIMEOUT(monitored.size() >= 5, 10000);
        QCOMPARE(heard, 0);
        rig.peer.setResponder(ScriptedPeer::immediate(6));
        link.unwatch(id);
        QCOMPARE(link.watches(), 0);
        // Whatever was on the wire then is handed to the monitor alone.
        QCOMPARE(seed.send(link, request(AddressTime, 1, 9)), 1);
        QVERIFY(seed.settle(2));
        QCOMPARE(heard, 0);
        // A link that cannot take a watch says so instead of starting one.
        link.setMode(KVEL21Link::SLAVE);
        QCOMPARE(link.watch(read, 10, seed.at(0), &owner, [&heard](const KVEL21Answer &) { ++heard; }), 0);
    }

    void destroyedContextGetsNothing()
    {
        // A caller that goes away with its request on the wire gets nothing
        // of it; the others get theirs.
        Rig rig;
        rig.peer.setResponder([](const QByteArray &frame) {
            return PeerAnswer{{readTimeout / 5, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame, 1))}};
        });
        KVEL21Link link(&rig.port);
        int gone = 0;
        auto doomed = std::make_unique<QObject>();
        AnswerLog kept;
        QCOMPARE(link.request(request(AddressTime, 1, 5), doomed.get(), [&gone](const KVEL21Answer &) { ++gone; }), 1);
        QCOMPARE(kept.send(link, request(AddressTime, 1, 6)), 1);
        QVERIFY(rig.peer.waitForRequests(1, 2000));
        doomed.reset();
        QVERIFY(kept.settle(1));
        QCOMPARE(int(firstPacket(kept.at(0)).code), 6);
        QCOMPARE(rig.peer.requests().size(), 2);
        QCOMPARE(gone, 0);

        // Gone before the answer of a request the link refused at once: the same.
        link.setMode(KVEL21Link::SLAVE);
        doomed = std::make_unique<QObject>();
        QCOMPARE(link.request(request(AddressTime, 1, 7), doomed.get(), [&gone](const KVEL21Answer &) { ++gone; }), 0);
        doomed.reset();
        QCOMPARE(kept.send(link, request(AddressTime, 1, 8)), 0);
        QVERIFY(kept.settle(2));
        QCOMPARE(gone, 0);
    }
};

QTEST_GUILESS_MAIN(TestKVEL21Link)
#include "tst_kvel21link.moc"
