// Command-bound widgets driven by a finger: line edit, combo box, check box, push button.

#include "checkboxembedded.h"
#include "comboboxembedded.h"
#include "kvel21command.h"
#include "lineeditembedded.h"
#include "pushbuttonembedded.h"
#include "touchtest.h"

#include <QAbstractItemView>
#include <QMessageBox>
#include <QSignalSpy>
#include <QtTest>

#include <type_traits>

using namespace touchtest;

namespace {

QString addressText(uint a0, uint a1, uint a2, uint a3)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a0).arg(a1).arg(a2).arg(a3);
}

// Code and parameter as "37/1". A null descriptor becomes "null", so a signal without one fails
// the comparison instead of crashing the test.
QString commandText(const Command *c)
{
    return c ? QStringLiteral("%1/%2").arg(c->commandCode).arg(c->commandParam) : QStringLiteral("null");
}

// A sent value as the shortest text that reads back as it.
QString valueText(double value)
{
    // The 'f' format keeps large masks free of an exponent: 2147483648.0 gives "2147483648", and
    // 125.0 gives "125" without trailing zeros.
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

} // namespace

// The descriptor a widget carries is a plain value of its own.
static_assert(!std::is_base_of_v<QObject, KVEL21Command>);

// Most tests here connect lambdas or signal spies to a widget, tap it, and compare what came out.
// Where several signals append to one shared string list, the comparison checks their order as
// well as their contents. Each slot ending in _data fills the table for the slot of the same name,
// which then runs once for each row.
class tst_CommandWidgets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void propertyVocabulary_data();
    void propertyVocabulary();
    void formStyleProperties();
    void descriptor();
    void entryReadAsNumber_data();
    void entryReadAsNumber();

    void touchOpensKeyboard_data();
    void touchOpensKeyboard();
    void noKeyboard_data();
    void noKeyboard();
    void acceptedTextSignals_data();
    void acceptedTextSignals();
    void escapeEmitsNothing();
    void passwordField();
    void readOnlyPalette();

    void comboBoxActivation();
    void checkBoxMask_data();
    void checkBoxMask();
    void pushButtonSendsOnRelease_data();
    void pushButtonSendsOnRelease();
    void pushButtonSlidOff();
    void pushButtonConfirmation_data();
    void pushButtonConfirmation();
    void pushButtonAsksWithoutNestedLoop();

private:
    // Parent of the widgets under test where a test needs a window. cleanup() deletes it, and the
    // children with it; tests with widgets on the stack leave it null.
    QWidget *m_window = nullptr;
};

void tst_CommandWidgets::initTestCase()
{
    // Registers the compiled resource collection by hand. This is needed when the collection is
    // linked from a static library, where its automatic registration can be dropped.
    Q_INIT_RESOURCE(resources);
}

// Runs after each test row, also after a failed one, so a check that returns early leaves neither
// a keyboard nor a window for the next row.
void tst_CommandWidgets::cleanup()
{
    // The keyboards are shared between line edits, so deleting the window cannot be relied on to
    // close one.
    closeKeyboards();
    delete m_window;
    // The next test may not create a window; without the reset its cleanup() would delete the same
    // pointer twice.
    m_window = nullptr;
}

// Each row lists property names that forms use as plain strings. A renamed property would still
// compile but break those forms, and these rows catch that.
void tst_CommandWidgets::propertyVocabulary_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("line edit") << "LineEditEmbedded"
                               << QStringList{"Protocol", "CommandCode", "CommandCodeParam", "Address0", "Address1",
                                              "Address2", "Address3", "Description", "KeyboardType",
                                              "ReadOnlyMode"};
    QTest::newRow("combo box") << "ComboBoxEmbedded"
                               << QStringList{"Protocol", "CommandCode", "CommandCodeParam", "Address0", "Address1",
                                              "Address2", "Address3", "Description"};
    QTest::newRow("check box") << "CheckBoxEmbedded"
                               << QStringList{"Protocol", "CommandCode", "CommandCodeParam", "Description",
                                              "ControlledBit"};
    QTest::newRow("push button") << "PushButtonEmbedded"
                                 << QStringList{"Protocol", "Datatype", "CommandCode", "CommandCodeParam",
                                                "CommandData", "Address0", "Address1", "Address2", "Address3",
                                                "confirmEnable", "confirmMessage"};
}

