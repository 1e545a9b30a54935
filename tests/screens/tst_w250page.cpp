// The W250's page over a W250 talking to the doser simulator's model and line
// responder on the far side of a real pseudo-terminal: what the operator sees
// of the doser and what the page's controls send it.
#include "comboboxembedded.h"
#include "doserexchange.h"
#include "simulatedline.h"
#include "kvel21command.h"
#include "lineeditembedded.h"
#include "pushbuttonembedded.h"
#include "serialport.h"
#include "w250.h"
#include "w250page.h"

#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest>

#include <memory>

namespace {

// Looks a widget up by object name and type together, so a right name with the wrong T also gives
// null. Callers use the result at once without a check, and the warning then names the widget that
// was missing.
template <typename T>
T *field(W250Page &page, const char *name)
{
    T *widget = page.findChild<T *>(QLatin1String(name));
    if (!widget)
        qWarning("no field %s", name);
    return widget;
}

// Rebuilds the signed 24-bit number a packet carries, lowest byte first. 12500 is 0x30D4, so it
// arrives as data0 = 0xD4, data1 = 0x30, data2 = 0.
int mantissa(const KVEL21DataPacket &p)
{
    qint32 m = p.data0 | (p.data1 << 8) | (p.data2 << 16);
    // Bit 23 is the sign. 0xFFFFFF becomes -1 and 0x800000 becomes -8388608, the lowest value the
    // three bytes can hold.
    if (m & 0x800000)
        m -= 0x1000000;
    return m;
}

// Picks the unit labels by their shared accessible name, because object names such as
// weight_label_6 differ from one label to the next. weightUnit checks that nine are found; with an
// empty list its loop over them would pass without testing anything.
QList<QLabel *> unitLabels(W250Page &page)
{
    QList<QLabel *> labels;
    for (QLabel *label : page.findChildren<QLabel *>())
        if (label->accessibleName() == QLatin1String("weight_label"))
            labels.append(label);
    return labels;
}

} // namespace

// The tests declare the line first, then the doser, then the page. Locals are destroyed in
// reverse, so a page goes before the doser it points to, and the doser before its link. A slot
// ending in _data supplies the rows for the slot of the same name, which builds a fresh set of
// objects for each row.
class TestW250Page : public QObject
{
    Q_OBJECT
private slots:
    void fieldsShowTheDoser();
    void pollsWhileOnScreen();
    void weightUnit_data();
    void weightUnit();
    void fieldWrites_data();
    void fieldWrites();
    void doseEntryShowsTheDosersAnswer();
    void outputRules();
    void handCommands_data();
    void handCommands();
    void supplyHopperHold_data();
    void supplyHopperHold();
    void pagesSwitchTogether();
    void missingAnswer();
    void valuesThatDoNotFit_data();
    void valuesThatDoNotFit();
    void shownPageFollowsTheDoserThroughSilence();
    void madeAfterTheDoserSpoke();
};

void TestW250Page::fieldsShowTheDoser()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    W250Page page(&doser);
    QCOMPARE(field<QTabWidget>(page, "tabWidget")->count(), 10);

    // On screen the doser checks itself, and the page shows what it answers.
    page.show();
    // Nothing has called exchange yet, so these requests come from the doser's own polling.
    // Waiting for four shows that it goes on asking after the first one.
    QTRY_VERIFY_WITH_TIMEOUT(line.requests().size() >= 4, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(!field<LineEditEmbedded>(page, "command0000")->text().isEmpty(), 2000);
    // Two fields show the weight. No events run between the two reads of the texts, so a new
    // answer cannot come in and make them differ.
    QCOMPARE(field<LineEditEmbedded>(page, "command0000_1")->text(),
             field<LineEditEmbedded>(page, "command0000")->text());
    // Off screen again, so that the doser's own polling does not mix with the single exchanges
    // below.
    page.hide();

    // A field is named after the code and parameter it shows, two hex digits for each: 1/1 is
    // command0101, and code 66 (0x42) with parameter 0 is command4200.
    QVERIFY(exchange(doser, 1, 1));
    QCOMPARE(field<LineEditEmbedded>(page, "command0101")->text(), QStringLiteral("2.15"));
    // The decimals (64) are read before the capacity (66), so the capacity is written with the
    // doser's own three decimals: 50.000.
    QVERIFY(exchange(doser, 64, 0));
    QVERIFY(exchange(doser, 66, 0));
    QCOMPARE(field<LineEditEmbedded>(page, "command4200")->text(), QStringLiteral("50.000"));
}

