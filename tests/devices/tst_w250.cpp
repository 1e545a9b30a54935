// The W250 against the doser simulator's model and line responder, answering
// on the far side of a real pseudo-terminal.
#include "comboboxembedded.h"
#include "simulatedline.h"
#include "kvel21command.h"
#include "lineeditembedded.h"
#include "pushbuttonembedded.h"
#include "serialport.h"
#include "w250.h"

#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest>

#include <memory>

namespace {


// Sends a read (or lets send() write) and waits for the doser's answer to that code.
bool exchange(W250 &doser, int code, int param, const std::function<void()> &send = {})
{
    QSignalSpy answers(&doser, &Device::hasGotDeviceAnswer);
    if (send)
        send();
    else
        doser.getDeviceData(quint8(code), quint8(param));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000) {
        for (const QList<QVariant> &a : std::as_const(answers))
            if (a.at(0).toInt() == code && a.at(1).toInt() == param)
                return true;
        answers.wait(50);
    }
    return false;
}

template <typename T>
T *field(W250 &doser, const char *name)
{
    T *widget = doser.findChild<T *>(QLatin1String(name));
    if (!widget)
        qWarning("no field %s", name);
    return widget;
}

int mantissa(const KVEL21DataPacket &p)
{
    qint32 m = p.data0 | (p.data1 << 8) | (p.data2 << 16);
    if (m & 0x800000)
        m -= 0x1000000;
    return m;
}

QList<QLabel *> unitLabels(W250 &doser)
{
    QList<QLabel *> labels;
    for (QLabel *label : doser.findChildren<QLabel *>())
        if (label->accessibleName() == QLatin1String("weight_label"))
            labels.append(label);
    return labels;
}

} // namespace

class TestW250 : public QObject
{
    Q_OBJECT
private slots:
    void commandSetAndPolling();
    void weightDecimals_data();
    void weightDecimals();
    void weightUnit_data();
    void weightUnit();
    void fieldWrites_data();
    void fieldWrites();
    void outputRules();
    void handCommands_data();
    void handCommands();
    void supplyHopperHold_data();
    void supplyHopperHold();
    void pagesSwitchTogether();
    void missingAnswer();
    void lostParametersAreReadAgain_data();
    void lostParametersAreReadAgain();
    void parameterNeverAnswered();
    void valuesThatDoNotFit_data();
    void valuesThatDoNotFit();
    void shownPageFollowsTheDoserThroughSilence();
};

void TestW250::commandSetAndPolling()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);

    const QMap<int, Command *> &set = doser.commands();
    QCOMPARE(set.size(), 70);
    QCOMPARE(set.firstKey(), 0);
    QCOMPARE(set.lastKey(), 99 * 256);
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

    auto keys = [](const QList<Command *> &list) {
        QList<int> result;
        for (const Command *c : list)
            result.append(c->key());
        return result;
    };
    QCOMPARE(keys(doser.permanentCommands()), (QList<int>{0, 8, 65 * 256, 71 * 256}));
    QCOMPARE(keys(doser.checkingCommands()), (QList<int>{0, 65 * 256}));
    QCOMPARE(doser.errorText(21), QStringLiteral("Ошибка работы с АЦП"));
    QCOMPARE(doser.stateText(21), QStringLiteral("разгрузка бункера"));
    QCOMPARE(doser.weightDecimals(), 3);
    QCOMPARE(doser.weightUnitText(), QStringLiteral("--"));
    QCOMPARE(doser.softwareVersionText(), QStringLiteral("--"));

    // On screen it checks itself: current weight and unit in turn, filled from the answers.
    doser.show();
    QTRY_VERIFY_WITH_TIMEOUT(line.requests().size() >= 4, 3000);
    const QList<KVEL21DataPacket> checks = line.requests();
    QCOMPARE(checks.at(0).code, quint8(0));
    QCOMPARE(checks.at(1).code, quint8(65));
    QCOMPARE(checks.at(2).code, quint8(0));
    QTRY_COMPARE_WITH_TIMEOUT(doser.weightUnitText(), QStringLiteral("кг"), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!field<LineEditEmbedded>(doser, "command0000")->text().isEmpty(), 2000);
    QCOMPARE(field<LineEditEmbedded>(doser, "command0000_1")->text(),
             field<LineEditEmbedded>(doser, "command0000")->text());

    QVERIFY(exchange(doser, 1, 1));
    QCOMPARE(doser.softwareVersionText(), QStringLiteral("2.15"));
    QCOMPARE(field<LineEditEmbedded>(doser, "command0101")->text(), QStringLiteral("2.15"));
    QVERIFY(exchange(doser, 66, 0));
    QVERIFY(!doser.maxCapacityText().isEmpty());
}