void tst_CommandWidgets::propertyVocabulary()
{
    QFETCH(QString, className);
    QFETCH(QStringList, names);
    const QMetaObject *mo = nullptr;
    // A class name not matched in this chain falls through to the push button, so a row for a new
    // widget class needs a branch of its own.
    if (className == "LineEditEmbedded")
        mo = &LineEditEmbedded::staticMetaObject;
    else if (className == "ComboBoxEmbedded")
        mo = &ComboBoxEmbedded::staticMetaObject;
    else if (className == "CheckBoxEmbedded")
        mo = &CheckBoxEmbedded::staticMetaObject;
    else
        mo = &PushButtonEmbedded::staticMetaObject;
    for (const QString &name : names) {
        // The lookup goes through the meta-object and finds declared properties only; it gives -1
        // for an unknown name. A plain setProperty() would hide a missing one by creating a
        // dynamic property.
        const int index = mo->indexOfProperty(qPrintable(name));
        QVERIFY2(index >= 0, qPrintable(name));
        QVERIFY(mo->property(index).isWritable());
        QVERIFY(mo->property(index).isReadable());
    }
}

// Forms set the vocabulary as dynamic properties with plain numbers and texts.
void tst_CommandWidgets::formStyleProperties()
{
    LineEditEmbedded edit;
    // setProperty() returns true only when the property is declared and the value converts to its
    // type, so each QVERIFY here checks both the name and the conversion.
    QVERIFY(edit.setProperty("Protocol", 0));
    QCOMPARE(edit.protocol(), Command_Types::NONE_PROTOCOL);
    // Enum properties accept the key name as well as the number, so both spellings are tried.
    QVERIFY(edit.setProperty("Protocol", QStringLiteral("W250_PROTOCOL")));
    QCOMPARE(edit.protocol(), Command_Types::W250_PROTOCOL);
    QVERIFY(edit.setProperty("KeyboardType", 1));
    QCOMPARE(edit.keyboardType(), Keyboard::FullsizeKeyboard);
    // The field holds no keyboard of its own: it must give out the very object that
    // sharedKeyboard() returns for its type.
    QCOMPARE(edit.keyboard(), LineEditEmbedded::sharedKeyboard(Keyboard::FullsizeKeyboard));
    QVERIFY(edit.setProperty("KeyboardType", QStringLiteral("None")));
    // With the type None the pointer is null, so callers must check keyboard() before using it.
    QVERIFY(!edit.keyboard());
    QVERIFY(edit.setProperty("CommandCode", 37));
    QVERIFY(edit.setProperty("CommandCodeParam", 2));
    QVERIFY(edit.setProperty("Address2", 7));
    QVERIFY(edit.setProperty("Description", QStringLiteral("Вес дозы")));
    QVERIFY(edit.setProperty("ReadOnlyMode", true));
    // The properties write through to the descriptor that travels with the signals. The quint8
    // casts match the field's type, which QCOMPARE needs on both sides.
    QCOMPARE(edit.command()->commandCode, quint8(37));
    QCOMPARE(edit.command()->commandParam, quint8(2));
    QCOMPARE(edit.address2(), 7u);
    QCOMPARE(edit.description(), QStringLiteral("Вес дозы"));
    QVERIFY(edit.readOnlyMode());

    PushButtonEmbedded button;
    QVERIFY(button.setProperty("Datatype", 2));
    // The button's data type lands in the descriptor too, not just in the widget.
    QCOMPARE(button.command()->dataType, 2);
    QVERIFY(button.setProperty("CommandData", QStringLiteral("1")));
    QVERIFY(button.setProperty("confirmEnable", true));
    QCOMPARE(button.commandData(), QStringLiteral("1"));
    QVERIFY(button.confirmEnable());
}

