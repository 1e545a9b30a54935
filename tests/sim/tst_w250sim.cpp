#include "dosermodel.h"
#include "kvel21link.h"
#include "kvel21packet.h"
#include "lineresponder.h"
#include "devicename.h"
#include "ptypair.h"
#include "runtimecommands.h"
#include "serialport.h"
#include "settingoutcome.h"
#include "simoptions.h"
#include "statefile.h"
#include "w250texts.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

constexpr quint8 Finished = 0x01, Working = 0x02, Automatic = 0x04, HopperEmpty = 0x10, Error = 0x80;

// Bounds that only keep a broken run from hanging: every wait below ends on
// its event, so none of them is reached on a busy machine that works.
constexpr int startBoundMs = 10000;
constexpr int lineBoundMs = 10000;
constexpr int transactionBoundMs = 10000;
constexpr int idleBoundMs = 20000;
constexpr int exitBoundMs = 10000;
// The panel's 70 ms read time-out is made for a doser answering within a few
// milliseconds; a simulator starved on a busy machine may not, and its late
// answer would pass for a fault. Here the answers meant to come (a 20 ms split
// included) are far inside the time-out and the ones meant to miss never come.
constexpr int readTimeoutMs = 1000;

KVEL21DataPacket request(int code, int param, bool write = false, double value = 0, int decimals = -1)
{
    KVEL21DataPacket p;
    p.address.zerobyte = AddressTime;
    p.address.addr[0] = 1;
    p.zerobyte = write ? DataWTS : 0;
    p.ao = 31;
    p.code = quint8(code);
    p.index = quint8(param);
    if (decimals < 0)
        p.setIntegerValue(quint32(value));
    else
        p.setFixedValue(value, decimals);
    return p;
}

KVEL21DataPacket ask(DoserModel &m, int code, int param, bool write = false, double value = 0, int decimals = -1)
{
    KVEL21DataPacket reply;
    m.handleRequest(request(code, param, write, value, decimals), reply);
    return reply;
}

// Runs the model in small steps until it is idle, noting the phases it passed.
QList<int> runUntilIdle(DoserModel &m, double limitSeconds = 60)
{
    QList<int> phases;
    for (double t = 0; t < limitSeconds && (m.isWorking() || phases.isEmpty()); t += 0.02) {
        if (phases.isEmpty() || phases.last() != m.phase())
            phases << m.phase();
        m.advance(0.02);
    }
    return phases;
}

QByteArray frameBytes(KVEL21DataPacket p)
{
    quint8 frame[KVEL21FrameSize];
    p.encodeFrame(frame);
    return QByteArray(reinterpret_cast<const char *>(frame), KVEL21FrameSize);
}

// The simulator as a separate process on its own pseudo-terminal, with the
// panel's serial port and link on the other end.
class SimulatorProcess
{
public:
    bool start(const QString &link, const QStringList &extra = {})
    {
        return launch(QStringList{"--link", link, "--speed", "20", "--seed", "3"} + extra);
    }
    // On a device that is there already; its warnings come with the output.
    bool startOnTty(const QString &device)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        return launch({"--tty", device, "--baud", "0", "--speed", "20", "--seed", "3"});
    }
    // Waits for a stdout line containing text that was not seen before; an
    // empty text takes the next line.
    bool waitForLine(const QString &text, int ms = lineBoundMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            while (m_process.canReadLine()) {
                const QString line = QString::fromLocal8Bit(m_process.readLine());
                m_lines << line;
                if (line.contains(text))
                    return true;
            }
            m_process.waitForReadyRead(50);
        }
        return false;
    }
    // A console command is in force once the simulator has printed its answer.
    bool command(const QString &line, const QString &answer = {})
    {
        m_process.write((line + "\n").toLocal8Bit());
        return waitForLine(answer);
    }
    QProcess &process() { return m_process; }
    QStringList lines() const { return m_lines; }
    // The answer to status, empty when none came.
    QString status() { return command("status", ", last dose ") ? m_lines.last() : QString(); }

private:
    bool launch(const QStringList &arguments)
    {
        m_process.setProgram(QStringLiteral(W250SIM_PATH));
        m_process.setArguments(arguments);
        m_process.start();
        return m_process.waitForStarted(startBoundMs) && waitForLine("ready on", startBoundMs);
    }

    QProcess m_process;
    QStringList m_lines;
};

// The panel's side: the project's serial port and link, one transaction at a time.
class PanelLink : public QObject
{
public:
    bool open(const QString &path)
    {
        m_port = std::make_unique<SerialPort>();
        m_link = std::make_unique<KVEL21Link>(m_port.get());
        QObject::connect(m_link.get(), &KVEL21Link::hasSysMes, this, [this](const QString &m) { m_messages << m; });
        SettingOutcome opened, timeout;
        m_link->openPort(path, &opened, opened.done());
        m_link->setReadTimeout(readTimeoutMs, &timeout, timeout.done());
        return opened.wait() == 1 && timeout.wait() == 1;
    }
    void close()
    {
        m_link.reset();
        m_port.reset();
    }
    // Returns the packets the link delivered for one request (a no-answer packet included).
    QList<KVEL21DataPacket> transact(const KVEL21DataPacket &p)
    {
        m_replies.clear();
        m_messages.clear();
        const int before = m_finished;
        // A refused request is answered too, with nothing in it.
        m_link->request(p, this, [this](const KVEL21Answer &a) {
            m_messages << a.messages;
            for (int i = 0; i < a.count; ++i) {
                if (a.errors[i].isEmpty())
                    m_replies << a.packets[i];
                else
                    m_messages << a.errors[i];
            }
            ++m_finished;
        });
        QElapsedTimer timer;
        timer.start();
        while (m_finished == before && timer.elapsed() < transactionBoundMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
        return m_replies;
    }
    KVEL21DataPacket one(const KVEL21DataPacket &p)
    {
        const QList<KVEL21DataPacket> r = transact(p);
        return r.size() == 1 ? r.first() : KVEL21DataPacket();
    }
    // Polls the weight until the doser stops working.
    KVEL21DataPacket pollUntilIdle(int ms = idleBoundMs)
    {
        QElapsedTimer timer;
        timer.start();
        KVEL21DataPacket r;
        do {
            r = one(request(0, 0));
            if (!(r.status & Working) && r.replyKind == 0 && (r.zerobyte & DataCS))
                return r;
            QTest::qWait(20);
        } while (timer.elapsed() < ms);
        return r;
    }
    QStringList messages() const { return m_messages; }

private:
    std::unique_ptr<SerialPort> m_port;
    std::unique_ptr<KVEL21Link> m_link;
    QList<KVEL21DataPacket> m_replies;
    QStringList m_messages;
    int m_finished = 0;
};

// The line as bytes, with no link to pair an answer with its request: for
// frames that no request asked for.
class RawLine
{
public:
    bool open(const QString &path) { return m_port.open(path) && m_port.setReadTimeout(readTimeoutMs); }
    bool send(const KVEL21DataPacket &p)
    {
        const QByteArray bytes = frameBytes(p);
        return m_port.write(bytes.constData(), int(bytes.size())) == bytes.size();
    }
    // The next answer's bytes, empty when none came within the read time.
    QByteArray next()
    {
        QByteArray bytes(KVEL21ReplySize, 0);
        return m_port.read(bytes.data(), int(bytes.size())) == KVEL21ReplySize ? bytes : QByteArray();
    }

private:
    SerialPort m_port;
};

// Asks for the weight unit (65/0, 1 = kg) through the master side of a pty
// the simulator serves: true when its answer comes.
bool unitAnswered(PtyPair &pty)
{
    if (!pty.writeMaster(frameBytes(request(65, 0))))
        return false;
    const QByteArray answer = pty.readMaster(KVEL21ReplySize, transactionBoundMs);
    KVEL21DataPacket r;
    return answer.size() == KVEL21ReplySize
        && r.decodeReply(reinterpret_cast<const quint8 *>(answer.constData()), KVEL21ReplySize) == KVEL21ReplySize
        && r.ao == 1 && r.code == 65 && r.integerValue() == 1;
}

} // namespace

class TestW250Sim : public QObject
{
    Q_OBJECT

private slots:
    // --- the doser model, in process ---
    void factoryValues_data();
    void factoryValues();
    void weightCodesFollowDecimals();
    void doseRunsThroughPhases_data();
    void doseRunsThroughPhases();
    void feedRateIsWeightPerMinute_data();
    void feedRateIsWeightPerMinute();
    void unloadTakesUnloadTime();
    void errorsAndReset_data();
    void errorsAndReset();
    void handOperations();
    void stateFileKeepsParameters();
    void stateFileKeepsEveryDoser();
    void unloadsAreCountedAndKept();