void TestW250::weightDecimals_data()
{
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("sentMantissa");
    QTest::addColumn<int>("sentDecimals");
    QTest::addColumn<QString>("format");
    // The doser's usual 3 decimals must format the weights too, although 3 is the starting count.
    QTest::newRow("first answer 3") << 3 << "7.5" << 7500 << 3 << "0.000";
    QTest::newRow("2 decimals") << 2 << "12.5" << 1250 << 2 << "0.00";
    QTest::newRow("1 decimal") << 1 << "9.09" << 91 << 1 << "0.0";
    QTest::newRow("0 decimals") << 0 << "12.5" << 13 << 0 << "0";
    QTest::newRow("out of range") << 5 << "12.5" << 13 << 0 << "--";
}

void TestW250::weightDecimals()
{
    QFETCH(int, decimals);
    QFETCH(QString, typed);
    QFETCH(int, sentMantissa);
    QFETCH(int, sentDecimals);
    QFETCH(QString, format);

    SimulatedLine line;
    if (decimals <= 3)
        QVERIFY(line.store(64, 0, decimals));
    else
        line.force(64, 0, quint32(decimals));
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);

    QVERIFY(exchange(doser, 64, 0));
    QCOMPARE(doser.weightDecimals(), decimals);
    QCOMPARE(doser.weightFormatText(), format);
    for (int code : {0, 32, 33, 34, 37, 44, 66, 67, 68, 75, 77, 90, 91, 96, 97})
        QCOMPARE(doser.commands().value(code * 256)->dataType, sentDecimals);
    // Times and percentages keep their own formats.
    for (int code : {80, 81, 85, 88, 89, 93, 94})
        QCOMPARE(doser.commands().value(code * 256)->dataType, 2);
    QCOMPARE(doser.commands().value(92 * 256)->dataType, 1);

    auto *doseWeight = field<LineEditEmbedded>(doser, "command2000");
    QVERIFY(exchange(doser, 32, 0, [&] { doseWeight->enterText(typed); }));
    const QList<KVEL21DataPacket> writes = line.requests(true);
    QCOMPARE(writes.size(), 1);
    QCOMPARE(int(writes.at(0).code), 32);
    QCOMPARE(mantissa(writes.at(0)), sentMantissa);
    QCOMPARE(int(writes.at(0).data3), sentDecimals);
    if (decimals == 3)
        QCOMPARE(line.stored(32, 0), 7.5);
}

void TestW250::weightUnit_data()
{
    QTest::addColumn<quint32>("unit");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("unitText");
    QTest::newRow("gram") << 0u << "г" << "г";
    QTest::newRow("kilogram") << 1u << "кг" << "кг";
    QTest::newRow("tonne") << 2u << "т" << "т";
    QTest::newRow("unknown keeps the labels") << 3u << "кг" << "--";
}

