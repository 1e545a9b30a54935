// A weight's one rounding rule, from the operator's text to the mantissa on
// the wire: the decimal value rounded half away from zero at the decimals.
#include "commandpacking.h"
#include "fixedvalue.h"
#include "kvel21command.h"
#include "kvel21packet.h"
#include "weightentry.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <random>

namespace {

// The results are kept as int because the tables and QFETCH use int columns; an enum column would
// need its own metatype handling.
constexpr int notANumber = int(FixedResult::NotANumber);
constexpr int tooLarge = int(FixedResult::TooLarge);
constexpr int ok = int(FixedResult::Ok);

// Rebuilds the signed number from the three mantissa bytes, lowest first. For ea ff ff the shifts
// give 0xffffea00, and moving that back down by 8 carries the sign along to -22.
qint32 mantissaOf(const KVEL21DataPacket &p)
{
    // The bytes go to the top of the word so that bit 23 lands on the sign bit. They are widened
    // to quint32 first, since a byte promoted to int would be shifted into its sign.
    return qint32(quint32(p.data0) << 8 | quint32(p.data1) << 16 | quint32(p.data2) << 24) >> 8;
}

// The mantissa the value packs to as a dose (32/0) of a doser with 3 decimals; -1 when refused.
qint64 packedMantissa(double value)
{
    // Overriding the type fixes the decimals at 3 whatever the looked-up descriptor holds.
    KVEL21Command dose = KVEL21Command::lookup(32, 0);
    dose.dataType = 3;
    KVEL21DataPacket packet;
    // A packet with another count of decimals also counts as refused, because its mantissa would
    // be in a different unit. As -1 stands for refusal, the result is clear only for weights that
    // aren't negative, which is what the caller passes.
    if (packCommandValue(dose, value, packet) != PackResult::Packed || packet.data3 != 3)
        return -1;
    return mantissaOf(packet);
}

} // namespace

// QCOMPARE finds this overload by argument-dependent lookup and prints both values with it on a
// mismatch. It must therefore stay outside the unnamed namespace, and the text must come from
// qstrdup because Qt Test releases it with delete[].
char *toString(const FixedValue &value)
{
    return qstrdup(qPrintable(QStringLiteral("%1 (%2 decimals)").arg(value.mantissa).arg(value.decimals)));
}

// Follows one weight through its forms: text, FixedValue, double and packet bytes. The early tests
// take one conversion each from tables, numberReadsBack() and everyHalfOfAThousandth() sweep many
// values through several, and the last pair adds the limits of an operator's entry.
class TestFixedValue : public QObject
{
    Q_OBJECT

private slots:
    void fromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<int>("result");
        QTest::addColumn<qint64>("mantissa");

        // Each text is rounded from its full digits at each count, never from an earlier rounding.
        // 1.2345 gives 1235 at 3 decimals but 123 at 2; going through 1.235 would wrongly give
        // 124. 49.9995 shows the carry running through all the nines to 50000.
        const struct {
            const char *text;
            qint64 at[4]; // 0, 1, 2 and 3 decimals
        } halves[] = {
            {"0.0215", {0, 0, 2, 22}},
            {"0.0055", {0, 0, 1, 6}},
            {"0.0005", {0, 0, 0, 1}},
            {"49.9995", {50, 500, 5000, 50000}},
            {"1.2345", {1, 12, 123, 1235}},
            {"-0.0215", {0, 0, -2, -22}},
            {"2.5", {3, 25, 250, 2500}},
            {"-2.5", {-3, -25, -250, -2500}},
            {"  5 ", {5, 50, 500, 5000}},
            {"1e3", {1000, 10000, 100000, 1000000}},
        };
        // The index into at[] is the count of decimals, so the ten texts make forty rows.
        for (const auto &row : halves)
            for (int decimals = 0; decimals <= 3; ++decimals)
                QTest::addRow("%s, %d decimals", row.text, decimals)
                    << QString::fromLatin1(row.text) << decimals << ok << row.at[decimals];