// The doser polls itself exactly while its page is on screen, and no longer once the page is gone.
void TestW250Page::pollsWhileOnScreen()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    // Held by pointer so that the test can destroy the page while the doser lives on and then ask
    // the doser about it.
    auto page = std::make_unique<W250Page>(&doser);
    QVERIFY(!doser.isPageShown());
    page->show();
    QVERIFY(doser.isPageShown());
    QTRY_VERIFY_WITH_TIMEOUT(line.requests().size() >= 2, 3000);
    page->hide();
    QVERIFY(!doser.isPageShown());

    // A page inside a window follows the window and the tab it sits on.
    QWidget window;
    QTabWidget tabs(&window);
    auto *mainTab = new QWidget;
    auto *doserTab = new QWidget;
    tabs.addTab(mainTab, QStringLiteral("main"));
    tabs.addTab(doserTab, QStringLiteral("doser"));
    window.show();
    // From here doserTab is the page's parent and would delete it together with the window. The
    // reset at the end therefore has to come while the window still exists: deleting the page
    // takes it out of the tab's children, and it is not deleted twice.
    page->setParent(doserTab);
    page->show();
    // show() was called on the page itself, but its tab is not the current one. What counts is
    // whether the page can really be seen, not whether it was asked to show.
    QVERIFY(!doser.isPageShown());
    tabs.setCurrentIndex(1);
    QVERIFY(doser.isPageShown());
    tabs.setCurrentIndex(0);
    QVERIFY(!doser.isPageShown());
    // Back to the doser's tab first, so that hiding the window is the one thing that takes the
    // page off screen.
    tabs.setCurrentIndex(1);
    window.hide();
    QVERIFY(!doser.isPageShown());
    window.show();
    QVERIFY(doser.isPageShown());
    page.reset();
    QVERIFY(!doser.isPageShown());
}

void TestW250Page::weightUnit_data()
{
    QTest::addColumn<quint32>("unit");
    QTest::addColumn<QString>("shown");
    QTest::newRow("gram") << 0u << "г";
    QTest::newRow("kilogram") << 1u << "кг";
    QTest::newRow("tonne") << 2u << "т";
    // Unit 3 has no label text. The test reads kilograms before it sets the unit, so "кг" here is
    // the text left over from that earlier answer.
    QTest::newRow("unknown keeps the labels") << 3u << "кг";
}

void TestW250Page::weightUnit()
{
    QFETCH(quint32, unit);
    QFETCH(QString, shown);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    W250Page page(&doser);
    QCOMPARE(unitLabels(page).size(), 9);

    QVERIFY(exchange(doser, 65, 0)); // the simulator starts in kilograms
    // Units 0 to 2 are set through store, whose result is checked. Unit 3 is put in with force, to
    // give the page a number it has no text for.
    if (unit <= 2) {
        QVERIFY(line.store(65, 0, unit));
    } else {
        line.force(65, 0, unit);
    }
    QVERIFY(exchange(doser, 65, 0));
    for (QLabel *label : unitLabels(page))
        QCOMPARE(label->text(), shown);
}