void tst_CommandWidgets::descriptor()
{
    LineEditEmbedded edit;
    // A new line edit starts with a protocol that sends commands; entryReadAsNumber() depends on
    // this, since it sets none.
    QCOMPARE(edit.protocol(), Command_Types::KVEL_2_PROTOCOL);
    QCOMPARE(edit.dataType(), 4);
    QCOMPARE(edit.command()->dataType, 4);
    QCOMPARE(edit.command()->commandType, int(KVEL21Command::UNCNOWNCOMANDTYPE));
    edit.setCommandCode(65);
    edit.setCommandCodeParam(2);
    // The key packs the code into the high byte and the parameter into the low one: 65 * 256 + 2 =
    // 16642.
    QCOMPARE(edit.command()->key(), 16642);
    edit.setDataType(1);
    QCOMPARE(edit.command()->dataType, 1);
    // Writing the protocol makes a fresh descriptor with the current binding.
    edit.setProtocol(Command_Types::W250_PROTOCOL);
    // Code, parameter and data type must survive the change of protocol, so the order in which a
    // form sets its properties does not matter for them.
    QCOMPARE(edit.command()->key(), 16642);
    QCOMPARE(edit.command()->dataType, 1);
    QCOMPARE(edit.command()->description, QString());
    QCOMPARE(edit.alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
    // A touch must not move the focus into the field itself; noKeyboard() checks where it goes
    // instead.
    QCOMPARE(edit.focusPolicy(), Qt::NoFocus);
}

// What the numeric keyboard lets through is read once, where it is entered;
// text that is no number writes 0.
void tst_CommandWidgets::entryReadAsNumber_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    QTest::newRow("integer") << "125" << 125.0;
    QTest::newRow("decimals") << "12.345" << 12.345;
    QTest::newRow("empty") << "" << 0.0;
    // The point alone is the start of a decimal number but not yet one, so it counts as 0 like
    // empty text.
    QTest::newRow("point alone") << "." << 0.0;
    QTest::newRow("not a number") << "abc" << 0.0;
    // The text "nan" does parse as a double, so it is passed on as NaN and not turned into 0. The
    // row works because QCOMPARE takes two NaN values as equal, which == would not.
    QTest::newRow("NaN") << "nan" << qQNaN();
}

void tst_CommandWidgets::entryReadAsNumber()
{
    QFETCH(QString, text);
    QFETCH(double, value);
    // The conversion is checked first on its own, then through enterText(), to show that the
    // signal carries the same value.
    QCOMPARE(EmbeddedCommandInterface::enteredValue(text), value);

    LineEditEmbedded edit;
    // commandEntered is overloaded, with and without the four address parts, so qOverload has to
    // name the one that is meant.
    QSignalSpy sent(&edit, qOverload<const Command *, double>(&LineEditEmbedded::commandEntered));
    // Enters the text without a keyboard, so even "abc" can be tried, whatever keys a keyboard
    // offers.
    edit.enterText(text);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().at(1).toDouble(), value);
}

void tst_CommandWidgets::touchOpensKeyboard_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("text");
    QTest::newRow("numeric") << int(Keyboard::NumericKeyboard) << "Вес партии, кг" << "1250.5";
    QTest::newRow("full-size") << int(Keyboard::FullsizeKeyboard) << "Компонент" << "Сахар песок";
}

// Opens the keyboard with a press and a release sent separately, because the state between the two
// is part of what is checked.
void tst_CommandWidgets::touchOpensKeyboard()
{
    QFETCH(int, type);
    QFETCH(QString, description);
    QFETCH(QString, text);
    m_window = new QWidget;
    auto *edit = new LineEditEmbedded(m_window);
    // Never touched; it is there to show that a second field of the same type gets the same
    // keyboard.
    auto *other = new LineEditEmbedded(m_window);
    edit->setKeyboardType(Keyboard::Type(type));
    other->setKeyboardType(Keyboard::Type(type));
    edit->setDescription(description);
    edit->setText(text);
    m_window->show();

    QTest::mousePress(edit, Qt::LeftButton);
    Keyboard *kb = edit->keyboard();
    QVERIFY(kb);
    QVERIFY(!kb->isVisible()); // opens when the finger lifts
    QTest::mouseRelease(edit, Qt::LeftButton);
    QVERIFY(kb->isVisible());
    QCOMPARE(kb->type(), Keyboard::Type(type));
    QCOMPARE(other->keyboard(), kb); // one keyboard of each kind for all line edits
    QCOMPARE(kb->description(), description);
    QCOMPARE(editor(kb)->text(), text);
    // The whole text is selected on opening, so the first key replaces it: "1250.5" followed by
    // the key 1 leaves "1".
    QCOMPARE(editor(kb)->selectedText(), text);
    QVERIFY(play(kb, "1"));
    QCOMPARE(kb->text(), QStringLiteral("1"));
    // Typing changes the keyboard's own editor only; the field keeps its text while the keyboard
    // is open.
    QCOMPARE(edit->text(), text);
}