    // --- the line side, in process ---
    void addressing_data();
    void addressing();
    void commandWordsAreCounted_data();
    void commandWordsAreCounted();
    void silenceFollowsTheClock_data();
    void silenceFollowsTheClock();
    void answerWaitsForWireTime_data();
    void answerWaitsForWireTime();
    void wireLimitAt115200();
    void strayCopyGivesWayToAnswers_data();
    void strayCopyGivesWayToAnswers();
    void options_data();
    void options();
    void optionRefusals_data();
    void optionRefusals();
    void optionsGivenAgain();
    void commandLineHelpAndRefusal();

    // --- the simulator process on a pseudo-terminal, the project's link ---
    void init();
    void cleanup();
    void linkReadsWeightDoseAndUnload();
    void faultsAsTheLinkSeesThem_data();
    void faultsAsTheLinkSeesThem();
    void severalDosersOnOneLine();
    void feedStopEndsDoseWithError8();
    void errorAfterDosesStandsBeforeTheUnload();
    void ordersAndUnloadsLeftUndone_data();
    void ordersAndUnloadsLeftUndone();
    void offsetMovesTheReadingOnly_data();
    void offsetMovesTheReadingOnly();
    void echoPutsCopiesOnTheLine_data();
    void echoPutsCopiesOnTheLine();
    void panelMayCloseAndReopen();
    void quitKeepsStateAndRemovesLink();
    void overlongConsoleLineIsDroppedWhole();
    void ttyComesBackAfterACablePull();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<SimulatorProcess> m_sim;
    std::unique_ptr<PanelLink> m_panel;
    QString linkPath() const { return m_dir.filePath("com1"); }
    bool startPair(const QStringList &extra = {});
};

// --- the doser model -------------------------------------------------------

void TestW250Sim::factoryValues_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("param");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals"); // -1: integer packing

    QTest::newRow("weight") << 0 << 0 << 0.0 << 3;
    QTest::newRow("capacity") << 66 << 0 << 50.0 << 3;
    QTest::newRow("dose weight") << 32 << 0 << 10.0 << 3;
    QTest::newRow("tolerance +") << 33 << 0 << 0.05 << 3;
    QTest::newRow("weight decimals") << 64 << 0 << 3.0 << -1;
    QTest::newRow("weight unit kg") << 65 << 0 << 1.0 << -1;
    QTest::newRow("software version") << 1 << 1 << 2.15 << 2;
    QTest::newRow("unload time") << 80 << 0 << 3.0 << 2;
    QTest::newRow("feed rate per minute") << 44 << 0 << 150.0 << 3;
    QTest::newRow("conveyor speed") << 92 << 0 << 50.0 << 1;
    QTest::newRow("TRIAC1") << 49 << 0 << 0.0 << -1;
}

void TestW250Sim::factoryValues()
{
    QFETCH(int, code);
    QFETCH(int, param);
    QFETCH(double, value);
    QFETCH(int, decimals);
    DoserModel model;
    const KVEL21DataPacket r = ask(model, code, param);
    QCOMPARE(int(r.code), code);
    QCOMPARE(int(r.index), param);
    if (decimals < 0) {
        QCOMPARE(double(r.integerValue()), value);
    } else {
        QCOMPARE(int(r.data3), decimals);
        QVERIFY(std::fabs(r.fixedValue() - value) < 1e-9);
    }
    QCOMPARE(int(r.status), Finished | Automatic | HopperEmpty);
    QCOMPARE(int(r.ntxt), int(PhaseReady));

    KVEL21DataPacket unknown;
    QVERIFY(!model.handleRequest(request(120, 5), unknown));
    QCOMPARE(unknown.integerValue(), 0u);
}

void TestW250Sim::weightCodesFollowDecimals()
{
    DoserModel model;
    ask(model, 64, 0, true, 2);
    QCOMPARE(int(ask(model, 66, 0).data3), 2);
    QCOMPARE(int(ask(model, 80, 0).data3), 2);  // a time keeps its own format
    QCOMPARE(int(ask(model, 92, 0).data3), 1);
    ask(model, 64, 0, true, 7);                  // no such display: refused
    QCOMPARE(ask(model, 64, 0).integerValue(), 2u);
    // A write carries its own decimals; the stored value does not depend on them.
    ask(model, 32, 0, true, 12.5, 1);
    QCOMPARE(ask(model, 32, 0).fixedValue(), 12.5);
}

void TestW250Sim::doseRunsThroughPhases_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<double>("given");  // data of the write (37), else the stored dose weight
    QTest::addColumn<double>("target");
    QTest::addColumn<bool>("unloads");

    QTest::newRow("37 with a weight") << 37 << 12.5 << 12.5 << false;
    QTest::newRow("36 stored dose weight") << 36 << 0.0 << 10.0 << false;
    QTest::newRow("40 whole cycle") << 40 << 0.0 << 10.0 << true;
}

void TestW250Sim::doseRunsThroughPhases()
{
    QFETCH(int, code);
    QFETCH(double, given);
    QFETCH(double, target);
    QFETCH(bool, unloads);
    DoserModel model(11);
    const KVEL21DataPacket started = ask(model, code, 0, true, given, code == 37 ? 3 : -1);
    QCOMPARE(int(started.status & (Working | Finished)), int(Working));

    model.advance(2.0); // measured, gate open, feeding at 150 a minute
    QVERIFY(model.weight() > 1.0 && model.weight() < target);
    QCOMPARE(model.phase(), int(PhaseDosing));

    const QList<int> phases = runUntilIdle(model);
    QVERIFY2(phases.contains(PhaseMeasureAfter) && phases.indexOf(PhaseMeasureAfter) > phases.indexOf(PhaseDosing),
             qPrintable(QString("phases %1").arg(QStringList([&] { QStringList s; for (int p : phases) s << QString::number(p); return s; }()).join(','))));
    QCOMPARE(phases.contains(PhaseUnloading), unloads);

    const KVEL21DataPacket done = ask(model, 0, 1);
    QVERIFY(done.fixedValue() >= target - 0.05 && done.fixedValue() <= target + 0.05);
    const KVEL21DataPacket weight = ask(model, 0, 0);
    QCOMPARE(int(weight.status & (Finished | Working | Error)), int(Finished));
    QCOMPARE(bool(weight.status & HopperEmpty), unloads);
    QCOMPARE(int(weight.ntxt), int(PhaseReady));
    QCOMPARE(ask(model, 0, 2).integerValue(), 1u);
    QCOMPARE(ask(model, 0, 5).integerValue(), 1u);
    QCOMPARE(ask(model, 0, 6).integerValue(), quint32(std::lround(done.fixedValue())));
}

void TestW250Sim::feedRateIsWeightPerMinute_data()
{
    QTest::addColumn<double>("perMinute"); // 0: the factory value
    QTest::addColumn<double>("perSecond");

    QTest::newRow("factory") << 0.0 << 2.5;
    QTest::newRow("60 a minute") << 60.0 << 1.0;
    QTest::newRow("600 a minute") << 600.0 << 10.0;
}

void TestW250Sim::feedRateIsWeightPerMinute()
{
    QFETCH(double, perMinute);
    QFETCH(double, perSecond);
    DoserModel model;
    if (perMinute > 0)
        ask(model, 44, 0, true, perMinute, 3);
    QCOMPARE(ask(model, 44, 0).fixedValue(), perMinute > 0 ? perMinute : 150.0);
    ask(model, 37, 0, true, 45.0, 3);
    model.advance(DoserModel::measureTime + DoserModel::gateTime);
    QCOMPARE(model.phase(), int(PhaseDosing));
    model.advance(2.0); // within the coarse feed of a 45 kg dose at every rate
    QVERIFY2(std::fabs(model.weight() - 2.0 * perSecond) < 1e-6, qPrintable(QString::number(model.weight())));
}