void TestW250Page::fieldWrites_data()
{
    // The names hold the code in hex, the code column has it in decimal: command5000 is 80,
    // command4C00 is 76. A row that changes one has to change the other.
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

void TestW250Page::fieldWrites()
{
    QFETCH(QString, name);
    QFETCH(QString, entry);
    QFETCH(int, code);
    QFETCH(double, storedAfter);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    W250Page page(&doser);
    QWidget *widget = page.findChild<QWidget *>(name);
    QVERIFY(widget);
    // The action passed to exchange works the widget, so the traffic for this code has to come
    // from the page and not from a read made by the test.
    QVERIFY(exchange(doser, code, 0, [&] {
        // The cast picks the way an operator would use the widget. A combo box emits activated for
        // a user's choice but not for setCurrentIndex, so the test emits the signal itself.
        if (auto *edit = qobject_cast<LineEditEmbedded *>(widget))
            edit->enterText(entry);
        else if (auto *combo = qobject_cast<ComboBoxEmbedded *>(widget))
            emit combo->activated(entry.toInt());
        else if (auto *button = qobject_cast<PushButtonEmbedded *>(widget))
            button->click();
    }));
    // requests(true) lists the writes and leaves out the reads. A single entry means the widget
    // sent its value once and the page did not write anything else along with it.
    const QList<KVEL21DataPacket> writes = line.requests(true);
    QCOMPARE(writes.size(), 1);
    QCOMPARE(int(writes.at(0).code), code);
    QCOMPARE(line.stored(code, 0), storedAfter);
}

// A dose typed on the main page goes out with the doser's decimals, and the
// field shows what the doser answered.
void TestW250Page::doseEntryShowsTheDosersAnswer()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    W250Page page(&doser);
    // The decimals have to be known before the dose is typed. With three of them 12.5 goes out as
    // 12.5 * 1000 = 12500, which is the mantissa checked below.
    QVERIFY(exchange(doser, 64, 0));

    auto *doseWeight = field<LineEditEmbedded>(page, "command2000");
    QVERIFY(exchange(doser, 32, 0, [&] { doseWeight->enterText(QStringLiteral("12.5")); }));
    QCOMPARE(line.stored(32, 0), 12.5);
    QCOMPARE(mantissa(line.requests(true).last()), 12500);
    // The text typed was "12.5". The added zeros show that the field was filled again from the
    // answer and does not just keep the entry.
    QCOMPARE(doseWeight->text(), QStringLiteral("12.500"));
}

void TestW250Page::outputRules()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    W250Page page(&doser);
    auto *triac4 = field<ComboBoxEmbedded>(page, "command3400");
    auto *triac5 = field<ComboBoxEmbedded>(page, "command3500");
    // The page is not shown in this test, so isVisible() would be false for every widget on it.
    // isHidden() tells whether the widget itself was hidden, which is what the rules change.
    auto hidden = [&](const char *name) { return field<QWidget>(page, name)->isHidden(); };

    // TRIAC5 shows the filling activator; TRIAC4 takes it over: TRIAC5 moves
    // to the unloading activator on screen only.
    QVERIFY(line.store(53, 0, 0));
    QVERIFY(exchange(doser, 53, 0));
    QCOMPARE(triac5->currentIndex(), 0);
    QVERIFY(line.store(52, 0, 0));
    QVERIFY(exchange(doser, 52, 0));
    QCOMPARE(triac4->currentIndex(), 0);
    // The simulator still holds 0 for 53/0. The page moved its own choice to 1 because TRIAC4 now
    // has entry 0, and the empty list of writes below shows that the doser was not told.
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
    auto *sequence = field<ComboBoxEmbedded>(page, "command3800");
    // Moved off the first entry beforehand; otherwise the check for index 0 would pass even if the
    // page did nothing.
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
    for (int code : {49, 51, 52, 53, 54})
        emit doser.valueChanged(code * 256 + 1, QStringLiteral("0"), 0);
    // The signals above carry code * 256 + 1, for example 13313 for 52/1, where TRIAC4 itself is
    // 13312. These four checks belong to codes 52, 49, 54 and 53 in turn: a page that dropped the
    // parameter would take the 0 as a new setting and turn the panels over.
    QVERIFY(!hidden("w250BlindConfiguration"));
    QVERIFY(hidden("command3F00"));
    QVERIFY(hidden("workLineGroupBox"));
    QVERIFY(!hidden("w250TechOperationConfiguration"));
    // Covers the whole test: however the answers rearranged the page, none of it was written back
    // to the doser.
    QVERIFY(line.requests(true).isEmpty());
}