void TestW250::weightUnit()
{
    QFETCH(quint32, unit);
    QFETCH(QString, shown);
    QFETCH(QString, unitText);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    QCOMPARE(unitLabels(doser).size(), 9);

    QVERIFY(exchange(doser, 65, 0)); // the simulator starts in kilograms
    if (unit <= 2) {
        QVERIFY(line.store(65, 0, unit));
    } else {
        line.force(65, 0, unit);
    }
    QVERIFY(exchange(doser, 65, 0));
    QCOMPARE(doser.weightUnitText(), unitText);
    for (QLabel *label : unitLabels(doser))
        QCOMPARE(label->text(), shown);
}

void TestW250::fieldWrites_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("entry"); // line edit: typed text; combo box: entry index; button: empty
    QTest::addColumn<int>("code");
    QTest::addColumn<double>("storedAfter");
    QTest::newRow("unloading time") << "command5000" << "1.25" << 80 << 1.25;
    QTest::newRow("autotare period") << "command5900" << "2.5" << 89 << 2.5;
    QTest::newRow("TRIAC3 \"---\"") << "command3300" << "3" << 51 << 3.0;
    QTest::newRow("filter") << "command4C00" << "4" << 76 << 4.0;
    QTest::newRow("zero button") << "command4900" << "" << 73 << 0.0;
}

void TestW250::fieldWrites()
{
    QFETCH(QString, name);
    QFETCH(QString, entry);
    QFETCH(int, code);
    QFETCH(double, storedAfter);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    QWidget *widget = doser.findChild<QWidget *>(name);
    QVERIFY(widget);
    QVERIFY(exchange(doser, code, 0, [&] {
        if (auto *edit = qobject_cast<LineEditEmbedded *>(widget))
            edit->enterText(entry);
        else if (auto *combo = qobject_cast<ComboBoxEmbedded *>(widget))
            emit combo->activated(entry.toInt());
        else if (auto *button = qobject_cast<PushButtonEmbedded *>(widget))
            button->click();
    }));
    const QList<KVEL21DataPacket> writes = line.requests(true);
    QCOMPARE(writes.size(), 1);
    QCOMPARE(int(writes.at(0).code), code);
    QCOMPARE(line.stored(code, 0), storedAfter);
}

void TestW250::outputRules()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    auto *triac4 = field<ComboBoxEmbedded>(doser, "command3400");
    auto *triac5 = field<ComboBoxEmbedded>(doser, "command3500");
    auto hidden = [&](const char *name) { return field<QWidget>(doser, name)->isHidden(); };

    // TRIAC5 shows the filling activator; TRIAC4 takes it over: TRIAC5 moves
    // to the unloading activator on screen only.
    QVERIFY(line.store(53, 0, 0));
    QVERIFY(exchange(doser, 53, 0));
    QCOMPARE(triac5->currentIndex(), 0);
    QVERIFY(line.store(52, 0, 0));
    QVERIFY(exchange(doser, 52, 0));
    QCOMPARE(triac4->currentIndex(), 0);
    QCOMPARE(triac5->currentIndex(), 1);
    QVERIFY(!hidden("downloadAttivatoreGroupBox"));
    QVERIFY(!hidden("w250AttivatoreConfiguration"));
    QVERIFY(hidden("w250BlindConfiguration"));
    QVERIFY(line.requests(true).isEmpty());

    // A curtain on TRIAC4 and a technological operation on TRIAC5.
    QVERIFY(line.store(52, 0, 2));
    QVERIFY(line.store(53, 0, 4));
    QVERIFY(exchange(doser, 52, 0));
    QVERIFY(exchange(doser, 53, 0));
    QVERIFY(!hidden("w250BlindConfiguration"));
    QVERIFY(hidden("w250AttivatoreConfiguration"));
    QVERIFY(hidden("downloadAttivatoreGroupBox") && hidden("uploadAttivatoreGroupBox"));
    QVERIFY(!hidden("w250TechOperationConfiguration") && !hidden("command5700") && hidden("command5600"));

    // Through-flow scales: no work sequence, its choice back to the first entry.
    auto *sequence = field<ComboBoxEmbedded>(doser, "command3800");
    sequence->setCurrentIndex(1);
    QVERIFY(line.store(54, 0, 3));
    QVERIFY(exchange(doser, 54, 0));
    QCOMPARE(sequence->currentIndex(), 0);
    QVERIFY(!hidden("w250ThroughWeightConfiguration"));
    QVERIFY(hidden("workLineGroupBox"));

    // Feeder type and coarse dosing.
    QVERIFY(line.store(49, 0, 2));
    QVERIFY(line.store(51, 0, 0));
    QVERIFY(exchange(doser, 49, 0));
    QVERIFY(exchange(doser, 51, 0));
    QVERIFY(hidden("command3F00") && hidden("label_3F00"));
    QVERIFY(!hidden("w250RoughDownloadConfiguration"));

    // Only parameter 0 of these codes is an output or the algorithm.
    KVEL21DataPacket other;
    other.ao = 1;
    other.index = 1;
    for (quint8 code : {49, 51, 52, 53, 54}) {
        other.code = code;
        doser.handleReply(other, 1, 1);
    }
    QVERIFY(!hidden("w250BlindConfiguration"));
    QVERIFY(hidden("command3F00"));
    QVERIFY(hidden("workLineGroupBox"));
    QVERIFY(!hidden("w250TechOperationConfiguration"));
    QVERIFY(line.requests(true).isEmpty());
}