void TestW250Sim::unloadTakesUnloadTime()
{
    DoserModel model;
    model.putWeight(10.0);
    QVERIFY(!(model.statusByte() & HopperEmpty));
    ask(model, 38, 0, true);
    model.advance(DoserModel::gateTime + 1.5); // half of the 3 s unload time
    QCOMPARE(model.phase(), int(PhaseUnloading));
    QVERIFY(std::fabs(model.weight() - 5.0) < 0.05);
    QVERIFY(model.statusByte() & Working);
    runUntilIdle(model);
    QCOMPARE(model.weight(), 0.0);
    QCOMPARE(int(model.statusByte() & (Finished | Working | HopperEmpty)), Finished | HopperEmpty);

    // Whole cycles started a minute apart: one dose a minute. The two doses
    // differ only by their noise, a few hundredths of a second of fine feed.
    ask(model, 40, 0, true);
    model.advance(60);
    QVERIFY(!model.isWorking());
    ask(model, 40, 0, true);
    model.advance(60);
    QCOMPARE(ask(model, 0, 5).integerValue(), 2u);
    const double throughput = ask(model, 0, 8).fixedValue();
    QVERIFY2(std::fabs(throughput - 1.0) < 0.01, qPrintable(QString::number(throughput)));
}

void TestW250Sim::errorsAndReset_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("error");

    QTest::newRow("dose into a full hopper") << "full" << int(ErrorHopperNotEmpty);
    QTest::newRow("feed stops") << "feed" << int(ErrorNoFeed);
    QTest::newRow("raised") << "raise" << 5;
}

void TestW250Sim::errorsAndReset()
{
    QFETCH(QString, cause);
    QFETCH(int, error);
    DoserModel model;
    if (cause == "full") {
        model.putWeight(3.0);
        ask(model, 37, 0, true, 12.5, 3);
    } else if (cause == "feed") {
        ask(model, 37, 0, true, 12.5, 3);
        model.advance(1.5);
        model.stopFeed();
        model.advance(DoserModel::feedTimeout + 0.1);
    } else {
        ask(model, 37, 0, true, 12.5, 3);
        model.raiseError(error);
    }
    KVEL21DataPacket r = ask(model, 0, 0);
    QCOMPARE(int(r.status & (Error | Working | Finished)), int(Error));
    QCOMPARE(int(r.ntxt), error);

    // A dose is refused while the error stands; the reset clears it.
    ask(model, 36, 0, true);
    QVERIFY(!model.isWorking());
    r = ask(model, 17, 0, true);
    QCOMPARE(int(r.status & Error), 0);
    QCOMPARE(int(r.ntxt), int(PhaseReady));
}

void TestW250Sim::handOperations()
{
    DoserModel model;
    ask(model, 37, 0, true, 12.5, 3);
    model.advance(2.0);
    KVEL21DataPacket r = ask(model, 43, 0, true); // stop ends the work where it is
    QCOMPARE(int(r.status & (Working | Finished)), 0);
    QCOMPARE(int(r.ntxt), int(PhaseStopped));
    const double left = model.weight();
    model.advance(5);
    QCOMPARE(model.weight(), left);

    r = ask(model, 47, 0, true); // tare
    QCOMPARE(model.weight(), 0.0);
    QVERIFY(r.status & HopperEmpty);

    r = ask(model, 99, 0, true, 1); // supply hopper while the button is held
    QCOMPARE(int(r.ntxt), int(PhaseSupplyUnloading));
    model.advance(DoserModel::supplyHoldTime / 2);
    QCOMPARE(int(model.ntxt()), int(PhaseSupplyUnloading));
    QCOMPARE(int(ask(model, 99, 0, true, 0).ntxt), int(PhaseStopped));
    ask(model, 99, 0, true, 1);
    model.advance(DoserModel::supplyHoldTime + 0.1); // the panel went quiet: it stops by itself
    QVERIFY(model.ntxt() != PhaseSupplyUnloading);

    ask(model, 48, 0, true, 1); // test mode is hand mode
    QCOMPARE(int(model.statusByte() & Automatic), 0);
}

void TestW250Sim::stateFileKeepsParameters()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("w250.state");
    QString message;
    DoserModel model;
    QVERIFY(!loadDoserState(model, path, &message)); // missing: factory values and a reason
    QVERIFY(message.contains("does not exist"));
    ask(model, 32, 0, true, 7.25, 2);
    ask(model, 54, 0, true, 3);
    QVERIFY(model.takePersistentChange());
    QVERIFY(saveDoserState(model, path, &message));

    DoserModel again;
    QVERIFY2(loadDoserState(again, path, &message), qPrintable(message));
    QCOMPARE(ask(again, 32, 0).fixedValue(), 7.25);
    QCOMPARE(ask(again, 54, 0).integerValue(), 3u);

    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    file.write("garbage line\n0/0 99\n32/0 x\n");
    file.close();
    DoserModel damaged;
    QVERIFY(!loadDoserState(damaged, path, &message));
    QVERIFY(message.contains("3 unusable"));
    QCOMPARE(ask(damaged, 32, 0).fixedValue(), 7.25);
    QCOMPARE(ask(damaged, 0, 0).fixedValue(), 0.0); // the live weight is never loaded
}

void TestW250Sim::stateFileKeepsEveryDoser()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("w250.state");
    QString message;
    DoserModel first, second;
    ask(first, 32, 0, true, 7.25, 2);
    ask(second, 32, 0, true, 3.5, 2);
    QVERIFY(saveDoserStates({{1, &first}, {3, &second}}, path, &message));

    DoserModel a, b;
    QVERIFY2(loadDoserStates({{1, &a}, {3, &b}}, path, &message), qPrintable(message));
    QCOMPARE(ask(a, 32, 0).fixedValue(), 7.25);
    QCOMPARE(ask(b, 32, 0).fixedValue(), 3.5);

    // A line of one reads the first doser's part; the other doser's lines are unusable here.
    DoserModel alone;
    QVERIFY(!loadDoserState(alone, path, &message));
    QVERIFY2(message.contains("unusable"), qPrintable(message));
    QCOMPARE(ask(alone, 32, 0).fixedValue(), 7.25);

    // A file of one doser, as it always was, is the first doser's on a line of several.
    QVERIFY(saveDoserState(second, path, &message));
    DoserModel c, d;
    QVERIFY2(loadDoserStates({{2, &c}, {5, &d}}, path, &message), qPrintable(message));
    QCOMPARE(ask(c, 32, 0).fixedValue(), 3.5);
    DoserModel factory;
    QCOMPARE(ask(d, 32, 0).fixedValue(), ask(factory, 32, 0).fixedValue());
}

void TestW250Sim::unloadsAreCountedAndKept()
{
    DoserModel model;
    ask(model, 37, 0, true, 12.5, 3);
    runUntilIdle(model);
    const double dose = model.value(0, 1);
    QCOMPARE(model.unloadCount(), 0);
    ask(model, 38, 0, true);
    runUntilIdle(model);
    QCOMPARE(model.unloadCount(), 1);
    QVERIFY2(std::fabs(model.unloadedWeight() - dose) < 1e-9, qPrintable(QString::number(model.unloadedWeight(), 'g', 17)));

    // Stopped halfway: what is still in the hopper never went out.
    ask(model, 37, 0, true, 10.0, 3);
    runUntilIdle(model);
    const double second = model.weight();
    ask(model, 38, 0, true);
    model.advance(DoserModel::gateTime + 1.5);
    ask(model, 43, 0, true);
    const double left = model.weight();
    QVERIFY2(left > 1.0 && left < second - 1.0, qPrintable(QString::number(left)));
    model.advance(5);
    QCOMPARE(model.unloadCount(), 2);
    QVERIFY(std::fabs(model.unloadedWeight() - (dose + second - left)) < 1e-9);
    QVERIFY2(model.statusLine().endsWith(QStringLiteral(", doses 2, unloads 2, unloaded %1").arg(model.unloadedWeight(), 0, 'f', 6)),
             qPrintable(model.statusLine()));

    // A restart reads them back exactly; a file from before them starts at 0.
    QTemporaryDir dir;
    const QString path = dir.filePath("w250.state");
    QString message;
    QVERIFY(saveDoserState(model, path, &message));
    DoserModel again;
    QVERIFY2(loadDoserState(again, path, &message), qPrintable(message));
    QCOMPARE(again.unloadCount(), 2);
    QCOMPARE(again.unloadedWeight(), model.unloadedWeight());
    QCOMPARE(again.value(0, 6), model.value(0, 6));

    QFile older(path);
    QVERIFY(older.open(QIODevice::WriteOnly | QIODevice::Truncate));
    older.write("# w250sim doser parameters: code/param value\n0/5 2\n");
    older.close();
    QVERIFY2(loadDoserState(again, path, &message), qPrintable(message));
    QCOMPARE(again.unloadCount(), 0);
    QCOMPARE(again.unloadedWeight(), 0.0);
}