void TestW250Page::handCommands_data()
{
    // The buttons are looked up by name, since these names do not contain the code as the command
    // fields' names do. The code each one must send is therefore given beside it.
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("code");
    QTest::newRow("dose") << "w250DownloadDose" << 36;
    QTest::newRow("unload") << "w250UploadDose" << 38;
    QTest::newRow("cycle") << "w250DoCycle" << 40;
    QTest::newRow("stop") << "w250StopButton" << 43;
    QTest::newRow("error reset") << "w250ErrorReset" << 17;
}

void TestW250Page::handCommands()
{
    QFETCH(QString, button);
    QFETCH(int, code);
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    W250Page page(&doser);
    auto *pushButton = page.findChild<QPushButton *>(button);
    QVERIFY(pushButton);
    QVERIFY(exchange(doser, code, 0, [&] { pushButton->click(); }));
    const QList<KVEL21DataPacket> writes = line.requests(true);
    QCOMPARE(writes.size(), 1);
    QCOMPARE(int(writes.at(0).code), code);
    // A hand command carries no setting. The code alone says what to do, and the value sent with
    // it is 0.
    QCOMPARE(writes.at(0).integerValue(), 0u);
}

void TestW250Page::supplyHopperHold_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("checking");
    QTest::addColumn<QList<quint32>>("sent");
    // A press alone sends nothing. After 150 ms the first 1 has not yet gone out, so a tap sends
    // just the 0 of the release.
    QTest::newRow("tap") << 150 << false << QList<quint32>{0};
    // The 1 is repeated while the button is held. Three of them within 1000 ms, if evenly spaced
    // from the press, put the step between about 250 and 333 ms, so a change of the repeat time or
    // of holdMs can change this list.
    QTest::newRow("one second") << 1000 << false << QList<quint32>{1, 1, 1, 0};
    QTest::newRow("no connection") << 1000 << true << QList<quint32>{};
}

void TestW250Page::supplyHopperHold()
{
    QFETCH(int, holdMs);
    QFETCH(bool, checking);
    QFETCH(QList<quint32>, sent);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, checking);
    W250Page page(&doser); // not on screen: no polling
    auto *button = field<QPushButton>(page, "w250UploadBunker");
    // The signals are emitted directly, so the length of the hold is set by the wait between them.
    // qWait keeps the event loop running, which the repeated sending needs.
    emit button->pressed();
    QTest::qWait(holdMs);
    emit button->released();
    // The release's "stop unloading" (0) is the last request; with no connection nothing goes out at all.
    if (sent.isEmpty())
        QTest::qWait(200);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!line.requests(true).isEmpty() && line.requests(true).last().integerValue() == 0, 5000);

    QList<quint32> values;
    for (const KVEL21DataPacket &p : line.requests(true)) {
        QCOMPARE(int(p.code), 99);
        values.append(p.integerValue());
    }
    // The lists are compared whole, so a missing repeat, an extra one or a second 0 fails the row.
    QCOMPARE(values, sent);
}

void TestW250Page::pagesSwitchTogether()
{
    SimulatedLine line;
    W250 firstDoser(&line.link, 1, 0, 0, 0, false, false, false);
    W250 secondDoser(&line.link, 2, 0, 0, 0, false, false, false);
    W250Page first(&firstDoser);
    W250Page second(&secondDoser);
    // The name is set after the pages are made, so the title has to follow the change. The second
    // doser has no name set and its page keeps the general word.
    firstDoser.setDeviceName(QStringLiteral("дозатор 1"));
    QCOMPARE(field<QLabel>(first, "doserNameInDoserSet_3")->text(), QStringLiteral("дозатор 1 - параметры работы"));
    QCOMPARE(field<QLabel>(second, "doserNameInDoserSet_3")->text(), QStringLiteral("Дозатор - параметры работы"));
    auto *firstPages = field<QTabWidget>(first, "tabWidget");
    auto *secondPages = field<QTabWidget>(second, "tabWidget");
    QCOMPARE(firstPages->count(), 10);

    // The two pages belong to different dosers, yet a button on the one also turns the other. The
    // next click comes from the second page, to show that this works in both directions.
    field<QPushButton>(first, "w250WorkParam")->click();
    QCOMPARE(firstPages->currentIndex(), 2);
    QCOMPARE(secondPages->currentIndex(), 2);
    field<QPushButton>(second, "w250Calibration")->click();
    QCOMPARE(firstPages->currentIndex(), 3);
    QCOMPARE(secondPages->currentIndex(), 3);

    // This button opens a page of settings for one doser, so the other page stays where it was, at
    // 3. showMain() then brings both back to 0 although they stood on different tabs.
    field<QPushButton>(first, "w250BlindConfiguration")->click();
    QCOMPARE(firstPages->currentIndex(), 5);
    QCOMPARE(secondPages->currentIndex(), 3);
    first.showMain();
    QCOMPARE(firstPages->currentIndex(), 0);
    QCOMPARE(secondPages->currentIndex(), 0);
}

