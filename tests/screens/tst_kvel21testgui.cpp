// The protocol test console on a real pseudo-terminal: against the doser
// simulator, or a scripted slave where the exact bytes matter.
#include "dialogclosing.h"
#include "kvel21testgui.h"
#include "lineeditembedded.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"
#include "simulatorprocess.h"
#include "temporarydataroots.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {

// Looks a widget up by object name and by type, so a widget with the right name but another class
// counts as missing. qFatal ends the whole test program in that case, which is why callers use the
// result without a null check.
template<typename T = QWidget>
T *child(QWidget *console, const char *name)
{
    T *w = console->findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

// Reads through QLineEdit, the base class, so it serves the input fields that type() fills as well
// as the result fields.
QString text(QWidget *console, const char *name)
{
    return child<QLineEdit>(console, name)->text();
}

// What the on-screen keyboard does when the technician accepts a text.
void type(QWidget *console, const char *field, const QString &text)
{
    child<LineEditEmbedded>(console, field)->enterText(text);
}

// A click on a disabled button has no effect and gives no failure here. A test that depends on the
// send being accepted has to look at its outcome.
void press(QWidget *console, const char *button)
{
    QTest::mouseClick(child<QPushButton>(console, button), Qt::LeftButton);
}

QString messages(QWidget *console)
{
    return child<QTextEdit>(console, "errorTextEdit")->toPlainText();
}

// Lines of the monitor that contain every one of the parts.
int monitorHits(kvel21testgui &console, const QStringList &parts)
{
    // Counts lines, not occurrences: a line that holds a part twice still adds one. An empty list
    // of parts would match every line.
    int hits = 0;
    for (const QString &line : console.monitorLines()) {
        bool all = true;
        for (const QString &part : parts)
            all = all && line.contains(part);
        // The bool converts to 0 or 1.
        hits += all;
    }
    return hits;
}

// Replies and finished exchanges of the console's port as the GUI thread
// sees them, from the port's monitor: the position of each reply (0 for the
// link's no-answer packet) and the command it carries.
struct LinkCounter
{
    // Sees the exchanges that finish after its construction, so a test creates it just before the
    // sends it wants to count. The slot runs in the thread of context, the GUI thread, so the
    // lists need no lock, and the connection goes when context is destroyed.
    explicit LinkCounter(KVEL21Link *link)
    {
        QObject::connect(link, &KVEL21Link::exchangeMonitored, &context, [this](const KVEL21Exchange &e) {
            ++finished;
            // No results at all means nobody answered. There is no reply to take a command from,
            // so it is decoded from the request, and position 0 marks the entry.
            if (e.results.isEmpty()) {
                KVEL21DataPacket request;
                request.decodeFrame(reinterpret_cast<const quint8 *>(e.request.constData()), int(e.request.size()));
                positions.append(0);
                codes.append(request.code);
            }
            for (int i = 0; i < e.results.size(); ++i) {
                // A negative result is a packet that failed. It is left out, but its place still
                // counts: results of 0, -1, 0 give the positions 1 and 3.
                if (e.results.at(i) < 0)
                    continue;
                // Replies lie one after the other at a fixed size, so the packet with index i
                // starts at i * KVEL21ReplySize, also behind a failed one.
                const KVEL21DataPacket packet(
                    reinterpret_cast<const quint8 *>(e.replies.constData()) + i * KVEL21ReplySize, KVEL21ReplySize);
                positions.append(quint32(i + 1));
                codes.append(packet.code);
            }
        });
    }
    QObject context;
    QList<quint32> positions;
    QList<int> codes;
    // Goes up once for each exchange, whatever its outcome. An exchange whose packets all failed
    // shows here and leaves both lists as they were.
    int finished = 0;
};


// The simulated doser (address 1) and the console on its line.
struct SimulatedConsole
{
    SimulatedConsole() : sim(QStringLiteral(W250SIM_PATH)) {}

    // The simulator has to run first, because its linkPath() is what the port opens. On false,
    // console is still null, so a test must check the result before it touches the console.
    bool start()
    {
        if (!sim.start() || !port.open(sim.linkPath()))
            return false;
        console = std::make_unique<kvel21testgui>(&link);
        type(console.get(), "addresLineEdit_1", QStringLiteral("1"));
        return true;
    }

    // The order matters for destruction, which runs backwards: the console goes before the link it
    // points to, the link before its port, and the simulator last.
    SimulatorProcess sim;
    SerialPort port;
    KVEL21Link link{&port};
    std::unique_ptr<kvel21testgui> console;
};

} // namespace