// --- the line side ---------------------------------------------------------

void TestW250Sim::addressing_data()
{
    QTest::addColumn<int>("header");
    QTest::addColumn<QList<int>>("route");
    QTest::addColumn<QByteArray>("before"); // bytes on the line ahead of the frame
    QTest::addColumn<bool>("corrupt");
    QTest::addColumn<int>("replies");
    QTest::addColumn<bool>("relayedReply");

    const QList<int> own{1, 0, 0, 0};
    QTest::newRow("direct") << int(AddressTime) << own << QByteArray() << false << 1 << false;
    QTest::newRow("other doser") << int(AddressTime) << QList<int>{2, 0, 0, 0} << QByteArray() << false << 0 << false;
    QTest::newRow("service packet first") << int(AddressMD) << own << QByteArray() << false << 2 << false;
    QTest::newRow("relayed to us") << int(AddressSubL) << QList<int>{3, 1, 0, 0} << QByteArray() << false << 1 << true;
    QTest::newRow("relayed past us") << int(AddressSubL) << QList<int>{1, 3, 0, 0} << QByteArray() << false << 0 << false;
    QTest::newRow("noise and a cut frame first") << int(AddressTime) << own << QByteArray("\x11\x22\x88\x01\xC4\x05", 6)
                                                 << false << 1 << false;
    QTest::newRow("bad checksum ignored") << int(AddressTime) << own << QByteArray() << true << 0 << false;
}

void TestW250Sim::addressing()
{
    QFETCH(int, header);
    QFETCH(QList<int>, route);
    QFETCH(QByteArray, before);
    QFETCH(bool, corrupt);
    QFETCH(int, replies);
    QFETCH(bool, relayedReply);

    DoserModel model;
    LineResponder responder(&model, 1);
    responder.setTiming(0, 0);
    KVEL21DataPacket p = request(65, 0);
    p.address.zerobyte = quint8(header);
    for (int i = 0; i < 4; ++i)
        p.address.addr[i] = quint8(route.at(i));
    QByteArray bytes = frameBytes(p);
    if (corrupt)
        bytes[17] = char(bytes[17] ^ 0x01);
    QVector<OutChunk> out;
    responder.receive(before + bytes.left(7), 0, out);
    responder.receive(bytes.mid(7), 1000, out); // frames may come in pieces
    QCOMPARE(out.size(), replies ? 1 : 0);
    if (!replies)
        return;
    const QByteArray answer = out.first().bytes;
    QCOMPARE(answer.size(), replies * KVEL21ReplySize);
    for (int i = 0; i < replies; ++i) {
        KVEL21DataPacket r;
        QCOMPARE(r.decodeReply(reinterpret_cast<const quint8 *>(answer.constData()) + i * KVEL21ReplySize, KVEL21ReplySize), 12);
        QCOMPARE(int(r.zerobyte & 0xC4), 0xC4);
        QCOMPARE(bool(r.zerobyte & DataSubL), relayedReply);
        QCOMPARE(bool(r.zerobyte & DataSD), header == AddressMD && i == 0);
        QCOMPARE(int(r.ao), 1);
        QCOMPARE(int(r.code), 65);
        QCOMPARE(r.integerValue(), 1u);
    }
}

void TestW250Sim::commandWordsAreCounted_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("message");

    const int done = int(RunTimeCommandResult::Done), bad = int(RunTimeCommandResult::BadArgument);
    QTest::newRow("quit now") << "quit now" << bad << "quit takes no argument, not \"now\"";
    QTest::newRow("badcrc 3") << "badcrc 3" << bad << "badcrc takes no argument, not \"3\"";
    QTest::newRow("status please now") << "status please now" << bad << "status takes no argument, not \"please now\"";
    QTest::newRow("silence 2 3") << "silence 2 3" << bad << "silence takes one argument, not \"3\"";
    QTest::newRow("weight 1 kg") << "weight 1 kg" << bad << "weight takes one argument, not \"kg\"";
    QTest::newRow("silence 2") << "silence 2" << done << "next 2 request(s) ignored";
    QTest::newRow("badcrc") << "  badcrc  " << done << "next answer with a broken checksum";
    QTest::newRow("set capacity") << "set 66/0 5" << done << "66/0 = 5";
    QTest::newRow("set a live value") << "set 0/0 5" << bad << "set needs CODE/PARAM of a stored parameter and a value";
    QTest::newRow("set without value") << "set 66/0" << bad << "set needs CODE/PARAM of a stored parameter and a value";
    QTest::newRow("error-after") << "error-after 2 3" << done
                                 << "error 3 (Нет питания в силовых цепях) when dose 2 from now has ended, before its unload";
    QTest::newRow("error-after without code") << "error-after 2" << bad
                                              << "error-after needs a dose count from 1 and an error code from 0 to 127";
    QTest::newRow("error-after 0 doses") << "error-after 0 3" << bad
                                         << "error-after needs a dose count from 1 and an error code from 0 to 127";
    QTest::newRow("error-after 2 3 4") << "error-after 2 3 4" << bad << "error-after takes two arguments, not \"4\"";
    QTest::newRow("ignore-order") << "ignore-order" << done << "next 1 order(s) answered, not carried out";
    QTest::newRow("ignore-order -1") << "ignore-order -1" << bad << "ignore-order needs an order count";
    QTest::newRow("mute-unload now") << "mute-unload now" << bad << "mute-unload takes no argument, not \"now\"";
    QTest::newRow("ignore-unload") << "ignore-unload" << done << "next unload answered, not carried out";
    QTest::newRow("offset -1000") << "offset -1000" << done << "weight reads -1000 division(s) off the true weight";
    QTest::newRow("offset 1001") << "offset 1001" << bad << "offset needs divisions from -1000 to 1000";
    QTest::newRow("offset 2 3") << "offset 2 3" << bad << "offset takes one argument, not \"3\"";
    const QString echoNeeds = "echo needs milliseconds from 0 to 1000 and a share from 1 to 100 %, or off";
    QTest::newRow("echo 1001") << "echo 1001" << bad << echoNeeds;
    QTest::newRow("echo 20 0") << "echo 20 0" << bad << echoNeeds;
    QTest::newRow("echo off 5") << "echo off 5" << bad << echoNeeds;
    QTest::newRow("echo 20 50 x") << "echo 20 50 x" << bad << "echo takes two arguments, not \"x\"";
    QTest::newRow("echo 20 50") << "echo 20 50" << done << "50 % of answers sent again 20 ms after them";
    QTest::newRow("echo off") << "echo off" << done << "no answer sent again";
    QTest::newRow("unknown with words") << "frob a b" << int(RunTimeCommandResult::Unknown)
                                        << "unknown command frob (try help)";
}

void TestW250Sim::commandWordsAreCounted()
{
    QFETCH(QString, line);
    QFETCH(int, result);
    QFETCH(QString, message);
    DoserModel model;
    LineResponder responder(&model, 1);
    QString said;
    QCOMPARE(int(applyRunTimeCommand(line, model, responder, 0, &said)), result);
    QCOMPARE(said, message);
}

void TestW250Sim::silenceFollowsTheClock_data()
{
    QTest::addColumn<QStringList>("commands"); // given at time 0
    QTest::addColumn<QList<int>>("requestMs");
    QTest::addColumn<QString>("answered");     // one + or - a request

    QTest::newRow("silence 2") << QStringList{"silence 2"} << QList<int>{0, 1, 2} << "--+";
    QTest::newRow("silence-for ends on time") << QStringList{"silence-for 400"} << QList<int>{0, 399, 400} << "--+";
    QTest::newRow("silence-for 0 ends it") << QStringList{"silence-for 400", "silence-for 0"} << QList<int>{0} << "+";
}

void TestW250Sim::silenceFollowsTheClock()
{
    QFETCH(QStringList, commands);
    QFETCH(QList<int>, requestMs);
    QFETCH(QString, answered);
    DoserModel model;
    LineResponder responder(&model, 1);
    for (const QString &command : commands) {
        QString message;
        QCOMPARE(applyRunTimeCommand(command, model, responder, 0, &message), RunTimeCommandResult::Done);
    }
    QString seen;
    for (int ms : requestMs) {
        QVector<OutChunk> out;
        responder.receive(frameBytes(request(0, 0)), qint64(ms) * 1000, out);
        seen += out.isEmpty() ? '-' : '+';
    }
    QCOMPARE(seen, answered);
}