void TestW250Page::missingAnswer()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    W250Page page(&doser);
    auto *state = field<QLabel>(page, "isworkingLabel");
    auto *hopper = field<QLabel>(page, "gpuStateLabel");
    auto *cover = field<QWidget>(page, "handControlFrame");

    // Unit, decimals, tolerance and weight are all read while the line still answers. The silence
    // below is then tested against known values and not against an empty page.
    QVERIFY(exchange(doser, 65, 0)); // kilograms
    QVERIFY(exchange(doser, 64, 0));
    QVERIFY(exchange(doser, 33, 0));
    line.putWeight(2.5);
    QVERIFY(exchange(doser, 0, 0));
    auto *tolerance = field<LineEditEmbedded>(page, "command2100");
    auto *weight = field<LineEditEmbedded>(page, "command0000");
    QCOMPARE(tolerance->text(), QStringLiteral("0.050"));
    QCOMPARE(weight->text(), QStringLiteral("2.500"));
    // A working doser with an empty hopper, as its status says.
    KVEL21DataPacket working;
    working.ao = 1;
    working.code = 0;
    working.status = 0x12;
    doser.handleReply(working, 1, 1);
    QCOMPARE(state->text(), QStringLiteral("работа"));
    // The colour is read from the inactive group here and from the active group after the silence,
    // so the two checks together touch both palette groups.
    QCOMPARE(state->palette().color(QPalette::Inactive, QPalette::WindowText), QColor(25, 140, 25));
    QCOMPARE(hopper->text(), QStringLiteral("ГПУ пустое, готов к набору дозы"));
    QVERIFY(!cover->isHidden());

    line.silent = true;
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);
    // exchange succeeds although nothing came back: the doser reports a missing answer through the
    // same signal as a real one, with an empty text.
    QVERIFY(exchange(doser, 65, 0));
    QCOMPARE(state->text(), QStringLiteral("останов"));
    QCOMPARE(state->palette().color(QPalette::Active, QPalette::WindowText), QColor(0, 0, 0));
    QCOMPARE(hopper->text(), QStringLiteral("ГПУ с продуктом, разгрузка обязательна"));
    QVERIFY(cover->isHidden());
    QVERIFY(doser.isErrorPresent());
    // The zeros of a missing answer are not the doser's unit.
    QCOMPARE(doser.weightUnitText(), QStringLiteral("кг"));
    QCOMPARE(field<QLabel>(page, "weight_label_6")->text(), QStringLiteral("кг"));
    // One missing answer already sets the error and resets the state, but the loss of connection
    // is not announced yet. The next missing answer, to 33/0 below, brings the message.
    QCOMPARE(lost.size(), 0);
    // A setting keeps what the doser last said; the live weight shows the silence.
    QSignalSpy answers(&doser, &Device::hasGotDeviceAnswer);
    QVERIFY(exchange(doser, 33, 0));
    QCOMPARE(lost.size(), 1);
    QCOMPARE(answers.last().at(2).toString(), QString());
    QVERIFY(!doser.lastReplyAnswered());
    QCOMPARE(tolerance->text(), QStringLiteral("0.050"));
    // Commands are kept under code * 256 + parameter, so 33/0 is at 8448. The stored number
    // survives the silence as well as the text in the field.
    QCOMPARE(doser.commands().value(33 * 256)->value, 0.05);
    QVERIFY(exchange(doser, 0, 0));
    // The text is a bare "0" and not "0.000", although the doser still knows its three decimals,
    // as the next checks show.
    QCOMPARE(weight->text(), QStringLiteral("0"));
    QCOMPARE(doser.weightDecimals(), 3);
    QVERIFY(doser.isWeightDecimalsKnown());
}