// Qt Test runs the private slots in the order declared here and calls each one once per row of the
// _data slot of the same name. Each test builds its own line and console, so no state passes from
// one to the next.
class TestKvel21TestGui : public QObject
{
    Q_OBJECT

private slots:
    void readShowsDecodedReply();
    void writeFixedPointValue();
    void noAnswerTurnsIndicatorRed();
    void cyclicSendingStops();
    void cyclicSendDueWhileARequestIsOpen();
    void valueConversion_data();
    void valueConversion();
    void requestFrameAsTyped();
    void windowExtent_data();
    void windowExtent();
    void monitorShowsEachOutcome();
    void monitorPauseClearAndSave();
    void monitorFollowsTheNewest();
    void settingMeetsASilentAddress_data();
    void settingMeetsASilentAddress();
    void closingReleasesTheLineOffTheWire_data();
    void closingReleasesTheLineOffTheWire();
    void missingToolWritesLine_data();
    void missingToolWritesLine();
};

void TestKvel21TestGui::readShowsDecodedReply()
{
    SimulatedConsole line;
    QVERIFY2(line.start(), qPrintable(line.sim.errorText()));
    QWidget *c = line.console.get();
    QVERIFY(c->findChild<QPushButton *>(QStringLiteral("sendCommandButton"))->isEnabled());
    // Queued to the port's worker as the console opened.
    QTRY_COMPARE(line.port.readTimeout(), 70);
    QCOMPARE(line.port.baudRate(), 115200);

    // 32/0, the dose weight: factory 10.000 kg, three decimals.
    type(c, "code", QStringLiteral("20"));
    type(c, "ao", QStringLiteral("1f"));
    press(c, "sendCommandButton");

    // The console is not shown in this test, so isVisible() would be false for every child.
    // isVisibleTo(c) tells whether the label would show if the console did.
    QTRY_VERIFY(child(c, "goodSignalLabel")->isVisibleTo(c));
    QVERIFY(!child(c, "badSignalLabel")->isVisibleTo(c));
    QCOMPARE(text(c, "ao_2"), QStringLiteral("1"));
    QCOMPARE(text(c, "code_2"), QStringLiteral("20"));
    QCOMPARE(text(c, "index_2"), QStringLiteral("0"));
    // 10.000 with three decimals is the integer 10000, or 0x2710. It travels low byte first as 10,
    // 27, 0, and the fourth byte holds the number of decimals, 3.
    QCOMPARE(text(c, "data0_2"), QStringLiteral("10"));
    QCOMPARE(text(c, "data1_2"), QStringLiteral("27"));
    QCOMPARE(text(c, "data2_2"), QStringLiteral("0"));
    QCOMPARE(text(c, "data3_2"), QStringLiteral("3"));
    // The same four bytes read as one unsigned number, with the decimals byte on top.
    QCOMPARE(text(c, "uintLineEdit_2"), QString::number(0x03002710));
    QCOMPARE(text(c, "floatLineEdit_2"), QStringLiteral("10.000"));
    // A reply carries C/S and nothing else of the header here.
    QVERIFY(child<QCheckBox>(c, "cs_2")->isChecked());
    QVERIFY(child(c, "cs_2")->isVisibleTo(c));
    QVERIFY(!child(c, "wts_2")->isVisibleTo(c));
    // One reply expected: the other groups show an empty packet.
    QCOMPARE(text(c, "code_3"), QStringLiteral("0"));
    QCOMPARE(text(c, "floatLineEdit_6"), QStringLiteral("0"));
}

void TestKvel21TestGui::writeFixedPointValue()
{
    SimulatedConsole line;
    QVERIFY2(line.start(), qPrintable(line.sim.errorText()));
    QWidget *c = line.console.get();

    // The number of digits is set before the value is typed, as the bytes are worked out from
    // both: 12.5 with three digits is 12500, or 0x30d4, which gives d4, 30, 0 and 3.
    child<QSpinBox>(c, "floatDigitsSpinBox")->setValue(3);
    type(c, "dataSum", QStringLiteral("12.5"));
    QCOMPARE(text(c, "data0"), QStringLiteral("d4"));
    QCOMPARE(text(c, "data3"), QStringLiteral("3"));
    type(c, "code", QStringLiteral("20"));
    // With wts ticked the request writes the data bytes; with it cleared, as further down, the
    // same command reads.
    child<QCheckBox>(c, "wts")->setChecked(true);
    press(c, "sendCommandButton");
    QTRY_COMPARE(text(c, "floatLineEdit_2"), QStringLiteral("12.500"));

    // Read back: the doser keeps what was written.
    child<QCheckBox>(c, "wts")->setChecked(false);
    // The request no longer holds d4 and 30, so finding them in the reply proves that they come
    // from the doser and not from the console's own fields.
    type(c, "data0", QStringLiteral("0"));
    type(c, "data1", QStringLiteral("0"));
    LinkCounter replies(line.console->link());
    press(c, "sendCommandButton");
    // The field still shows 12.500 from the write, so the comparison after this one would pass
    // before the read was answered. Waiting for the counter's first reply rules that out.
    QTRY_COMPARE(replies.positions, QList<quint32>{1});
    QTRY_COMPARE(text(c, "floatLineEdit_2"), QStringLiteral("12.500"));
    QCOMPARE(text(c, "data0_2"), QStringLiteral("d4"));
    QCOMPARE(text(c, "data1_2"), QStringLiteral("30"));
}

