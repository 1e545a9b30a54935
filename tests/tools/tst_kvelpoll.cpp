#include "kvel21packet.h"
#include "ptypair.h"
#include "scriptedpeer.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <atomic>

namespace {

struct Run
{
    int exitCode = -1;
    QStringList out;
    QStringList err;
};

QStringList linesOf(const QByteArray &bytes)
{
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

Run kvelpoll(const QStringList &arguments, int timeoutMs = 20000)
{
    QProcess process;
    process.start(QStringLiteral(KVELPOLL_PATH), arguments);
    Run run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = linesOf(process.readAllStandardOutput());
    // The port's and the link's destructor traces are not kvelpoll's output.
    for (const QString &line : linesOf(process.readAllStandardError()))
        if (!line.startsWith(QLatin1String(" ~")) && !line.startsWith(QLatin1String(" comport")))
            run.err << line;
    return run;
}

KVEL21DataPacket requestIn(const QByteArray &frame)
{
    KVEL21DataPacket p;
    p.decodeFrame(reinterpret_cast<const quint8 *>(frame.constData()), int(frame.size()));
    return p;
}

// Replies from kvelpoll, without the destructor traces on stderr.
QStringList replies(const QStringList &lines)
{
    QStringList picked;
    for (const QString &line : lines)
        if (line.startsWith(QLatin1String("reply ")) || line == QLatin1String("no answer"))
            picked << line;
    return picked;
}

} // namespace

class TestKvelPoll : public QObject
{
    Q_OBJECT
private slots:
    void readWithHexTrace()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate(1000));
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "1", "--code", "5", "--hex"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, (QStringList{
                              "> 88 01 00 00 00 65 c0 1f 00 05 00 00 00 00 00 00 00 76",
                              "< " + QString::fromLatin1(ScriptedPeer::reply(ScriptedPeer::acknowledge(peer.requests().at(0), 1000)).toHex(' ')),
                              "reply 1/1 from 1 code=5 index=0 status=0x00 ntxt=0 data=e8 03 00 00 int=1000 fixed=1000",
                          }));
    }

    void fixedValueAndStatus()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), [](const QByteArray &frame) {
            KVEL21DataPacket ack = ScriptedPeer::acknowledge(frame);
            ack.status = 0x83;
            ack.ntxt = 12;
            ack.setFixedValue(-1.25, 2);
            return PeerAnswer{{0, ScriptedPeer::reply(ack)}};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "7", "--code", "200", "--param", "3"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(replies(run.out),
                 QStringList{"reply 1/1 from 7 code=200 index=3 status=0x83 ntxt=12 data=83 ff ff 02 int=50331523 fixed=-1.25"});
    }

    void countWithSummary_data()
    {
        QTest::addColumn<int>("answeredUpTo");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("summary");
        QTest::newRow("all answered") << 3 << 0 << "sent=3 answered=3 missing=0 failed=0";
        QTest::newRow("one silent") << 2 << 1 << "sent=3 answered=2 missing=1 failed=0";
    }
    void countWithSummary()
    {
        QFETCH(int, answeredUpTo);
        QFETCH(int, exitCode);
        QFETCH(QString, summary);
        PtyPair pty;
        auto seen = std::make_shared<std::atomic<int>>(0);
        ScriptedPeer peer(pty.masterFd(), [seen, answeredUpTo](const QByteArray &frame) {
            return ++*seen <= answeredUpTo ? ScriptedPeer::immediate()(frame) : PeerAnswer{};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "2", "--code", "9",
                                  "--count", "3", "--interval", "0", "--timeout", "50"});
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(replies(run.out).size(), 3);
        QCOMPARE(replies(run.out).count("no answer"), 3 - answeredUpTo);
        const QRegularExpression line("^summary: " + QRegularExpression::escape(summary) + " rate=\\d+\\.\\d/s$");
        QVERIFY2(line.match(run.out.last()).hasMatch(), qPrintable(run.out.last()));
    }

    void repliesFromOtherDevicesAnswerNothing()
    {
        // Only the addressed device's reply counts; the others are shown as such.
        PtyPair pty;
        auto seen = std::make_shared<std::atomic<int>>(0);
        ScriptedPeer peer(pty.masterFd(), [seen](const QByteArray &frame) {
            static const quint8 from[] = {0, 2, 1, 5, 31, 127};
            KVEL21DataPacket ack = ScriptedPeer::acknowledge(frame);
            ack.ao = from[(*seen)++ % 6];
            return PeerAnswer{{0, ScriptedPeer::reply(ack)}};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "1", "--code", "9",
                                  "--count", "6", "--interval", "0"});
        QCOMPARE(run.exitCode, 1);
        const QStringList lines = replies(run.out);
        QCOMPARE(lines.size(), 6);
        const char *const expected[] = {"reply 1/1 from 0 (not the addressed device) code=9",
                                        "reply 1/1 from 2 (not the addressed device) code=9",
                                        "reply 1/1 from 1 code=9",
                                        "reply 1/1 from 5 (not the addressed device) code=9",
                                        "reply 1/1 from 31 (not the addressed device) code=9",
                                        "reply 1/1 from 127 (not the addressed device) code=9"};
        for (int i = 0; i < 6; ++i)
            QVERIFY2(lines.at(i).startsWith(QLatin1String(expected[i])), qPrintable(lines.at(i)));
        QVERIFY2(run.out.last().startsWith("summary: sent=6 answered=1 missing=5 failed=0 "), qPrintable(run.out.last()));
    }

    void relayedRequestCountsTheLastHop()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), [](const QByteArray &frame) {
            KVEL21DataPacket ack = ScriptedPeer::acknowledge(frame);
            ack.ao = 5;
            return PeerAnswer{{0, ScriptedPeer::reply(ack)}};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "3,4,5", "--relay", "--code", "9"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(replies(run.out).value(0).startsWith("reply 1/1 from 5 code=9"), qPrintable(run.out.join('\n')));
    }

    void statsGiveOnlyTheSummary()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate());
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "2", "--code", "9",
                                  "--count", "3", "--interval", "0", "--stats"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.size(), 1);
        const QRegularExpression line(
            "^summary: sent=3 answered=3 missing=0 failed=0 rate=\\d+\\.\\d/s host=\\d+\\.\\dus cpu=\\d+\\.\\dus$");
        QVERIFY2(line.match(run.out.last()).hasMatch(), qPrintable(run.out.last()));
    }

    void linkMessagesArePrinted()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), [](const QByteArray &frame) {
            QByteArray bytes = ScriptedPeer::reply(ScriptedPeer::acknowledge(frame));
            bytes[11] = char(bytes[11] ^ 1);
            return PeerAnswer{{0, bytes}};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "1", "--code", "5"});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out.size(), 1);
        QVERIFY2(run.out.at(0).endsWith(") Ошибка: неверная контрольная сумма"), qPrintable(run.out.at(0)));
    }

    void requestsAsAsked_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("addressHeader");
        QTest::addColumn<QByteArray>("route");
        QTest::addColumn<int>("dataHeader");
        QTest::addColumn<QString>("data");
        QTest::newRow("read") << QStringList{"--address", "1"} << 0x88 << QByteArray::fromHex("01000000") << 0xC0 << "00 00 00 00";
        QTest::newRow("relayed route, MD") << QStringList{"--address", "3,4,5", "--relay", "--md"} << 0xB8
                                           << QByteArray::fromHex("03040500") << 0xC0 << "00 00 00 00";
        QTest::newRow("fixed point write") << QStringList{"--address", "1", "--write", "12.5"} << 0x88
                                           << QByteArray::fromHex("01000000") << 0xC1 << "7d 00 00 01";
        QTest::newRow("fixed point, type given") << QStringList{"--address", "1", "--write", "-2", "--type", "3"} << 0x88
                                                 << QByteArray::fromHex("01000000") << 0xC1 << "30 f8 ff 03";
        QTest::newRow("integer write") << QStringList{"--address", "1", "--write", "4000000000", "--type", "4"} << 0x88
                                       << QByteArray::fromHex("01000000") << 0xC1 << "00 28 6b ee";
    }
    void requestsAsAsked()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, addressHeader);
        QFETCH(QByteArray, route);
        QFETCH(int, dataHeader);
        QFETCH(QString, data);
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate());
        const Run run = kvelpoll(QStringList{"--port", pty.slavePath(), "--code", "37", "--timeout", "50"} + arguments);
        QCOMPARE(peer.requests().size(), 1);
        const KVEL21DataPacket p = requestIn(peer.requests().at(0));
        QCOMPARE(int(p.address.zerobyte), addressHeader);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(p.address.addr), 4), route);
        QCOMPARE(int(p.zerobyte), dataHeader);
        QCOMPARE(int(p.ao), 31);
        QCOMPARE(int(p.code), 37);
        const QByteArray bytes = QByteArray() + char(p.data0) + char(p.data1) + char(p.data2) + char(p.data3);
        QCOMPARE(QString::fromLatin1(bytes.toHex(' ')), data);
        QVERIFY(run.exitCode == 0 || run.exitCode == 1);
    }

    void foreverEndsWithSummary()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate());
        QProcess process;
        process.start(QStringLiteral(KVELPOLL_PATH),
                      {"--port", pty.slavePath(), "--address", "1", "--code", "5", "--forever", "--interval", "20"});
        QVERIFY(peer.waitForRequests(3, 10000));
        process.terminate(); // what Ctrl-C does: finish the transaction, then the summary
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QStringList out = linesOf(process.readAllStandardOutput());
        QVERIFY2(out.last().startsWith("summary: sent="), qPrintable(out.last()));
        QVERIFY(out.last().contains(" missing=0 failed=0 rate="));
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        const QStringList base = {"--port", "/dev/null-tty", "--address", "1", "--code", "5"};
        QTest::newRow("nothing") << QStringList{} << "--port is required";
        QTest::newRow("unknown option") << base + QStringList{"--speed", "9"} << "unknown option --speed";
        QTest::newRow("code above 255") << QStringList{"--port", "x", "--address", "1", "--code", "256"} << "--code must be 0..255: 256";
        QTest::newRow("address above 31") << QStringList{"--port", "x", "--address", "1,32", "--code", "5"} << "--address must be numbers 0..31: 1,32";
        QTest::newRow("five addresses") << QStringList{"--port", "x", "--address", "1,2,3,4,5", "--code", "5"} << "--address takes at most four addresses: 1,2,3,4,5";
        QTest::newRow("value not a number") << base + QStringList{"--write", "abc"} << "--write value is not a number: abc";
        QTest::newRow("value too wide") << base + QStringList{"--write", "9000000"} << "--write value does not fit 0 decimals in 24 bits: 9000000";
        QTest::newRow("negative integer") << base + QStringList{"--write", "-1", "--type", "4"} << "--write value is not an unsigned 32-bit integer: -1";
        QTest::newRow("type 5") << base + QStringList{"--write", "1", "--type", "5"} << "--type must be 0..4: 5";
        QTest::newRow("missing value") << base + QStringList{"--count"} << "--count needs a value";
        QTest::newRow("count and forever") << base + QStringList{"--count", "2", "--forever"} << "--count and --forever exclude each other";
        QTest::newRow("port absent") << base << "cannot open port /dev/null-tty (/dev/null-tty)";
    }
    void badArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        const Run run = kvelpoll(arguments);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QStringList());
        QCOMPARE(run.err, QStringList{"kvelpoll: " + reason});
    }
};

QTEST_GUILESS_MAIN(TestKvelPoll)
#include "tst_kvelpoll.moc"