void tst_CommandWidgets::noKeyboard_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("read-only") << true;
    QTest::newRow("keyboard type None") << false;
}

// Covers the two ways to switch the keyboard off, read-only mode and the type None. Both must
// behave alike on a tap.
void tst_CommandWidgets::noKeyboard()
{
    QFETCH(bool, readOnly);
    m_window = new QWidget;
    // Without a focus policy the window could not take the focus on a touch, and the check after
    // the tap would mean nothing.
    m_window->setFocusPolicy(Qt::StrongFocus);
    auto *edit = new LineEditEmbedded(m_window);
    auto *holder = new QLineEdit(m_window);
    holder->move(0, 40);
    m_window->show();
    QApplication::setActiveWindow(m_window);
    // hasFocus() is true only inside the active window, so the test waits for activation before it
    // sets the focus.
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    // The focus starts on another widget, so finding it on the window afterwards proves that the
    // tap moved it.
    holder->setFocus();
    QVERIFY(holder->hasFocus());
    if (readOnly)
        edit->setReadOnlyMode(true);
    else
        edit->setKeyboardType(Keyboard::None);
    tap(edit);
    QVERIFY(m_window->hasFocus()); // the parent still takes the focus
    QVERIFY(!edit->hasFocus());
    // A keyboard created by an earlier test may still exist as a hidden top-level widget. Only a
    // visible one counts as a failure.
    for (QWidget *w : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<Keyboard *>(w) || !w->isVisible());
}

void tst_CommandWidgets::acceptedTextSignals_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QStringList>("expected");
    // The text signals come with each protocol. The last two fields are the accessible name and
    // description, which textEntered passes on beside the text.
    const QStringList plain = {"textEdited:12 5", "textEntered:12 5|role 3|0x11"};
    QTest::newRow("NONE_PROTOCOL") << int(Command_Types::NONE_PROTOCOL) << plain;
    // The same entry goes out in two forms: the command carries the number 125, the text signals
    // keep "12 5" with its space. Commands come first, the plain one before the one with
    // addresses.
    QTest::newRow("W250_PROTOCOL") << int(Command_Types::W250_PROTOCOL)
                                   << (QStringList{"command:37/1:125", "command:37/1:125@1.2.3.4"} + plain);
    QTest::newRow("KVEL_2_PROTOCOL") << int(Command_Types::KVEL_2_PROTOCOL)
                                     << (QStringList{"command:37/1:125", "command:37/1:125@1.2.3.4"} + plain);
}

void tst_CommandWidgets::acceptedTextSignals()
{
    QFETCH(int, protocol);
    QFETCH(QStringList, expected);
    m_window = new QWidget;
    auto *edit = new LineEditEmbedded(m_window);
    edit->setProperty("Protocol", protocol);
    edit->setProperty("CommandCode", 37);
    edit->setProperty("CommandCodeParam", 1);
    edit->setProperty("KeyboardType", 1);
    for (int i = 0; i < 4; ++i)
        edit->setProperty(qPrintable(QStringLiteral("Address%1").arg(i)), i + 1);
    edit->setAccessibleName(QStringLiteral("role 3"));
    edit->setAccessibleDescription(QStringLiteral("0x11"));
    edit->setText(QStringLiteral("old"));
    QStringList log;
    connect(edit, qOverload<const Command *, double>(&LineEditEmbedded::commandEntered), this,
            [&log](const Command *c, double v) { log << "command:" + commandText(c) + ":" + valueText(v); });
    connect(edit,
            qOverload<const Command *, double, uint, uint, uint, uint>(&LineEditEmbedded::commandEntered), this,
            [&log](const Command *c, double v, uint a0, uint a1, uint a2, uint a3) {
                log << "command:" + commandText(c) + ":" + valueText(v) + "@" + addressText(a0, a1, a2, a3);
            });
    connect(edit, &QLineEdit::textEdited, this, [&log](QString t) { log << "textEdited:" + t; });
    connect(edit, &LineEditEmbedded::textEntered, this,
            [&log](QString t, QString n, QString d) { log << "textEntered:" + t + "|" + n + "|" + d; });

    tap(edit);
    // The first key replaces the selected "old", so the accepted text is "12 5" and not "old12 5".
    QVERIFY(play(edit->keyboard(), "1 2 space 5 enter"));
    QCOMPARE(log, expected);
    QCOMPARE(edit->text(), QStringLiteral("old")); // the answer or the screen sets it
    QVERIFY(!edit->keyboard()->isVisible());
}

