/*
 * Tests the Modbus server from outside, over real TCP connections on loopback. started() brings up
 * a server on a free port, publish() hands it a snapshot of line values, and the clients read that
 * snapshot back as input registers or write the pause coil. The server's signals reach the test
 * through a Received object and need a running event loop. Well-formed requests go through
 * libmodbus, while bare sockets send what it would not. After refused or broken requests the cases
 * read a known register again, to see that the server still answers.
 */
#include "modbusserver.h"

#include <modbus/modbus.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A libmodbus client of the server on loopback; blocking, as a SCADA's is.
struct Client
{
    // Connects right away and keeps the outcome in connected for the test to check. A request
    // waits up to 5 s for its answer. The object owns ctx and frees it when destroyed, so it must
    // not be copied; lists of clients hold pointers.
    explicit Client(quint16 port, int unit = 1)
        : ctx(modbus_new_tcp("127.0.0.1", port))
    {
        modbus_set_slave(ctx, unit);
        modbus_set_response_timeout(ctx, 5, 0);
        connected = modbus_connect(ctx) == 0;
    }
    ~Client()
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    // The registers from address, or an empty list with errno as libmodbus left it.
    QVector<quint16> read(int address, int count)
    {
        // One request can carry at most 125 registers by the Modbus standard, so a larger count
        // fails here and gives the empty list.
        QVector<quint16> r(count);
        if (modbus_read_input_registers(ctx, address, count, r.data()) != count)
            return {};
        return r;
    }
    modbus_t *ctx;
    bool connected = false;
};

