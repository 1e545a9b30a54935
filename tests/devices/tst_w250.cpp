// The W250 against the doser simulator's model and line responder, answering
// on the far side of a real pseudo-terminal. Its page is tests/screens/tst_w250page.
#include "doserexchange.h"
#include "simulatedline.h"
#include "embeddedcommandinterface.h"
#include "kvel21command.h"
#include "serialport.h"
#include "w250.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// What a field of the doser's page sends: its own descriptor, of which only the
// key counts, and the text as the field reads it once, where it is entered.
void enter(W250 &doser, int code, const QString &text)
{
    // The descriptor is a local, so its address is good only until enter() returns. The code is
    // cut to one byte and the parameter index is fixed at 0, so a parameter such as 1/1 cannot be
    // entered through this helper.
    const KVEL21Command fields = KVEL21Command::lookup(quint8(code), 0);
    doser.setDeviceData(&fields, EmbeddedCommandInterface::enteredValue(text));
}

// Signed value of the low three data bytes of a packet; the fourth byte, data3, carries the
// decimals and is compared separately.
int mantissa(const KVEL21DataPacket &p)
{
    // Bit 23 is the sign, so values with it set are moved down by 2^24. The bytes 18 FC FF make
    // 0xFFFC18 = 16776216, and 16776216 - 16777216 = -1000.
    qint32 m = p.data0 | (p.data1 << 8) | (p.data2 << 16);
    if (m & 0x800000)
        m -= 0x1000000;
    return m;
}

// The raw data of a fixed-point reply: a 24-bit mantissa and its decimals.
quint32 fixedRaw(int mantissa, int decimals)
{
    // The mask drops the sign extension of a negative mantissa, which would otherwise overwrite
    // the decimals in the top byte. fixedRaw(25000, 3) is 0x030061A8 and reads as 25.000;
    // fixedRaw(-1000, 3) is 0x03FFFC18 and reads as -1.000.
    return (quint32(mantissa) & 0xFFFFFF) | (quint32(decimals) << 24);
}

// Maps a row's code to the getter that holds its value. The default branch serves 1/1, so a row
// with a new code needs its own case here, or it would be compared with the software version.
W250::KnownValue knownValue(const W250 &doser, int code)
{
    switch (code) {
    case 64:
        return doser.decimals();
    case 65:
        return doser.unit();
    case 66:
        return doser.capacity();
    case 67:
        return doser.division();
    default:
        return doser.softwareVersion();
    }
}

} // namespace

// Qt Test runs the private slots as tests and pairs each function with the _data slot of the same
// name, calling it once per row. Every test builds its own line and doser, so no values carry over
// between tests or rows.
class TestW250 : public QObject
{
    Q_OBJECT
private slots:
    void commandSetAndPolling();
    void weightDecimals_data();
    void weightDecimals();
    void weightUnit_data();
    void weightUnit();
    void missingAnswer();
    void lostParametersAreReadAgain_data();
    void lostParametersAreReadAgain();
    void parameterNeverAnswered();
    void valuesThatDoNotFit_data();
    void valuesThatDoNotFit();
    void answersOutOfRange_data();
    void answersOutOfRange();
    void shownPageFollowsTheDoserThroughSilence();
};