        // Read from the digits, not through a double (which is 0.0215 here).
        QTest::newRow("a long tail below the half") << "0.021499999999999999999" << 3 << ok << qint64(21);
        // The digits past the 5 can't change a result that the half already rounds up; the row
        // proves that a tail longer than a double's precision is still accepted.
        QTest::newRow("a long tail above the half") << "0.0215000000000000000001" << 3 << ok << qint64(22);
        // The exponent moves the point before the rounding: 215E-4 is 0.0215, so 21.5 thousandths
        // become 22. An upper-case E is read as well.
        QTest::newRow("exponent, negative") << "215E-4" << 3 << ok << qint64(22);
        QTest::newRow("exponent, rounded") << "2.15e-2" << 3 << ok << qint64(22);
        QTest::newRow("exponent with a plus") << "1.5e+1" << 0 << ok << qint64(15);
        QTest::newRow("point first") << ".5" << 0 << ok << qint64(1);
        QTest::newRow("point last") << "5." << 1 << ok << qint64(50);
        QTest::newRow("plus sign") << "+0.0215" << 3 << ok << qint64(22);
        QTest::newRow("leading zeros") << "00012" << 0 << ok << qint64(12);
        // A mantissa of 0 has no sign, so a small negative number and a plain zero compare equal.
        QTest::newRow("minus zero") << "-0.0004" << 3 << ok << qint64(0);
        QTest::newRow("tab") << "\t7\t" << 0 << ok << qint64(7);
        // Too small for a double, yet a valid number: it rounds to 0 and isn't an error.
        QTest::newRow("tiny") << "1e-400" << 3 << ok << qint64(0);
        // Zero stays zero whatever the exponent, even one too large for a 32-bit int. The same
        // exponent after a 1 is TooLarge further down.
        QTest::newRow("zero, huge exponent") << "0e999999999999" << 3 << ok << qint64(0);
        // 2^63 - 1, the largest qint64. The wire's 24-bit limit plays no part here; it is applied
        // when the value is packed.
        QTest::newRow("largest mantissa") << "9223372036854775807" << 0 << ok << std::numeric_limits<qint64>::max();
        QTest::newRow("smallest mantissa") << "-9223372036854775807" << 0 << ok << -std::numeric_limits<qint64>::max();

        QTest::newRow("empty") << "" << 3 << notANumber << qint64(0);
        QTest::newRow("blank") << "   " << 3 << notANumber << qint64(0);
        QTest::newRow("abc") << "abc" << 3 << notANumber << qint64(0);
        QTest::newRow("point alone") << "." << 3 << notANumber << qint64(0);
        QTest::newRow("sign alone") << "-" << 3 << notANumber << qint64(0);
        QTest::newRow("two signs") << "--5" << 3 << notANumber << qint64(0);
        QTest::newRow("comma") << "1,5" << 1 << notANumber << qint64(0); // no entry reads one
        QTest::newRow("two points") << "1.5.5" << 1 << notANumber << qint64(0);
        QTest::newRow("exponent without digits") << "1e" << 0 << notANumber << qint64(0);
        QTest::newRow("exponent alone") << "e5" << 0 << notANumber << qint64(0);
        // Blanks are skipped around a number, as in the tab row, but not within it.
        QTest::newRow("space inside") << "1 000" << 0 << notANumber << qint64(0);
        QTest::newRow("hexadecimal") << "0x10" << 0 << notANumber << qint64(0);
        QTest::newRow("NaN") << "nan" << 3 << notANumber << qint64(0);
        QTest::newRow("infinity") << "inf" << 3 << notANumber << qint64(0);
        // A negative count of decimals is reported in the same way as unreadable text, though the
        // text itself is fine.
        QTest::newRow("negative decimals") << "5" << -1 << notANumber << qint64(0);