// A bare socket to loopback, for what no proper client sends.
int rawConnection(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the server closed fd within ms (whatever it sent before).
bool closedByServer(int fd, int ms)
{
    QElapsedTimer clock;
    clock.start();
    char buffer[512];
    while (clock.elapsed() < ms) {
        // Waits in steps of 100 ms so that the total stays near ms. Data sent earlier is read and
        // dropped, since the end of the stream comes only after it. A return of 0 is an orderly
        // close and a negative one a reset; both count as closed. fd itself stays open for the
        // caller.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

float floatAt(const QVector<quint16> &r, int at)
{
    return modbus_get_float_abcd(r.constData() + at); // high word first
}

// Joins two registers, high word first: 0x0001 and 0x2345 give 0x00012345.
quint32 u32At(const QVector<quint16> &r, int at)
{
    return (quint32(r.at(at)) << 16) | r.at(at + 1);
}

ModbusLineValues twoDosers()
{
    ModbusLineValues v;
    // Chosen above 65535, so that the 16-bit heartbeat register has to wrap: 70001 becomes 4465.
    v.kernelPasses = 70001;
    v.lineState = 0;
    v.batchNumber = 0x00012345;
    v.workSeconds = 95;
    ModbusDoserValues a;
    a.busAddress = 1;
    a.connected = true;
    a.workPhase = 3;
    a.decimals = 3;
    a.weightInHopper = 1.235;
    a.lastDose = 9.998;
    a.doneWeight = 120.5;
    a.batchWeight = 250;
    a.portionWeight = 10;
    a.portionsCounted = 12;
    ModbusDoserValues b;
    b.busAddress = 2;
    b.connected = false;
    b.errorPresent = true;
    b.errorCode = 5;
    b.decimals = 1;
    b.doneWeight = -0.0;
    v.dosers = {a, b};
    return v;
}

// The server's signals as its owner gets them: queued into this thread.
struct Received : QObject
{
    explicit Received(ModbusServer *server)
    {
        connect(server, &ModbusServer::pauseRequested, this, [this](const QString &c) { pauses << c; });
        connect(server, &ModbusServer::message, this, [this](const QString &m) { messages << m; });
    }
    QStringList pauses;
    QStringList messages;
};

} // namespace

class TestModbusServer : public QObject
{
    Q_OBJECT
private slots:
    void settings_data();
    void settings();
    void readsOneSnapshot();
    void requestsOutsideTheMap_data();
    void requestsOutsideTheMap();
    void pauseCoil();
    void ninthClientIsRefused();
    void hostileClientsLeaveItAnswering();
    void mbpollReadsTheMap();

private:
    std::unique_ptr<ModbusServer> started(bool pauseWrites = false, int idleSeconds = 60)
    {
        // Port 0 lets the system choose a free one, which the tests then ask for with port(), so
        // runs side by side don't collide. The empty unit text takes the default, which answers
        // the unit 1 that Client uses.
        ModbusSettings s = modbusSettings(QStringLiteral("127.0.0.1:0"), {}, QString::number(idleSeconds),
                                          pauseWrites ? QStringLiteral("pause") : QString());
        auto server = std::make_unique<ModbusServer>(s);
        QString error;
        // A failed start only prints the reason; the server is returned regardless, and the test
        // using it fails on its own checks.
        if (!server->start(&error))
            qWarning() << error;
        return server;
    }
};

void TestModbusServer::settings_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("idle");
    QTest::addColumn<QString>("write");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("why");

    // No listen address means switched off, which is no mistake and gives no refusal. A value that
    // can't be used also leaves the server disabled, but then refusal names the variable to
    // correct.
    QTest::newRow("off by default") << "" << "" << "" << "" << false << "";
    QTest::newRow("on") << "127.0.0.1:1502" << "" << "" << "" << true << "";
    QTest::newRow("pause writes") << "0.0.0.0:1502" << "7" << "30" << "pause" << true << "";
    QTest::newRow("no port") << "127.0.0.1" << "" << "" << "" << false << "BATCHPANEL_MODBUS_LISTEN";
    QTest::newRow("port too big") << "127.0.0.1:70000" << "" << "" << "" << false << "BATCHPANEL_MODBUS_LISTEN";
    QTest::newRow("unit 0") << "127.0.0.1:1502" << "0" << "" << "" << false << "BATCHPANEL_MODBUS_UNIT";
    QTest::newRow("idle 0") << "127.0.0.1:1502" << "" << "0" << "" << false << "BATCHPANEL_MODBUS_IDLE_S";
    QTest::newRow("other writes") << "127.0.0.1:1502" << "" << "" << "start" << false << "BATCHPANEL_MODBUS_WRITE";
}

void TestModbusServer::settings()
{
    QFETCH(QString, listen);
    QFETCH(QString, unit);
    QFETCH(QString, idle);
    QFETCH(QString, write);
    QFETCH(bool, enabled);
    QFETCH(QString, why);
    const ModbusSettings s = modbusSettings(listen, unit, idle, write);
    QCOMPARE(s.enabled, enabled);
    QCOMPARE(s.refusal.contains(why), true);
    // contains() is true for an empty why, so this second check is what makes the good rows insist
    // on an empty refusal.
    QCOMPARE(s.refusal.isEmpty(), why.isEmpty());
    if (enabled)
        QCOMPARE(s.pauseWrites, write == QLatin1String("pause"));
}

void TestModbusServer::readsOneSnapshot()
{
    auto server = started();
    QVERIFY(server->port() != 0);
    server->publish(twoDosers());
    Client client(server->port());
    QVERIFY(client.connected);
    // A single request covers the line's registers and both doser blocks, so the values come from
    // one answer and can't mix two snapshots.
    const QVector<quint16> r = client.read(0, ModbusMap::FirstDoserBlock + 2 * ModbusMap::doserBlockSize);
    QCOMPARE(r.size(), ModbusMap::FirstDoserBlock + 2 * ModbusMap::doserBlockSize);
    QCOMPARE(r.at(ModbusMap::MapVersion), ModbusMap::version);
    QCOMPARE(r.at(ModbusMap::Heartbeat), quint16(70001 & 0xFFFF));
    QCOMPARE(r.at(ModbusMap::LineState), quint16(0));
    QCOMPARE(u32At(r, ModbusMap::BatchNumber), 0x00012345u);
    QCOMPARE(u32At(r, ModbusMap::WorkSeconds), 95u);

    const int a = ModbusMap::FirstDoserBlock, b = a + ModbusMap::doserBlockSize;
    QCOMPARE(r.at(a + ModbusMap::BusAddress), quint16(1));
    QCOMPARE(r.at(a + ModbusMap::Connected), quint16(1));
    QCOMPARE(r.at(a + ModbusMap::WorkPhase), quint16(3));
    QCOMPARE(floatAt(r, a + ModbusMap::WeightInHopper), 1.235f);
    // A weight takes two registers as a float and two more as a signed whole number scaled by the
    // doser's decimals: 1.235 with 3 decimals is 1235.
    QCOMPARE(qint32(u32At(r, a + ModbusMap::WeightInHopper + 2)), 1235);
    QCOMPARE(qint32(u32At(r, a + ModbusMap::DoneWeight + 2)), 120500);
    QCOMPARE(floatAt(r, a + ModbusMap::BatchWeight), 250.0f);
    QCOMPARE(u32At(r, a + ModbusMap::PortionsCounted), 12u);
    QCOMPARE(r.at(b + ModbusMap::BusAddress), quint16(2));
    QCOMPARE(r.at(b + ModbusMap::Connected), quint16(0));
    QCOMPARE(r.at(b + ModbusMap::ErrorPresent), quint16(1));
    QCOMPARE(r.at(b + ModbusMap::ErrorCode), quint16(5));
    QCOMPARE(r.at(b + ModbusMap::Decimals), quint16(1));

    // The change counter moves with the block's values, not with every snapshot.
    const quint16 first = r.at(a + ModbusMap::ChangeCounter), second = r.at(b + ModbusMap::ChangeCounter);
    ModbusLineValues v = twoDosers();
    v.kernelPasses += 1;
    // Here only kernelPasses differs, so neither counter may move; the next publish changes the
    // second doser's weight and must move that block's counter by one.
    server->publish(v);
    v.dosers[1].weightInHopper = 0.4;
    server->publish(v);
    const QVector<quint16> after = client.read(0, ModbusMap::FirstDoserBlock + 2 * ModbusMap::doserBlockSize);
    QCOMPARE(after.at(ModbusMap::Heartbeat), quint16((70002) & 0xFFFF));
    QCOMPARE(after.at(a + ModbusMap::ChangeCounter), first);
    // The cast keeps the expected value in 16 bits, so that 65535 is followed by 0 as in the
    // register.
    QCOMPARE(after.at(b + ModbusMap::ChangeCounter), quint16(second + 1));
}

void TestModbusServer::requestsOutsideTheMap_data()
{
    QTest::addColumn<int>("what");  // 0 input registers, 1 holding registers, 2 write register, 3 write coil
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("error"); // libmodbus's errno for the exception

    // Two registers are read from the last valid address, so the first exists and the second
    // doesn't; the whole request is refused.
    QTest::newRow("beyond the map") << 0 << ModbusMap::registerCount - 1 << 1 << int(EMBXILADD);
    QTest::newRow("holding registers") << 1 << 0 << 1 << int(EMBXILFUN);
    QTest::newRow("write register") << 2 << 0 << 1 << int(EMBXILFUN);
    QTest::newRow("coil with writes off") << 3 << 0 << 1 << int(EMBXILFUN);
    // A request for a unit the server doesn't serve is answered with the gateway exception, so the
    // client needn't wait for its time-out.
    QTest::newRow("another unit") << 0 << 0 << 9 << int(EMBXGTAR);
}

void TestModbusServer::requestsOutsideTheMap()
{
    QFETCH(int, what);
    QFETCH(int, address);
    QFETCH(int, unit);
    QFETCH(int, error);
    auto server = started();
    Client client(server->port(), unit);
    QVERIFY(client.connected);
    quint16 r[4] = {};
    // Cleared so that the value checked below can only come from this call.
    errno = 0;
    int rc = -1;
    switch (what) {
    case 0: rc = modbus_read_input_registers(client.ctx, address, 2, r); break;
    case 1: rc = modbus_read_registers(client.ctx, address, 2, r); break;
    case 2: rc = modbus_write_register(client.ctx, address, 1); break;
    case 3: rc = modbus_write_bit(client.ctx, address, 1); break;
    }
    QCOMPARE(rc, -1);
    QCOMPARE(errno, error);
    // Uses a new connection with the right unit, to show that the refusal left the server working.
    Client after(server->port());
    QCOMPARE(after.read(0, 1).value(0), ModbusMap::version);
}

void TestModbusServer::pauseCoil()
{
    auto server = started(true);
    Received got(server.get());
    Client client(server->port());
    QVERIFY(client.connected);
    // Writing 0 is accepted, so the call reports one coil written, but it asks for no pause. The
    // count of exactly 1 after the next write confirms that.
    QCOMPARE(modbus_write_bit(client.ctx, 0, 0), 1); // 0 does nothing
    QCOMPARE(modbus_write_bit(client.ctx, 0, 1), 1);
    QTRY_COMPARE_WITH_TIMEOUT(got.pauses.size(), 1, 5000);
    // The signal carries the client's address and port; the port is picked by the system, so only
    // the start is compared.
    QVERIFY(got.pauses.first().startsWith(QStringLiteral("127.0.0.1:")));
    QTRY_VERIFY(!got.messages.isEmpty());
    QVERIFY2(got.messages.last().contains(QStringLiteral("пауза по запросу 127.0.0.1:")), qPrintable(got.messages.last()));
    errno = 0;
    // Coil 0 is the only one here: its neighbour gives an address error, while with writes off
    // even coil 0 gives a function error.
    QCOMPARE(modbus_write_bit(client.ctx, 1, 1), -1);
    QCOMPARE(errno, int(EMBXILADD));
    // The coil holds no state: a second 1 without a 0 between them asks for a pause again.
    QCOMPARE(modbus_write_bit(client.ctx, 0, 1), 1); // a pulse: pauses again
    QTRY_COMPARE_WITH_TIMEOUT(got.pauses.size(), 2, 5000);
}

void TestModbusServer::ninthClientIsRefused()
{
    auto server = started();
    Received got(server.get());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < ModbusServer::maxClients; ++i) {
        clients.push_back(std::make_unique<Client>(server->port()));
        // The system completes a connection before the server has taken it up, so connecting alone
        // proves nothing. An answered read does, and the next connection is then surely over the
        // limit.
        QCOMPARE(clients.back()->read(0, 1).value(0), ModbusMap::version); // served, so counted
    }
    const int ninth = rawConnection(server->port());
    QVERIFY(ninth >= 0); // the system accepts it, the server closes it at once
    QVERIFY(closedByServer(ninth, 5000));
    ::close(ninth);
    // The refusal was noticed on the socket, but its message travels through the event queue, so
    // this waits for it.
    QTRY_COMPARE_WITH_TIMEOUT(got.messages.size(), 1, 5000);
    QVERIFY(got.messages.first().contains(QStringLiteral("отклонён")));
    const int tenth = rawConnection(server->port());
    QVERIFY(closedByServer(tenth, 5000));
    ::close(tenth);
    // Delivers what the tenth connection may have queued; without it a second message could go
    // unseen and the count would pass wrongly.
    QCoreApplication::processEvents();
    QCOMPARE(got.messages.size(), 1); // once a minute at most

    clients.pop_back();
    // The server learns of the closed connection a little later, so a new client is tried until
    // one gets in. A refused one reads an empty list, whose value(0) is 0 and not the map version.
    QTRY_VERIFY_WITH_TIMEOUT(Client(server->port()).read(0, 1).value(0) == ModbusMap::version, 5000);
}