// Checks the command table first, then the state before any answer, then what polling and single
// reads change. The order matters: the "not known yet" checks hold only while nothing has been
// exchanged.
void TestW250::commandSetAndPolling()
{
    // The line is declared before the doser because the doser is given a pointer to its link;
    // locals are destroyed in reverse order, so the link outlives its user.
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);

    const QMap<int, Command *> &set = doser.commands();
    QCOMPARE(set.size(), 70);
    QCOMPARE(set.firstKey(), 0);
    QCOMPARE(set.lastKey(), 99 * 256);
    // The map key is code * 256 + parameter, so 1/1 is 257 and 99/0 is 25344. A missing key or a
    // command of another class gives a null pointer here.
    auto own = [&](int code, int param) { return dynamic_cast<KVEL21Command *>(set.value(code * 256 + param)); };
    QVERIFY(own(0, 0) && own(37, 0) && own(99, 0));
    QCOMPARE(own(1, 1)->dataType, 2);
    QCOMPARE(own(92, 0)->dataType, 1);
    QCOMPARE(own(54, 0)->dataType, 4);
    QVERIFY(own(32, 0)->inRecipe && !own(64, 0)->inRecipe);
    QVERIFY(!own(17, 0)->readOnUpdate && !own(37, 0)->readOnUpdate && !own(99, 0)->readOnUpdate);
    QVERIFY(own(32, 0)->readOnUpdate && own(71, 0)->readOnUpdate);
    QCOMPARE(own(64, 1)->description, QStringLiteral("знаков после запятой, \"ИТОГ\""));
    QCOMPARE(own(45, 0)->commandType, int(KVEL21Command::UNCNOWNCOMANDTYPE));

    // Turns command pointers into keys, so that the two polling lists can be compared by content
    // and order.
    auto keys = [](const QList<Command *> &list) {
        QList<int> result;
        for (const Command *c : list)
            result.append(c->key());
        return result;
    };
    // In code/parameter form these are 0/0, 0/8, 65/0 and 71/0.
    QCOMPARE(keys(doser.permanentCommands()), (QList<int>{0, 8, 65 * 256, 71 * 256}));
    QCOMPARE(keys(doser.checkingCommands()), (QList<int>{0, 65 * 256}));
    QCOMPARE(doser.errorText(21), QStringLiteral("Ошибка работы с АЦП"));
    QCOMPARE(doser.stateText(21), QStringLiteral("разгрузка бункера"));
    QCOMPARE(doser.name(), QStringLiteral("Дозатор"));
    QCOMPARE(doser.weightDecimals(), 3);
    QCOMPARE(doser.weightUnitText(), QStringLiteral("--"));
    QCOMPARE(doser.softwareVersionText(), QStringLiteral("--"));
    // Nothing is known before the doser says it; the placeholders stand meanwhile.
    for (const W250::KnownValue &v : {doser.weight(), doser.lastDose(), doser.decimals(), doser.capacity(),
                                      doser.unit(), doser.softwareVersion()})
        QVERIFY(!v.known);
    QCOMPARE(doser.decimals().value, 3.0);
    QCOMPARE(doser.unit().value, -1.0);
    QCOMPARE(doser.maxCapacity(), 0.0);

    // With its page shown it checks itself: current weight and unit in turn, taken from the answers.
    doser.setPageShown(true);
    // Waiting for four requests before copying the list guarantees that the indexes 0 to 2 used
    // below exist.
    QTRY_VERIFY_WITH_TIMEOUT(line.requests().size() >= 4, 3000);
    const QList<KVEL21DataPacket> checks = line.requests();
    QCOMPARE(checks.at(0).code, quint8(0));
    QCOMPARE(checks.at(1).code, quint8(65));
    QCOMPARE(checks.at(2).code, quint8(0));
    // A request seen on the far side does not mean its answer has been handled here yet, so the
    // unit and the weight are waited for instead of compared at once.
    QTRY_COMPARE_WITH_TIMEOUT(doser.weightUnitText(), QStringLiteral("кг"), 2000);
    QVERIFY(doser.unit().known);
    QCOMPARE(doser.unit().value, 1.0);
    QTRY_VERIFY_WITH_TIMEOUT(doser.weight().known, 2000);
    QVERIFY(!doser.valueText(0).isEmpty());
    // Ends the self-checking started above, so that the single exchanges below are not mixed with
    // polling.
    doser.setPageShown(false);

    QVERIFY(exchange(doser, 1, 1));
    QCOMPARE(doser.softwareVersionText(), QStringLiteral("2.15"));
    QCOMPARE(doser.valueText(1 * 256 + 1), QStringLiteral("2.15"));
    QVERIFY(doser.softwareVersion().known);
    // QCOMPARE compares doubles approximately, so a value computed from a mantissa and its
    // decimals need not match the literal bit for bit.
    QCOMPARE(doser.softwareVersion().value, 2.15);
    QVERIFY(exchange(doser, 66, 0));
    QVERIFY(doser.capacity().known);
    QVERIFY(!doser.valueText(66 * 256).isEmpty());
    QCOMPARE(doser.maxCapacity(), doser.capacity().value);
}