// Types before leaving, so that there is a change to throw away; escape on an untouched text would
// prove less.
void tst_CommandWidgets::escapeEmitsNothing()
{
    m_window = new QWidget;
    auto *edit = new LineEditEmbedded(m_window);
    edit->setText(QStringLiteral("10"));
    QSignalSpy command(edit, qOverload<const Command *, double>(&LineEditEmbedded::commandEntered));
    QSignalSpy edited(edit, &QLineEdit::textEdited);
    QSignalSpy entered(edit, &LineEditEmbedded::textEntered);
    tap(edit);
    QVERIFY(play(edit->keyboard(), "5 esc"));
    QVERIFY(!edit->keyboard()->isVisible());
    // Adds up the three counts, so one signal of whichever kind is enough to fail.
    QCOMPARE(command.count() + edited.count() + entered.count(), 0);
    QCOMPARE(edit->text(), QStringLiteral("10"));
    // The next touch opens with the field's own text again.
    tap(edit);
    // The 5 typed before the escape must not survive in the shared editor.
    QCOMPARE(edit->keyboard()->text(), QStringLiteral("10"));
}

// The two fields share one keyboard, so the echo mode has to be set anew at each opening. The
// plain field comes second because a mode left over from the password field would hide its text.
void tst_CommandWidgets::passwordField()
{
    m_window = new QWidget;
    auto *secret = new LineEditEmbedded(m_window);
    auto *plain = new LineEditEmbedded(m_window);
    secret->setEchoMode(QLineEdit::Password);
    tap(secret);
    QCOMPARE(editor(secret->keyboard())->echoMode(), QLineEdit::Password);
    QVERIFY(play(secret->keyboard(), "esc"));
    tap(plain);
    QCOMPARE(editor(plain->keyboard())->echoMode(), QLineEdit::Normal);
}

void tst_CommandWidgets::readOnlyPalette()
{
    LineEditEmbedded edit;
    const QColor base = edit.palette().color(QPalette::Active, QPalette::Base);
    const QColor window = edit.palette().color(QPalette::Active, QPalette::Window);
    // If the style gave both roles the same colour, the checks below would pass without the field
    // doing anything.
    QVERIFY(base != window);
    edit.setProperty("ReadOnlyMode", true);
    // A palette stores its colours per group, so a change to the active group alone would leave an
    // unfocused or disabled field looking editable.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        QCOMPARE(edit.palette().color(group, QPalette::Base), window);
    // Leaving read-only mode has to bring the earlier base colour back, not merely drop the window
    // colour.
    edit.setProperty("ReadOnlyMode", false);
    QCOMPARE(edit.palette().color(QPalette::Active, QPalette::Base), base);
}