void TestModbusServer::hostileClientsLeaveItAnswering()
{
    // Idle clients are dropped after 5 s: long enough that a loaded machine
    // never stalls the good client that long between its reads.
    auto server = started(true, 5);
    server->publish(twoDosers());
    Client good(server->port());
    QVERIFY(good.connected);
    QCOMPARE(good.read(0, 1).value(0), ModbusMap::version);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::minstd_rand random(42);

    // Random bytes, bounded: each connection gets an exception, a close, or waits for more.
    for (int round = 0; round < 40; ++round) {
        const int fd = rawConnection(server->port());
        QVERIFY(fd >= 0);
        // Room for the header a round that writes one needs.
        QByteArray noise(int(random() % 300) + (round % 2 ? 7 : 1), Qt::Uninitialized);
        for (char &c : noise)
            c = char(random());
        if (round % 2) { // an MBAP header that passes, with a random body
            noise[2] = 0;
            noise[3] = 0;
            noise[4] = 0;
            // The length field counts what follows it, the unit byte included, so 6 is subtracted:
            // 7 bytes give 1. Above 256 bytes it stays at 250 and the rest arrives as the start of
            // another frame.
            noise[5] = char(qMin(noise.size() - 6, 250));
            noise[6] = 1;
        }
        // The server may already have closed the connection, so the result is ignored, and
        // MSG_NOSIGNAL keeps such a send from ending the test with SIGPIPE.
        [[maybe_unused]] const ssize_t n = ::send(fd, noise.constData(), size_t(noise.size()), MSG_NOSIGNAL);
        ::close(fd);
        QCOMPARE(good.read(0, 1).value(0), ModbusMap::version);
    }
    // A truncated frame, then nothing: dropped after the idle time-out.
    const int truncated = rawConnection(server->port());
    // The length field promises 6 bytes, but only the unit and the function code follow, so the
    // server has to wait for 4 that never come.
    const char half[] = {0, 1, 0, 0, 0, 6, 1, 4};
    QCOMPARE(::send(truncated, half, sizeof half, MSG_NOSIGNAL), ssize_t(sizeof half));
    const int silent = rawConnection(server->port());
    QCOMPARE(good.read(0, 1).value(0), ModbusMap::version);
    // The limit is far above the 5 s idle time, to allow for a slow machine; the call returns as
    // soon as the close is seen.
    QVERIFY(closedByServer(truncated, 30000));
    QVERIFY(closedByServer(silent, 30000));
    ::close(truncated);
    ::close(silent);
    // The earlier client sent nothing during these waits and may have been dropped as idle itself,
    // so a new one does the last read. It finds the first doser's bus address as published at the
    // start.
    Client fresh(server->port());
    QCOMPARE(fresh.read(ModbusMap::FirstDoserBlock, 1).value(0), quint16(1));
}