void TestW250::handCommands_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("code");
    QTest::newRow("dose") << "w250DownloadDose" << 36;
    QTest::newRow("unload") << "w250UploadDose" << 38;
    QTest::newRow("cycle") << "w250DoCycle" << 40;
    QTest::newRow("stop") << "w250StopButton" << 43;
    QTest::newRow("error reset") << "w250ErrorReset" << 17;
}

void TestW250::handCommands()
{
    QFETCH(QString, button);
    QFETCH(int, code);
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    auto *pushButton = doser.findChild<QPushButton *>(button);
    QVERIFY(pushButton);
    QVERIFY(exchange(doser, code, 0, [&] { pushButton->click(); }));
    const QList<KVEL21DataPacket> writes = line.requests(true);
    QCOMPARE(writes.size(), 1);
    QCOMPARE(int(writes.at(0).code), code);
    QCOMPARE(writes.at(0).integerValue(), 0u);
}

void TestW250::supplyHopperHold_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("checking");
    QTest::addColumn<QList<quint32>>("sent");
    QTest::newRow("tap") << 150 << false << QList<quint32>{0};
    QTest::newRow("one second") << 1000 << false << QList<quint32>{1, 1, 1, 0};
    QTest::newRow("no connection") << 1000 << true << QList<quint32>{};
}

void TestW250::supplyHopperHold()
{
    QFETCH(int, holdMs);
    QFETCH(bool, checking);
    QFETCH(QList<quint32>, sent);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, checking); // not on screen: no polling
    auto *button = field<QPushButton>(doser, "w250UploadBunker");
    emit button->pressed();
    QTest::qWait(holdMs);
    emit button->released();
    QTest::qWait(200);

    QList<quint32> values;
    for (const KVEL21DataPacket &p : line.requests(true)) {
        QCOMPARE(int(p.code), 99);
        values.append(p.integerValue());
    }
    QCOMPARE(values, sent);
}

