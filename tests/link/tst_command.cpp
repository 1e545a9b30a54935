/*
 * Checks how a KVEL21Command is copied and keyed, and how its value turns into the four data bytes
 * of a KVEL21DataPacket and back. The packing tests look up a descriptor, overwrite its dataType,
 * call packCommandValue and compare the bytes from data0 on; the unpacking test feeds such bytes
 * to unpackCommandValue. In the rows, types 0 to 3 are a count of decimals sent with a signed
 * 24-bit mantissa, type 4 is an unsigned 32-bit integer and type 8 is refused. The tests share no
 * state, so they can run in any order.
 */
#include "commandpacking.h"
#include "kvel21command.h"

#include <QCoreApplication>
#include <QLocale>
#include <QObject>
#include <QTest>

#include <cmath>
#include <random>
#include <type_traits>

// Descriptors are plain values: copied, never parented.
static_assert(!std::is_base_of_v<QObject, Command>);
// Both kinds of copy have to exist, because copiesTakeTheRightFlags() relies on the constructor
// and the assignment treating the flags differently.
static_assert(std::is_copy_constructible_v<KVEL21Command> && std::is_copy_assignable_v<KVEL21Command>);

namespace {

// Gives the four data bytes in wire order as lower-case hex with spaces, so -0.0215 at 3 decimals
// reads "ea ff ff 03" and a failed comparison can be read directly.
QString bytesOf(const KVEL21DataPacket &packet)
{
    // Reads on from data0 through data3, so the four members must stay adjacent and in this order
    // in the packet.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(&packet.data0), 4).toHex(' '));
}

} // namespace

// Qt Test pairs the slots by name: a slot ending in _data fills the table, and the slot without
// the suffix runs once for each row. Renaming one of a pair means renaming the other.
class TestCommand : public QObject
{
    Q_OBJECT

private slots:
    void keyIsCodeTimes256PlusParam()
    {
        // 0x41 is 65, and 65 * 256 + 2 = 16642.
        QCOMPARE(KVEL21Command::lookup(0x41, 2).key(), 16642);
    }

    // Three ways to copy treat enabled and readOnUpdate differently: constructing a KVEL21Command
    // sets both, assigning one leaves the target's own, and constructing a plain Command takes the
    // source's. All other fields checked here follow the source.
    void copiesTakeTheRightFlags()
    {
        KVEL21Command original(32, 0, true, 0, 0, 0, 3, KVEL21Command::UNCNOWNCOMANDTYPE, 0,
                               QStringLiteral("вес дозы"));
        // The value and both flags are moved away from what a fresh copy would hold, so that a
        // copied field can be told from a defaulted one.
        original.value = 7.5;
        original.enabled = false;
        original.readOnUpdate = false;

        const KVEL21Command copy(original);
        QCOMPARE(copy.key(), original.key());
        QCOMPARE(copy.dataType, 3);
        QCOMPARE(copy.description, original.description);
        QCOMPARE(copy.value, 7.5);
        QVERIFY(copy.inRecipe);
        QVERIFY(copy.enabled && copy.readOnUpdate); // a KVEL21 copy starts with both set

        // The target starts with enabled false and readOnUpdate true while the source has both
        // false. After the assignment, the true flag proves that the source's flags were not
        // taken, and the false one that they were not reset to true.
        KVEL21Command assigned = KVEL21Command::lookup(1, 1);
        assigned.enabled = false;
        assigned = original;
        QCOMPARE(assigned.key(), original.key());
        QVERIFY(!assigned.enabled && assigned.readOnUpdate); // keeps its own flags

        // Slices the descriptor to its base, so the copy constructor of Command runs and not the
        // one of KVEL21Command.
        const Command plain(original);
        QVERIFY(!plain.enabled && !plain.readOnUpdate); // a plain copy takes them
    }