void TestKvel21TestGui::noAnswerTurnsIndicatorRed()
{
    SimulatedConsole line;
    QVERIFY2(line.start(), qPrintable(line.sim.errorText()));
    QWidget *c = line.console.get();

    // A good exchange first, so that the red label below is a change of state and not the state
    // the console opened in.
    press(c, "sendCommandButton");
    QTRY_VERIFY(child(c, "goodSignalLabel")->isVisibleTo(c));

    QVERIFY(line.sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored")));
    // A code other than the 0 of the first exchange, so that code_2 shows which request the packet
    // in group 1 belongs to.
    type(c, "code", QStringLiteral("5"));
    press(c, "sendCommandButton");
    QTRY_VERIFY(child(c, "badSignalLabel")->isVisibleTo(c));
    QVERIFY(!child(c, "goodSignalLabel")->isVisibleTo(c));
    // Group 1 holds the link's no-answer packet.
    QCOMPARE(text(c, "ao_2"), QStringLiteral("1"));
    QCOMPARE(text(c, "code_2"), QStringLiteral("5"));
    QCOMPARE(text(c, "status_2"), QStringLiteral("80"));

    // The simulator was told to stay silent for one request, so this one is answered and the
    // indicator has to turn back.
    press(c, "sendCommandButton");
    QTRY_VERIFY(child(c, "goodSignalLabel")->isVisibleTo(c));
    QVERIFY(!child(c, "badSignalLabel")->isVisibleTo(c));
}

void TestKvel21TestGui::cyclicSendingStops()
{
    SimulatedConsole line;
    QVERIFY2(line.start(), qPrintable(line.sim.errorText()));
    QWidget *c = line.console.get();

    // Interval 0: a running timer would send on every pass of the event loop.
    child<QGroupBox>(c, "repeatSendGroupBox")->setChecked(true);
    child<QSpinBox>(c, "intervalSpinBox")->setValue(0);
    LinkCounter link(line.console->link());
    press(c, "sendCommandButton");
    // One press and at least five answers: the rest were sent by the timer.
    QTRY_VERIFY(link.positions.size() >= 5);

    press(c, "stopPushButton");
    child<QGroupBox>(c, "repeatSendGroupBox")->setChecked(false);
    // Two single sends: a timer still running would repeat the first in between.
    type(c, "code", QStringLiteral("7"));
    press(c, "sendCommandButton");
    // Waits for the answer to 7 before 8 is typed, which gives a timer left running the time to
    // send 7 again.
    QTRY_VERIFY(link.codes.contains(7));
    type(c, "code", QStringLiteral("8"));
    press(c, "sendCommandButton");
    QTRY_VERIFY(link.codes.contains(8));
    // Answers with code 0 from the cyclic part may still come in before the 7, so the comparison
    // starts at the first 7. A repeated send would give 7, 7, 8.
    QCOMPARE(link.codes.mid(link.codes.indexOf(7)), (QList<int>{7, 8}));
    // Even at interval 0 the cyclic sends have to wait for one another and not run into the busy
    // warning.
    QVERIFY(!messages(c).contains(QStringLiteral("ресурс занят")));
}

// Sending cyclically, a send that comes due while the last request has not
// completed yet (the technician sent one by hand in between, and the slave is
// slow with it) is not made: the console says the resource is busy, and the
// cyclic sending goes on once that request has completed.
void TestKvel21TestGui::cyclicSendDueWhileARequestIsOpen()
{
    PtyPair pty;
    // Shared with the peer's callback, which does not run on the GUI thread, hence atomic. It is
    // declared before the peer and so outlives it.
    std::atomic<int> delay{0};
    ScriptedPeer peer(pty.masterFd(), [&](const QByteArray &frame) {
        return PeerAnswer{{delay.load(), ScriptedPeer::reply(ScriptedPeer::acknowledge(frame))}};
    });
    SerialPort port;
    QVERIFY(pty.isValid() && port.open(pty.slavePath()));
    KVEL21Link link(&port);
    kvel21testgui console(&link);
    QWidget *c = &console;
    const QString busy = QStringLiteral("Предупреждение: невозможно отослать команду, ресурс занят.");
    // Well above the 600 ms delay used below, so the slow answer is late for the cycle but still
    // within the read time-out.
    child<QSpinBox>(c, "comPortWaitSpinBox")->setValue(3000);
    type(c, "addresLineEdit_1", QStringLiteral("1"));
    child<QGroupBox>(c, "repeatSendGroupBox")->setChecked(true);
    child<QSpinBox>(c, "intervalSpinBox")->setValue(200);
    press(c, "sendCommandButton");
    // Three requests show that the cycle runs, and the check after it that undisturbed cycling
    // brings no warning.
    QTRY_VERIFY_WITH_TIMEOUT(peer.requests().size() >= 3, 10000);
    QVERIFY(!messages(c).contains(busy));

    // Three times the interval of 200 ms, so a cyclic send comes due while the slow request is
    // still open.
    delay = 600;
    press(c, "sendCommandButton");
    QTRY_VERIFY_WITH_TIMEOUT(messages(c).contains(busy), 10000);
    const qsizetype asked = peer.requests().size();
    delay = 0;
    // The test presses nothing more, so two further requests can come from the cycle alone.
    QTRY_VERIFY_WITH_TIMEOUT(peer.requests().size() >= asked + 2, 10000);
    press(c, "stopPushButton");
}

void TestKvel21TestGui::valueConversion_data()
{
    QTest::addColumn<bool>("fixedPoint");
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("value"); // typed into dataSum; empty: the bytes are typed
    QTest::addColumn<QStringList>("bytes");
    QTest::addColumn<QString>("integer");
    QTest::addColumn<QString>("fixed");

    // 12.5 with two digits is 1250, or 0x4e2: bytes e2, 4, 0 and the digits 2. As one number that
    // is 0x020004e2, or 33555682.
    QTest::newRow("12.5 with two digits") << true << 2 << "12.5" << QStringList{"e2", "4", "0", "2"}
                                          << "33555682" << "12.50";
    // The value has 24 bits in two's complement: -125 is 0xffff83. The sign must not spill into
    // the fourth byte, which keeps the digits.
    QTest::newRow("negative") << true << 2 << "-1.25" << QStringList{"83", "ff", "ff", "2"}
                              << "50331523" << "-1.25";
    // Rounding to even would give 2 here.
    QTest::newRow("half away from zero") << true << 0 << "2.5" << QStringList{"3", "0", "0", "0"} << "3" << "3";
    QTest::newRow("comma") << true << 1 << "0,7" << QStringList{"7", "0", "0", "1"} << "16777223" << "0.7";
    // Without fixed point the number fills all four bytes, 0x12345678. The fixed view of the same
    // bytes takes 0x12 as 18 decimals and 0x345678, or 3430008, as the value.
    QTest::newRow("integer") << false << 0 << "305419896" << QStringList{"78", "56", "34", "12"}
                             << "305419896" << "0.000000000003430008";
    QTest::newRow("integer truncated") << false << 0 << "7.9" << QStringList{"7", "0", "0", "0"} << "7" << "7";
    // The digits setting is 0 in this row, yet three decimals are expected: for typed bytes the
    // fourth byte decides.
    QTest::newRow("bytes to values") << true << 0 << "" << QStringList{"d4", "30", "0", "3"}
                                     << "50344148" << "12.500";
}

void TestKvel21TestGui::valueConversion()
{
    QFETCH(bool, fixedPoint);
    QFETCH(int, digits);
    QFETCH(QString, value);
    QFETCH(QStringList, bytes);
    QFETCH(QString, integer);
    QFETCH(QString, fixed);

    // No peer listens on this line, as nothing is sent. The terminal is there to give the console
    // an open port.
    PtyPair pty;
    SerialPort port;
    QVERIFY(pty.isValid() && port.open(pty.slavePath()));
    KVEL21Link link(&port);
    kvel21testgui console(&link);
    QWidget *c = &console;

    // Mode and digits come before the value, because the bytes are checked right after it is
    // typed.
    child<QCheckBox>(c, "floatDigitsEnable")->setChecked(fixedPoint);
    QCOMPARE(child(c, "floatDigitsSpinBox")->isEnabled(), fixedPoint);
    child<QSpinBox>(c, "floatDigitsSpinBox")->setValue(digits);
    const char *names[] = {"data0", "data1", "data2", "data3"};
    // The two directions of the conversion: bytes typed and values checked, or a value typed and
    // the bytes checked as well.
    if (value.isEmpty()) {
        for (int i = 0; i < 4; ++i)
            type(c, names[i], bytes.at(i));
    } else {
        type(c, "dataSum", value);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(text(c, names[i]), bytes.at(i));
    }
    QCOMPARE(text(c, "uintLineEdit"), integer);
    QCOMPARE(text(c, "floatLineEdit"), fixed);
}

void TestKvel21TestGui::requestFrameAsTyped()
{
    PtyPair pty;
    ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate());
    SerialPort port;
    QVERIFY(pty.isValid() && port.open(pty.slavePath()));
    KVEL21Link link(&port);
    kvel21testgui console(&link);
    QWidget *c = &console;

    type(c, "addresLineEdit_1", QStringLiteral("1"));
    type(c, "code", QStringLiteral("5"));
    // The expected bytes hold for the state the console opens in, with this box ticked.
    QVERIFY(child<QCheckBox>(c, "time")->isChecked());
    press(c, "sendCommandButton");

    // The peer records requests on its own side, so the list may still be empty just after the
    // press, and first() needs an element.
    QVERIFY(peer.waitForRequests(1, 10000));
    // Compares the whole frame, so that fields nobody typed are covered too. The typed address 1
    // is the second byte and the code 5 the tenth.
    QCOMPARE(peer.requests().first().toHex(' '),
             QByteArray("88 01 00 00 00 65 c0 00 00 05 00 00 00 00 00 00 00 32"));
    QTRY_VERIFY(child(c, "goodSignalLabel")->isVisibleTo(c));
}