void TestW250::weightDecimals_data()
{
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("typed");
    // The mantissa is the typed number times ten to the power of the decimals, rounded to an
    // integer: 12.5 at 2 decimals is 1250.
    QTest::addColumn<int>("sentMantissa");
    QTest::addColumn<int>("sentDecimals");
    QTest::addColumn<QString>("format");
    // The doser's usual 3 decimals must format the weights too, although 3 is the starting count.
    QTest::newRow("first answer 3") << 3 << "7.5" << 7500 << 3 << "0.000";
    QTest::newRow("2 decimals") << 2 << "12.5" << 1250 << 2 << "0.00";
    // 9.09 at one decimal is 90.9 tenths, so this row tells rounding (91) from cutting off (90).
    QTest::newRow("1 decimal") << 1 << "9.09" << 91 << 1 << "0.0";
    // 12.5 lies exactly between 12 and 13. Expecting 13 means halves round away from zero; cutting
    // off or rounding halves to even would both give 12.
    QTest::newRow("0 decimals") << 0 << "12.5" << 13 << 0 << "0";
}

// One answer to 64/0 must switch the format of all weight parameters at once, and a value typed
// afterwards must go out in that format.
void TestW250::weightDecimals()
{
    QFETCH(int, decimals);
    QFETCH(QString, typed);
    QFETCH(int, sentMantissa);
    QFETCH(int, sentDecimals);
    QFETCH(QString, format);

    SimulatedLine line;
    // The simulator must hold the row's decimals before the doser asks for them below.
    QVERIFY(line.store(64, 0, decimals));
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);

    QVERIFY(exchange(doser, 64, 0));
    QCOMPARE(doser.weightDecimals(), decimals);
    QVERIFY(doser.decimals().known);
    QCOMPARE(doser.decimals().value, double(decimals));
    QCOMPARE(doser.weightFormatText(), format);
    for (int code : {0, 32, 33, 34, 37, 44, 66, 67, 68, 75, 77, 90, 91, 96, 97})
        QCOMPARE(doser.commands().value(code * 256)->dataType, sentDecimals);
    // Times and percentages keep their own formats.
    for (int code : {80, 81, 85, 88, 89, 93, 94})
        QCOMPARE(doser.commands().value(code * 256)->dataType, 2);
    // A row whose decimals equal a parameter's own format cannot show whether that format was left
    // alone; the other rows can. Here that is the 1 decimal row.
    QCOMPARE(doser.commands().value(92 * 256)->dataType, 1);

    // The typing is done inside the exchange, and the checks below rely on the write having
    // reached the simulator when it returns.
    QVERIFY(exchange(doser, 32, 0, [&] { enter(doser, 32, typed); }));
    const QList<KVEL21DataPacket> writes = line.requests(true);
    QCOMPARE(writes.size(), 1);
    QCOMPARE(int(writes.at(0).code), 32);
    QCOMPARE(mantissa(writes.at(0)), sentMantissa);
    QCOMPARE(int(writes.at(0).data3), sentDecimals);
    // Reads the result back from the simulator's side: mantissa 7500 with 3 decimals has to arrive
    // as 7.5.
    if (decimals == 3)
        QCOMPARE(line.stored(32, 0), 7.5);
}

void TestW250::weightUnit_data()
{
    // The column is unsigned, hence the u suffix in the rows: Qt Test requires the streamed type
    // to match the column's type.
    QTest::addColumn<quint32>("unit");
    QTest::addColumn<QString>("unitText");
    QTest::newRow("gram") << 0u << "г";
    QTest::newRow("kilogram") << 1u << "кг";
    QTest::newRow("tonne") << 2u << "т";
}