void TestW250::pagesSwitchTogether()
{
    SimulatedLine line;
    W250 first(&line.link, 1, 0, 0, 0, false, false, false);
    W250 second(&line.link, 2, 0, 0, 0, false, false, false);
    first.setDeviceName(QStringLiteral("дозатор 1"));
    QCOMPARE(field<QLabel>(first, "doserNameInDoserSet_3")->text(), QStringLiteral("дозатор 1 - параметры работы"));
    auto *firstPages = field<QTabWidget>(first, "tabWidget");
    auto *secondPages = field<QTabWidget>(second, "tabWidget");
    QCOMPARE(firstPages->count(), 10);

    field<QPushButton>(first, "w250WorkParam")->click();
    QCOMPARE(firstPages->currentIndex(), 2);
    QCOMPARE(secondPages->currentIndex(), 2);
    field<QPushButton>(second, "w250Calibration")->click();
    QCOMPARE(firstPages->currentIndex(), 3);
    QCOMPARE(secondPages->currentIndex(), 3);

    field<QPushButton>(first, "w250BlindConfiguration")->click();
    QCOMPARE(firstPages->currentIndex(), 5);
    QCOMPARE(secondPages->currentIndex(), 3);
    first.showMain();
    QCOMPARE(firstPages->currentIndex(), 0);
    QCOMPARE(secondPages->currentIndex(), 0);
}

void TestW250::missingAnswer()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    auto *state = field<QLabel>(doser, "isworkingLabel");
    auto *hopper = field<QLabel>(doser, "gpuStateLabel");
    auto *cover = field<QWidget>(doser, "handControlFrame");

    QVERIFY(exchange(doser, 65, 0)); // kilograms
    QVERIFY(exchange(doser, 64, 0));
    QVERIFY(exchange(doser, 33, 0));
    line.putWeight(2.5);
    QVERIFY(exchange(doser, 0, 0));
    auto *tolerance = field<LineEditEmbedded>(doser, "command2100");
    auto *weight = field<LineEditEmbedded>(doser, "command0000");
    QCOMPARE(tolerance->text(), QStringLiteral("0.050"));
    QCOMPARE(weight->text(), QStringLiteral("2.500"));
    // A working doser with an empty hopper, as its status says.
    KVEL21DataPacket working;
    working.ao = 1;
    working.code = 0;
    working.status = 0x12;
    doser.handleReply(working, 1, 1);
    QCOMPARE(state->text(), QStringLiteral("работа"));
    QCOMPARE(state->palette().color(QPalette::Inactive, QPalette::WindowText), QColor(25, 140, 25));
    QCOMPARE(hopper->text(), QStringLiteral("ГПУ пустое, готов к набору дозы"));
    QVERIFY(!cover->isHidden());

    line.silent = true;
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);
    QVERIFY(exchange(doser, 65, 0));
    QCOMPARE(state->text(), QStringLiteral("останов"));
    QCOMPARE(state->palette().color(QPalette::Active, QPalette::WindowText), QColor(0, 0, 0));
    QCOMPARE(hopper->text(), QStringLiteral("ГПУ с продуктом, разгрузка обязательна"));
    QVERIFY(cover->isHidden());
    QVERIFY(doser.isErrorPresent());
    // The zeros of a missing answer are not the doser's unit.
    QCOMPARE(doser.weightUnitText(), QStringLiteral("кг"));
    QCOMPARE(field<QLabel>(doser, "weight_label_6")->text(), QStringLiteral("кг"));
    QCOMPARE(lost.size(), 0);
    // A setting keeps what the doser last said; the live weight shows the silence.
    QSignalSpy answers(&doser, &Device::hasGotDeviceAnswer);
    QVERIFY(exchange(doser, 33, 0));
    QCOMPARE(lost.size(), 1);
    QCOMPARE(answers.last().at(2).toString(), QString());
    QVERIFY(!doser.lastReplyAnswered());
    QCOMPARE(tolerance->text(), QStringLiteral("0.050"));
    QCOMPARE(doser.commands().value(33 * 256)->value, 0.05);
    QVERIFY(exchange(doser, 0, 0));
    QCOMPARE(weight->text(), QStringLiteral("0"));
    QCOMPARE(doser.weightDecimals(), 3);
    QVERIFY(doser.isWeightDecimalsKnown());
}

void TestW250::lostParametersAreReadAgain_data()
{
    QTest::addColumn<int>("decimalsDrops");
    QTest::addColumn<int>("capacityDrops");
    QTest::newRow("decimals lost once") << 1 << 0;
    QTest::newRow("capacity lost once") << 0 << 1;
    QTest::newRow("both lost twice") << 2 << 2;
}

