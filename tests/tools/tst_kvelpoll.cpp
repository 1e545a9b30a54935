/*
 * Runs the kvelpoll program against a scripted device and checks what it prints, how it exits and
 * what it puts on the line. A test that needs a line makes a pseudo-terminal, puts a ScriptedPeer
 * on the master side and gives kvelpoll the slave path as its port; the peer's handler turns a
 * request frame into the answer. Short runs go through kvelpoll(), which waits for the exit and
 * splits the output into lines. Runs that a signal ends have a QProcess of their own, and two of
 * them are followed through LiveOutput.
 */
#include "kvel21packet.h"
#include "devicename.h"
#include "ptypair.h"
#include "scriptedpeer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

namespace {

// A read time-out far beyond any scheduling delay, for requests meant to be
// answered: a peer starved on a busy machine still answers in time. It costs
// nothing while the answers come.
const QString patientTimeout = QStringLiteral("1000");
// Only keeps a broken run from hanging.
constexpr int boundMs = 20000;

struct Run
{
    // Stays -1 when the program did not start, was killed at the time limit or crashed. The lists
    // may then be empty, so a test has to check the code before it takes the last line of out.
    int exitCode = -1;
    QStringList out;
    QStringList err;
    QByteArray rawErr; // with the destructor traces
};

// Empty lines are dropped, so the newline at the end adds no entry and blank lines in the output
// go unnoticed. A last line without a newline is still kept.
QStringList linesOf(const QByteArray &bytes)
{
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

// The environment can be replaced so that a test can set or remove a port mapping for the child
// alone, without touching its own process.
Run kvelpoll(const QStringList &arguments, int timeoutMs = 20000,
             const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KVELPOLL_PATH), arguments);
    Run run;
    // A program that hangs is killed and waited for here, so that it does not hold the port any
    // longer, and the caller gets the result with its -1.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = linesOf(process.readAllStandardOutput());
    run.rawErr = process.readAllStandardError();
    // The port's and the link's destructor traces are not kvelpoll's output.
    for (const QString &line : linesOf(run.rawErr))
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
    // Keeps one entry for a reply or a missing answer, in the order printed, so that tests can
    // count them whatever trace or summary lines stand between.
    QStringList picked;
    for (const QString &line : lines)
        if (line.startsWith(QLatin1String("reply ")) || line == QLatin1String("no answer"))
            picked << line;
    return picked;
}

// The standard output of a kvelpoll that keeps running, line by line.
class LiveOutput
{
public:
    // Only a reference to the process is kept, so the process has to outlive this object. It also
    // takes the standard output for itself: what collect() has read can no longer be read from the
    // process.
    explicit LiveOutput(QProcess &process) : m_process(process) {}

    // Waits for a line from index `from` on that starts with prefix; its
    // index, or -1 when none came within boundMs or the process ended.
    int waitFor(const QString &prefix, int from = 0)
    {
        const QDeadlineTimer deadline(boundMs);
        for (;;) {
            // The search comes before the check for expiry or exit, so lines that arrived together
            // with the end of the process are still found.
            collect();
            for (int i = from; i < m_lines.size(); ++i)
                if (m_lines.at(i).startsWith(prefix))
                    return i;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return -1;
            // Waits in slices of 1 to 100 ms: with 20000 ms left it waits 100, with 40 left 40.
            // The time left and the process state are looked at again after each slice.
            m_process.waitForReadyRead(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
        }
    }
    // Lines from index `from` on that start with prefix.
    int count(const QString &prefix, int from = 0)
    {
        // Does not wait: the result covers what has arrived so far. It is final only after the
        // process has finished.
        collect();
        int n = 0;
        for (int i = from; i < m_lines.size(); ++i)
            n += m_lines.at(i).startsWith(prefix) ? 1 : 0;
        return n;
    }
    const QStringList &lines()
    {
        // Lines are only ever appended, so an index from waitFor() stays good. The returned
        // reference shows later lines too; a copy is needed for a fixed view.
        collect();
        return m_lines;
    }

private:
    void collect()
    {
        // A read can end in the middle of a line: "rep" followed by "ly 1/1\n" must give one line.
        // The tail waits in m_partial until its newline comes, and text is decoded only then, so
        // that a UTF-8 character split between two reads survives. Unlike linesOf, this keeps
        // empty lines, and an unfinished last line does not appear.
        m_partial += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_partial.left(end));
            m_partial.remove(0, end + 1);
        }
    }

    QProcess &m_process;
    QStringList m_lines;
    QByteArray m_partial;
};

} // namespace