void TestKvel21TestGui::windowExtent_data()
{
    QTest::addColumn<QList<int>>("steps"); // 1 subL, 2 md, 3 expand, 4 monitor: each toggles its box
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("routes");

    QTest::newRow("start") << QList<int>{} << 335 << false;
    QTest::newRow("relay") << QList<int>{1} << 335 << true;
    QTest::newRow("md") << QList<int>{2} << 645 << false;
    QTest::newRow("expand") << QList<int>{3} << 645 << true;
    // Expand is switched on and off again while the relay box stays ticked. The routes have to
    // remain, so switching expand off must not simply hide them.
    QTest::newRow("expand off, relay keeps routes") << QList<int>{1, 3, 3} << 335 << true;
    QTest::newRow("expand off, md keeps width") << QList<int>{2, 3, 3} << 645 << false;
    // The monitor's width counts in full: 1020 whatever the boxes have set, and back to 645 once
    // it is closed because expand is still on.
    QTest::newRow("monitor") << QList<int>{3, 4} << 1020 << true;
    QTest::newRow("monitor off") << QList<int>{3, 4, 4} << 645 << true;
}

void TestKvel21TestGui::windowExtent()
{
    QFETCH(QList<int>, steps);
    QFETCH(int, width);
    QFETCH(bool, routes);

    PtyPair pty;
    SerialPort port;
    QVERIFY(pty.isValid() && port.open(pty.slavePath()));
    KVEL21Link link(&port);
    kvel21testgui console(&link);
    QWidget *c = &console;
    const char *boxes[] = {"subLAddress", "md", "expandCheckBox"};
    for (int step : steps) {
        // Step 4 is a button and not in the array; steps 1 to 3 index it from 0.
        if (step == 4)
            child<QPushButton>(c, "monitorButton")->toggle();
        else
            child<QCheckBox>(c, boxes[step - 1])->toggle();
    }
    QCOMPARE(console.size(), QSize(width, 575));
    for (const char *name : {"addresLineEdit_2", "addresLineEdit_3", "addresLineEdit_4"})
        QCOMPARE(child(c, name)->isVisibleTo(c), routes);
}