void TestModbusServer::mbpollReadsTheMap()
{
    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    if (mbpoll.isEmpty())
        QSKIP("mbpoll is not installed (scripts/test installs it)");
    auto server = started();
    server->publish(twoDosers());
    QProcess poll;
    // -t 3 selects input registers, and -1 makes mbpoll ask once and end; otherwise it would keep
    // polling until waitForFinished gave up.
    poll.start(mbpoll, {"-m", "tcp", "-a", "1", "-r", "1", "-c", "12", "-t", "3", "-1", "127.0.0.1", "-p",
                        QString::number(server->port())});
    QVERIFY(poll.waitForFinished(20000));
    const QString out = QString::fromLocal8Bit(poll.readAllStandardOutput());
    QCOMPARE(poll.exitCode(), 0);
    // "[N]: value" with N the 1-based reference, as -r 1 reads address 0.
    const auto value = [&out](int reference) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\\[%1\\]:\\s+(-?\\d+)").arg(reference)).match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    QCOMPARE(value(1), int(ModbusMap::version));
    QCOMPARE(value(3), 0);           // line state: work
    // The number sits at addresses 3 and 4, high word first, so reference 5 shows the low half of
    // 0x00012345.
    QCOMPARE(value(5), 0x2345);      // batch number, low word
    QCOMPARE(value(11), 1);          // the first doser's bus address
}

QTEST_GUILESS_MAIN(TestModbusServer)
#include "tst_modbusserver.moc"
