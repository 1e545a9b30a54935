// The panel's Modbus TCP server during whole batches against the doser
// simulator: what a SCADA reads equals the panel and the stored record, the
// pause coil pauses the line only when allowed, and hostile clients on
// loopback leave the server answering and the batch record undisturbed.
#include "panelharness.h"

#include "modbusregistermap.h"
#include "delivered.h"
#include "simulatorprocess.h"

#include <modbus/modbus.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The port the panel's server took, from its line in the message log.
quint16 modbusPort(Line &line)
{
    // The tests ask for port 0, so the system picks a free one and its number has to be taken from
    // the log.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Modbus TCP: 127\\.0\\.0\\.1:(\\d+)")).match(logText(line));
    // 0 stands for a log without that line; the server cannot be reached on it.
    return m.hasMatch() ? quint16(m.captured(1).toUInt()) : 0;
}

// A blocking libmodbus client that owns its context, so a copy would free the context twice. Its
// calls hold up the test's thread without running the Qt event loop, so an answer arrives in time
// only if the server does not depend on that loop.
struct Scada
{
    explicit Scada(quint16 port)
        : ctx(modbus_new_tcp("127.0.0.1", port))
    {
        modbus_set_response_timeout(ctx, 5, 0);
        modbus_set_slave(ctx, 1);
        // The constructor cannot report a failure, so a test has to check this flag before it
        // reads or writes.
        connected = modbus_connect(ctx) == 0;
    }
    ~Scada()
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // Takes registers 0 to the end of the first doser's block in one request, so all values come
    // from one answer. A failed or short read gives an empty vector; value() on it yields 0, which
    // lets the polling checks simply try again.
    QVector<quint16> read()
    {
        QVector<quint16> r(ModbusMap::FirstDoserBlock + ModbusMap::doserBlockSize);
        if (modbus_read_input_registers(ctx, 0, int(r.size()), r.data()) != r.size())
            return {};
        return r;
    }
    modbus_t *ctx;
    bool connected = false;
};

// Joins two registers, high word first: 1 and 4464 give 65536 + 4464 = 70000. Both at and at + 1
// must lie inside r, so r has to come from a read that succeeded.
quint32 u32At(const QVector<quint16> &r, int at)
{
    return (quint32(r.at(at)) << 16) | r.at(at + 1);
}

// Turns an offset within a doser's block into a register address, for the first doser.
int doser(int offset)
{
    return ModbusMap::FirstDoserBlock + offset;
}

// Noise a hostile client sends: random bytes, half of them behind a header that passes.
void sendNoise(quint16 port, std::minstd_rand &random, bool truncated)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        // 8 to 207 bytes; they start uninitialized and the loop below fills each one.
        QByteArray noise(int(random() % 200) + 8, Qt::Uninitialized);
        for (char &c : noise)
            c = char(random());
        if (truncated) {
            // The length field announces 6 bytes but only 3 follow (01 04 00), so the server is
            // left with an incomplete request when the socket closes.
            noise = QByteArray::fromHex("000100000006010400"); // a read cut short
        }
        // The server may already have dropped the connection; MSG_NOSIGNAL turns that into an
        // error return, where SIGPIPE would end the whole test program.
        [[maybe_unused]] const ssize_t n = ::send(fd, noise.constData(), size_t(noise.size()), MSG_NOSIGNAL);
    }
    ::close(fd);
}

} // namespace

class TestModbusPanel : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void scadaSeesTheBatch();
    void pauseCoilPausesTheLine();
};

// Qt Test runs this after each test function, also one that a failed check ended early, so the
// permission to write does not leak into a test that expects a refusal.
void TestModbusPanel::cleanup()
{
    qunsetenv("BATCHPANEL_MODBUS_LISTEN");
    qunsetenv("BATCHPANEL_MODBUS_WRITE");
}