void TestKvel21TestGui::monitorShowsEachOutcome()
{
    SimulatedConsole line;
    QVERIFY2(line.start(), qPrintable(line.sim.errorText()));
    kvel21testgui &console = *line.console;
    QWidget *c = &console;

    // Seventeen of the eighteen bytes in the monitor's upper-case form; the last byte of the frame
    // is left open.
    const QString request = QStringLiteral("> 88 01 00 00 00 65 C0 00 00 00 00 00 00 00 00 00 00 ");
    press(c, "sendCommandButton");
    // Waiting for the result line also makes sure that this exchange is over before the simulator
    // is told to misbehave for the next one.
    QTRY_COMPARE(monitorHits(console, {QStringLiteral("< C4 01"), QStringLiteral("код 0 пар 0"),
                                       QStringLiteral("ответ 1/1")}), 1);
    QCOMPARE(monitorHits(console, {request, QStringLiteral("адр 1.0.0.0")}), 1);

    QVERIFY(line.sim.command(QStringLiteral("silence 1"), QStringLiteral("ignored")));
    press(c, "sendCommandButton");
    QTRY_COMPARE(monitorHits(console, {QStringLiteral("нет ответа: пакетов 0 из 1")}), 1);

    QVERIFY(line.sim.command(QStringLiteral("badcrc"), QStringLiteral("checksum")));
    press(c, "sendCommandButton");
    // A packet with a bad checksum is still shown with its bytes, unlike the silent case, which
    // has none to show.
    QTRY_COMPARE(monitorHits(console, {QStringLiteral("< C4 01"), QStringLiteral("неверная контрольная сумма, пакет 1/1")}), 1);
    QTRY_VERIFY(messages(c).contains(QStringLiteral("Ошибка: неверная контрольная сумма")));

    QCOMPARE(monitorHits(console, {request}), 3);
    // Three exchanges with two lines each, one for the request and one for the outcome, and
    // nothing besides.
    QCOMPARE(console.monitorLines().size(), 6);
}