// One lost answer while the connection comes up must not leave the packing at
// 0 decimals nor the capacity at the zeros of the missing answer.
void TestW250::lostParametersAreReadAgain()
{
    QFETCH(int, decimalsDrops);
    QFETCH(int, capacityDrops);

    SimulatedLine line;
    line.dropReads(64, 0, decimalsDrops);
    line.dropReads(66, 0, capacityDrops);
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    QSignalSpy reports(&doser, &KVEL21Device::hasSysMes);
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);
    QVERIFY(!doser.isWeightDecimalsKnown() && !doser.isMaxCapacityKnown());

    doser.updateAllInformation(false);
    QVERIFY(!doser.isNeedToBeChecked());
    QCOMPARE(lost.size(), 0);
    QCOMPARE(reports.size(), 0);
    QVERIFY(doser.unreadParameters().isEmpty());
    QVERIFY(doser.isWeightDecimalsKnown() && doser.isMaxCapacityKnown());
    QCOMPARE(doser.maxCapacityText(), QStringLiteral("50.000"));
    QCOMPARE(doser.commands().value(32 * 256)->dataType, 3);

    auto *doseWeight = field<LineEditEmbedded>(doser, "command2000");
    QVERIFY(exchange(doser, 32, 0, [&] { doseWeight->enterText(QStringLiteral("12.5")); }));
    QCOMPARE(line.stored(32, 0), 12.5);
    QCOMPARE(mantissa(line.requests(true).last()), 12500);
    QCOMPARE(doseWeight->text(), QStringLiteral("12.500"));
}

void TestW250::parameterNeverAnswered()
{
    SimulatedLine line;
    line.dropReads(64, 0, -1);
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    QSignalSpy reports(&doser, &KVEL21Device::hasSysMes);
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);

    doser.updateAllInformation(false);
    // The rest of the doser answers: the connection stays up, the walk says what it lacks.
    QVERIFY(!doser.isNeedToBeChecked());
    QCOMPARE(lost.size(), 0);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().first().toString(),
             QStringLiteral("не удалось прочитать параметры: 64/0 (знаков после запятой, вес)"));
    QCOMPARE(doser.unreadParameters().size(), 1);
    QVERIFY(!doser.isWeightDecimalsKnown());
    QVERIFY(doser.isMaxCapacityKnown());
    int reads = 0;
    for (const KVEL21DataPacket &p : line.requests())
        reads += p.code == 64 && p.index == 0;
    QCOMPARE(reads, 3);

    // Once the doser answers, the page's polling picks the parameter up.
    line.dropReads(64, 0, 0);
    doser.show();
    QTRY_VERIFY_WITH_TIMEOUT(doser.isWeightDecimalsKnown(), 5000);
    QCOMPARE(doser.commands().value(32 * 256)->dataType, 3);
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 2, 2000);
    QCOMPARE(reports.last().first().toString(), QStringLiteral("все параметры прочитаны"));
    QVERIFY(doser.unreadParameters().isEmpty());
    doser.hide();
}