        QTest::newRow("past the mantissa") << "9223372036854775808" << 0 << tooLarge << qint64(0);
        // The whole digits still fit, but the half rounds up to 2^63, so the limit has to be
        // checked after the rounding.
        QTest::newRow("rounds past the mantissa") << "9223372036854775807.5" << 0 << tooLarge << qint64(0);
        QTest::newRow("twenty nines") << "99999999999999999999" << 3 << tooLarge << qint64(0);
        // 1 with 19 decimals needs the mantissa 10^19, and a qint64 ends near 9.22 * 10^18. The
        // count of decimals alone can push a small number out.
        QTest::newRow("decimals past the mantissa") << "1" << 19 << tooLarge << qint64(0);
        QTest::newRow("huge exponent") << "1e400" << 0 << tooLarge << qint64(0);
        // The exponent itself doesn't fit a 32-bit int, so it must be bounded while it is read and
        // not wrap round to a small one.
        QTest::newRow("exponent past any bound") << "1e999999999999" << 0 << tooLarge << qint64(0);
    }

    void fromText()
    {
        QFETCH(QString, text);
        QFETCH(int, decimals);
        QFETCH(int, result);
        QFETCH(qint64, mantissa);
        // A value that no row expects, so the last comparison shows that a failed read leaves the
        // caller's FixedValue as it was.
        FixedValue value{-77, -77};
        QCOMPARE(int(FixedValue::fromText(text, decimals, &value)), result);
        // The braced values below need their own parentheses, because the preprocessor would
        // otherwise split them at the comma into extra macro arguments.
        if (result == ok)
            QCOMPARE(value, (FixedValue{mantissa, decimals}));
        else
            QCOMPARE(value, (FixedValue{-77, -77})); // untouched
    }

    // A number the panel computed rounds as the text it prints as.
    void fromDouble_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<int>("result");
        QTest::addColumn<qint64>("mantissa");
        QTest::newRow("0.0215") << 0.0215 << 3 << ok << qint64(22);
        QTest::newRow("-0.0215") << -0.0215 << 3 << ok << qint64(-22);
        QTest::newRow("0.0055") << 0.0055 << 3 << ok << qint64(6);
        // The double lies just under the half, but its shortest text is 1.0005, and that text is
        // rounded: 1000.5 thousandths become 1001.
        QTest::newRow("1.0005, below the half in binary") << 1.0005 << 3 << ok << qint64(1001);
        QTest::newRow("2.675 to 2 decimals") << 2.675 << 2 << ok << qint64(268);
        // The sum is 0.30000000000000004 in binary; the stray tail is far below half a thousandth
        // and disappears.
        QTest::newRow("0.1 + 0.2") << 0.1 + 0.2 << 3 << ok << qint64(300);
        // 0.065 / 3 is 0.021666..., so 21.67 thousandths become 22.
        QTest::newRow("a remaining weight in 3 portions") << 0.065 / 3 << 3 << ok << qint64(22);
        // 8388607.5 rounds to 8388608, one too many for the packet, and is still Ok here: only the
        // qint64 mantissa bounds this step.
        QTest::newRow("past the 24 bits") << 8388.6075 << 3 << ok << qint64(8388608);
        // 1e-250 with 255 decimals is 10^5 steps. The scale of 10^255 is far wider than a qint64,
        // so only the result has to fit.
        QTest::newRow("many decimals") << 1e-250 << 255 << ok << qint64(100000);
        QTest::newRow("denormal") << 5e-324 << 3 << ok << qint64(0);
        QTest::newRow("huge") << 1e300 << 3 << tooLarge << qint64(0);
        // Infinity as a double is TooLarge, while the text "inf" is NotANumber; NaN is NotANumber
        // in both.
        QTest::newRow("infinity") << HUGE_VAL << 0 << tooLarge << qint64(0);
        QTest::newRow("NaN") << std::nan("") << 2 << notANumber << qint64(0);
    }

    void fromDouble()
    {
        QFETCH(double, x);
        QFETCH(int, decimals);
        QFETCH(int, result);
        QFETCH(qint64, mantissa);
        FixedValue value;
        QCOMPARE(int(FixedValue::fromDouble(x, decimals, &value)), result);
        // The output is compared only on success; these rows set no rule for what a failed call
        // leaves in it.
        if (result == ok)
            QCOMPARE(value, (FixedValue{mantissa, decimals}));
    }

    void textAndNumber_data()
    {
        QTest::addColumn<qint64>("mantissa");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("number");
        QTest::newRow("0.022") << qint64(22) << 3 << "0.022" << 0.022;
        QTest::newRow("-0.022") << qint64(-22) << 3 << "-0.022" << -0.022;
        // The text keeps all its decimals, trailing zeros included, so it shows the step the value
        // is held in.
        QTest::newRow("5.000") << qint64(5000) << 3 << "5.000" << 5.0;
        QTest::newRow("zero") << qint64(0) << 3 << "0.000" << 0.0;
        // The whole part of -5 / 10 is 0 and can't carry a sign, so the minus has to be written
        // from the mantissa.
        QTest::newRow("-0.5") << qint64(-5) << 1 << "-0.5" << -0.5;
        QTest::newRow("integer") << qint64(12) << 0 << "12" << 12.0;
        QTest::newRow("9 decimals") << qint64(5) << 9 << "0.000000005" << 5e-9;
        QTest::newRow("smallest") << -std::numeric_limits<qint64>::max() << 0 << "-9223372036854775807" << -9223372036854775807.0;
        // The mantissa is 2^53 + 1, which no double holds exactly. Converting it first and
        // dividing by 1000 afterwards would round twice.
        QTest::newRow("wide, rounded once") << qint64(9007199254740993) << 3 << "9007199254740.993" << 9007199254740.993;
        // 1e-400 is below the smallest double and becomes 0.0, but the text still holds the digit,
        // and reading it back gives the mantissa 1 again.
        QTest::newRow("below the double") << qint64(1) << 400 << QString(QStringLiteral("0.") + QString(399, QLatin1Char('0')) + QLatin1Char('1')) << 0.0;
    }

    void textAndNumber()
    {
        QFETCH(qint64, mantissa);
        QFETCH(int, decimals);
        QFETCH(QString, text);
        QFETCH(double, number);
        const FixedValue value{mantissa, decimals};
        QCOMPARE(value.toText(), text);
        QCOMPARE(value.toDouble(), number);
        FixedValue back;
        // The way back goes through the text and not the double, so it must be exact even where
        // the double has lost the value.
        QCOMPARE(FixedValue::fromText(text, decimals, &back), FixedResult::Ok);
        QCOMPARE(back, value);
    }

    // The double of a value reads back as that value: a rounded number handed
    // on as a double is rounded again to itself.
    void numberReadsBack()
    {
        // Seeded with a constant, so each run checks the same 200000 values.
        std::mt19937_64 random(7);
        for (int i = 0; i < 200000; ++i) {
            const int decimals = int(random() % 7);
            // The mantissa lies from -2^50 up to, but not including, 2^50. A double's relative
            // error of at most 2^-53 is then at most an eighth of the last decimal, well below the
            // half that would round it to a neighbour. Much wider mantissas would not all read
            // back.
            const qint64 mantissa = qint64(random() % (qint64(1) << 51)) - (qint64(1) << 50);
            const FixedValue value{mantissa, decimals};
            FixedValue back;
            if (FixedValue::fromDouble(value.toDouble(), decimals, &back) != FixedResult::Ok || back != value)
                QFAIL(qPrintable(value.toText()));
        }
    }

    void packing_data()
    {
        QTest::addColumn<qint64>("mantissa");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("fits");
        QTest::newRow("0.022") << qint64(22) << 3 << QByteArray("16 00 00 03") << true;
        QTest::newRow("-0.022") << qint64(-22) << 3 << QByteArray("ea ff ff 03") << true;
        QTest::newRow("largest") << qint64(8388607) << 3 << QByteArray("ff ff 7f 03") << true;
        // The range is lopsided, as two's complement is: -8388608 fits while 8388608 doesn't.
        QTest::newRow("smallest") << qint64(-8388608) << 0 << QByteArray("00 00 80 00") << true;
        // The bytes are written even when the call returns false, and they then read as another
        // number: 00 00 80 is -8388608. The caller has to heed the result before sending the
        // packet.
        QTest::newRow("past the largest, low bits kept") << qint64(8388608) << 3 << QByteArray("00 00 80 03") << false;
        // The low 24 bits of -8388609 are 0x7fffff, which would read as the largest positive
        // mantissa.
        QTest::newRow("past the smallest") << qint64(-8388609) << 2 << QByteArray("ff ff 7f 02") << false;
    }

    void packing()
    {
        QFETCH(qint64, mantissa);
        QFETCH(int, decimals);
        QFETCH(QByteArray, data);
        QFETCH(bool, fits);
        const FixedValue value{mantissa, decimals};
        KVEL21DataPacket packet;
        // The setter and the static check must agree, so a caller can ask whether a value fits
        // before touching a packet.
        QCOMPARE(packet.setFixedValue(value), fits);
        QCOMPARE(KVEL21DataPacket::fixedValueFits(value), fits);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(&packet.data0), 4).toHex(' '), data);
        // The value's double packs the same.
        KVEL21DataPacket byNumber;
        // The overload for a double rounds again at the same decimals; it must give the same bytes
        // and the same verdict, also for values that don't fit.
        QCOMPARE(byNumber.setFixedValue(value.toDouble(), decimals), fits);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(&byNumber.data0), 4).toHex(' '), data);
    }

    // Every text from 0.0005 to 49.9995 that ends in 5 at the fourth decimal,
    // and its negative: the entry's rounding, the mantissa packed from the
    // entry and from the typed number, and the line's rounding all give the
    // decimal value rounded half away from zero.
    void everyHalfOfAThousandth()
    {
        int checked = 0;
        // Counts in ten-thousandths, so the loop itself is free of binary rounding: 5, 15, 25 and
        // so on up to 499995.
        for (qint64 tenThousandths = 5; tenThousandths < 500000; tenThousandths += 10) {
            // Builds the text from whole numbers. The fraction is padded to four digits, so 215
            // gives "0.0215" and not "0.215".
            const QString text = QStringLiteral("%1.%2")
                                     .arg(tenThousandths / 10000)
                                     .arg(tenThousandths % 10000, 4, 10, QLatin1Char('0'));
            // Each count ends in 5, so adding 5 and dividing by 10 is exact and rounds up: 215
            // gives 22.
            const qint64 expected = (tenThousandths + 5) / 10;
            // The limit of 50 is reached by the last text, since 49.9995 rounds to 50.000, so the
            // limit itself must be accepted.
            const WeightEntry entry = checkWeightEntry(text, 3, 50);
            const double typed = text.toDouble();
            FixedValue negative;
            // The third packing rounds the typed number at 3 decimals first and packs it
            // afterwards, so it also catches a second rounding that moves the value. The negative
            // text must give the same mantissa with its sign turned.
            const bool agree = entry.accepted && entry.fixed == FixedValue{expected, 3}
                               && packedMantissa(entry.value) == expected && packedMantissa(typed) == expected
                               && packedMantissa(FixedValue::rounded(typed, 3)) == expected
                               && FixedValue::fromText(QLatin1Char('-') + text, 3, &negative) == FixedResult::Ok
                               && negative.mantissa == -expected;
            if (!agree)
                QFAIL(qPrintable(QStringLiteral("%1: entry %2, packed %3 from the entry, %4 typed, %5 rounded")
                                     .arg(text)
                                     .arg(entry.fixed.mantissa)
                                     .arg(packedMantissa(entry.value))
                                     .arg(packedMantissa(typed))
                                     .arg(packedMantissa(FixedValue::rounded(typed, 3)))));
            ++checked;
        }
        // Guards the loop bounds: from 5 to 499995 in steps of 10 there are 50000 texts.
        QCOMPARE(checked, 50000);
    }

    // An entry is weighed against its limit as the doser would hold it.
    void entryRange_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<qint64>("mantissa");
        // The smallest accepted weight is one step, 0.001. 0.0005 rounds up to it, while 0.0004 in
        // the next row rounds to 0 and is refused.
        QTest::newRow("half of the step") << "0.0005" << true << qint64(1);
        QTest::newRow("below half of the step") << "0.0004" << false << qint64(0);
        // The typed number is above 50, but the doser would hold 50.000, and that is what is
        // compared. 50.0005 becomes 50.001 and is refused.
        QTest::newRow("the limit, rounded onto it") << "50.0004" << true << qint64(50000);
        QTest::newRow("rounded up onto the limit") << "49.9995e0" << true << qint64(50000);
        QTest::newRow("past the limit") << "50.0005" << false << qint64(0);
        QTest::newRow("negative") << "-5" << false << qint64(0);
        QTest::newRow("not a number") << "abc" << false << qint64(0);
        QTest::newRow("exponent") << "1e1" << true << qint64(10000);
    }

    void entryRange()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        QFETCH(qint64, mantissa);
        const WeightEntry entry = checkWeightEntry(text, 3, 50);
        QCOMPARE(entry.accepted, accepted);
        if (accepted) {
            QCOMPARE(entry.fixed, (FixedValue{mantissa, 3}));
            // The entry's double comes from the rounded value and not from the typed text, so
            // later users of either member work with the same weight.
            QCOMPARE(entry.value, entry.fixed.toDouble());
            QVERIFY(entry.refusal.isEmpty());
        } else {
            // One message covers all refusals, unreadable text included. Its bounds are one step
            // and the limit, both written with the doser's decimals.
            QCOMPARE(entry.refusal, QStringLiteral("значение вне допустимого диапазона: от 0.001 до 50.000"));
        }
    }
};

// Creates no application object; the tests here need no event loop.
QTEST_APPLESS_MAIN(TestFixedValue)
#include "tst_fixedvalue.moc"