void TestW250::weightUnit()
{
    QFETCH(quint32, unit);
    QFETCH(QString, unitText);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    QSignalSpy changes(&doser, &W250::weightUnitChanged);

    QVERIFY(exchange(doser, 65, 0)); // the simulator starts in kilograms
    QCOMPARE(changes.size(), 1);
    // takeFirst also empties the spy, so the count further down covers only the second answer.
    QCOMPARE(changes.takeFirst().first().toInt(), 1);
    QVERIFY(line.store(65, 0, unit));
    QVERIFY(exchange(doser, 65, 0));
    QCOMPARE(doser.weightUnitText(), unitText);
    QVERIFY(doser.unit().known);
    QCOMPARE(doser.unit().value, double(unit));
    // Announced only when the doser names another unit than it had.
    QCOMPARE(changes.size(), unit == 1 ? 0 : 1);
    if (unit != 1)
        QCOMPARE(changes.first().first().toInt(), int(unit));
}

// Gathers real values first, then silences the line and compares what is kept with what is
// dropped. Settings such as the unit, 33/0 and the decimals survive a missing answer; the live
// weight and the status do not.
void TestW250::missingAnswer()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    QSignalSpy status(&doser, &W250::statusReceived);

    QVERIFY(exchange(doser, 65, 0)); // kilograms
    QVERIFY(exchange(doser, 64, 0));
    QVERIFY(exchange(doser, 33, 0));
    line.putWeight(2.5);
    QVERIFY(exchange(doser, 0, 0));
    QCOMPARE(doser.valueText(33 * 256), QStringLiteral("0.050"));
    QCOMPARE(doser.valueText(0), QStringLiteral("2.500"));
    QVERIFY(doser.weight().known);
    QCOMPARE(doser.weight().value, 2.5);
    // A working doser with an empty hopper, as its status says.
    KVEL21DataPacket working;
    // This reply is built by hand and given straight to the doser, without the line. Status 0x12
    // has bits 1 and 4 set and must come out as two true flags.
    working.ao = 1;
    working.code = 0;
    working.status = 0x12;
    status.clear();
    doser.handleReply(working, 1, 1);
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first(), (QVariantList{true, true}));

    line.silent = true;
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);
    status.clear();
    // The exchange is expected to succeed although nobody answers, so its result does not tell
    // whether a reply came; lastReplyAnswered() does.
    QVERIFY(exchange(doser, 65, 0));
    // The silence says: not working, the hopper not empty.
    QCOMPARE(status.size(), 1);
    QCOMPARE(status.first(), (QVariantList{false, false}));
    QVERIFY(doser.isErrorPresent());
    // The zeros of a missing answer are not the doser's unit.
    QCOMPARE(doser.weightUnitText(), QStringLiteral("кг"));
    QVERIFY(doser.unit().known);
    // One missing answer does not count as a lost connection yet; the second in a row, to 33/0
    // below, does.
    QCOMPARE(lost.size(), 0);
    // A setting keeps what the doser last said; the live weight shows the silence.
    QSignalSpy answers(&doser, &Device::hasGotDeviceAnswer);
    QSignalSpy values(&doser, &KVEL21Device::valueChanged);
    QVERIFY(exchange(doser, 33, 0));
    QCOMPARE(lost.size(), 1);
    // The third argument of the signal is empty for a missing answer, while the stored text and
    // value of 33/0 stay at 0.050.
    QCOMPARE(answers.last().at(2).toString(), QString());
    QVERIFY(!doser.lastReplyAnswered());
    // A setting that keeps its value must not announce a change either; the weight read next does
    // announce one, under key 0.
    QCOMPARE(values.size(), 0);
    QCOMPARE(doser.valueText(33 * 256), QStringLiteral("0.050"));
    QCOMPARE(doser.commands().value(33 * 256)->value, 0.05);
    QVERIFY(exchange(doser, 0, 0));
    QCOMPARE(values.size(), 1);
    QCOMPARE(values.first().first().toInt(), 0);
    // The text alone could be taken for an empty hopper, so code that relies on the weight has to
    // look at its known flag.
    QCOMPARE(doser.valueText(0), QStringLiteral("0"));
    QVERIFY(!doser.weight().known);
    QCOMPARE(doser.weightDecimals(), 3);
    QVERIFY(doser.isWeightDecimalsKnown());
}

void TestW250::lostParametersAreReadAgain_data()
{
    QTest::addColumn<int>("decimalsDrops");
    QTest::addColumn<int>("capacityDrops");
    QTest::newRow("decimals lost once") << 1 << 0;
    QTest::newRow("capacity lost once") << 0 << 1;
    // Two losses are the most a walk can make up for, as it asks for a parameter three times
    // (parameterNeverAnswered counts them).
    QTest::newRow("both lost twice") << 2 << 2;
}