void TestW250Sim::answerWaitsForWireTime_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("turnaround");
    // After the frame came in one piece, as a pseudo-terminal delivers it: the
    // request's 18 bytes and the answer's 12 are both charged, rounded up.
    QTest::addColumn<qint64>("dueUs");

    QTest::newRow("at once") << 0 << 5 << qint64(0);
    QTest::newRow("115200") << 115200 << 1 << qint64(1563 + 1000 + 1042);
    QTest::newRow("115200, no turnaround") << 115200 << 0 << qint64(1563 + 1042);
    QTest::newRow("9600") << 9600 << 2 << qint64(18750 + 2000 + 12500);
}

void TestW250Sim::answerWaitsForWireTime()
{
    QFETCH(int, baud);
    QFETCH(int, turnaround);
    QFETCH(qint64, dueUs);
    DoserModel model;
    LineResponder responder(&model, 1);
    responder.setTiming(baud, turnaround);
    QVector<OutChunk> out;
    responder.receive(frameBytes(request(0, 0)), 5000, out);
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().dueUs - 5000, dueUs);
}

void TestW250Sim::wireLimitAt115200()
{
    // Back to back with no turnaround, an exchange can be no shorter than the
    // wire's 30 bytes: at most 384 a second, never the 406 of the reply alone.
    const qint64 exchangeUs = LineResponder::wireTimeUs(KVEL21FrameSize, 115200)
        + LineResponder::wireTimeUs(KVEL21ReplySize, 115200);
    QVERIFY2(1000000.0 / double(exchangeUs) <= 384.0, qPrintable(QString::number(exchangeUs)));
    QVERIFY(1000000.0 / double(exchangeUs) > 383.0);

    // A request that really came over a wire, byte by byte: only what is left
    // of its wire time after the last byte (nothing) is added.
    DoserModel model;
    LineResponder responder(&model, 1);
    responder.setTiming(115200, 0);
    const QByteArray frame = frameBytes(request(0, 0));
    QVector<OutChunk> out;
    responder.receive(frame.left(1), 10000, out);
    responder.receive(frame.mid(1), 10000 + 1563, out);
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().dueUs, qint64(10000 + 1563 + 1042));
    // Trickling in later than the wire would have carried it: from the last byte.
    out.clear();
    responder.receive(frame.left(1), 20000, out);
    responder.receive(frame.mid(1), 25000, out);
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().dueUs, qint64(25000 + 1042));
}

void TestW250Sim::strayCopyGivesWayToAnswers_data()
{
    QTest::addColumn<QString>("fault");    // armed for the second answer
    QTest::addColumn<qint64>("secondUs");  // when the second request comes
    QTest::addColumn<qint64>("copyDueUs");

    // At 115200 with no turnaround the first answer is out at 2605 us; its
    // copy 5 ms after it, on the line from 7605 to 8647 us. A second answer
    // takes the line 1563 us after its request, for 1042 us.
    QTest::newRow("clear of the next answer") << "" << qint64(10000) << qint64(8647);
    QTest::newRow("the next answer over it") << "" << qint64(6000) << qint64(8605 + 1042);
    QTest::newRow("the next answer into it") << "" << qint64(5500) << qint64(8105 + 1042);
    QTest::newRow("a split answer's pause") << "split 20" << qint64(6000) << qint64(28605 + 1042);
}

void TestW250Sim::strayCopyGivesWayToAnswers()
{
    QFETCH(QString, fault);
    QFETCH(qint64, secondUs);
    QFETCH(qint64, copyDueUs);
    DoserModel model;
    LineResponder responder(&model, 1);
    responder.setTiming(115200, 0);
    QString message;
    QCOMPARE(applyRunTimeCommand("echo 5", model, responder, 0, &message), RunTimeCommandResult::Done);
    QVector<OutChunk> out;
    responder.receive(frameBytes(request(32, 0, true, 1.0, 3)), 0, out);
    QCOMPARE(out.size(), 2);
    QVERIFY(!out.at(0).stray && out.at(1).stray);
    QCOMPARE(out.at(1).bytes, out.at(0).bytes);
    QCOMPARE(out.at(1).dueUs, qint64(8647));

    if (!fault.isEmpty())
        QCOMPARE(applyRunTimeCommand(fault, model, responder, 0, &message), RunTimeCommandResult::Done);
    responder.receive(frameBytes(request(32, 0, true, 2.0, 3)), secondUs, out);
    // The answers keep their own time; only the copy moves, the echo spent.
    QCOMPARE(out.size(), fault.isEmpty() ? 3 : 4);
    QCOMPARE(out.at(0).dueUs, qint64(2605));
    QCOMPARE(out.at(2).dueUs, secondUs + 2605);
    QVERIFY(!out.last().stray);
    QCOMPARE(out.at(1).dueUs, copyDueUs);
}

void TestW250Sim::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("valid");

    QTest::newRow("link") << QStringList{"--link", "/tmp/x", "--speed", "2.5", "--baud", "0"} << true;
    QTest::newRow("tty with address") << QStringList{"--tty", "/dev/ttyUSB0", "--address", "31"} << true;
    QTest::newRow("neither line") << QStringList{"--speed", "2"} << false;
    QTest::newRow("both lines") << QStringList{"--link", "/tmp/x", "--tty", "/dev/ttyS0"} << false;
    QTest::newRow("address 0") << QStringList{"--link", "/tmp/x", "--address", "0"} << false;
    QTest::newRow("speed 0") << QStringList{"--link", "/tmp/x", "--speed", "0"} << false;
    QTest::newRow("unknown") << QStringList{"--link", "/tmp/x", "--fast"} << false;
    QTest::newRow("value after =") << QStringList{"--link=/tmp/x", "--address=31"} << true;
    QTest::newRow("line given twice") << QStringList{"--link", "/tmp/x", "--link", "/tmp/y"} << true;
    QTest::newRow("help alone") << QStringList{"--help"} << true;
    QTest::newRow("help after a bad argument") << QStringList{"--fast", "-h"} << true;
}

void TestW250Sim::optionRefusals_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown") << QStringList{"--link", "/tmp/x", "--fast"} << "unknown option --fast";
    QTest::newRow("unknown with a value") << QStringList{"--link", "/tmp/x", "--fast=2"} << "unknown option --fast";
    QTest::newRow("single dash") << QStringList{"-link", "/tmp/x"} << "unknown option -link";
    QTest::newRow("not an option") << QStringList{"--link", "/tmp/x", "2"} << "unknown option 2";
    QTest::newRow("flag with a value") << QStringList{"--link", "/tmp/x", "--trace=1"} << "--trace takes no value";
    QTest::newRow("number missing") << QStringList{"--link", "/tmp/x", "--address"} << "--address needs a number from 1 to 31";
    QTest::newRow("address repeated") << QStringList{"--link", "/tmp/x", "--address", "1,2,1"}
                                      << "--address needs bus addresses from 1 to 31, each once";
    QTest::newRow("address of several out of range") << QStringList{"--link", "/tmp/x", "--address", "1,32"}
                                                     << "--address needs bus addresses from 1 to 31, each once";
    QTest::newRow("text missing") << QStringList{"--link"} << "--link needs a value";
    QTest::newRow("empty text") << QStringList{"--link=", "--tty", "/dev/ttyS0"} << "--link needs a value";
    QTest::newRow("command missing") << QStringList{"--link", "/tmp/x", "--exec"} << "--exec needs a value";
    QTest::newRow("bad value given first") << QStringList{"--link", "/tmp/x", "--address", "40", "--address", "3"}
                                           << "--address needs a number from 1 to 31";
    QTest::newRow("speed") << QStringList{"--link", "/tmp/x", "--speed=fast"} << "--speed needs a factor above 0, at most 1000";
    QTest::newRow("seed") << QStringList{"--link", "/tmp/x", "--seed", "-1"} << "--seed needs a non-negative integer";
}

void TestW250Sim::optionRefusals()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    SimOptions o;
    QString reason;
    QVERIFY(!parseSimOptions(args, o, &reason));
    QCOMPARE(reason, error);
}