void tst_CommandWidgets::comboBoxActivation()
{
    m_window = new QWidget;
    auto *combo = new ComboBoxEmbedded(m_window);
    // The sent value is the index of the entry, not its text: choosing "авто" sends 2, and
    // textEntered carries "2".
    combo->addItems({"выкл", "вкл", "авто"});
    combo->resize(200, 50);
    combo->setCommandCode(50);
    combo->setProtocol(Command_Types::NONE_PROTOCOL); // still sends: the list always does
    combo->setAddress0(9);
    combo->setAccessibleName(QStringLiteral("5"));
    combo->setAccessibleDescription(QStringLiteral("0x11"));
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QStringList log;
    connect(combo, qOverload<const Command *, double>(&ComboBoxEmbedded::commandEntered), this,
            [&log](const Command *c, double v) { log << "command:" + commandText(c) + ":" + valueText(v); });
    connect(combo,
            qOverload<const Command *, double, uint, uint, uint, uint>(&ComboBoxEmbedded::commandEntered), this,
            [&log](const Command *c, double v, uint a0, uint a1, uint a2, uint a3) {
                log << "command:" + commandText(c) + ":" + valueText(v) + "@" + addressText(a0, a1, a2, a3);
            });
    connect(combo, &ComboBoxEmbedded::textEntered, this,
            [&log](QString t, QString n, QString d) { log << "textEntered:" + t + "|" + n + "|" + d; });

    // A value from the device is shown without a write-back.
    combo->setCurrentIndex(2);
    // Sending here would return the device's own value to it as a new command.
    QVERIFY(log.isEmpty());

    const QStringList once = {"command:50/0:2", "command:50/0:2@9.0.0.0", "textEntered:2|5|0x11"};
    // In the first round the entry at index 2 is already current, so a widget that listened for
    // index changes would send nothing at all.
    for (int round = 0; round < 2; ++round) { // the current entry again still sends
        log.clear();
        combo->showPopup();
        QAbstractItemView *view = combo->view();
        QTRY_VERIFY(view->isVisible());
        // The list ignores a lift that comes right after it opened.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        // The point is in the viewport's coordinates: the middle of its width, at the height of
        // the row with index 2.
        const QPoint at(view->viewport()->width() / 2, view->visualRect(combo->model()->index(2, 0)).center().y());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        // Keeps the event loop running until the log matches, since the choice may be reported
        // after the click has returned.
        QTRY_COMPARE(log, once);
    }
}

void tst_CommandWidgets::checkBoxMask_data()
{
    QTest::addColumn<uint>("bit");
    QTest::addColumn<uint>("fromDevice");
    QTest::addColumn<QString>("firstTap");
    QTest::addColumn<bool>("checkedAfterDevice");
    QTest::addColumn<QString>("secondTap");
    // Traces one mask through the test: the first tap sets bit 3 of 0 and sends 8. The device then
    // reports 12, which has bit 3 set, so the box is checked. The second tap clears that bit alone
    // and sends 12 - 8 = 4.
    QTest::newRow("bit 3") << 3u << 12u << "8" << true << "4";
    // The device's 6 lacks bit 0, so the box turns unchecked and the next tap sends 6 + 1 = 7,
    // with the other bits kept.
    QTest::newRow("bit 0, device clears it") << 0u << 6u << "1" << false << "7";
    // The top bit needs an unsigned mask: 2147483648 does not fit a signed 32-bit int, while the
    // double in the command holds it exactly.
    QTest::newRow("bit 31") << 31u << 0x80000001u << "2147483648" << true << "1";
    // The bit number counts modulo 32: 35 - 32 = 3, so the first tap sends 8. Clearing bit 3 of
    // the device's 8 then leaves 0.
    QTest::newRow("bit 35 wraps to 3") << 35u << 8u << "8" << true << "0";
}