// One lost answer while the connection comes up must not leave the packing at
// 0 decimals nor the capacity at the zeros of the missing answer.
void TestW250::lostParametersAreReadAgain()
{
    QFETCH(int, decimalsDrops);
    QFETCH(int, capacityDrops);

    SimulatedLine line;
    // The losses are set up before the doser exists, so they hit its very first reads. A count of
    // 0 drops nothing.
    line.dropReads(64, 0, decimalsDrops);
    line.dropReads(66, 0, capacityDrops);
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    QSignalSpy reports(&doser, &KVEL21Device::hasSysMes);
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);
    QVERIFY(!doser.isWeightDecimalsKnown() && !doser.isMaxCapacityKnown());

    QVERIFY(walkParameters(doser));
    QVERIFY(!doser.isNeedToBeChecked());
    // Losses made good within the walk stay silent: neither a lost connection nor a message about
    // unread parameters.
    QCOMPARE(lost.size(), 0);
    QCOMPARE(reports.size(), 0);
    QVERIFY(doser.unreadParameters().isEmpty());
    QVERIFY(doser.isWeightDecimalsKnown() && doser.isMaxCapacityKnown());
    QCOMPARE(doser.capacity().value, 50.0);
    QCOMPARE(doser.maxCapacity(), 50.0);
    QCOMPARE(doser.valueText(66 * 256), QStringLiteral("50.000"));
    QCOMPARE(doser.commands().value(32 * 256)->dataType, 3);

    QVERIFY(exchange(doser, 32, 0, [&] { enter(doser, 32, QStringLiteral("12.5")); }));
    QCOMPARE(line.stored(32, 0), 12.5);
    // Shows that the recovered decimals are really used for writing: 12.5 goes out as 12500, where
    // 0 decimals would send 13.
    QCOMPARE(mantissa(line.requests(true).last()), 12500);
    QCOMPARE(doser.valueText(32 * 256), QStringLiteral("12.500"));
}

void TestW250::parameterNeverAnswered()
{
    SimulatedLine line;
    // A count of -1 drops every read of 64/0 until the count is set back to 0 further down.
    line.dropReads(64, 0, -1);
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    QSignalSpy reports(&doser, &KVEL21Device::hasSysMes);
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);

    QVERIFY(walkParameters(doser));
    // The rest of the doser answers: the connection stays up, the walk says what it lacks.
    QVERIFY(!doser.isNeedToBeChecked());
    QCOMPARE(lost.size(), 0);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().first().toString(),
             QStringLiteral("не удалось прочитать параметры: 64/0 (знаков после запятой, вес)"));
    QCOMPARE(doser.unreadParameters().size(), 1);
    QVERIFY(!doser.isWeightDecimalsKnown());
    QVERIFY(doser.isMaxCapacityKnown());
    // Counts how often the walk asked for 64/0 before giving up. The list is taken before the page
    // is shown, since polling would add more reads.
    int reads = 0;
    for (const KVEL21DataPacket &p : line.requests())
        reads += p.code == 64 && p.index == 0;
    QCOMPARE(reads, 3);

    // Once the doser answers, the polling of a shown page picks the parameter up.
    line.dropReads(64, 0, 0);
    doser.setPageShown(true);
    QTRY_VERIFY_WITH_TIMEOUT(doser.isWeightDecimalsKnown(), 5000);
    QCOMPARE(doser.commands().value(32 * 256)->dataType, 3);
    // The second report is the all-clear that follows the first one about 64/0; it comes once
    // nothing is left unread.
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 2, 2000);
    QCOMPARE(reports.last().first().toString(), QStringLiteral("все параметры прочитаны"));
    QVERIFY(doser.unreadParameters().isEmpty());
    doser.setPageShown(false);
}

