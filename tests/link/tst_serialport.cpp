/*
 * Runs SerialPort against a pseudo-terminal, where the test plays the device on the master side
 * and the port opens the slave side by its path. Bytes written to the master come out of the
 * port's reads, and the port's writes are collected with readMaster. The descriptor from slaveFd
 * looks at the same terminal from outside, to count queued bytes and to compare settings. Timing
 * is checked with a firm lower limit and a loose upper one, because a busy machine may be late but
 * a time-out must not be early.
 */
#include "ptypair.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <sys/ioctl.h>
#include <termios.h>

namespace {

// The pty hands bytes from its master to the slave in a kernel worker, late
// on a busy machine; a test of what the port does with bytes that came waits
// until they have.
bool arrived(const PtyPair &pty, int count)
{
    // Asks for exactly count bytes, so nothing may read from the port meanwhile and the queue has
    // to be empty beforehand. Gives up with false after 10 s; a count of 0 holds at once.
    return QTest::qWaitFor([&] {
        int queued = 0;
        return ::ioctl(pty.slaveFd(), FIONREAD, &queued) == 0 && queued == count;
    }, 10000);
}

} // namespace

// Each case makes its own PtyPair and declares it before the port, so the port is destroyed, and
// thereby closed, while the terminal still exists.
class TestSerialPort : public QObject
{
    Q_OBJECT
private slots:
    void bytesBothWays()
    {
        PtyPair pty;
        QVERIFY(pty.isValid());
        SerialPort port;
        QVERIFY(port.open(pty.slavePath()));
        QVERIFY(port.isOpen());
        QCOMPARE(port.name(), pty.slavePath());

        // Every byte value, none translated on the way.
        QByteArray out;
        for (int i = 0; i < 256; ++i)
            out.append(char(i));
        QCOMPARE(port.write(out.constData(), int(out.size())), 256);
        QCOMPARE(pty.readMaster(256, 2000), out);

        // Includes the bytes a terminal in its usual mode would act on: carriage return, line
        // feed, XON (11) and XOFF (13), besides 00, FF and 7F.
        const QByteArray in = QByteArray::fromHex("c40d0a110013ff807f");
        QVERIFY(pty.writeMaster(in));
        QByteArray got(in.size(), '\0');
        QCOMPARE(port.read(got.data(), int(got.size())), int(in.size()));
        QCOMPARE(got, in);
    }

    void countIsTakenModulo65536()
    {
        PtyPair pty;
        SerialPort port(pty.slavePath());
        QVERIFY(port.isOpen());
        QByteArray big(4, 'x');
        // 65539 modulo 65536 is 3, so the 4-byte buffer is not overrun. Asking the master for up
        // to 10 bytes then shows that no more than 3 went out.
        QCOMPARE(port.write(big.constData(), 65536 + 3), 3);
        QCOMPARE(pty.readMaster(10, 300), QByteArray(3, 'x'));
        QCOMPARE(port.read(big.data(), 65536), 0); // zero bytes: returns at once
    }