    void packing_data()
    {
        QTest::addColumn<int>("dataType");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("data");
        const int packed = int(PackResult::Packed);
        const int outOfRange = int(PackResult::OutOfRange);
        // A refused value has to leave the data bytes zero, so no part of it can be sent by
        // mistake.
        const QByteArray nothing(4, '\0');

        // -1.25 at 2 decimals is the mantissa -125, in 24-bit two's complement 0xffff83. It goes
        // out lowest byte first, with the decimals in the fourth byte.
        QTest::newRow("fixed 2 negative") << 2 << "-1.25" << packed << QByteArray("\x83\xff\xff\x02", 4);
        QTest::newRow("half up") << 0 << "2.5" << packed << QByteArray("\x03\x00\x00\x00", 4);
        QTest::newRow("half down") << 0 << "-2.5" << packed << QByteArray("\xfd\xff\xff\x00", 4);
        // 0.0215 * 1000 is 21.5 and goes away from zero to 22, or 0x16. The decimal digits decide
        // the half, not the binary value nearest to them.
        QTest::newRow("half as typed") << 3 << "0.0215" << packed << QByteArray("\x16\x00\x00\x03", 4);
        QTest::newRow("half as typed, 0.0055") << 3 << "0.0055" << packed << QByteArray("\x06\x00\x00\x03", 4);
        QTest::newRow("negative half as typed") << 3 << "-0.0215" << packed << QByteArray("\xea\xff\xff\x03", 4);
        // The text reads as 0, which is a valid value: the packing can't tell it from a typed
        // zero.
        QTest::newRow("not a number") << 1 << "abc" << packed << QByteArray("\x00\x00\x00\x01", 4);
        QTest::newRow("largest with 3 decimals") << 3 << "8388.607" << packed << QByteArray("\xff\xff\x7f\x03", 4);
        QTest::newRow("integer") << 4 << "15" << packed << QByteArray("\x0f\x00\x00\x00", 4);
        // Type 4 cuts the fraction off where the fixed types round, so 2.9 becomes 2 and not 3. It
        // also uses all four bytes for the number, with none for decimals.
        QTest::newRow("integer truncated") << 4 << "2.9" << packed << QByteArray("\x02\x00\x00\x00", 4);
        QTest::newRow("integer wide") << 4 << "4294967295" << packed << QByteArray("\xff\xff\xff\xff", 4);
        // 9000 * 1000 is 9000000, past the largest 24-bit mantissa of 8388607. The same 9000 would
        // fit with 2 decimals.
        QTest::newRow("9000 with 3 decimals") << 3 << "9000" << outOfRange << nothing;
        // The mantissa would be -8388609, one below the smallest that 24 bits hold.
        QTest::newRow("just past the smallest") << 2 << "-83886.09" << outOfRange << nothing;
        QTest::newRow("twenty nines") << 3 << "99999999999999999999" << outOfRange << nothing;
        QTest::newRow("twenty nines integer") << 4 << "99999999999999999999" << outOfRange << nothing;
        QTest::newRow("integer past 32 bits") << 4 << "4294967296" << outOfRange << nothing;
        QTest::newRow("negative integer") << 4 << "-1" << outOfRange << nothing;
        QTest::newRow("NaN") << 1 << "nan" << outOfRange << nothing;
        QTest::newRow("infinity") << 4 << "inf" << outOfRange << nothing;
        QTest::newRow("overflowing exponent") << 0 << "1e400" << outOfRange << nothing;
        QTest::newRow("unset refused") << 8 << "5" << int(PackResult::UnsupportedType) << nothing;
    }

    void packing()
    {
        QFETCH(int, dataType);
        QFETCH(QString, text);
        QFETCH(int, result);
        QFETCH(QByteArray, data);

        // The looked-up descriptor is a copy, so its dataType can be replaced for each row without
        // touching later lookups.
        KVEL21Command command = KVEL21Command::lookup(32, 0);
        command.dataType = dataType;
        KVEL21DataPacket packet;
        // Read as the touch widgets read an entry: text that is not a number is 0.
        const double value = text.toDouble();
        QCOMPARE(int(packCommandValue(command, value, packet)), result);
        const QByteArray bytes(reinterpret_cast<const char *>(&packet.data0), 4);
        QCOMPARE(bytes.toHex(' '), data.toHex(' '));
    }

    // The line rounds a value to a count of decimals of its own before it is
    // packed; by the same rule as the packing, so rounding first changes
    // nothing when the counts agree, and a number goes out as it prints.
    void writtenDecimals_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<int>("dataType");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("data");
        const int packed = int(PackResult::Packed);
        const int outOfRange = int(PackResult::OutOfRange);