void TestW250Sim::optionsGivenAgain()
{
    // The last value counts; every --exec runs, in the order given.
    SimOptions o;
    QString error;
    QVERIFY(parseSimOptions({"--exec", "silence 2", "--tty", "/dev/ttyS0", "--address", "3", "--exec=error 3",
                             "--address=4", "--trace", "--exec", "weight 1.5", "--trace"},
                            o, &error));
    QCOMPARE(error, QString());
    QCOMPARE(o.ttyDevice, QStringLiteral("/dev/ttyS0"));
    QCOMPARE(o.addresses, QList<int>{4});
    QVERIFY(o.trace);
    QCOMPARE(o.startCommands, QStringList({"silence 2", "error 3", "weight 1.5"}));
    QVERIFY(!o.help);
}

void TestW250Sim::commandLineHelpAndRefusal()
{
    // The usage as it is; a bad argument is exit status 2 with the reason first.
    QProcess sim;
    sim.start(QStringLiteral(W250SIM_PATH), {"--help"});
    QVERIFY(sim.waitForFinished(exitBoundMs));
    QCOMPARE(sim.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(sim.readAllStandardOutput()), simUsage());
    sim.start(QStringLiteral(W250SIM_PATH), {"--link", "/tmp/x", "--fast"});
    QVERIFY(sim.waitForFinished(exitBoundMs));
    QCOMPARE(sim.exitCode(), 2);
    QCOMPARE(QString::fromLocal8Bit(sim.readAllStandardError()),
             QStringLiteral("w250sim: unknown option --fast\n") + simUsage());
}

void TestW250Sim::options()
{
    QFETCH(QStringList, args);
    QFETCH(bool, valid);
    SimOptions o;
    QString error;
    QCOMPARE(parseSimOptions(args, o, &error), valid);
    QCOMPARE(error.isEmpty(), valid);
}

// --- the simulator process -------------------------------------------------

void TestW250Sim::init()
{
    m_sim.reset();
    m_panel.reset();
}

void TestW250Sim::cleanup()
{
    m_panel.reset();
    if (m_sim) {
        m_sim->process().terminate();
        m_sim->process().waitForFinished(exitBoundMs);
        m_sim.reset();
    }
}

bool TestW250Sim::startPair(const QStringList &extra)
{
    m_sim = std::make_unique<SimulatorProcess>();
    if (!m_sim->start(linkPath(), extra))
        return false;
    m_panel = std::make_unique<PanelLink>();
    return m_panel->open(linkPath());
}

void TestW250Sim::linkReadsWeightDoseAndUnload()
{
    QVERIFY(startPair());
    KVEL21DataPacket r = m_panel->one(request(0, 0));
    QCOMPARE(int(r.replyKind), 0);
    QCOMPARE(int(r.ao), 1);
    QCOMPARE(int(r.status), Finished | Automatic | HopperEmpty);
    QCOMPARE(r.fixedValue(), 0.0);
    QCOMPARE(int(r.data3), 3);

    r = m_panel->one(request(37, 0, true, 12.5, 3));
    QVERIFY(r.status & Working);
    r = m_panel->pollUntilIdle();
    QVERIFY2(std::fabs(r.fixedValue() - 12.5) <= 0.05, qPrintable(QString::number(r.fixedValue())));
    QCOMPARE(int(r.status & (Finished | HopperEmpty | Error)), int(Finished));
    QVERIFY(std::fabs(m_panel->one(request(0, 1)).fixedValue() - r.fixedValue()) < 1e-9);

    m_panel->one(request(38, 0, true));
    r = m_panel->pollUntilIdle();
    QCOMPARE(r.fixedValue(), 0.0);
    QCOMPARE(int(r.status & (Finished | HopperEmpty | Error)), Finished | HopperEmpty);
}

void TestW250Sim::faultsAsTheLinkSeesThem_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answer"); // the simulator's word that the fault is armed
    QTest::addColumn<QString>("seen");   // silent, reply, checksum, error
    QTest::addColumn<QString>("clear");  // ends a fault that would outlast the test

    // Windows and delays far beyond any scheduling delay: the request is
    // silenced, and the late part missed, however slowly the test runs.
    QTest::newRow("silence") << "silence 1" << "next 1 request(s) ignored" << "silent" << "";
    QTest::newRow("silence-for") << "silence-for 60000" << "ignored for 60000 ms" << "silent" << "silence-for 0";
    QTest::newRow("garbage dropped") << "garbage 9" << "9 noise bytes" << "reply" << "";
    QTest::newRow("split within the read time-out") << "split 20" << "20 ms apart" << "reply" << "";
    QTest::newRow("split beyond it") << "split 60000" << "60000 ms apart" << "silent" << "";
    QTest::newRow("bad checksum") << "badcrc" << "broken checksum" << "checksum" << "";
    QTest::newRow("raised error") << "error 5" << "error 5 (" << "error" << "";
}

void TestW250Sim::faultsAsTheLinkSeesThem()
{
    QFETCH(QString, command);
    QFETCH(QString, answer);
    QFETCH(QString, seen);
    QFETCH(QString, clear);
    QVERIFY(startPair());
    QCOMPARE(m_panel->one(request(65, 0)).integerValue(), 1u);
    QVERIFY(m_sim->command(command, answer));

    const QList<KVEL21DataPacket> r = m_panel->transact(request(65, 0));
    if (seen == "silent") {
        QCOMPARE(r.size(), 1);
        QCOMPARE(int(r.first().replyKind), 2);
    } else if (seen == "checksum") {
        QCOMPARE(r.size(), 0);
        QVERIFY(m_panel->messages().join("").contains("Ошибка: неверная контрольная сумма"));
    } else {
        QCOMPARE(r.size(), 1);
        QCOMPARE(int(r.first().replyKind), 0);
        QCOMPARE(r.first().integerValue(), 1u);
        QVERIFY(m_panel->messages().isEmpty());
        QCOMPARE(int(r.first().status & Error) ? int(r.first().ntxt) : -1, seen == "error" ? 5 : -1);
    }

    // Every fault is spent, ended or cleared by the reset: the doser answers
    // cleanly again. The late part of a long split is still queued behind it.
    if (!clear.isEmpty())
        QVERIFY(m_sim->command(clear));
    const KVEL21DataPacket after = m_panel->one(request(17, 0, true));
    QCOMPARE(int(after.code), 17);
    QCOMPARE(int(after.replyKind), 0);
    QCOMPARE(int(after.status & Error), 0);
}

void TestW250Sim::severalDosersOnOneLine()
{
    QVERIFY(startPair({"--address", "1,2,3"}));
    const auto at = [](int address, KVEL21DataPacket p) {
        p.address.addr[0] = quint8(address);
        return p;
    };
    for (int address : {1, 2, 3}) {
        const KVEL21DataPacket r = m_panel->one(at(address, request(65, 0)));
        QCOMPARE(int(r.replyKind), 0);
        QCOMPARE(int(r.ao), address);
    }
    // Each doser keeps its own parameters and faults; a command without @ acts on the first.
    QCOMPARE(int(m_panel->one(at(2, request(32, 0, true, 4.5, 2))).replyKind), 0);
    QVERIFY(m_sim->command("error 5 @2", "error 5 ("));
    QVERIFY(m_sim->command("silence 1", "ignored"));
    QCOMPARE(int(m_panel->one(at(1, request(65, 0))).replyKind), 2);
    QCOMPARE(int(m_panel->one(at(1, request(65, 0))).status & Error), 0);
    const KVEL21DataPacket second = m_panel->one(at(2, request(32, 0)));
    QCOMPARE(second.fixedValue(), 4.5);
    QCOMPARE(int(second.status & Error) ? int(second.ntxt) : -1, 5);
    QVERIFY(m_panel->one(at(3, request(32, 0))).fixedValue() != 4.5);
    QCOMPARE(int(m_panel->one(at(3, request(65, 0))).status & Error), 0);

    // An address not on the line is refused and changes nothing.
    // The refusal goes to standard error; the status after it shows it was handled.
    QVERIFY(m_sim->command("error 6 @7\nstatus", "weight"));
    QCOMPARE(int(m_panel->one(at(1, request(65, 0))).status & Error), 0);
    QCOMPARE(int(m_panel->one(at(3, request(65, 0))).status & Error), 0);
}

void TestW250Sim::feedStopEndsDoseWithError8()
{
    QVERIFY(startPair());
    // Stopped before the dose starts: at speed 20 a dose is over within half a
    // second, and a stop sent after its start could come after its end.
    QVERIFY(m_sim->command("feed-stop", "feed stopped"));
    QVERIFY(m_panel->one(request(37, 0, true, 12.5, 3)).status & Working);
    const KVEL21DataPacket r = m_panel->pollUntilIdle();
    QCOMPARE(int(r.status & (Error | Working | Finished)), int(Error));
    QCOMPARE(int(r.ntxt), int(ErrorNoFeed));
    QVERIFY(m_sim->command("status", "error 8"));
}