void tst_CommandWidgets::checkBoxMask()
{
    QFETCH(uint, bit);
    QFETCH(uint, fromDevice);
    QFETCH(QString, firstTap);
    QFETCH(bool, checkedAfterDevice);
    QFETCH(QString, secondTap);
    m_window = new QWidget;
    auto *box = new CheckBoxEmbedded(m_window);
    box->setText(QStringLiteral("выход 1"));
    box->setProperty("ControlledBit", bit);
    box->setCommandCode(60);
    m_window->show();
    QStringList log;
    connect(box, &CheckBoxEmbedded::commandEntered, this,
            [&log](const Command *c, double v) { log << "command:" + commandText(c) + ":" + valueText(v); });
    connect(box, &CheckBoxEmbedded::maskChanged, this, [&log](uint m) { log << "mask:" + QString::number(m); });

    tap(box);
    QVERIFY(box->isChecked());
    // The command goes out before maskChanged, and both carry the whole mask, not just the state
    // of this one bit.
    QCOMPARE(log, (QStringList{"command:60/0:" + firstTap, "mask:" + firstTap}));

    log.clear();
    // Takes the whole mask from the device and checks the box by its controlled bit. It must stay
    // silent, or each report would be answered with a command.
    box->setItChecked(fromDevice);
    QCOMPARE(box->isChecked(), checkedAfterDevice);
    QCOMPARE(box->mask(), fromDevice);
    QVERIFY(log.isEmpty());

    tap(box);
    QCOMPARE(box->isChecked(), !checkedAfterDevice);
    // The second tap starts from the device's mask, not from the one sent by the first tap, so
    // bits changed elsewhere are not undone.
    QCOMPARE(log, (QStringList{"command:60/0:" + secondTap, "mask:" + secondTap}));

    // A partial state sends nothing.
    log.clear();
    box->setTristate(true);
    box->setCheckState(Qt::PartiallyChecked);
    QVERIFY(log.isEmpty());
}

void tst_CommandWidgets::pushButtonSendsOnRelease_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QStringList>("expected");
    // These two signals do not depend on the protocol, so a button with NONE_PROTOCOL can still be
    // used by a screen without sending a command.
    const QStringList tail = {"clicked:4.3.2.1", "named:stop|0x11"};
    QTest::newRow("KVEL_2_PROTOCOL") << int(Command_Types::KVEL_2_PROTOCOL)
                                     << (QStringList{"command:38/0:1", "command:38/0:1@4.3.2.1"} + tail);
    QTest::newRow("NONE_PROTOCOL") << int(Command_Types::NONE_PROTOCOL) << tail;
}

void tst_CommandWidgets::pushButtonSendsOnRelease()
{
    QFETCH(int, protocol);
    QFETCH(QStringList, expected);
    m_window = new QWidget;
    auto *button = new PushButtonEmbedded(m_window);
    button->resize(100, 50);
    button->setProperty("Protocol", protocol);
    button->setProperty("CommandCode", 38);
    // The data is set as text and leaves as a number, the 1 at the end of "command:38/0:1".
    button->setProperty("CommandData", "1");
    button->setAddress0(4);
    button->setAddress1(3);
    button->setAddress2(2);
    button->setAddress3(1);
    button->setAccessibleName(QStringLiteral("stop"));
    button->setAccessibleDescription(QStringLiteral("0x11"));
    QStringList log;
    connect(button, qOverload<const Command *, double>(&PushButtonEmbedded::commandEntered), this,
            [&log](const Command *c, double v) { log << "command:" + commandText(c) + ":" + valueText(v); });
    connect(button,
            qOverload<const Command *, double, uint, uint, uint, uint>(&PushButtonEmbedded::commandEntered),
            this, [&log](const Command *c, double v, uint a0, uint a1, uint a2, uint a3) {
                log << "command:" + commandText(c) + ":" + valueText(v) + "@" + addressText(a0, a1, a2, a3);
            });
    // This clicked has four address arguments and is a different signal from the clicked(bool) of
    // Qt's own buttons, so the overload must be named.
    connect(button, qOverload<uint, uint, uint, uint>(&PushButtonEmbedded::clicked), this,
            [&log](uint a0, uint a1, uint a2, uint a3) { log << "clicked:" + addressText(a0, a1, a2, a3); });
    connect(button, qOverload<QString, QString>(&PushButtonEmbedded::commandEntered), this,
            [&log](QString n, QString d) { log << "named:" + n + "|" + d; });

    QTest::mousePress(button, Qt::LeftButton);
    // A press alone must send nothing, since the finger can still slide off the button.
    QVERIFY(log.isEmpty());
    QTest::mouseRelease(button, Qt::LeftButton);
    QCOMPARE(log, expected);
}