        QTest::newRow("half up, 0 decimals") << 2.5 << 0 << 0 << packed << "03 00 00 00";
        QTest::newRow("half down, 0 decimals") << -2.5 << 0 << 0 << packed << "fd ff ff 00";
        QTest::newRow("0.0215 as it prints") << 0.0215 << 3 << 3 << packed << "16 00 00 03";
        QTest::newRow("-0.0215 as it prints") << -0.0215 << 3 << 3 << packed << "ea ff ff 03";
        // The double nearest to 1.0005 lies slightly below it, so scaling and rounding in binary
        // could give 1000. Rounding the printed digits gives 1001, or 0x3e9.
        QTest::newRow("1.0005, below the half in binary") << 1.0005 << 3 << 3 << packed << "e9 03 00 03";
        // The first rounding gives 2.68, which the type then sends with its own 3 decimals as
        // 2680, or 0xa78.
        QTest::newRow("2.675 to 2 decimals") << 2.675 << 2 << 3 << packed << "78 0a 00 03";
        QTest::newRow("fewer decimals than the type") << 0.125 << 1 << 3 << packed << "64 00 00 03";
        // Rounding to 3 decimals gives 3.000 before the fraction is cut off. Without that step the
        // integer would be 2.
        QTest::newRow("rounded, then truncated to an integer") << 2.9999 << 3 << 4 << packed << "03 00 00 00";
        // The rounding gives minus zero, which must count as 0 and not as a negative number; -0.5
        // in the next row becomes -1 and is refused.
        QTest::newRow("negative, rounds to minus 0") << -0.4 << 0 << 4 << packed << "00 00 00 00";
        QTest::newRow("negative, rounds to minus 1") << -0.5 << 0 << 4 << outOfRange << "00 00 00 00";
        QTest::newRow("largest integer, rounded down") << 4294967295.4 << 0 << 4 << packed << "ff ff ff ff";
        QTest::newRow("largest integer, rounded past it") << 4294967295.5 << 0 << 4 << outOfRange << "00 00 00 00";
        // The range is judged after the rounding: 8388607.4 thousandths come down to the largest
        // mantissa and fit, while 8388607.5 go up to 8388608 and don't.
        QTest::newRow("rounds onto the largest") << 8388.6074 << 3 << 3 << packed << "ff ff 7f 03";
        QTest::newRow("rounds past the largest") << 8388.6075 << 3 << 3 << outOfRange << "00 00 00 00";
        QTest::newRow("rounds past the smallest") << -8388.6085 << 3 << 3 << outOfRange << "00 00 00 00";
        // A negative count switches the first rounding off. The packing alone turns 1000.4996 into
        // 1000; rounding to 6 decimals first would give 1.000500 and then 1001.
        QTest::newRow("no decimals of its own: as it is") << 1.0004996 << -1 << 3 << packed << "e8 03 00 03";
        // 1e306 * 1000 is beyond the largest double, so the refusal must also hold where scaling
        // overflows.
        QTest::newRow("huge") << 1e306 << 3 << 3 << outOfRange << "00 00 00 00";
        QTest::newRow("NaN") << std::nan("") << 2 << 2 << outOfRange << "00 00 00 00";
        QTest::newRow("infinity") << HUGE_VAL << 0 << 4 << outOfRange << "00 00 00 00";
    }

    void writtenDecimals()
    {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(int, dataType);
        QFETCH(int, result);
        QFETCH(QString, data);

        KVEL21Command command = KVEL21Command::lookup(37, 0);
        command.dataType = dataType;
        KVEL21DataPacket packet;
        // The rounded number passes between the two steps as a double, so the packing rounds it a
        // second time and must not move it.
        QCOMPARE(int(packCommandValue(command, FixedValue::rounded(value, decimals), packet)), result);
        QCOMPARE(bytesOf(packet), data);
    }

    // Next to the halves of every count of decimals: rounded first or not,
    // the bytes are those of the number's shortest text rounded.
    void writtenDecimalsNearHalves()
    {
        // A fixed seed gives the same sequence on each run, so a failure can be repeated.
        std::mt19937_64 random(21);
        int compared = 0;
        for (int i = 0; i < 200000; ++i) {
            // The count also serves as the dataType below; the three ways agree only when both are
            // equal.
            const int decimals = i % 4;
            // A half of the last decimal, or a double or two beside it.
            double value = (double(qint64(random() % 20000001) - 10000000) + 0.5) / std::pow(10.0, decimals);
            for (int steps = int(random() % 3); steps > 0; --steps)
                value = std::nextafter(value, (random() & 1) ? 1e300 : -1e300);
            KVEL21Command command = KVEL21Command::lookup(37, 0);
            command.dataType = decimals;
            KVEL21DataPacket asIs;
            KVEL21DataPacket rounded;
            const PackResult asIsResult = packCommandValue(command, value, asIs);
            const PackResult roundedResult = packCommandValue(command, FixedValue::rounded(value, decimals), rounded);
            FixedValue shortest;
            const FixedResult read = FixedValue::fromText(
                QString::number(value, 'g', QLocale::FloatingPointShortest), decimals, &shortest);
            KVEL21DataPacket byText;
            // fromText alone accepts mantissas wider than 24 bits; setFixedValue adds the packet's
            // own limit.
            const bool textFits = read == FixedResult::Ok && byText.setFixedValue(shortest);
            // The text's bytes are compared only when they fit: setFixedValue writes the low bits
            // of a mantissa that is too wide, while packCommandValue leaves zeros.
            if (roundedResult != asIsResult || bytesOf(rounded) != bytesOf(asIs)
                || (asIsResult == PackResult::Packed) != textFits || (textFits && bytesOf(byText) != bytesOf(asIs))) {
                // 17 significant digits identify a double exactly, so the failing value can be
                // typed in again.
                QFAIL(qPrintable(QStringLiteral("%1 with %2 decimals").arg(value, 0, 'g', 17).arg(decimals)));
            }
            ++compared;
        }
        QCOMPARE(compared, 200000);
    }

    void rangeText()
    {
        // The limits are the 24-bit mantissa's, shifted by the decimals: -8388608 / 1000 is
        // -8388.608. Type 4 shows the unsigned 32-bit range instead.
        QCOMPARE(outOfRangeText(3), QStringLiteral("значение вне допустимого диапазона: от -8388.608 до 8388.607"));
        QCOMPARE(outOfRangeText(0), QStringLiteral("значение вне допустимого диапазона: от -8388608 до 8388607"));
        QCOMPARE(outOfRangeText(4), QStringLiteral("значение вне допустимого диапазона: от 0 до 4294967295"));
    }

    void unpacking_data()
    {
        QTest::addColumn<int>("dataType");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("value");

        // The reply's own decimals decide the text, not the descriptor's type.
        QTest::newRow("fixed by reply") << 1 << QByteArray("\xd2\x04\x00\x03", 4) << "1.234" << 0 << 1.234;
        QTest::newRow("negative") << 2 << QByteArray("\x83\xff\xff\x02", 4) << "-1.25" << 0 << -1.25;
        // Only the integer type hands its number on as the index too; the fixed rows expect 0
        // there.
        QTest::newRow("integer") << 4 << QByteArray("\xe8\x03\x00\x00", 4) << "1000" << 1000 << 1000.0;
        // An unsupported type clears the text and the index but leaves the command's value at the
        // 42 set before the call.
        QTest::newRow("unset") << 8 << QByteArray("\x05\x00\x00\x00", 4) << "" << 0 << 42.0;
    }

    void unpacking()
    {
        QFETCH(int, dataType);
        QFETCH(QByteArray, data);
        QFETCH(QString, text);
        QFETCH(int, index);
        QFETCH(double, value);

        KVEL21Command command = KVEL21Command::lookup(0, 1);
        command.dataType = dataType;
        command.value = 42;
        KVEL21DataPacket reply;
        memcpy(&reply.data0, data.constData(), 4);
        // Neither start value is expected by a row, so a pass proves that both outputs were
        // written, also when the call returns false.
        QString shown = QStringLiteral("old");
        int selection = -1;
        QCOMPARE(unpackCommandValue(command, reply, &shown, &selection), dataType != 8);
        QCOMPARE(shown, text);
        QCOMPARE(selection, index);
        QCOMPARE(command.value, value);
    }
};

// Runs with a QCoreApplication and no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestCommand)
#include "tst_command.moc"