void TestW250Sim::errorAfterDosesStandsBeforeTheUnload()
{
    // Armed before the first request; the first dose ends as usual.
    QVERIFY(startPair({"--exec", "error-after 2 3"}));
    QVERIFY2(m_sim->lines().join("").contains("error 3 (Нет питания в силовых цепях) when dose 2 from now has ended"),
             qPrintable(m_sim->lines().join("")));
    QVERIFY(m_panel->one(request(37, 0, true, 5.0, 3)).status & Working);
    KVEL21DataPacket r = m_panel->pollUntilIdle();
    QCOMPARE(int(r.status & (Error | Working | Finished)), int(Finished));
    m_panel->one(request(38, 0, true));
    QCOMPARE(int(m_panel->pollUntilIdle().status & (Error | HopperEmpty)), int(HopperEmpty));

    // The second one: the first answer that shows the doser no longer working
    // shows the error, the dose made and counted, the hopper not unloaded.
    QVERIFY(m_panel->one(request(37, 0, true, 5.0, 3)).status & Working);
    r = m_panel->pollUntilIdle();
    QCOMPARE(int(r.status & (Error | Working | HopperEmpty)), int(Error));
    QCOMPARE(int(r.ntxt), 3);
    QCOMPARE(m_panel->one(request(0, 5)).integerValue(), 2u);
    const double dose = m_panel->one(request(0, 1)).fixedValue();
    QVERIFY2(std::fabs(dose - 5.0) <= 0.05 && std::fabs(r.fixedValue() - dose) < 1e-9, qPrintable(QString::number(dose)));
    QVERIFY(m_sim->command("status", ", unloads 1,"));
    // An unload is refused while the error stands; the reset clears it and the trigger is spent.
    QVERIFY(m_panel->one(request(38, 0, true)).status & Error);
    QCOMPARE(int(m_panel->one(request(17, 0, true)).status & Error), 0);
    m_panel->one(request(38, 0, true));
    QCOMPARE(int(m_panel->pollUntilIdle().status & (Error | HopperEmpty)), int(HopperEmpty));
    QVERIFY(m_panel->one(request(37, 0, true, 5.0, 3)).status & Working);
    QCOMPARE(int(m_panel->pollUntilIdle().status & (Error | Working | Finished)), int(Finished));
}

void TestW250Sim::ordersAndUnloadsLeftUndone_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("armed");    // in the status until spent
    QTest::addColumn<int>("code");         // 37 an order, 38 an unload
    QTest::addColumn<int>("taken");        // requests the fault takes
    QTest::addColumn<bool>("answered");
    QTest::addColumn<bool>("carriedOut");

    QTest::newRow("ignore-order") << QStringList{"ignore-order"} << "ignore-order 1" << 37 << 1 << true << false;
    QTest::newRow("ignore-order 2") << QStringList{"ignore-order 2"} << "ignore-order 2" << 37 << 2 << true << false;
    QTest::newRow("ignore-order 0 cancels") << QStringList{"ignore-order 3", "ignore-order 0"} << "" << 37 << 0 << true << false;
    QTest::newRow("mute-unload") << QStringList{"mute-unload"} << "mute-unload" << 38 << 1 << false << true;
    QTest::newRow("ignore-unload") << QStringList{"ignore-unload"} << "ignore-unload" << 38 << 1 << true << false;
}

void TestW250Sim::ordersAndUnloadsLeftUndone()
{
    QFETCH(QStringList, commands);
    QFETCH(QString, armed);
    QFETCH(int, code);
    QFETCH(int, taken);
    QFETCH(bool, answered);
    QFETCH(bool, carriedOut);
    QVERIFY(startPair());
    // An order wants an empty hopper, an unload something in it.
    const bool order = code == 37;
    const double held = order ? 0.0 : 5.0;
    if (!order)
        QVERIFY(m_sim->command("weight 5", "hopper weight"));
    for (const QString &command : std::as_const(commands))
        QVERIFY(m_sim->command(command, order ? "order" : "unload"));
    QString status = m_sim->status();
    QVERIFY2(armed.isEmpty() ? !status.contains("armed") : status.contains(", armed [" + armed + "], last dose"),
             qPrintable(status));

    const KVEL21DataPacket work = order ? request(37, 0, true, 5.0, 3) : request(38, 0, true);
    int unloads = 0;
    for (int i = 0; i < taken; ++i) {
        const QList<KVEL21DataPacket> r = m_panel->transact(work);
        QCOMPARE(r.size(), 1);
        QCOMPARE(int(r.first().replyKind), answered ? 0 : 2);
        if (answered) {
            QCOMPARE(int(r.first().code), code);
            QCOMPARE(int(r.first().status & (Working | Error)), 0); // nothing started, nothing refused
        }
        // Idle now or once the unload has run: the hopper, the dose counter
        // and the simulator's unload counters as the fault leaves them.
        const KVEL21DataPacket idle = m_panel->pollUntilIdle();
        QCOMPARE(idle.fixedValue(), carriedOut ? 0.0 : held);
        QCOMPARE(m_panel->one(request(0, 5)).integerValue(), 0u);
        unloads += carriedOut ? 1 : 0;
        status = m_sim->status();
        QVERIFY2(status.contains(QStringLiteral(", doses 0, unloads %1, unloaded %2")
                                     .arg(unloads).arg(unloads ? held : 0.0, 0, 'f', 6)),
                 qPrintable(status));
    }

    // Spent: the next one is answered and carried out.
    const KVEL21DataPacket r = m_panel->one(work);
    QCOMPARE(int(r.replyKind), 0);
    QCOMPARE(int(r.status & (Working | Error)), int(Working));
    const double left = m_panel->pollUntilIdle().fixedValue();
    QCOMPARE(left, order ? m_panel->one(request(0, 1)).fixedValue() : 0.0);
    QCOMPARE(m_panel->one(request(0, 5)).integerValue(), order ? 1u : 0u);
    status = m_sim->status();
    QVERIFY2(!status.contains("armed") && status.contains(QStringLiteral(", unloads %1,").arg(unloads + (order ? 0 : 1))),
             qPrintable(status));
}

void TestW250Sim::offsetMovesTheReadingOnly_data()
{
    QTest::addColumn<int>("decimals");
    QTest::addColumn<double>("held");   // the true weight
    QTest::addColumn<int>("offset");

    // The empty band is 1 % of the 50 kg capacity: the reading crosses it, the
    // hopper-empty status stays with the true weight.
    QTest::newRow("empty, reads full") << 3 << 0.4 << 1000;
    QTest::newRow("full, reads empty") << 3 << 0.6 << -200;
    QTest::newRow("one decimal") << 1 << 2.5 << -3;
}

void TestW250Sim::offsetMovesTheReadingOnly()
{
    QFETCH(int, decimals);
    QFETCH(double, held);
    QFETCH(int, offset);
    QVERIFY(startPair());
    const double division = std::pow(10.0, -decimals);
    const auto divisions = [&](const KVEL21DataPacket &r) { return std::llround(r.fixedValue() / division); };
    QCOMPARE(m_panel->one(request(64, 0, true, decimals)).integerValue(), quint32(decimals));
    QVERIFY(m_sim->command(QStringLiteral("weight %1").arg(held), "hopper weight"));
    const KVEL21DataPacket before = m_panel->one(request(0, 0));
    QVERIFY(m_sim->command(QStringLiteral("offset %1").arg(offset), "off the true weight"));
    QVERIFY2(m_sim->status().contains(QStringLiteral("armed [offset %1%2").arg(offset > 0 ? "+" : "").arg(offset)),
             qPrintable(m_sim->lines().last()));

    KVEL21DataPacket r = m_panel->one(request(0, 0));
    QCOMPARE(int(r.data3), decimals);
    QCOMPARE(divisions(r), std::llround(held / division) + offset);
    QCOMPARE(int(r.status), int(before.status));

    // What leaves the hopper is the true weight; the reading stays off by as much.
    QCOMPARE(int(m_panel->one(request(38, 0, true)).status & Working), int(Working));
    r = m_panel->pollUntilIdle();
    QCOMPARE(divisions(r), qint64(offset));
    QCOMPARE(int(r.status & HopperEmpty), int(HopperEmpty));
    const QString status = m_sim->status();
    QVERIFY2(status.contains(QStringLiteral(", unloads 1, unloaded %1").arg(held, 0, 'f', 6)), qPrintable(status));

    QVERIFY(m_sim->command("offset 0", "reads the true weight"));
    QCOMPARE(m_panel->one(request(0, 0)).fixedValue(), 0.0);
}