void TestW250Page::valuesThatDoNotFit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("capacityRead");
    // The limits are those of a signed 24-bit number, -8388608 to 8388607, divided by 1000 for
    // three decimals.
    const QString weights = QStringLiteral("значение вне допустимого диапазона: от -8388.608 до 8388.607");
    // A dose (32/0) is a positive weight the doser can hold: its capacity once read, else what the wire carries.
    const QString doses = QStringLiteral("значение вне допустимого диапазона: от 0.001 до 8388.607");
    const QString capacity = QStringLiteral("значение вне допустимого диапазона: от 0.001 до 50.000 (НПВ)");
    QTest::newRow("9000 kg dose") << "command2000" << "9000" << doses << false;
    QTest::newRow("twenty nines") << "command2000" << "99999999999999999999" << doses << false;
    QTest::newRow("negative dose") << "command2000" << "-5" << doses << false;
    QTest::newRow("dose above capacity") << "command2000" << "60" << capacity << true;
    QTest::newRow("negative dose, capacity read") << "command2000" << "-5" << capacity << true;
    // An empty entry is not taken as zero or passed over. It is refused with the same message as a
    // number out of range.
    QTest::newRow("empty dose") << "command2000" << "" << capacity << true;
    // Scaled by 1000 this is -8388608.5, half a step below the lowest number that fits.
    QTest::newRow("negative beyond the range") << "command2200" << "-8388.6085" << weights << false;
    // NaN compares false with both limits, so a check that asks just "too small or too large"
    // would let it through.
    QTest::newRow("NaN") << "command2100" << "nan" << weights << false;
    // Ranges the pages state in their captions come before the format's own.
    QTest::newRow("feed pace 20 of 1 - 16") << "command3F00" << "20" << QStringLiteral("значение вне допустимого диапазона: от 1 до 16") << false;
    QTest::newRow("feed pace 0 of 1 - 16") << "command3F00" << "0" << QStringLiteral("значение вне допустимого диапазона: от 1 до 16") << false;
    const QString feedSpeed = QStringLiteral("значение вне допустимого диапазона: от 0 до 255");
    QTest::newRow("feed speed 256 of 0 - 255") << "command6200" << "256" << feedSpeed << false;
    // 4294967296 is 2^32 and would turn into 0, a valid speed, if cut to 32 bits. The range has to
    // be checked before the number is narrowed.
    QTest::newRow("integer past 32 bits") << "command6200" << "4294967296" << feedSpeed << false;
    QTest::newRow("negative integer") << "command6200" << "-1" << feedSpeed << false;
    // With two decimals the same 24 bits reach 83886.07. The value typed is 8388608 hundredths,
    // one more than fits.
    QTest::newRow("unloading time, 2 decimals")
        << "command5000" << "83886.08" << QStringLiteral("значение вне допустимого диапазона: от -83886.08 до 83886.07")
        << false;
}

void TestW250Page::valuesThatDoNotFit()
{
    QFETCH(QString, name);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(bool, capacityRead);

    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    W250Page page(&doser);
    // The decimals decide the limits named in the message, so they are read before anything is
    // typed.
    QVERIFY(exchange(doser, 64, 0));
    if (capacityRead)
        QVERIFY(exchange(doser, 66, 0));
    QSignalSpy refused(&doser, &KVEL21Device::valueRefusedMes);

    field<LineEditEmbedded>(page, name.toLatin1().constData())->enterText(typed);
    // No events have run since the entry, so the refusal happens inside enterText. The box is
    // already open at this point and has not blocked the call.
    QCOMPARE(refused.size(), 1);
    auto *box = page.findChild<QMessageBox *>(QStringLiteral("refusedValueBox"));
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->text(), message);
    box->close();
    // Whatever had been sent would be on the line before this read.
    QVERIFY(exchange(doser, 0, 0));
    QCOMPARE(line.requests(true).size(), 0);
}