// A finger that slides off the button before lifting sends nothing.
void tst_CommandWidgets::pushButtonSlidOff()
{
    m_window = new QWidget;
    m_window->resize(300, 200);
    auto *button = new PushButtonEmbedded(m_window);
    button->setGeometry(0, 0, 100, 50);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QSignalSpy sent(button, qOverload<const Command *, double>(&PushButtonEmbedded::commandEntered));
    // The press lands in the middle of the 100 by 50 button; the point (200, 150) used afterwards
    // is outside it but inside the 300 by 200 window.
    QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, QPoint(50, 25));
    // A move has no button that caused it, hence NoButton, but the left one has to be in the set
    // of held buttons: a Qt button ignores moves without it and would stay pressed.
    QMouseEvent move(QEvent::MouseMove, QPointF(200, 150), button->mapToGlobal(QPointF(200, 150)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(button, &move);
    QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    QCOMPARE(sent.count(), 0);
}

void tst_CommandWidgets::pushButtonConfirmation_data()
{
    QTest::addColumn<QString>("answer");
    // The expected count holds for the command and the click alike: refusing the question must
    // hold back both.
    QTest::addColumn<int>("sent");
    QTest::newRow("continue") << "продолжить" << 1;
    QTest::newRow("cancel") << "отмена" << 0;
}

void tst_CommandWidgets::pushButtonConfirmation()
{
    QFETCH(QString, answer);
    QFETCH(int, sent);
    m_window = new QWidget;
    auto *button = new PushButtonEmbedded(m_window);
    // No protocol is set here, so the "continue" row also relies on a new button sending commands
    // by default.
    button->setProperty("confirmEnable", true);
    button->setProperty("confirmMessage", QStringLiteral("Выгрузить бункер?"));
    QSignalSpy commands(button, qOverload<const Command *, double>(&PushButtonEmbedded::commandEntered));
    QSignalSpy clicks(button, qOverload<uint, uint, uint, uint>(&PushButtonEmbedded::clicked));
    SeenBox seen;
    // The timer that answers the box is started before the tap, so it is already running when the
    // box appears.
    answerNextMessageBox(answer, &seen);
    tap(button);
    // The timer fires only while events are processed, which this wait does. The details are
    // stored and the answer tapped in one timer call, so the counts below are read after the
    // answer.
    QTRY_VERIFY(seen.seen);
    QCOMPARE(seen.text, QStringLiteral("Выгрузить бункер?"));
    QCOMPARE(seen.title, QStringLiteral(" "));
    QCOMPARE(seen.icon, QMessageBox::Warning);
    QCOMPARE(seen.buttons, (QStringList{"продолжить", "отмена"}));
    QCOMPARE(commands.count(), sent);
    QCOMPARE(clicks.count(), sent);
}

// The question does not hold the click: the handler has returned while the
// box is still open, and the command goes only with "продолжить".
void tst_CommandWidgets::pushButtonAsksWithoutNestedLoop()
{
    m_window = new QWidget;
    auto *button = new PushButtonEmbedded(m_window);
    button->setProperty("confirmEnable", true);
    button->setProperty("confirmMessage", QStringLiteral("Выгрузить бункер?"));
    QSignalSpy commands(button, qOverload<const Command *, double>(&PushButtonEmbedded::commandEntered));
    bool clickReturned = false;
    bool returnedWhileAsked = false;
    // Starts at -1, so that 0 can only come from a count taken while the box was open.
    int sentWhileAsked = -1;
    // Declared after the variables its lambda captures by reference, so it is destroyed before
    // them and cannot fire on dead ones.
    QTimer operatorAnswer;
    connect(&operatorAnswer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Stopping first keeps the lambda from running again during the answer, and it is also the
        // sign the wait below looks for.
        operatorAnswer.stop();
        // If click() ran an event loop of its own, the timer would fire inside it while
        // clickReturned is still false, and the test would fail on that.
        returnedWhileAsked = clickReturned;
        sentWhileAsked = commands.count();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == QStringLiteral("продолжить"))
                b->click();
    });
    operatorAnswer.start(10);
    button->click();
    clickReturned = true;
    // The box can be answered only from here on, as events are processed again after click() has
    // returned.
    QTRY_VERIFY(!operatorAnswer.isActive());
    QVERIFY(returnedWhileAsked);
    QCOMPARE(sentWhileAsked, 0);
    QCOMPARE(commands.count(), 1);
}

// Supplies main() with an application object and runs the private slots. The moc output has to be
// included below it because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(tst_CommandWidgets)
#include "tst_commandwidgets.moc"