void TestW250::valuesThatDoNotFit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("capacityRead");
    const QString weights = QStringLiteral("значение вне допустимого диапазона: от -8388.608 до 8388.607");
    // A dose (32/0) is a positive weight the doser can hold: its capacity once read, else what the wire carries.
    const QString doses = QStringLiteral("значение вне допустимого диапазона: от 0.001 до 8388.607");
    const QString capacity = QStringLiteral("значение вне допустимого диапазона: от 0.001 до 50.000 (НПВ)");
    QTest::newRow("9000 kg dose") << "command2000" << "9000" << doses << false;
    QTest::newRow("twenty nines") << "command2000" << "99999999999999999999" << doses << false;
    QTest::newRow("negative dose") << "command2000" << "-5" << doses << false;
    QTest::newRow("dose above capacity") << "command2000" << "60" << capacity << true;
    QTest::newRow("negative dose, capacity read") << "command2000" << "-5" << capacity << true;
    QTest::newRow("empty dose") << "command2000" << "" << capacity << true;
    QTest::newRow("negative beyond the range") << "command2200" << "-8388.6085" << weights << false;
    QTest::newRow("NaN") << "command2100" << "nan" << weights << false;
    // Ranges the pages state in their captions come before the format's own.
    QTest::newRow("feed pace 20 of 1 - 16") << "command3F00" << "20" << QStringLiteral("значение вне допустимого диапазона: от 1 до 16") << false;
    QTest::newRow("feed pace 0 of 1 - 16") << "command3F00" << "0" << QStringLiteral("значение вне допустимого диапазона: от 1 до 16") << false;
    const QString feedSpeed = QStringLiteral("значение вне допустимого диапазона: от 0 до 255");
    QTest::newRow("feed speed 256 of 0 - 255") << "command6200" << "256" << feedSpeed << false;
    QTest::newRow("integer past 32 bits") << "command6200" << "4294967296" << feedSpeed << false;
    QTest::newRow("negative integer") << "command6200" << "-1" << feedSpeed << false;
    QTest::newRow("unloading time, 2 decimals")
        << "command5000" << "83886.08" << QStringLiteral("значение вне допустимого диапазона: от -83886.08 до 83886.07")
        << false;
}

void TestW250::valuesThatDoNotFit()
{
    QFETCH(QString, name);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(bool, capacityRead);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    QVERIFY(exchange(doser, 64, 0));
    if (capacityRead)
        QVERIFY(exchange(doser, 66, 0));
    QSignalSpy refused(&doser, &KVEL21Device::valueRefusedMes);

    field<LineEditEmbedded>(doser, name.toLatin1().constData())->enterText(typed);
    QCOMPARE(refused.size(), 1);
    auto *box = doser.findChild<QMessageBox *>(QStringLiteral("refusedValueBox"));
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->text(), message);
    box->close();
    // Whatever had been sent would be on the line before this read.
    QVERIFY(exchange(doser, 0, 0));
    QCOMPARE(line.requests(true).size(), 0);
}

// Polling by itself on a shown page: the weight stays current, a silent doser
// loses the connection with its messages, and answers bring it back.
void TestW250::shownPageFollowsTheDoserThroughSilence()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);
    QSignalSpy errors(&doser, &KVEL21Device::hasErrorMes);
    QSignalSpy restored(&doser, &KVEL21Device::hasConnectionOkMes);
    auto *weight = field<LineEditEmbedded>(doser, "command0000");
    doser.show();

    line.putWeight(4.25);
    QTRY_COMPARE_WITH_TIMEOUT(weight->text(), QStringLiteral("4.250"), 3000);
    line.putWeight(6.5);
    QTRY_COMPARE_WITH_TIMEOUT(weight->text(), QStringLiteral("6.500"), 3000);

    line.silent = true;
    QTRY_VERIFY_WITH_TIMEOUT(lost.size() >= 1, 5000);
    QCOMPARE(lost.first().first().toString(), QStringLiteral("Нет связи"));
    QVERIFY(doser.isNeedToBeChecked());
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 2000);
    QCOMPARE(errors.first().at(0).toInt(), 0);
    QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Нет связи"));

    restored.clear();
    line.putWeight(1.5);
    line.silent = false;
    QTRY_VERIFY_WITH_TIMEOUT(!restored.isEmpty(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(weight->text(), QStringLiteral("1.500"), 3000);
    // What the panel does on the restored message: read everything once, then poll.
    doser.updateAllInformation(false);
    QVERIFY(!doser.isNeedToBeChecked());
    QCOMPARE(errors.size(), 1);
    doser.hide();
}

QTEST_MAIN(TestW250)
#include "tst_w250.moc"