void TestW250::valuesThatDoNotFit_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("capacityRead");
    // These limits are the 24-bit mantissa at 3 decimals: -2^23 = -8388608 gives -8388.608, and
    // 2^23 - 1 gives 8388.607.
    const QString weights = QStringLiteral("значение вне допустимого диапазона: от -8388.608 до 8388.607");
    // A dose (32/0) is a positive weight the doser can hold: its capacity once read, else what the wire carries.
    const QString doses = QStringLiteral("значение вне допустимого диапазона: от 0.001 до 8388.607");
    const QString capacity = QStringLiteral("значение вне допустимого диапазона: от 0.001 до 50.000 (НПВ)");
    QTest::newRow("9000 kg dose") << 32 << "9000" << doses << false;
    // This number is larger than any 64-bit integer, so it must be refused before a conversion to
    // an integer could overflow.
    QTest::newRow("twenty nines") << 32 << "99999999999999999999" << doses << false;
    QTest::newRow("negative dose") << 32 << "-5" << doses << false;
    QTest::newRow("dose above capacity") << 32 << "60" << capacity << true;
    QTest::newRow("negative dose, capacity read") << 32 << "-5" << capacity << true;
    // An empty field is refused with the range message and is not sent as zero.
    QTest::newRow("empty dose") << 32 << "" << capacity << true;
    QTest::newRow("order above capacity") << 37 << "60" << capacity << true;
    // Half a step below the lowest weight: rounded away from zero it would need the mantissa
    // -8388609, one more than 24 bits can hold.
    QTest::newRow("negative beyond the range") << 34 << "-8388.6085" << weights << false;
    // Every ordered comparison with NaN is false, so a check of the form "below the minimum or
    // above the maximum" would let it through.
    QTest::newRow("NaN") << 33 << "nan" << weights << false;
    // Ranges the pages state in their captions come before the format's own.
    QTest::newRow("feed pace 20 of 1 - 16") << 63 << "20" << QStringLiteral("значение вне допустимого диапазона: от 1 до 16") << false;
    QTest::newRow("feed pace 0 of 1 - 16") << 63 << "0" << QStringLiteral("значение вне допустимого диапазона: от 1 до 16") << false;
    const QString feedSpeed = QStringLiteral("значение вне допустимого диапазона: от 0 до 255");
    QTest::newRow("feed speed 256 of 0 - 255") << 98 << "256" << feedSpeed << false;
    // 2^32 has 32 zero low bits, so cut to 32 bits it would become 0 and pass as a valid speed.
    QTest::newRow("integer past 32 bits") << 98 << "4294967296" << feedSpeed << false;
    QTest::newRow("negative integer") << 98 << "-1" << feedSpeed << false;
    // At 2 decimals 83886.08 is mantissa 8388608, the first one past the positive limit.
    QTest::newRow("unloading time, 2 decimals")
        << 80 << "83886.08" << QStringLiteral("значение вне допустимого диапазона: от -83886.08 до 83886.07")
        << false;
}

void TestW250::valuesThatDoNotFit()
{
    QFETCH(int, code);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(bool, capacityRead);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    // The decimals are read first in every row; the capacity only where the row expects it as the
    // upper limit of the message.
    QVERIFY(exchange(doser, 64, 0));
    if (capacityRead)
        QVERIFY(exchange(doser, 66, 0));
    QSignalSpy refused(&doser, &KVEL21Device::valueRefusedMes);

    // The refusal is checked right after this call, with no waiting, so it has to be signalled
    // before setDeviceData returns.
    enter(doser, code, typed);
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused.first().first().toString(), message);
    // Whatever had been sent would be on the line before this read.
    QVERIFY(exchange(doser, 0, 0));
    QCOMPARE(line.requests(true).size(), 0);
}