void TestKvel21TestGui::monitorPauseClearAndSave()
{
    // Created before the console, so that the file saved below lands in a temporary folder.
    TemporaryDataRoots roots;
    QVERIFY(roots.isValid());
    SimulatedConsole line;
    QVERIFY2(line.start(), qPrintable(line.sim.errorText()));
    kvel21testgui &console = *line.console;
    QWidget *c = &console;
    LinkCounter link(console.link());

    press(c, "sendCommandButton");
    QTRY_COMPARE(console.monitorLines().size(), 2);

    child<QPushButton>(c, "monitorPauseButton")->setChecked(true);
    press(c, "sendCommandButton");
    // The counter sees the exchange although the monitor is paused. Without this wait the size
    // would be compared before anything could have been added.
    QTRY_COMPARE(link.finished, 2);
    QTRY_VERIFY(child(c, "goodSignalLabel")->isVisibleTo(c));
    QCoreApplication::processEvents();
    QCOMPARE(console.monitorLines().size(), 2);

    child<QPushButton>(c, "monitorPauseButton")->setChecked(false);
    press(c, "sendCommandButton");
    // Four and not six: what passed during the pause is dropped, not added afterwards.
    QTRY_COMPARE(console.monitorLines().size(), 4);

    // Taken before the save, as the file has to match the monitor at that moment.
    const QStringList lines = console.monitorLines();
    press(c, "monitorSaveButton");
    const QDir folder(roots.dataDir() + QStringLiteral("/monitor"));
    const QStringList files = folder.entryList({QStringLiteral("monitor_*.txt")}, QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile saved(folder.filePath(files.first()));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(saved.readAll()), lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QVERIFY(messages(c).contains(saved.fileName()));

    press(c, "monitorClearButton");
    QVERIFY(console.monitorLines().isEmpty());
}

void TestKvel21TestGui::monitorFollowsTheNewest()
{
    SimulatedConsole line;
    QVERIFY2(line.start(), qPrintable(line.sim.errorText()));
    kvel21testgui &console = *line.console;
    QWidget *c = &console;
    auto *monitor = child<QPlainTextEdit>(c, "monitorTextEdit");
    QScrollBar *bar = monitor->verticalScrollBar();
    LinkCounter link(console.link());
    // Exchanges one after the other; their lines are in the view once
    // monitorLines() has run.
    auto exchange = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // One exchange has to finish before the next press, otherwise the send would meet an
            // open request and the number of lines would no longer be certain.
            const int until = link.finished + 1;
            press(c, "sendCommandButton");
            if (!QTest::qWaitFor([&] { return link.finished >= until; }, 10000))
                return false;
        }
        (void)console.monitorLines();
        return true;
    };
    auto newestInView = [&] {
        // A cursor of its own at the end of the document: the view's cursor and scroll position
        // stay as they are.
        QTextCursor end(monitor->document());
        end.movePosition(QTextCursor::End);
        return monitor->viewport()->rect().contains(monitor->cursorRect(end));
    };
    auto topLine = [&] { return monitor->cursorForPosition(QPoint(0, 0)).blockNumber(); };

    // More lines than the view holds, come before the monitor is opened.
    console.show();
    QVERIFY(exchange(40));
    child<QPushButton>(c, "monitorButton")->setChecked(true);
    // Proves that the text is longer than the view. If everything fitted, the newest line would be
    // visible without any scrolling.
    QVERIFY(topLine() > 0);
    QVERIFY(newestInView());
    QVERIFY(exchange(10));
    QVERIFY(newestInView());

    // Scrolled back, the operator reads on undisturbed.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int top = topLine();
    QVERIFY(exchange(10));
    QCOMPARE(topLine(), top);
    QVERIFY(!newestInView());

    // At the end again, it follows again, also over a close.
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    QVERIFY(exchange(10));
    QVERIFY(newestInView());
    // Lines also arrive while the window is hidden, and the view has to be at the end when it
    // comes back.
    console.hide();
    QVERIFY(exchange(10));
    console.show();
    QVERIFY(newestInView());
}