// Polling by itself on a shown page: the weight stays current, a silent doser
// loses the connection with its messages, and answers bring it back.
void TestW250Page::shownPageFollowsTheDoserThroughSilence()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    W250Page page(&doser);
    QSignalSpy lost(&doser, &KVEL21Device::hasConnectionErrorMes);
    QSignalSpy errors(&doser, &KVEL21Device::hasErrorMes);
    QSignalSpy restored(&doser, &KVEL21Device::hasConnectionOkMes);
    auto *weight = field<LineEditEmbedded>(page, "command0000");
    page.show();

    line.putWeight(4.25);
    QTRY_COMPARE_WITH_TIMEOUT(weight->text(), QStringLiteral("4.250"), 3000);
    // A second weight shows that the field follows later polls as well; the first could have come
    // from a single read on showing.
    line.putWeight(6.5);
    QTRY_COMPARE_WITH_TIMEOUT(weight->text(), QStringLiteral("6.500"), 3000);

    line.silent = true;
    QTRY_VERIFY_WITH_TIMEOUT(lost.size() >= 1, 5000);
    QCOMPARE(lost.first().first().toString(), QStringLiteral("Нет связи"));
    QVERIFY(doser.isNeedToBeChecked());
    QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 2000);
    QCOMPARE(errors.first().at(0).toInt(), 0);
    QCOMPARE(errors.first().at(1).toString(), QStringLiteral("Нет связи"));

    // Drops what the first connection may have announced, so that the wait below ends on a new
    // message.
    restored.clear();
    // The weight is changed before the line speaks again, so the first answers after the silence
    // already carry 1.500.
    line.putWeight(1.5);
    line.silent = false;
    QTRY_VERIFY_WITH_TIMEOUT(!restored.isEmpty(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(weight->text(), QStringLiteral("1.500"), 3000);
    // What the panel does on the restored message: read everything once, then poll.
    QVERIFY(walkParameters(doser));
    QVERIFY(!doser.isNeedToBeChecked());
    // The whole outage gave one error message, although the doser went on asking and being left
    // without an answer.
    QCOMPARE(errors.size(), 1);
    page.hide();
}

// A page made for a doser that has already answered shows what it said.
void TestW250Page::madeAfterTheDoserSpoke()
{
    SimulatedLine line;
    // The simulator is set up before the doser exists, so tonnes and through-flow are what the
    // doser reads the first time.
    QVERIFY(line.store(65, 0, 2));
    QVERIFY(line.store(54, 0, 3));
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    doser.setDeviceName(QStringLiteral("дозатор 1"));
    QVERIFY(exchange(doser, 64, 0));
    QVERIFY(exchange(doser, 65, 0));
    QVERIFY(exchange(doser, 66, 0));
    QVERIFY(exchange(doser, 54, 0));

    // Nothing is exchanged after this line. What the page shows has to be taken from the doser
    // while the page is being made, since the signals for these answers have already gone by.
    W250Page page(&doser);
    QCOMPARE(field<QLabel>(page, "doserNameInDoserSet_2")->text(), QStringLiteral("дозатор 1 - калибровка"));
    QCOMPARE(field<LineEditEmbedded>(page, "command4200")->text(), QStringLiteral("50.000"));
    for (QLabel *label : unitLabels(page))
        QCOMPARE(label->text(), QStringLiteral("т"));
    QVERIFY(!field<QWidget>(page, "w250ThroughWeightConfiguration")->isHidden());
    QVERIFY(field<QWidget>(page, "workLineGroupBox")->isHidden());
}

// Makes the QApplication that widgets need and runs the slots in the order they are declared.
QTEST_MAIN(TestW250Page)
#include "tst_w250page.moc"