void TestW250::answersOutOfRange_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("param");
    QTest::addColumn<quint32>("raw");
    QTest::addColumn<QString>("notice"); // empty: in range, taken as value
    // Used only by the in-range row; refused rows are compared with the value held before the bad
    // answer.
    QTest::addColumn<double>("value");
    QTest::addColumn<quint32>("later"); // an in-range answer after it
    // The later value differs from the one held before, such as capacity 25 against 50, so a value
    // that was merely kept cannot pass for a fresh one.
    QTest::addColumn<double>("laterValue");
    const QString bad = QStringLiteral("недопустимое значение параметра ");
    QTest::newRow("decimals 400") << 64 << 0 << 400u << bad + "64/0 (знаков после запятой): 400" << 0.0 << 2u << 2.0;
    QTest::newRow("decimals 2^31") << 64 << 0 << 2147483648u << bad + "64/0 (знаков после запятой): 2147483648"
                                   << 0.0 << 0u << 0.0;
    // -1 is the same four bytes.
    QTest::newRow("decimals 2^32 - 1") << 64 << 0 << 4294967295u << bad + "64/0 (знаков после запятой): 4294967295"
                                       << 0.0 << 1u << 1.0;
    QTest::newRow("unit 7") << 65 << 0 << 7u << bad + "65/0 (единица измерения веса): 7" << 0.0 << 2u << 2.0;
    QTest::newRow("capacity 0") << 66 << 0 << fixedRaw(0, 3) << bad + "66/0 (НПВ): 0.000" << 0.0
                                << fixedRaw(25000, 3) << 25.0;
    QTest::newRow("capacity -1") << 66 << 0 << fixedRaw(-1000, 3) << bad + "66/0 (НПВ): -1.000" << 0.0
                                 << fixedRaw(25000, 3) << 25.0;
    // The mantissa 5 is positive and small; what is refused here is the count of 9 decimals. The
    // notice still prints the number with all nine places.
    QTest::newRow("capacity of 9 decimals") << 66 << 0 << fixedRaw(5, 9) << bad + "66/0 (НПВ): 0.000000005" << 0.0
                                            << fixedRaw(25000, 3) << 25.0;
    QTest::newRow("division 0") << 67 << 0 << fixedRaw(0, 3) << bad + "67/0 (цена деления): 0.000" << 0.0
                                << fixedRaw(10, 3) << 0.01;
    QTest::newRow("version 0") << 1 << 1 << fixedRaw(0, 2) << bad + "1/1 (версия ПО): 0.00" << 0.0
                               << fixedRaw(216, 2) << 2.16;
    QTest::newRow("version -2.15") << 1 << 1 << fixedRaw(-215, 2) << bad + "1/1 (версия ПО): -2.15" << 0.0
                                   << fixedRaw(216, 2) << 2.16;
    // The control row: an empty notice turns the refusal checks off and expects the forced value
    // to be taken.
    QTest::newRow("decimals 2, in range") << 64 << 0 << 2u << QString() << 2.0 << 3u << 3.0;
}