void TestKvel21TestGui::settingMeetsASilentAddress_data()
{
    QTest::addColumn<QByteArray>("box");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("message");

    QTest::newRow("rate") << QByteArray("comPortRatecomboBox") << 9600
                          << QStringLiteral("Установлена скорость 9600 бит/с");
    QTest::newRow("read time-out")
        << QByteArray("comPortWaitSpinBox") << 200
        << QStringLiteral("Установлено предельное время ожидания ответного сообщения (чтение из COM порта) 200 мс");
}

// A box is changed while the console's request waits on an address that says
// nothing, at a read time-out of a minute: the window goes on answering while
// that exchange is on the wire, and the setting's outcome comes once it is over.
void TestKvel21TestGui::settingMeetsASilentAddress()
{
    QFETCH(QByteArray, box);
    QFETCH(int, value);
    QFETCH(QString, message);

    PtyPair pty;
    QSemaphore answerNow;
    // Silent until the test lets it answer.
    ScriptedPeer peer(pty.masterFd(), [&](const QByteArray &frame) -> PeerAnswer {
        // Blocks the peer's thread, not the GUI. Each permit released lets one answer out.
        answerNow.acquire();
        return {{0, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame))}};
    });
    struct LetGo
    {
        QSemaphore &s;
        ~LetGo() { s.release(100); }
    } letGo{answerNow};
    SerialPort port;
    QVERIFY(pty.isValid() && port.open(pty.slavePath()));
    KVEL21Link link(&port);
    kvel21testgui console(&link);
    QWidget *c = &console;
    console.show();
    child<QSpinBox>(c, "comPortWaitSpinBox")->setValue(60000);
    // The minute has to be in force before the request goes out, or a shorter time-out could end
    // the exchange while the test still counts on it being open.
    QTRY_COMPARE(port.readTimeout(), 60000);
    type(c, "addresLineEdit_1", QStringLiteral("1"));
    press(c, "sendCommandButton");
    QVERIFY(peer.waitForRequests(1, 10000));

    if (box == "comPortRatecomboBox")
        child<QComboBox>(c, box.constData())->setCurrentText(QString::number(value));
    else
        child<QSpinBox>(c, box.constData())->setValue(value);
    bool fired = false;
    // A zero timer fires only if the event loop turns, so it shows that changing the box did not
    // block the GUI thread.
    QTimer::singleShot(0, c, [&fired] { fired = true; });
    QTRY_VERIFY(fired);
    press(c, "monitorButton");
    QCOMPARE(console.width(), 1020);
    // All that while the exchange is on the wire and the setting waits for it.
    QVERIFY(link.isBusy());
    QVERIFY(!messages(c).contains(message));

    // One permit for the one request: it completes, and then the waiting setting can be applied.
    answerNow.release();
    QTRY_VERIFY(messages(c).contains(message));
    QCOMPARE(box == "comPortRatecomboBox" ? port.baudRate() : port.readTimeout(), value);
    // The setting must not have spoiled the exchange it waited for.
    QTRY_VERIFY(child(c, "goodSignalLabel")->isVisibleTo(c));
    QVERIFY(child(c, "sendCommandButton")->isEnabled());
}

void TestKvel21TestGui::closingReleasesTheLineOffTheWire_data()
{
    QTest::addColumn<int>("way");
    QTest::newRow("button") << int(DialogClosing::ByButton);
    QTest::newRow("Escape") << int(DialogClosing::ByEscape);
    QTest::newRow("window close") << int(DialogClosing::ByWindowClose);
    QTest::newRow("reject") << int(DialogClosing::ByReject);
}