    void readTimesOut_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QByteArray>("arriving");
        QTest::newRow("nothing, 50 ms") << 50 << QByteArray();
        QTest::newRow("nothing, 200 ms") << 200 << QByteArray();
        QTest::newRow("three of ten, 100 ms") << 100 << QByteArray("abc");
    }
    void readTimesOut()
    {
        QFETCH(int, timeout);
        QFETCH(QByteArray, arriving);
        PtyPair pty;
        SerialPort port(pty.slavePath());
        QVERIFY(port.setReadTimeout(timeout));
        QCOMPARE(port.readTimeout(), timeout);
        QVERIFY(pty.writeMaster(arriving));
        // The bytes must be queued before the clock starts, or their own delay could make read
        // return fewer than expected.
        QVERIFY(arrived(pty, int(arriving.size())));
        char buffer[10];
        QElapsedTimer clock;
        clock.start();
        // read keeps waiting for the full count until the time-out and then returns what it has:
        // three of ten give 3, not an error, and only after the whole 100 ms.
        QCOMPARE(port.read(buffer, 10), int(arriving.size()));
        QVERIFY2(clock.elapsed() >= timeout, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(clock.elapsed() < timeout + 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(QByteArray(buffer, int(arriving.size())), arriving);
    }

    void readAvailableTakesWhatCame()
    {
        PtyPair pty;
        SerialPort port(pty.slavePath());
        // Far longer than the test may take: the call must not wait for the rest.
        QVERIFY(port.setReadTimeout(60000));
        QVERIFY(pty.writeMaster("abc"));
        char buffer[16] = {};
        QElapsedTimer clock;
        clock.start();
        // Unlike read, this returns as soon as something has come, here 3 bytes of the 10 asked
        // for.
        QCOMPARE(port.readAvailable(buffer, 10), 3);
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(QByteArray(buffer, 3), QByteArray("abc"));

        // Never more than asked: the rest stays for the next call.
        QVERIFY(pty.writeMaster("0123456789"));
        QVERIFY(pty.writeMaster("ab"));
        QByteArray got;
        // The twelve bytes may come in pieces of any size, so the loop relies only on each call
        // giving 1 to 4 of them. The limit shrinks near the end, since asking when nothing is left
        // would wait out the 60 s.
        while (got.size() < 12) {
            const int n = port.readAvailable(buffer, qMin(4, 12 - int(got.size())));
            QVERIFY(n > 0 && n <= 4);
            got.append(buffer, n);
        }
        QCOMPARE(got, QByteArray("0123456789ab"));
        QCOMPARE(port.readAvailable(buffer, 0), 0);
    }

    void readAvailableTimesOut()
    {
        PtyPair pty;
        SerialPort port(pty.slavePath());
        QVERIFY(port.setReadTimeout(50));
        char buffer[4];
        QElapsedTimer clock;
        clock.start();
        // A time-out with nothing received is 0, which callers can tell from the -1 of a closed
        // port below.
        QCOMPARE(port.readAvailable(buffer, 4), 0);
        QVERIFY2(clock.elapsed() >= 50, qPrintable(QString::number(clock.elapsed())));

        SerialPort closed;
        QCOMPARE(closed.readAvailable(buffer, 4), -1);
    }

    void clearInputDropsWhatCame()
    {
        PtyPair pty;
        SerialPort port(pty.slavePath());
        QVERIFY(port.setReadTimeout(50));
        QVERIFY(pty.writeMaster("stale"));
        // Without this wait the bytes could reach the slave after the clearing and be read as if
        // they were new.
        QVERIFY(arrived(pty, 5));
        QVERIFY(port.clearBuffers());
        char buffer[8];
        QCOMPARE(port.read(buffer, 8), 0);
    }

    void dropInputDropsWhatCame()
    {
        PtyPair pty;
        SerialPort port(pty.slavePath());
        QVERIFY(port.setReadTimeout(50));
        QVERIFY(pty.writeMaster("stale"));
        QVERIFY(arrived(pty, 5));
        // Returns how many bytes were thrown away; the second call finds none and gives 0 without
        // failing.
        QCOMPARE(port.dropInput(), 5);
        QCOMPARE(port.dropInput(), 0);
        char buffer[8];
        QCOMPARE(port.read(buffer, 8), 0);
        // What comes after is the next reply's, not dropped.
        QVERIFY(pty.writeMaster("next"));
        QVERIFY(arrived(pty, 4));
        QCOMPARE(port.read(buffer, 4), 4);
        QCOMPARE(QByteArray(buffer, 4), QByteArray("next"));

        SerialPort closed;
        QCOMPARE(closed.dropInput(), -1);
    }

    void settingsRestoredAfterClose()
    {
        PtyPair pty;
        termios before{};
        QCOMPARE(::tcgetattr(pty.slaveFd(), &before), 0);
        ::cfsetspeed(&before, B9600);
        before.c_iflag |= IXON | IXOFF;
        QCOMPARE(::tcsetattr(pty.slaveFd(), TCSANOW, &before), 0);
        // Reads the settings back because the driver may not keep them exactly as set; the
        // comparison after the close needs what it really holds.
        QCOMPARE(::tcgetattr(pty.slaveFd(), &before), 0);

        SerialPort port;
        QVERIFY(port.open(pty.slavePath()));
        // The settings belong to the terminal, not to one descriptor, so what the port changed on
        // open can be seen through slaveFd.
        termios during{};
        ::tcgetattr(pty.slaveFd(), &during);
        QCOMPARE(::cfgetospeed(&during), speed_t(B115200));
        QCOMPARE(during.c_iflag & (IXON | IXOFF), tcflag_t(0));
        // Eight data bits, no parity, one stop bit and no hardware handshake: only CS8 remains of
        // these bits.
        QCOMPARE(during.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
        QCOMPARE(port.baudRate(), 115200);
        QVERIFY(port.setBaudRate(9600));
        QCOMPARE(port.baudRate(), 9600);
        // A rate without a termios constant is refused, and the 9600 in force stays.
        QVERIFY(!port.setBaudRate(12345));
        QCOMPARE(port.baudRate(), 9600);

        QVERIFY(port.close());
        QVERIFY(!port.isOpen());
        QVERIFY(port.name().isEmpty());
        termios after{};
        ::tcgetattr(pty.slaveFd(), &after);
        // Compared with the state before the open, not with fixed values: close has to undo both
        // the 115200 of the open and the later 9600.
        QCOMPARE(::cfgetospeed(&after), ::cfgetospeed(&before));
        QCOMPARE(after.c_iflag, before.c_iflag);
        QCOMPARE(after.c_oflag, before.c_oflag);
        QCOMPARE(after.c_cflag, before.c_cflag);
        QCOMPARE(after.c_lflag, before.c_lflag);
        QVERIFY(port.close()); // closing a closed port is fine
    }

    void closedPortRefusesEverything()
    {
        SerialPort port;
        // On a closed port a setter changes nothing, not even the stored value, so the getters
        // still give the defaults of 100 ms and 115200.
        QVERIFY(!port.setReadTimeout(250));
        QVERIFY(!port.setWriteTimeout(250));
        QVERIFY(!port.setBaudRate(9600));
        QCOMPARE(port.readTimeout(), 100);
        QCOMPARE(port.writeTimeout(), 100);
        QCOMPARE(port.baudRate(), 115200);
        char byte = 0;
        QCOMPARE(port.read(&byte, 1), -1);
        QCOMPARE(port.write(&byte, 1), -1);
        QVERIFY(!port.clearBuffers());
        QVERIFY(!port.abortReads());

        // A later open applies the values kept, not the refused ones.
        PtyPair pty;
        QVERIFY(port.open(pty.slavePath()));
        QCOMPARE(port.readTimeout(), 100);
        QCOMPARE(port.baudRate(), 115200);
    }

    void reopenAndFailedOpen()
    {
        PtyPair first;
        PtyPair second;
        SerialPort port(first.slavePath());
        QVERIFY(port.isOpen());
        QVERIFY(port.setReadTimeout(30));
        QVERIFY(port.open(second.slavePath())); // closes the first
        QCOMPARE(port.name(), second.slavePath());
        // The time-out belongs to the SerialPort object and carries over to the next device it
        // opens.
        QCOMPARE(port.readTimeout(), 30);
        QVERIFY(port.write("x", 1) == 1);
        QCOMPARE(second.readMaster(1, 500), QByteArray("x"));
        // Also asks the first terminal, to show that the byte went to the new device alone.
        QCOMPARE(first.readMaster(1, 50), QByteArray());
        QVERIFY(port.open(first.slavePath())); // the first is free again

        // The old device is closed before the new one is tried, so a failed open leaves the port
        // closed and without a name, not on the earlier device.
        QVERIFY(!port.open(QStringLiteral("/nonexistent/tty")));
        QVERIFY(!port.isOpen());
        QVERIFY(port.name().isEmpty());
    }

    void closingRunsNoEventsTheNextWriteKeepsTheQuiet()
    {
        // A close may be made on the GUI thread: it spins no event loop of
        // its own. The device still gets its quiet after it, from the next
        // write, which goes out no sooner than settleMs after the close.
        PtyPair first;
        PtyPair second;
        SerialPort port(first.slavePath());
        QVERIFY(port.isOpen());
        bool ran = false;
        // Fires as soon as an event loop runs. ran is therefore checked right after the open and
        // before the write, and QTRY_VERIFY at the end runs the loop to show that the timer was
        // really pending.
        QTimer::singleShot(0, [&ran] { ran = true; });
        QElapsedTimer sinceClose;
        // Started before the open that does the closing, so the time measured is never shorter
        // than the time since the close.
        sinceClose.start();
        QVERIFY(port.open(second.slavePath())); // closes the first
        QVERIFY(!ran);
        QCOMPARE(port.write("x", 1), 1);
        QVERIFY2(sinceClose.elapsed() >= SerialPort::settleMs, qPrintable(QString::number(sinceClose.elapsed())));
        QCOMPARE(second.readMaster(1, 500), QByteArray("x"));
        QTRY_VERIFY(ran);
    }

    void comNameThroughEnvironment()
    {
        PtyPair pty;
        // The variable is named after the port and redirects COM7 to the terminal's path, while
        // name() keeps the name that was asked for.
        qputenv("BATCHPANEL_COM7", pty.slavePath().toLocal8Bit());
        SerialPort port;
        QVERIFY(port.open(QStringLiteral("COM7")));
        QCOMPARE(port.name(), QStringLiteral("COM7"));
        QVERIFY(port.write("k", 1) == 1);
        QCOMPARE(pty.readMaster(1, 500), QByteArray("k"));
        qunsetenv("BATCHPANEL_COM7");
    }

    // COM numbers start at 1 and ttyS numbers at 0, so COM12 becomes /dev/ttyS11. An override
    // applies to its own COM name: /dev/ttyUSB0 stays as it is although BATCHPANEL_COM1 is set. A
    // bare device name just gets /dev/ in front.
    void devicePath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("override");
        QTest::addColumn<QString>("path");
        QTest::newRow("COM1") << "COM1" << "" << "/dev/ttyS0";
        QTest::newRow("COM12") << "COM12" << "" << "/dev/ttyS11";
        QTest::newRow("lower case") << "com3" << "" << "/dev/ttyS2";
        QTest::newRow("overridden") << "COM1" << "/tmp/doser-tty" << "/tmp/doser-tty";
        QTest::newRow("path") << "/dev/ttyUSB0" << "/tmp/elsewhere" << "/dev/ttyUSB0";
        QTest::newRow("device name") << "ttyUSB1" << "" << "/dev/ttyUSB1";
    }
    void devicePath()
    {
        QFETCH(QString, name);
        QFETCH(QString, override);
        QFETCH(QString, path);
        if (!override.isEmpty())
            qputenv("BATCHPANEL_COM1", override.toLocal8Bit());
        const QString got = SerialPort::devicePath(name);
        // Unset before the comparison, because a failing QCOMPARE leaves the function and the
        // variable would reach the next rows.
        qunsetenv("BATCHPANEL_COM1");
        QCOMPARE(got, path);
    }
};

QTEST_GUILESS_MAIN(TestSerialPort)
#include "tst_serialport.moc"