void TestW250Sim::echoPutsCopiesOnTheLine_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("armed");
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("percent"); // 0: the next answer only

    QTest::newRow("the next answer") << "echo 150" << "echo 150 ms" << 150 << 0;
    QTest::newRow("a share of answers") << "echo 0 25" << "echo 0 ms 25 %" << 0 << 25;
}

void TestW250Sim::echoPutsCopiesOnTheLine()
{
    QFETCH(QString, command);
    QFETCH(QString, armed);
    QFETCH(int, ms);
    QFETCH(int, percent);
    m_sim = std::make_unique<SimulatorProcess>();
    QVERIFY(m_sim->start(linkPath()));
    RawLine line;
    QVERIFY(line.open(linkPath()));
    QVERIFY(m_sim->command(command, "sent again"));
    QVERIFY2(m_sim->status().contains("armed [" + armed + "]"), qPrintable(m_sim->lines().last()));

    // Each request writes its own dose weight, so that its answer carries its
    // number and a copy tells whose it is.
    constexpr int shareRequests = 200;
    QHash<int, QByteArray> answers;
    QHash<int, qint64> askedUs;
    QList<int> copies;
    QElapsedTimer clock;
    clock.start();
    QString fault;
    const auto exchange = [&](int i) {
        askedUs.insert(i, clock.nsecsElapsed() / 1000);
        if (!line.send(request(32, 0, true, i / 1000.0, 3)))
            return false;
        for (;;) {
            const QByteArray frame = line.next();
            KVEL21DataPacket p;
            if (p.decodeReply(reinterpret_cast<const quint8 *>(frame.constData()), int(frame.size())) != KVEL21ReplySize) {
                fault = QStringLiteral("no answer to %1").arg(i);
                return false;
            }
            const int number = int(std::lround(p.fixedValue() * 1000));
            if (number == i && !answers.contains(i)) {
                answers.insert(i, frame);
                return true;
            }
            // Anything else is a copy of an earlier answer: once, byte for byte, not before its time.
            if (!answers.contains(number) || copies.contains(number) || frame != answers.value(number)
                || clock.nsecsElapsed() / 1000 - askedUs.value(number) < qint64(ms) * 1000) {
                fault = QStringLiteral("frame %1 unexpected while asking %2 (copies %3)")
                            .arg(number).arg(i).arg(copies.size());
                return false;
            }
            copies << number;
        }
    };
    // The copy of the next answer comes while the panel goes on asking; the
    // asking goes on long enough for a wrong copy of the answer after it.
    int i = 1;
    for (;; ++i) {
        const bool enough = percent ? i > shareRequests
                                    : !copies.isEmpty() && clock.elapsed() > askedUs.value(2) / 1000 + ms + 300;
        if (enough || clock.elapsed() > transactionBoundMs)
            break;
        QVERIFY2(exchange(i), qPrintable(fault));
    }
    if (percent) {
        const int expected = shareRequests * percent / 100;
        QVERIFY2(copies.size() >= expected / 2 && copies.size() <= expected * 3 / 2, qPrintable(QString::number(copies.size())));
    } else {
        QCOMPARE(copies, QList<int>{1});
    }

    // Ended: no answer after it is copied; one from before may still come.
    QVERIFY(m_sim->command("echo off", "no answer sent again"));
    const int firstAfter = i;
    for (const int end = i + 50; i < end; ++i)
        QVERIFY2(exchange(i), qPrintable(fault));
    QVERIFY(copies.isEmpty() || *std::max_element(copies.cbegin(), copies.cend()) < firstAfter);
    QVERIFY(!m_sim->status().contains("armed"));
}

void TestW250Sim::panelMayCloseAndReopen()
{
    QVERIFY(startPair());
    QVERIFY(m_sim->command("weight 4.5", "hopper weight"));
    m_panel->close();
    m_panel = std::make_unique<PanelLink>();
    QVERIFY(m_panel->open(linkPath()));
    QCOMPARE(m_panel->one(request(0, 0)).fixedValue(), 4.5);
    QCOMPARE(m_sim->process().state(), QProcess::Running);
}

void TestW250Sim::quitKeepsStateAndRemovesLink()
{
    const QString state = m_dir.filePath("eeprom.txt");
    QFile::remove(state);
    QVERIFY(startPair({"--state", state}));
    QCOMPARE(m_panel->one(request(32, 0, true, 7.25, 3)).fixedValue(), 7.25);
    // End of input alone does not stop it. The end is there before the next
    // request, so the simulator has met it by the time it answers that one,
    // and an answer to the request after shows it still serving the line.
    m_sim->process().closeWriteChannel();
    QCOMPARE(m_panel->one(request(32, 0)).fixedValue(), 7.25);
    QCOMPARE(m_panel->one(request(32, 0)).fixedValue(), 7.25);
    QCOMPARE(m_sim->process().state(), QProcess::Running);
    m_panel->close();
    m_sim->process().terminate();
    QVERIFY(m_sim->process().waitForFinished(exitBoundMs));
    QCOMPARE(m_sim->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_sim->process().exitCode(), 0);
    QVERIFY(!QFileInfo::exists(linkPath()) && !QFileInfo(linkPath()).isSymLink());

    QVERIFY(startPair({"--state", state}));
    QCOMPARE(m_panel->one(request(32, 0)).fixedValue(), 7.25);
    m_panel->close();
    QVERIFY(m_sim->command("quit", "quitting"));
    QVERIFY(m_sim->process().waitForFinished(exitBoundMs));
    QCOMPARE(m_sim->process().exitCode(), 0);
    QVERIFY(!QFileInfo(linkPath()).isSymLink());
}

void TestW250Sim::overlongConsoleLineIsDroppedWhole()
{
    // Longer than the console keeps, in the console's read size: the whole
    // line goes, its last word included, and the console goes on.
    QVERIFY(startPair());
    m_sim->process().write(QByteArray(9 * 512, 'x') + "quit\n");
    QVERIFY(m_sim->command("status", "weight"));
    // Refused on standard error; the answer to status shows it was read.
    m_sim->process().write("quit now\n");
    QVERIFY(m_sim->command("status", "weight"));
    QCOMPARE(m_sim->process().state(), QProcess::Running);
    const QString refused = QStringLiteral("w250sim: quit takes no argument, not \"now\"\n");
    QString errors;
    QTRY_VERIFY_WITH_TIMEOUT(
        (errors += QString::fromLocal8Bit(m_sim->process().readAllStandardError())).contains(refused), lineBoundMs);
    QCOMPARE(errors.count(QStringLiteral("w250sim: console line too long, dropped\n")), 1);
    QVERIFY2(errors.contains(refused), qPrintable(errors));
    QCOMPARE(m_panel->one(request(0, 0)).replyKind, quint8(0));
}

void TestW250Sim::ttyComesBackAfterACablePull()
{
    // The device is a udev name for a USB adapter: a symlink to its pty. The
    // adapter goes, the name with it, and another comes up under that name.
    DeviceName name(m_dir.filePath("ttyUSB0"));
    const QString path = name.path();
    auto first = std::make_unique<PtyPair>();
    QVERIFY(name.plug(*first));
    m_sim = std::make_unique<SimulatorProcess>();
    QVERIFY(m_sim->startOnTty(path));
    QVERIFY(unitAnswered(*first));

    QVERIFY(name.unplug());
    first.reset();
    QVERIFY(m_sim->waitForLine(QStringLiteral("w250sim: line %1 lost (").arg(path)));
    QVERIFY2(m_sim->lines().last().trimmed().endsWith("); reopening"), qPrintable(m_sim->lines().last()));
    QCOMPARE(m_sim->process().state(), QProcess::Running);

    PtyPair second;
    QVERIFY(name.plug(second));
    QVERIFY(m_sim->waitForLine(QStringLiteral("w250sim: line %1 open again").arg(path)));
    QVERIFY(unitAnswered(second));
}

QTEST_GUILESS_MAIN(TestW250Sim)
#include "tst_w250sim.moc"