// The console is closed while its request waits for a reply: the GUI goes
// on at once, the line is released once that request has completed.
void TestKvel21TestGui::closingReleasesTheLineOffTheWire()
{
    QFETCH(int, way);

    PtyPair pty;
    QSemaphore answerNow;
    ScriptedPeer peer(pty.masterFd(), [&](const QByteArray &frame) -> PeerAnswer {
        answerNow.acquire();
        return {{0, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame))}};
    });
    SerialPort port;
    QVERIFY(pty.isValid() && port.open(pty.slavePath()));
    KVEL21Link link(&port);
    kvel21testgui console(&link);
    QWidget *c = &console;
    // The worker ends with the console: the peer answers first, whatever the outcome.
    struct LetGo
    {
        QSemaphore &s;
        ~LetGo() { s.release(100); }
    } letGo{answerNow};
    // The reply only ever comes when the test lets it.
    child<QSpinBox>(c, "comPortWaitSpinBox")->setValue(60000);
    int released = 0;
    bool linkBusy = true;
    // The link's state is noted inside the slot, at the moment of the signal. Read later, it would
    // be idle in either case and say nothing about the order.
    connect(&console, &kvel21testgui::lineReleased, c, [&] {
        ++released;
        linkBusy = console.link()->isBusy();
    });

    console.show();
    type(c, "addresLineEdit_1", QStringLiteral("1"));
    press(c, "sendCommandButton");
    QVERIFY(peer.waitForRequests(1, 10000));
    closeDialog(console, DialogClosing(way), "closePushButton");
    QVERIFY(!console.isVisible());
    // The window is gone already, but the request is still on the wire, so the line must not be
    // given up yet.
    QCOMPARE(released, 0);

    answerNow.release();
    QTRY_COMPARE(released, 1);
    QVERIFY(!linkBusy);
    // Lets a second signal that may still be queued arrive, as the line has to be released exactly
    // once.
    QCoreApplication::processEvents();
    QCOMPARE(released, 1);
}

void TestKvel21TestGui::missingToolWritesLine_data()
{
    // Each button takes its command from an environment variable, which lets the test put a
    // program of its own in place of the real tool.
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QByteArray>("variable");

    QTest::newRow("keyboard") << QByteArray("scrKbrd") << QByteArray("BATCHPANEL_TOOL_KEYBOARD");
    QTest::newRow("task manager") << QByteArray("taskMgr") << QByteArray("BATCHPANEL_TOOL_TASKMGR");
    QTest::newRow("calibration") << QByteArray("screenCalibr") << QByteArray("BATCHPANEL_TOOL_CALIBRATE");
    QTest::newRow("disk check") << QByteArray("chkdsk") << QByteArray("BATCHPANEL_TOOL_DISKCHECK");
}

void TestKvel21TestGui::missingToolWritesLine()
{
    QFETCH(QByteArray, button);
    QFETCH(QByteArray, variable);

    PtyPair pty;
    SerialPort port;
    QVERIFY(pty.isValid() && port.open(pty.slavePath()));
    KVEL21Link link(&port);
    kvel21testgui console(&link);
    QWidget *c = &console;

    struct Restore
    {
        // The name has to be the first member, since the two initialisers below read the
        // environment through it.
        QByteArray name;
        bool was = qEnvironmentVariableIsSet(name.constData());
        QByteArray old = qgetenv(name.constData());
        // A variable that was not set is removed again instead of being left behind empty.
        ~Restore() { was ? qputenv(name.constData(), old) : qunsetenv(name.constData()); }
    } restore{variable};
    // Set after the console was built: the command is looked up when the button is pressed. The
    // option belongs to the command line, and the expected message names the program.
    qputenv(variable.constData(), "/nonexistent/batchpanel-tool --flag");
    QElapsedTimer clock;
    clock.start();
    press(c, button.constData());
    // Far below the five seconds a blocking wait for the start would take.
    QVERIFY(clock.elapsed() < 2500);
    QTRY_VERIFY(messages(c).contains(
        QStringLiteral("Ошибка: невозможно запустить программу /nonexistent/batchpanel-tool")));

    // A tool that is there starts and says so.
    qputenv(variable.constData(), "true");
    press(c, button.constData());
    QTRY_VERIFY(messages(c).contains(QStringLiteral("Запущена программа true")));
}

// Supplies main() with the application object the widgets need. The moc include below is required
// because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestKvel21TestGui)
#include "tst_kvel21testgui.moc"