class TestKvelPoll : public QObject
{
    Q_OBJECT
private slots:
    void readWithHexTrace()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate(1000));
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "1", "--code", "5", "--hex",
                                  "--timeout", patientTimeout});
        QCOMPARE(run.exitCode, 0);
        // In the request, 01 00 00 00 is the route, 1f the sender's address 31 and 05 the code.
        // The expected reply is built again from the request that the peer recorded. Its value
        // travels low byte first: e8 03 is 0x03e8, which is 1000, and the last byte 00 means no
        // decimals, so int and fixed agree.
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
            // -1.25 with 2 decimals is stored as -125 in 24 bits, 0xffff83, low byte first,
            // followed by the number of decimals: 83 ff ff 02. Read as one unsigned integer, the
            // same bytes are 0x02ffff83, or 50331523.
            ack.setFixedValue(-1.25, 2);
            return PeerAnswer{{0, ScriptedPeer::reply(ack)}};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "7", "--code", "200", "--param", "3",
                                  "--timeout", patientTimeout});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(replies(run.out),
                 QStringList{"reply 1/1 from 7 code=200 index=3 status=0x83 ntxt=12 data=83 ff ff 02 int=50331523 fixed=-1.25"});
    }

    // Exit code 1 stands for a run in which at least one request had no answer, even if others
    // were answered.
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
        // The handler runs in the peer's thread, so the counter is atomic, and it is shared so
        // that the handler holds its own reference to it.
        auto seen = std::make_shared<std::atomic<int>>(0);
        ScriptedPeer peer(pty.masterFd(), [seen, answeredUpTo](const QByteArray &frame) {
            // An empty PeerAnswer keeps the peer silent. With answeredUpTo 2, requests 1 and 2 are
            // answered and the third runs into the full time-out of 1000 ms.
            return ++*seen <= answeredUpTo ? ScriptedPeer::immediate()(frame) : PeerAnswer{};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "2", "--code", "9",
                                  "--count", "3", "--interval", "0", "--timeout", patientTimeout});
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(replies(run.out).size(), 3);
        QCOMPARE(replies(run.out).count("no answer"), 3 - answeredUpTo);
        // The counts are compared exactly, but the rate depends on the machine, so only its form
        // with one decimal is checked.
        const QRegularExpression line("^summary: " + QRegularExpression::escape(summary) + " rate=\\d+\\.\\d/s$");
        QVERIFY2(line.match(run.out.last()).hasMatch(), qPrintable(run.out.last()));
    }

    void repliesFromOtherDevicesAnswerNothing()
    {
        // Only the addressed device's reply counts; the others are shown as such.
        PtyPair pty;
        auto seen = std::make_shared<std::atomic<int>>(0);
        ScriptedPeer peer(pty.masterFd(), [seen](const QByteArray &frame) {
            // The answers come from these addresses in turn. Only the third is from address 1,
            // which was asked, hence answered=1 and missing=5. The list includes 0 and 127, which
            // lies above the 31 that --address accepts.
            static const quint8 from[] = {0, 2, 1, 5, 31, 127};
            KVEL21DataPacket ack = ScriptedPeer::acknowledge(frame);
            ack.ao = from[(*seen)++ % 6];
            return PeerAnswer{{0, ScriptedPeer::reply(ack)}};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "1", "--code", "9",
                                  "--count", "6", "--interval", "0", "--timeout", patientTimeout});
        QCOMPARE(run.exitCode, 1);
        const QStringList lines = replies(run.out);
        QCOMPARE(lines.size(), 6);
        const char *const expected[] = {"reply 1/1 from 0 (not the addressed device) code=9",
                                        "reply 1/1 from 2 (not the addressed device) code=9",
                                        "reply 1/1 from 1 code=9",
                                        "reply 1/1 from 5 (not the addressed device) code=9",
                                        "reply 1/1 from 31 (not the addressed device) code=9",
                                        "reply 1/1 from 127 (not the addressed device) code=9"};
        // Only the beginning is compared. The remark about the wrong device stands between the
        // address and the code, so a line wrongly marked, or wrongly left unmarked, does not
        // match.
        for (int i = 0; i < 6; ++i)
            QVERIFY2(lines.at(i).startsWith(QLatin1String(expected[i])), qPrintable(lines.at(i)));
        QVERIFY2(run.out.last().startsWith("summary: sent=6 answered=1 missing=5 failed=0 "), qPrintable(run.out.last()));
    }

    void relayedRequestCountsTheLastHop()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), [](const QByteArray &frame) {
            KVEL21DataPacket ack = ScriptedPeer::acknowledge(frame);
            // The route leads through 3 and 4 to 5, and the reply names 5 as its sender. It has to
            // count as the addressed device's although 3 is the first address given.
            ack.ao = 5;
            return PeerAnswer{{0, ScriptedPeer::reply(ack)}};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "3,4,5", "--relay", "--code", "9",
                                  "--timeout", patientTimeout});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(replies(run.out).value(0).startsWith("reply 1/1 from 5 code=9"), qPrintable(run.out.join('\n')));
    }

    void statsGiveOnlyTheSummary()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate());
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "2", "--code", "9",
                                  "--count", "3", "--interval", "0", "--stats", "--timeout", patientTimeout});
        QCOMPARE(run.exitCode, 0);
        // One line in total: --stats drops the reply lines and adds the host and cpu times to the
        // summary.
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
            // Flipping one bit after the frame is complete leaves its checksum wrong, so the link
            // has to reject the reply.
            bytes[11] = char(bytes[11] ^ 1);
            return PeerAnswer{{0, bytes}};
        });
        const Run run = kvelpoll({"--port", pty.slavePath(), "--address", "1", "--code", "5",
                                  "--timeout", patientTimeout});
        QCOMPARE(run.exitCode, 1);
        // The link's message takes the place of a "no answer" line; the two are not both printed.
        // Only the end of it is compared, as its beginning is not fixed here.
        QCOMPARE(run.out.size(), 1);
        QVERIFY2(run.out.at(0).endsWith(") Ошибка: неверная контрольная сумма"), qPrintable(run.out.at(0)));
    }

    void requestsAsAsked_data()
    {
        // route is the four address bytes, filled up with zeros, and data the four value bytes in
        // the order sent. In these rows the data header is 0xC0 for a read and 0xC1 for a write.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("addressHeader");
        QTest::addColumn<QByteArray>("route");
        QTest::addColumn<int>("dataHeader");
        QTest::addColumn<QString>("data");
        QTest::newRow("read") << QStringList{"--address", "1"} << 0x88 << QByteArray::fromHex("01000000") << 0xC0 << "00 00 00 00";
        QTest::newRow("relayed route, MD") << QStringList{"--address", "3,4,5", "--relay", "--md"} << 0xB8
                                           << QByteArray::fromHex("03040500") << 0xC0 << "00 00 00 00";
        // Without --type the decimals come from the text: 12.5 has one, so 125 (7d) is sent, with
        // 01 as the last byte.
        QTest::newRow("fixed point write") << QStringList{"--address", "1", "--write", "12.5"} << 0x88
                                           << QByteArray::fromHex("01000000") << 0xC1 << "7d 00 00 01";
        // --type 3 asks for three decimals, so -2 becomes -2000, which is 0xfff830 in 24 bits: 30
        // f8 ff, then 03.
        QTest::newRow("fixed point, type given") << QStringList{"--address", "1", "--write", "-2", "--type", "3"} << 0x88
                                                 << QByteArray::fromHex("01000000") << 0xC1 << "30 f8 ff 03";
        // --type 4 sends a plain unsigned 32-bit integer without a byte for decimals: 4000000000
        // is 0xee6b2800, low byte first.
        QTest::newRow("integer write") << QStringList{"--address", "1", "--write", "4000000000", "--type", "4"} << 0x88
                                       << QByteArray::fromHex("01000000") << 0xC1 << "00 28 6b ee";
        // Given twice, the last one counts; a value also follows an =.
        QTest::newRow("address given twice") << QStringList{"--address", "9", "--address=1", "--write=12.5"} << 0x88
                                             << QByteArray::fromHex("01000000") << 0xC1 << "7d 00 00 01";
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
        const Run run = kvelpoll(QStringList{"--port", pty.slavePath(), "--code", "37", "--timeout", patientTimeout} + arguments);
        // kvelpoll may be gone before the peer's thread has read what it wrote.
        QVERIFY(peer.waitForRequests(1, boundMs));
        QCOMPARE(peer.requests().size(), 1);
        const KVEL21DataPacket p = requestIn(peer.requests().at(0));
        QCOMPARE(int(p.address.zerobyte), addressHeader);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(p.address.addr), 4), route);
        QCOMPARE(int(p.zerobyte), dataHeader);
        // kvelpoll sends under address 31, whichever device it asks.
        QCOMPARE(int(p.ao), 31);
        QCOMPARE(int(p.code), 37);
        const QByteArray bytes = QByteArray() + char(p.data0) + char(p.data1) + char(p.data2) + char(p.data3);
        QCOMPARE(QString::fromLatin1(bytes.toHex(' ')), data);
        // What the run makes of the answer does not matter here, so 0 and 1 are both accepted. A
        // refused call (2) or a crash (-1) still fails.
        QVERIFY(run.exitCode == 0 || run.exitCode == 1);
    }

    void foreverEndsWithSummary()
    {
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate());
        QProcess process;
        process.start(QStringLiteral(KVELPOLL_PATH),
                      {"--port", pty.slavePath(), "--address", "1", "--code", "5", "--forever", "--interval", "20",
                       "--timeout", patientTimeout});
        // Three requests on the line show that the program repeats by itself before it is told to
        // end.
        QVERIFY(peer.waitForRequests(3, 10000));
        process.terminate(); // what Ctrl-C does: finish the transaction, then the summary
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QStringList out = linesOf(process.readAllStandardOutput());
        QVERIFY2(out.last().startsWith("summary: sent="), qPrintable(out.last()));
        // No missing answer is allowed although the signal can fall between a request and its
        // reply: the open transaction has to be finished first.
        QVERIFY(out.last().contains(" missing=0 failed=0 rate="));
    }

    void foreverRidesOutACablePull()
    {
        // The port is a udev name for a USB adapter: a symlink to its pty.
        // The adapter goes and comes back under the same name; kvelpoll says
        // so both times, polls on by itself and Ctrl-C still ends it.
        QTemporaryDir dir;
        DeviceName name(dir.filePath(QStringLiteral("ttyUSB0")));
        const QString path = name.path();
        // Held by pointer so that the pair and its peer can be destroyed in the middle of the
        // test, as a pulled adapter would vanish.
        auto first = std::make_unique<PtyPair>();
        QVERIFY(name.plug(*first));
        // This device answers with 1 and the later one with 2, so the data bytes of a reply line
        // tell which of them sent it.
        auto firstPeer = std::make_unique<ScriptedPeer>(first->masterFd(), ScriptedPeer::immediate(1));
        QProcess process;
        process.start(QStringLiteral(KVELPOLL_PATH), {"--port", path, "--address", "1", "--code", "5", "--forever",
                                                      "--interval", "20", "--timeout", patientTimeout});
        QVERIFY(process.waitForStarted(boundMs));
        LiveOutput out(process);
        const QString fromFirst = QStringLiteral("reply 1/1 from 1 code=5 index=0 status=0x00 ntxt=0 data=01 00 00 00 ");
        const QString fromSecond = QStringLiteral("reply 1/1 from 1 code=5 index=0 status=0x00 ntxt=0 data=02 00 00 00 ");
        QVERIFY(out.waitFor(fromFirst) >= 0);

        // The name goes first, so that an attempt to reopen finds nothing under it. Then the peer
        // goes before the pair, because it works on the pair's master descriptor.
        QVERIFY(name.unplug());
        firstPeer.reset();
        first.reset();
        const int lost = out.waitFor(QStringLiteral("port %1 lost, reopening every second").arg(path));
        QVERIFY2(lost >= 0, qPrintable(out.lines().join('\n')));
        QCOMPARE(process.state(), QProcess::Running);

        // Another adapter under the same name.
        PtyPair second;
        ScriptedPeer secondPeer(second.masterFd(), ScriptedPeer::immediate(2));
        QVERIFY(name.plug(second));
        // The search starts at the loss, so only a return reported after it counts.
        const int back = out.waitFor(QStringLiteral("port %1 back after ").arg(path), lost);
        QVERIFY2(back > lost, qPrintable(out.lines().join('\n')));
        const QRegularExpression backLine(QStringLiteral("^port .* back after \\d+\\.\\d s$"));
        QVERIFY2(backLine.match(out.lines().at(back)).hasMatch(), qPrintable(out.lines().at(back)));
        // Answers count again, from the new device.
        int answer = back;
        // Starting behind the last hit makes each round find a new line: three replies in a row
        // show that polling really goes on.
        for (int i = 0; i < 3; ++i) {
            answer = out.waitFor(fromSecond, answer + 1);
            QVERIFY2(answer > back, qPrintable(out.lines().join('\n')));
        }

        ::kill(pid_t(process.processId()), SIGINT);
        // SIGINT is what Ctrl-C sends, while QProcess::terminate() would send SIGTERM.
        QVERIFY(process.waitForFinished(boundMs));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1); // the requests during the gap went unanswered
        // Taken after the exit, so it holds the complete output, and the counts below no longer
        // change.
        const QStringList lines = out.lines();
        QCOMPARE(out.count(QStringLiteral("port ")), 2); // each said once
        // The replies have to stay on their side of the gap: none from the first device after the
        // loss, none from the second before the return.
        QCOMPARE(out.count(fromFirst, lost), 0);
        QVERIFY2(out.count(fromSecond, 0) == out.count(fromSecond, back), qPrintable(lines.join('\n')));
        const QRegularExpression summaryLine(
            QStringLiteral("^summary: sent=(\\d+) answered=(\\d+) missing=(\\d+) failed=(\\d+) rate=\\d+\\.\\d/s$"));
        const QRegularExpressionMatch summary = summaryLine.match(lines.last());
        QVERIFY2(summary.hasMatch(), qPrintable(lines.last()));
        const int sent = summary.captured(1).toInt(), answered = summary.captured(2).toInt();
        const int missing = summary.captured(3).toInt(), failed = summary.captured(4).toInt();
        // A request ends in exactly one of the three ways, so the parts add up to sent. The
        // summary must also agree with the printed lines, for answered as well as for missing.
        QCOMPARE(answered + missing + failed, sent);
        QCOMPARE(answered, out.count(fromFirst) + out.count(fromSecond));
        // The gap's requests end as no answer, and the loss is said once.
        QCOMPARE(failed, 0);
        QVERIFY(missing >= 1);
        QCOMPARE(missing, out.count(QStringLiteral("no answer")));
        QVERIFY2(lines.filter(QStringLiteral("Ошибка")).isEmpty(), qPrintable(lines.join('\n')));
    }

    void countStoppedByCtrlC()
    {
        // Stopped early, the run ends with the summary of what it did and
        // does not pass for a complete one.
        PtyPair pty;
        ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate());
        QProcess process;
        process.start(QStringLiteral(KVELPOLL_PATH), {"--port", pty.slavePath(), "--address", "1", "--code", "5",
                                                      "--count", "1000", "--interval", "20", "--timeout", patientTimeout});
        QVERIFY(process.waitForStarted(boundMs));
        LiveOutput out(process);
        int third = -1;
        for (int i = 0; i < 3; ++i)
            QVERIFY((third = out.waitFor(QStringLiteral("reply 1/1 from 1 "), third + 1)) >= 0);
        ::kill(pid_t(process.processId()), SIGINT);
        QVERIFY(process.waitForFinished(boundMs));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // Code 3 tells a run stopped early from a complete one (0) and from one with missing
        // answers (1), even though every request sent was answered.
        QCOMPARE(process.exitCode(), 3);
        const QStringList lines = out.lines();
        const QRegularExpression summaryLine(
            QStringLiteral("^summary: sent=(\\d+) answered=(\\d+) missing=0 failed=0 rate=\\d+\\.\\d/s$"));
        const QRegularExpressionMatch summary = summaryLine.match(lines.last());
        QVERIFY2(summary.hasMatch(), qPrintable(lines.last()));
        // The pattern already demands missing=0 and failed=0, so answered has to equal sent. Fewer
        // than 1000 shows that the signal and not the count ended the run.
        const int sent = summary.captured(1).toInt();
        QCOMPARE(summary.captured(2).toInt(), sent);
        QVERIFY(sent >= 3 && sent < 1000);
        QCOMPARE(replies(lines).size(), sent);
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        // Complete, valid arguments to which a row adds its bad one. The device path need not
        // exist, because the arguments are refused before the port is opened.
        const QStringList base = {"--port", "/dev/null-tty", "--address", "1", "--code", "5"};
        QTest::newRow("nothing") << QStringList{} << "--port is required";
        QTest::newRow("unknown option") << base + QStringList{"--speed", "9"} << "unknown option --speed";
        QTest::newRow("code above 255") << QStringList{"--port", "x", "--address", "1", "--code", "256"} << "--code must be 0..255: 256";
        // The reason quotes the whole list as typed and not only the address that is out of range.
        QTest::newRow("address above 31") << QStringList{"--port", "x", "--address", "1,32", "--code", "5"} << "--address must be numbers 0..31: 1,32";
        QTest::newRow("five addresses") << QStringList{"--port", "x", "--address", "1,2,3,4,5", "--code", "5"} << "--address takes at most four addresses: 1,2,3,4,5";
        QTest::newRow("value not a number") << base + QStringList{"--write", "abc"} << "--write value is not a number: abc";
        // The value is stored signed in 24 bits, at most 8388607, so 9000000 is too large although
        // it would fit unsigned.
        QTest::newRow("value too wide") << base + QStringList{"--write", "9000000"} << "--write value does not fit 0 decimals in 24 bits: 9000000";
        QTest::newRow("negative integer") << base + QStringList{"--write", "-1", "--type", "4"} << "--write value is not an unsigned 32-bit integer: -1";
        QTest::newRow("type 5") << base + QStringList{"--write", "1", "--type", "5"} << "--type must be 0..4: 5";
        QTest::newRow("missing value") << base + QStringList{"--count"} << "--count needs a value";
        QTest::newRow("count and forever") << base + QStringList{"--count", "2", "--forever"} << "--count and --forever exclude each other";
        // Named as typed, without a value given with =.
        QTest::newRow("unknown option with a value") << base + QStringList{"--speed=9"} << "unknown option --speed";
        QTest::newRow("single dash") << base + QStringList{"-x"} << "unknown option -x";
        QTest::newRow("long option with one dash") << QStringList{"-port", "x", "--address", "1", "--code", "5"} << "unknown option -port";
        QTest::newRow("not an option") << base + QStringList{"5"} << "unknown option 5";
        QTest::newRow("flag with a value") << base + QStringList{"--hex=1"} << "--hex takes no value";
        // An = with nothing after it gives an empty value, which is then judged by the option's
        // own rule. That is a different reason from "needs a value", which is for an option at the
        // end of the line.
        QTest::newRow("empty value") << base + QStringList{"--count="} << "--count must be a positive number: ";
        QTest::newRow("empty port") << QStringList{"--port=", "--address", "1", "--code", "5"} << "--port needs a device path or COMn";
        // Every value given is checked, not only the last.
        QTest::newRow("bad value given first") << base + QStringList{"--code", "300", "--code", "5"} << "--code must be 0..255: 300";
        QTest::newRow("bad value given last") << base + QStringList{"--code=300"} << "--code must be 0..255: 300";
        QTest::newRow("help with a bad argument") << base + QStringList{"--help", "--speed", "9"} << "unknown option --speed";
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

    void helpPrintsTheUsage()
    {
        // Only the usage, on standard output, whatever else is given.
        const Run run = kvelpoll({"--help", "--code", "5"});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QStringList());
        QVERIFY2(run.out.value(0).startsWith("usage: kvelpoll --port PATH|COMn "), qPrintable(run.out.join('\n')));
        QVERIFY2(run.out.last().startsWith("             3 stopped by Ctrl-C"), qPrintable(run.out.join('\n')));
    }

    void portRefused_data()
    {
        QTest::addColumn<QString>("port");   // DIR: a fresh directory
        QTest::addColumn<QString>("mapped"); // BATCHPANEL_COM250, unset when empty
        QTest::addColumn<QString>("reason");
        // The system's own text is taken, so that the comparison does not depend on how the
        // platform words the error.
        const QString missing = QString::fromLocal8Bit(std::strerror(ENOENT));
        QTest::newRow("no such file") << "DIR/ttyUSB0" << "" << "DIR/ttyUSB0: " + missing;
        // A name without a slash is looked up in /dev, and the reason gives both the name typed
        // and the path tried.
        QTest::newRow("no such name under /dev") << "ttyUSB250" << "" << "ttyUSB250 (/dev/ttyUSB250): " + missing;
        QTest::newRow("/dev/null") << "/dev/null" << "" << "/dev/null: not a serial port";
        QTest::newRow("a directory") << "DIR" << "" << "DIR: not a serial port";
        QTest::newRow("a plain file") << "DIR/plain" << "" << "DIR/plain: not a serial port";
        // COM numbers start at 1 and ttyS numbers at 0, so COM250 stands for ttyS249 unless the
        // variable names another path.
        QTest::newRow("COMn not mapped")
            << "COM250" << "" << "COM250: COM250 is not mapped (no /dev/ttyS249, and BATCHPANEL_COM250 is not set)";
        // A mapped port is reported with its target in brackets, so that a wrong mapping can be
        // told from a missing device.
        QTest::newRow("COMn mapped to nothing") << "COM250" << "DIR/ttyUSB0" << "COM250 (DIR/ttyUSB0): " + missing;
        QTest::newRow("COMn mapped to a directory") << "COM250" << "DIR" << "COM250 (DIR): not a serial port";
    }
    void portRefused()
    {
        QFETCH(QString, port);
        QFETCH(QString, mapped);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // Opening for writing creates the file, which the "a plain file" row needs. The other rows
        // do not use it.
        QFile plain(dir.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        // The argument is taken by value because replace() changes the string in place. Text
        // without DIR comes back unchanged.
        const auto here = [&](QString text) { return text.replace(QLatin1String("DIR"), dir.path()); };
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Removed first, so that a mapping set on the machine running the tests cannot reach the
        // rows that expect none.
        environment.remove(QStringLiteral("BATCHPANEL_COM250"));
        if (!mapped.isEmpty())
            environment.insert(QStringLiteral("BATCHPANEL_COM250"), here(mapped));
        const Run run = kvelpoll({"--port", here(port), "--address", "1", "--code", "5"}, boundMs, environment);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QStringList());
        // The reason and nothing after it: no destructor traces either.
        QCOMPARE(QString::fromUtf8(run.rawErr), "kvelpoll: cannot open port " + here(reason) + "\n");
    }
};

QTEST_GUILESS_MAIN(TestKvelPoll)
#include "tst_kvelpoll.moc"