void TestModbusPanel::scadaSeesTheBatch()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 11);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_MODBUS_LISTEN", "127.0.0.1:0");
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    const quint16 port = modbusPort(*line);
    QVERIFY2(port != 0, qPrintable(logText(*line)));
    Scada scada(port);
    QVERIFY(scada.connected);

    // The snapshot of the first pass after the doser's parameters were read.
    QTRY_COMPARE_WITH_TIMEOUT(scada.read().value(doser(ModbusMap::Connected)), quint16(1), eventBoundMs);
    QVector<quint16> r = scada.read();
    QCOMPARE(r.value(ModbusMap::MapVersion), ModbusMap::version);
    QCOMPARE(r.value(ModbusMap::LineState), quint16(STOP_STATE));
    QCOMPARE(r.value(doser(ModbusMap::BusAddress)), quint16(1));
    // A live panel: the heartbeat moves.
    const quint16 beat = r.value(ModbusMap::Heartbeat);
    QTRY_VERIFY_WITH_TIMEOUT(scada.read().value(ModbusMap::Heartbeat) != beat, eventBoundMs);

    enterBatch(*line, QStringLiteral("25"), QStringLiteral("5"), QStringLiteral("0.1"));
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    // Read during the work: the state, the batch and the weights as the panel has them.
    QTRY_VERIFY_WITH_TIMEOUT(u32At(scada.read(), doser(ModbusMap::PortionsCounted)) >= 1, batchBoundMs);
    r = scada.read();
    QCOMPARE(r.value(ModbusMap::LineState), quint16(WORK_STATE));
    QCOMPARE(u32At(r, ModbusMap::BatchNumber), 1u);
    QCOMPARE(modbus_get_float_abcd(r.constData() + doser(ModbusMap::BatchWeight)), 25.0f);
    QCOMPARE(qint32(u32At(r, doser(ModbusMap::PortionWeight) + 2)), 5000);

    // Hostile clients meanwhile, and the coil that writes are off for.
    std::minstd_rand random(7);
    for (int i = 0; i < 30; ++i)
        sendNoise(port, random, i % 5 == 0);
    errno = 0;
    QCOMPARE(modbus_write_bit(scada.ctx, 0, 1), -1);
    QCOMPARE(errno, int(EMBXILFUN));

    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    if (!mbpoll.isEmpty()) {
        QProcess poll;
        poll.start(mbpoll, {"-m", "tcp", "-a", "1", "-r", "1", "-c", "42", "-t", "3", "-1", "127.0.0.1", "-p",
                            QString::number(port)});
        QVERIFY(QTest::qWaitFor([&] { return poll.state() == QProcess::NotRunning; }, eventBoundMs));
        const QString out = QString::fromLocal8Bit(poll.readAllStandardOutput());
        QCOMPARE(poll.exitCode(), 0);
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("\\[1\\]:\\s+1\\b"))), qPrintable(out));
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("\\[4\\]:\\s+0\\b"))), qPrintable(out)); // batch 1, high word
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("\\[11\\]:\\s+1\\b"))), qPrintable(out)); // bus address
    }

    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    const DoserInfo info = line->controller()->doserInfo(0);
    QTRY_COMPARE_WITH_TIMEOUT(scada.read().value(ModbusMap::LineState), quint16(STOP_STATE), eventBoundMs);
    r = scada.read();
    const double done = info.haveDoneWeight;
    QCOMPARE(qint32(u32At(r, doser(ModbusMap::DoneWeight) + 2)), qint32(qRound64(done * 1000)));
    QCOMPARE(modbus_get_float_abcd(r.constData() + doser(ModbusMap::DoneWeight)), float(done));
    QCOMPARE(u32At(r, doser(ModbusMap::PortionsCounted)), info.portionsCounted);
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));

    // The record is what the doser delivered, the noise notwithstanding.
    const QList<QStringList> rows = storeRows(roots, doserRowSql);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][5], QString::number(done, 'f', 3));
    compareWithDelivered(done, sim);
}

void TestModbusPanel::pauseCoilPausesTheLine()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 12);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_MODBUS_LISTEN", "127.0.0.1:0");
    qputenv("BATCHPANEL_MODBUS_WRITE", "pause");
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    Scada scada(modbusPort(*line));
    QVERIFY(scada.connected);

    // In stop the coil changes nothing.
    QCOMPARE(modbus_write_bit(scada.ctx, 0, 1), 1);
    QTRY_VERIFY_WITH_TIMEOUT(logText(*line).contains(QStringLiteral("пауза по запросу 127.0.0.1:")), eventBoundMs);
    QCOMPARE(line->controller()->currentLineState(), STOP_STATE);

    enterBatch(*line, QStringLiteral("25"), QStringLiteral("5"), QStringLiteral("0.1"));
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QCOMPARE(modbus_write_bit(scada.ctx, 0, 0), 1); // 0 does nothing
    QCOMPARE(modbus_write_bit(scada.ctx, 0, 1), 1);
    QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, eventBoundMs);
    QVERIFY(logText(*line).contains(QStringLiteral("ЗАДАНИЕ ПРИОСТАНОВЛЕНО № 1")));
    QTRY_COMPARE_WITH_TIMEOUT(scada.read().value(ModbusMap::LineState), quint16(PAUSE_STATE), eventBoundMs);

    // Resumed on the panel, the batch ends as any other.
    press(*line, "startButton");
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    const double done = line->controller()->doserInfo(0).haveDoneWeight;
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
    compareWithDelivered(done, sim);
}

QTEST_MAIN(TestModbusPanel)
#include "tst_modbuspanel.moc"