// An answer outside the parameter's range is none: the panel goes on with
// what it had, but counts on none of it, and reads the parameter again.
void TestW250::answersOutOfRange()
{
    QFETCH(int, code);
    QFETCH(int, param);
    QFETCH(quint32, raw);
    QFETCH(QString, notice);
    QFETCH(double, value);
    QFETCH(quint32, later);
    QFETCH(double, laterValue);
    const bool refused = !notice.isEmpty();

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    // A full walk first makes every parameter known, so there is an earlier value to fall back on
    // and the unread list starts empty.
    QVERIFY(walkParameters(doser));
    QVERIFY(doser.unreadParameters().isEmpty());
    const W250::KnownValue before = knownValue(doser, code);
    QVERIFY(before.known);
    QSignalSpy reports(&doser, &KVEL21Device::hasSysMes);
    QSignalSpy unitChanges(&doser, &W250::weightUnitChanged);

    line.force(code, param, raw);
    QVERIFY(exchange(doser, code, param));
    // Repeating the bad answer must not repeat the notice, which is why one report is expected
    // after two exchanges.
    QVERIFY(exchange(doser, code, param)); // the same answer again
    QCOMPARE(knownValue(doser, code).known, !refused);
    QCOMPARE(knownValue(doser, code).value, refused ? before.value : value);
    QCOMPARE(reports.size(), refused ? 1 : 0);
    if (refused) {
        QCOMPARE(reports.first().first().toString(), notice);
        QCOMPARE(doser.isWeightDecimalsKnown(), code != 64);
        QCOMPARE(doser.isMaxCapacityKnown(), code != 66);
        // The getters differ on purpose of use: capacity().value still holds the old 50, while
        // maxCapacity() gives 0 as soon as the capacity is not known.
        QCOMPARE(doser.maxCapacity(), code == 66 ? 0.0 : 50.0);
        QCOMPARE(doser.weightDecimals(), 3);
        QCOMPARE(doser.commands().value(32 * 256)->dataType, 3);
        QCOMPARE(doser.weightUnitText(), QStringLiteral("кг"));
        QCOMPARE(unitChanges.size(), 0);
        QCOMPARE(doser.softwareVersionText(), QStringLiteral("2.15"));
    }
    Command *const own = doser.commands().value(code * 256 + param);
    QCOMPARE(doser.unreadParameters(), refused ? QList<Command *>{own} : QList<Command *>{});

    // Nor does the walk take it for read.
    QVERIFY(walkParameters(doser, true));
    QCOMPARE(knownValue(doser, code).known, !refused);
    QCOMPARE(doser.unreadParameters().size(), refused ? 1 : 0);
    // The second report is the walk's own summary; its further reads of the same bad answer add no
    // new notice.
    QCOMPARE(reports.size(), refused ? 2 : 0);
    if (refused)
        QCOMPARE(reports.last().first().toString(),
                 QStringLiteral("не удалось прочитать параметры: %1/%2 (%3)").arg(code).arg(param).arg(own->description));

    line.force(code, param, later);
    QVERIFY(exchange(doser, code, param));
    QVERIFY(knownValue(doser, code).known);
    QCOMPARE(knownValue(doser, code).value, laterValue);
    QVERIFY(doser.unreadParameters().isEmpty());
    if (code == 64)
        QCOMPARE(doser.commands().value(32 * 256)->dataType, int(laterValue));
    // The refused unit 7 announced nothing, so the one change counted here is the later answer,
    // tonnes.
    if (code == 65)
        QCOMPARE(unitChanges.size(), 1);
    if (refused)
        QCOMPARE(reports.last().first().toString(), QStringLiteral("все параметры прочитаны"));
}

// Polling by itself while its page is shown: the weight stays current, a
// silent doser loses the connection with its messages, and answers bring it back.
void TestW250::shownPageFollowsTheDoserThroughSilence()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);
    QSignalSpy errors(&doser, &KVEL21Device::hasErrorMes);
    QSignalSpy restored(&doser, &KVEL21Device::hasConnectionOkMes);
    doser.setPageShown(true);

    line.putWeight(4.25);
    QTRY_COMPARE_WITH_TIMEOUT(doser.valueText(0), QStringLiteral("4.250"), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(doser.weight().value, 4.25, 3000);
    // A second weight shows that polling goes on, as a single read at the start would have
    // satisfied the check above.
    line.putWeight(6.5);
    QTRY_COMPARE_WITH_TIMEOUT(doser.valueText(0), QStringLiteral("6.500"), 3000);
    QVERIFY(doser.weight().known);

    line.silent = true;
    QTRY_VERIFY_WITH_TIMEOUT(lost.size() >= 1, 5000);
    QCOMPARE(lost.first().first().toString(), QStringLiteral("Нет связи"));
    QVERIFY(doser.isNeedToBeChecked());
    QTRY_VERIFY_WITH_TIMEOUT(!doser.weight().known, 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 2000);
    QCOMPARE(errors.first().at(0).toInt(), 0);
    QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Нет связи"));

    // The first contact may have been signalled as a connection too, so the spy is emptied to
    // count only what follows the silence.
    restored.clear();
    // The new weight is set before the line speaks again, so the first weight answered after the
    // silence is already 1.5.
    line.putWeight(1.5);
    line.silent = false;
    QTRY_VERIFY_WITH_TIMEOUT(!restored.isEmpty(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(doser.valueText(0), QStringLiteral("1.500"), 3000);
    // What the panel does on the restored message: read everything once, then poll.
    QVERIFY(walkParameters(doser));
    QVERIFY(!doser.isNeedToBeChecked());
    // The whole silence produced one error message, and neither the recovery nor the walk added
    // another.
    QCOMPARE(errors.size(), 1);
    doser.setPageShown(false);
}

// The class is declared in this .cpp, so the moc output has to be included after it for its
// meta-object to be built.
QTEST_MAIN(TestW250)
#include "tst_w250.moc"
