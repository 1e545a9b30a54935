// The on-screen keyboard: layout, key labels, mode keys, editing, accept and reject.

#include "embeddededitinterface.h"
#include "keyboard.h"
#include "keyboardbutton.h"
#include "touchtest.h"

#include <QDir>
#include <QSignalSpy>
#include <QScrollBar>
#include <QTextBrowser>
#include <QtTest>

using namespace touchtest;

namespace {

// Stands in for the widget that asked for the keyboard. Tests pass its address to Keyboard::edit()
// and later look at what was handed to enterText().
struct FakeField : EmbeddedEditInterface
{
    QStringList received;
    // Optional and not owned. A test points it at its own list when it needs to see enterText()
    // calls in order with other events; while it is null, calls only go into received.
    QStringList *log = nullptr;
    void enterText(QString text) override
    {
        received << text;
        if (log)
            *log << QStringLiteral("enterText:") + text;
    }
};

} // namespace

// QtTest runs the private slots in the order they are declared and pairs each test with the slot
// of the same name plus _data. A new test needs both names to match, or its rows are not used.
class tst_Keyboard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void size_data();
    void size();
    void keyGeometry_data();
    void keyGeometry();
    void buttonGeometry_data();
    void buttonGeometry();
    void startsInRussianLowerCase();
    void labels_data();
    void labels();
    void numericLabels();
    void letterKeysFollowShift_data();
    void letterKeysFollowShift();
    void modeKeys_data();
    void modeKeys();
    void decimalPoint_data();
    void decimalPoint();
    void firstKeyReplacesSelection();
    void editingKeys();
    void editingKeyRepeat_data();
    void editingKeyRepeat();
    void acceptHandsTextBack();
    void rejectEmitsNothing_data();
    void rejectEmitsNothing();
    void descriptionBox();
    void screenshots();
};

void tst_Keyboard::initTestCase()
{
    // Registers resources that are linked in from a library, where the linker may otherwise drop
    // their initialiser. The argument has to match the base name of the .qrc file. It runs once,
    // before the first keyboard is built.
    Q_INIT_RESOURCE(resources);
}

// QtTest calls this after each test function and after each data row, also when a check failed and
// the function returned early. One row therefore does not leave an open keyboard to the next.
void tst_Keyboard::cleanup()
{
    closeKeyboards();
}

void tst_Keyboard::size_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QSize>("expected");
    QTest::addColumn<int>("keys");
    // The sizes are whole cells of 52 pixels: 780 x 312 is 15 by 6 cells, 624 x 260 is 12 by 5.
    // The 47 keys are rows of 14, 12, 11 and 10; the 11 numeric ones are ten digits and the point.
    QTest::newRow("full-size") << int(Keyboard::FullsizeKeyboard) << QSize(780, 312) << 47;
    QTest::newRow("numeric") << int(Keyboard::NumericKeyboard) << QSize(624, 260) << 11;
}

void tst_Keyboard::size()
{
    QFETCH(int, type);
    QFETCH(QSize, expected);
    QFETCH(int, keys);
    // The factory returns a plain pointer that the caller owns, so each test wraps it at once. A
    // failing QCOMPARE returns from the function, and the unique_ptr still deletes the keyboard.
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::Type(type)));
    QCOMPARE(kb->size(), expected);
    // Equal minimum and maximum sizes are what make the dialog fixed in size; size() alone would
    // not show that.
    QCOMPARE(kb->minimumSize(), expected);
    QCOMPARE(kb->maximumSize(), expected);
    QCOMPARE(kb->keys().size(), keys);
    QVERIFY(kb->isModal());
    QVERIFY(!kb->isVisible());
    QCOMPARE(kb->windowTitle(), QStringLiteral(" "));
    QVERIFY(!(kb->windowFlags() & Qt::WindowCloseButtonHint));
    // The unique_ptr owns the keyboard, so closing must not delete it as well. It also lets one
    // keyboard be opened again by another edit(), as acceptHandsTextBack() does.
    QVERIFY(!kb->testAttribute(Qt::WA_DeleteOnClose));
    // pointSize() gives -1 for a font set in pixels, so this pins the unit as well as the value.
    QCOMPARE(kb->font().pointSize(), 16);
    // A button that took focus on a press would pull it away from the editor, which has to keep it
    // for the cursor and for physical keys. The search is recursive, and the cast leaves other
    // child widgets out.
    for (QWidget *w : kb->findChildren<QWidget *>())
        if (qobject_cast<QAbstractButton *>(w))
            QCOMPARE(w->focusPolicy(), Qt::NoFocus);
    QCOMPARE(editor(kb.get())->focusPolicy(), Qt::StrongFocus);
}

void tst_Keyboard::keyGeometry_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("index");
    QTest::addColumn<QRect>("rect");
    const int full = Keyboard::FullsizeKeyboard, num = Keyboard::NumericKeyboard;
    // Index is the position in keys(), which runs row by row from the top left. A key's x is the
    // row's start plus 52 per key: the last key of row 4 is the tenth, so 182 + 9 * 52 = 650.
    QTest::newRow("full row 1 first") << full << 0 << QRect(0, 52, 52, 52);
    QTest::newRow("full row 1 last") << full << 13 << QRect(676, 52, 52, 52);
    QTest::newRow("full row 2 first") << full << 14 << QRect(78, 104, 52, 52);
    QTest::newRow("full row 3 first") << full << 26 << QRect(130, 156, 52, 52);
    QTest::newRow("full row 4 first") << full << 37 << QRect(182, 208, 52, 52);
    QTest::newRow("full row 4 last") << full << 46 << QRect(650, 208, 52, 52);
    QTest::newRow("numeric 7") << num << 0 << QRect(416, 52, 52, 52);
    QTest::newRow("numeric 6") << num << 5 << QRect(520, 104, 52, 52);
    QTest::newRow("numeric 1") << num << 6 << QRect(416, 156, 52, 52);
    // The zero key covers two cells, 104 pixels, so the point that follows it starts at 416 + 104
    // = 520.
    QTest::newRow("numeric 0 wide") << num << 9 << QRect(416, 208, 104, 52);
    QTest::newRow("numeric point") << num << 10 << QRect(520, 208, 52, 52);
}

void tst_Keyboard::keyGeometry()
{
    QFETCH(int, type);
    QFETCH(int, index);
    QFETCH(QRect, rect);
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::Type(type)));
    QCOMPARE(kb->keys().at(index)->geometry(), rect);
}

void tst_Keyboard::buttonGeometry_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect"); // empty: hidden
    const int full = Keyboard::FullsizeKeyboard, num = Keyboard::NumericKeyboard;
    // QRect built from two points includes both corners, so the numbers are the first and last
    // pixel: r(0, 0, 51, 51) is 52 by 52. Neighbours therefore differ by one, as with the editor
    // ending at 675 and the left key starting at 676.
    auto r = [](int x1, int y1, int x2, int y2) { return QRect(QPoint(x1, y1), QPoint(x2, y2)); };
    QTest::newRow("full escape") << full << "escapeButton" << r(0, 0, 51, 51);
    QTest::newRow("full editor") << full << "editor" << r(52, 0, 675, 51);
    QTest::newRow("full left") << full << "leftButton" << r(676, 0, 727, 51);
    QTest::newRow("full right") << full << "rightButton" << r(728, 0, 779, 51);
    QTest::newRow("full backspace") << full << "backspaceButton" << r(728, 52, 779, 103);
    QTest::newRow("full enter") << full << "enterButton" << r(702, 104, 779, 259);
    // The keys on the left edge fill the space before the letter rows of keyGeometry_data():
    // language ends at 77 and row 2 starts at 78, caps ends at 129 and row 3 at 130, alt ends at
    // 181 and row 4 at 182. Moving one means moving the other.
    QTest::newRow("full language") << full << "languageButton" << r(0, 104, 77, 155);
    QTest::newRow("full caps") << full << "capsButton" << r(0, 156, 129, 207);
    QTest::newRow("full shift") << full << "shiftButton" << r(0, 208, 103, 259);
    QTest::newRow("full alt") << full << "altButton" << r(104, 208, 181, 259);
    QTest::newRow("full space") << full << "spaceButton" << r(0, 260, 779, 311);
    QTest::newRow("full description") << full << "descriptionBox" << QRect();
    QTest::newRow("numeric description") << num << "descriptionBox" << r(0, 0, 415, 259);
    QTest::newRow("numeric escape") << num << "escapeButton" << r(416, 0, 467, 51);
    QTest::newRow("numeric editor") << num << "editor" << r(468, 0, 623, 51);
    QTest::newRow("numeric backspace") << num << "backspaceButton" << r(572, 52, 623, 103);
    QTest::newRow("numeric enter") << num << "enterButton" << r(572, 104, 623, 259);
    // These keys exist on the numeric keyboard too but stay hidden. The test still finds them by
    // object name, so removing them from that type would fail the row just as showing them would.
    for (const char *hidden : {"capsButton", "shiftButton", "altButton", "languageButton", "leftButton",
                               "rightButton", "spaceButton"})
        QTest::newRow(qPrintable(QStringLiteral("numeric %1").arg(QLatin1String(hidden))))
            << num << hidden << QRect();
}

void tst_Keyboard::buttonGeometry()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::Type(type)));
    // A child reports isVisible() only when its window is shown too, so without this the rows that
    // expect a visible widget would fail, and those for hidden ones would pass without proving
    // anything.
    kb->show();
    auto *w = kb->findChild<QWidget *>(name);
    QVERIFY(w);
    if (rect.isNull()) {
        QVERIFY(!w->isVisible());
    } else {
        QVERIFY(w->isVisible());
        QCOMPARE(w->geometry(), rect);
    }
    kb->hide();
}

void tst_Keyboard::startsInRussianLowerCase()
{
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::FullsizeKeyboard));
    // mode() returns an int made of flags, so the enum value is cast to give QCOMPARE two operands
    // of one type.
    QCOMPARE(kb->mode(), int(Keyboard::LC));
    QCOMPARE(button(kb.get(), "languageButton")->text(), QStringLiteral("EN/RU"));
    // Index 14 is the first key of the second row, the one that carries q in the English layout.
    QCOMPARE(kb->keys().at(14)->text(), QStringLiteral("й"));
    QCOMPARE(button(kb.get(), "enterButton")->text(), QString());
    QVERIFY(!button(kb.get(), "enterButton")->icon().isNull());
    QCOMPARE(button(kb.get(), "enterButton")->iconSize(), QSize(48, 48));
    QCOMPARE(button(kb.get(), "leftButton")->iconSize(), QSize(32, 32));
    QCOMPARE(button(kb.get(), "escapeButton")->text(), QStringLiteral("Esc"));
    QCOMPARE(button(kb.get(), "backspaceButton")->text(), QStringLiteral("<-"));
    for (const char *mode : {"shiftButton", "capsButton", "altButton"})
        QVERIFY(button(kb.get(), mode)->isCheckable());
}

void tst_Keyboard::labels_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("rows");
    // One string per row and one character per key, so the lengths must stay 14, 12, 11 and 10. A
    // missing character shows up as a mismatch in its row.
    const QStringList en = {"`1234567890-=\\", "qwertyuiop[]", "asdfghjkl;'", "zxcvbnm,./"};
    // With Shift the English 7 key still gives 7, unlike its neighbours; modeKeys_data() has a row
    // that types it.
    const QStringList enShift = {"~!@#$%^7*()_+|", "QWERTYUIOP{}", "ASDFGHJKL:\"", "ZXCVBNM<>?"};
    const QStringList ru = {"ё1234567890-=\\", "йцукенгшщзхъ", "фывапролджэ", "ячсмитьбю."};
    QTest::newRow("EN") << int(Keyboard::EN) << en;
    QTest::newRow("EN_SHIFT") << int(Keyboard::EN_SHIFT) << enShift;
    // Caps changes letters only: digits and punctuation keep their plain form. With Shift added,
    // the symbols shift while the letters go back to small ones.
    QTest::newRow("EN_CAPS") << int(Keyboard::EN_CAPS)
                             << QStringList{"`1234567890-=\\", "QWERTYUIOP[]", "ASDFGHJKL;'", "ZXCVBNM,./"};
    QTest::newRow("EN_CAPS_SHIFT") << int(Keyboard::EN_CAPS_SHIFT)
                                   << QStringList{"~!@#$%^7*()_+|", "qwertyuiop{}", "asdfghjkl:\"", "zxcvbnm<>?"};
    QTest::newRow("EN_ALT") << int(Keyboard::EN_ALT) << en;
    QTest::newRow("LC") << int(Keyboard::LC) << ru;
    QTest::newRow("LC_SHIFT") << int(Keyboard::LC_SHIFT)
                              << QStringList{"Ё!\"№;%:?*()_+/", "ЙЦУКЕНГШЩЗХЪ", "ФЫВАПРОЛДЖЭ", "ЯЧСМИТЬБЮ,"};
    // The first key of the top row is the letter ё in Russian, so Caps changes this row as well,
    // which it does not do in English.
    QTest::newRow("LC_CAPS") << int(Keyboard::LC_CAPS)
                             << QStringList{"Ё1234567890-=\\", "ЙЦУКЕНГШЩЗХЪ", "ФЫВАПРОЛДЖЭ", "ЯЧСМИТЬБЮ."};
    QTest::newRow("LC_CAPS_SHIFT") << int(Keyboard::LC_CAPS_SHIFT)
                                   << QStringList{"ё!\"№;%:?*()_+/", "йцукенгшщзхъ", "фывапролджэ", "ячсмитьбю,"};
    QTest::newRow("LC_ALT") << int(Keyboard::LC_ALT) << ru;
}

// Reaches each mode with the mode keys and reads the labels row by row.
void tst_Keyboard::labels()
{
    QFETCH(int, mode);
    QFETCH(QStringList, rows);
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::FullsizeKeyboard));
    QString sequence;
    // A new keyboard starts in Russian, so the language key is needed only for the English modes.
    // EN_CAPS_SHIFT becomes "lang caps shift", while LC leaves the sequence empty and play() has
    // to accept that.
    if (!(mode & Keyboard::LC))
        sequence += " lang";
    if (mode & Keyboard::CAPS)
        sequence += " caps";
    if (mode & Keyboard::SHIFT)
        sequence += " shift";
    if (mode & Keyboard::ALT)
        sequence += " alt";
    QVERIFY(play(kb.get(), sequence));
    QCOMPARE(kb->mode(), mode);
    QCOMPARE(button(kb.get(), "shiftButton")->isChecked(), bool(mode & Keyboard::SHIFT));
    QCOMPARE(button(kb.get(), "capsButton")->isChecked(), bool(mode & Keyboard::CAPS));
    QCOMPARE(button(kb.get(), "altButton")->isChecked(), bool(mode & Keyboard::ALT));
    // The index of each row's first key, with the total of 47 as a closing entry so that
    // rowStarts[r + 1] also works for the last row.
    const QList<int> rowStarts = {0, 14, 26, 37, 47};
    for (int r = 0; r < 4; ++r) {
        QString labels;
        for (int i = rowStarts[r]; i < rowStarts[r + 1]; ++i)
            labels += kb->keys().at(i)->text();
        QCOMPARE(labels, rows.at(r));
    }
    // The space bar is a KeyboardButton too, but the 47 keys read above do not include it, so it
    // is looked up by name.
    QCOMPARE(kb->findChild<KeyboardButton *>("spaceButton")->text(), QStringLiteral(" "));
}

void tst_Keyboard::numericLabels()
{
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::NumericKeyboard));
    // The numeric keyboard has no visible mode keys, so the modes are passed to character()
    // directly. Whatever the mode, the keys must give the same characters.
    for (int mode : {0, 1, 2, 3, 4, 8, 9, 10, 11, 12}) {
        QString labels;
        for (KeyboardButton *k : kb->keys())
            labels += k->character(mode);
        QCOMPARE(labels, QStringLiteral("7894561230."));
    }
    // character() reads what a key would give in a mode; text() is what the button shows now. Both
    // have to agree.
    QString shown;
    for (KeyboardButton *k : kb->keys())
        shown += k->text();
    QCOMPARE(shown, QStringLiteral("7894561230."));
}

void tst_Keyboard::letterKeysFollowShift_data()
{
    QTest::addColumn<int>("layout");
    QTest::addColumn<int>("letters");
    // The number of letter keys expected in the layout. The Russian 33 includes ё from the top
    // row.
    QTest::newRow("english") << int(Keyboard::EN) << 26;
    QTest::newRow("russian") << int(Keyboard::LC) << 33;
}

// Shift gives the other case of every letter, Caps the capital, both the small one.
void tst_Keyboard::letterKeysFollowShift()
{
    QFETCH(int, layout);
    QFETCH(int, letters);
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::FullsizeKeyboard));
    int seen = 0;
    for (KeyboardButton *key : kb->keys()) {
        const QChar plain = key->character(layout);
        // Digits and punctuation follow other rules and are skipped. The count at the end makes
        // sure that a letter key lost from the layout is not skipped unnoticed.
        if (!plain.isLetter())
            continue;
        ++seen;
        const QString name = key->objectName() + QLatin1Char(' ') + plain;
        QVERIFY2(plain.isLower(), qPrintable(name));
        QVERIFY2(key->character(layout | Keyboard::SHIFT) == plain.toUpper(), qPrintable(name));
        QVERIFY2(key->character(layout | Keyboard::CAPS) == plain.toUpper(), qPrintable(name));
        QVERIFY2(key->character(layout | Keyboard::CAPS | Keyboard::SHIFT) == plain, qPrintable(name));
        QVERIFY2(key->character(layout | Keyboard::ALT) == plain, qPrintable(name));
    }
    QCOMPARE(seen, letters);
}

void tst_Keyboard::modeKeys_data()
{
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("mode");
    // Sequences name a key by its English letter whatever the layout, so "a s" presses the keys
    // that give ф and ы in Russian.
    QTest::newRow("russian by default") << "a s" << "фы" << int(Keyboard::LC);
    // Shift lasts for one typed key: a comes out as A, Shift drops, b stays small and the mode
    // ends as plain EN.
    QTest::newRow("shift for one key") << "lang shift a b" << "Ab" << int(Keyboard::EN);
    QTest::newRow("caps stays") << "lang caps a b" << "AB" << int(Keyboard::EN_CAPS);
    // Caps and Shift cancel out for a letter. Typing it releases Shift but not Caps, so the mode
    // ends as EN_CAPS.
    QTest::newRow("caps and shift") << "lang caps shift a" << "a" << int(Keyboard::EN_CAPS);
    QTest::newRow("caps on digits") << "lang caps 1" << "1" << int(Keyboard::EN_CAPS);
    QTest::newRow("shift twice is off") << "lang shift shift a" << "a" << int(Keyboard::EN);
    // Alt does not combine with Shift or Caps: the key pressed last wins and releases the other.
    // This row and the next three check both directions.
    QTest::newRow("alt then shift") << "lang alt shift" << "" << int(Keyboard::EN_SHIFT);
    QTest::newRow("shift then alt") << "lang shift alt" << "" << int(Keyboard::EN_ALT);
    QTest::newRow("caps then alt") << "lang caps alt" << "" << int(Keyboard::EN_ALT);
    QTest::newRow("alt then caps") << "lang alt caps" << "" << int(Keyboard::EN_CAPS);
    QTest::newRow("alt for one key") << "lang alt 1 2" << "12" << int(Keyboard::EN);
    // Switching language types no character, so a waiting Shift survives it and applies to the
    // next key.
    QTest::newRow("language keeps shift") << "shift lang a" << "A" << int(Keyboard::EN);
    QTest::newRow("language keeps caps") << "caps lang a" << "A" << int(Keyboard::EN_CAPS);
    QTest::newRow("russian shift") << "shift a s" << "Фы" << int(Keyboard::LC);
    QTest::newRow("russian soft sign with shift") << "shift m" << "Ь" << int(Keyboard::LC);
    QTest::newRow("russian soft sign with caps and shift") << "caps shift m" << "ь" << int(Keyboard::LC_CAPS);
    QTest::newRow("english seven with shift") << "lang shift 7" << "7" << int(Keyboard::EN);
    // Shift is pressed twice because the first one is used up by the key 2.
    QTest::newRow("russian shifted digits") << "shift 2 shift 3" << "\"№" << int(Keyboard::LC);
    // The second space is typed with Shift on and the mode ends as plain EN, so the space bar uses
    // up Shift like any other key.
    QTest::newRow("space in every mode") << "space lang shift space" << "  " << int(Keyboard::EN);
}

void tst_Keyboard::modeKeys()
{
    QFETCH(QString, sequence);
    QFETCH(QString, typed);
    QFETCH(int, mode);
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::FullsizeKeyboard));
    FakeField field;
    // Starts with an empty text and no description, so text() afterwards holds just what the
    // sequence typed.
    kb->edit(&field, QString(), QString());
    QVERIFY(play(kb.get(), sequence));
    QCOMPARE(kb->text(), typed);
    QCOMPARE(kb->mode(), mode);
    QCOMPARE(button(kb.get(), "shiftButton")->isChecked(), bool(mode & Keyboard::SHIFT));
    QCOMPARE(button(kb.get(), "capsButton")->isChecked(), bool(mode & Keyboard::CAPS));
    QCOMPARE(button(kb.get(), "altButton")->isChecked(), bool(mode & Keyboard::ALT));
}

void tst_Keyboard::decimalPoint_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<QString>("typed");
    const int num = Keyboard::NumericKeyboard, full = Keyboard::FullsizeKeyboard;
    // The second point is dropped because the text already has one; the 2 after it is still taken,
    // giving 1.52.
    QTest::newRow("numeric second point ignored") << num << "" << "1 . 5 . 2" << "1.52";
    // The rule looks at the text as it is now. Backspace turns "1." into "1", so a point is
    // welcome again.
    QTest::newRow("numeric point kept after backspace") << num << "" << "1 . bs . 5" << "1.5";
    // edit() selects the starting text, and a point inside the selection is about to be replaced,
    // so it does not block the new one: "1.5" becomes "." and then ".5".
    QTest::newRow("numeric point replaces a selection") << num << "1.5" << ". 5" << ".5";
    QTest::newRow("full-size takes any number") << full << "" << "lang 1 . . ." << "1...";
}

void tst_Keyboard::decimalPoint()
{
    QFETCH(int, type);
    QFETCH(QString, start);
    QFETCH(QString, sequence);
    QFETCH(QString, typed);
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::Type(type)));
    FakeField field;
    kb->edit(&field, QString(), start);
    QVERIFY(play(kb.get(), sequence));
    QCOMPARE(kb->text(), typed);
}

void tst_Keyboard::firstKeyReplacesSelection()
{
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::NumericKeyboard));
    FakeField field;
    kb->edit(&field, QString(), QStringLiteral("123.4"));
    QVERIFY(kb->isVisible());
    QCOMPARE(editor(kb.get())->selectedText(), QStringLiteral("123.4"));
    QVERIFY(play(kb.get(), "7"));
    QCOMPARE(kb->text(), QStringLiteral("7"));
    // The 7 used up the selection, so from here on keys add to the text.
    QVERIFY(play(kb.get(), "8"));
    QCOMPARE(kb->text(), QStringLiteral("78"));
}

void tst_Keyboard::editingKeys()
{
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::FullsizeKeyboard));
    FakeField field;
    kb->edit(&field, QString(), QStringLiteral("old"));
    // The a replaces the selected "old". After c the cursor is at 3, two steps left bring it to 1,
    // and Backspace removes the a before it.
    QVERIFY(play(kb.get(), "lang a b c left left bs"));
    QCOMPARE(kb->text(), QStringLiteral("bc"));
    // Backspace left the cursor at 0. One step right puts it between b and c, and x goes in there,
    // leaving the cursor at 2.
    QVERIFY(play(kb.get(), "right x"));
    QCOMPARE(kb->text(), QStringLiteral("bxc"));
    // Backspace and the cursor keys act as soon as the finger lands.
    QTest::mousePress(button(kb.get(), "backspaceButton"), Qt::LeftButton);
    QCOMPARE(kb->text(), QStringLiteral("bc"));
    QTest::mouseRelease(button(kb.get(), "backspaceButton"), Qt::LeftButton);
    QTest::mousePress(button(kb.get(), "leftButton"), Qt::LeftButton);
    // Removing the x left the cursor at 1, so one step left gives 0 while the button is still
    // down.
    QCOMPARE(editor(kb.get())->cursorPosition(), 0);
    QTest::mouseRelease(button(kb.get(), "leftButton"), Qt::LeftButton);
    // Password fields stay hidden on the keyboard too.
    kb->setEchoMode(QLineEdit::Password);
    QCOMPARE(editor(kb.get())->echoMode(), QLineEdit::Password);
}

void tst_Keyboard::editingKeyRepeat_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("start"); // cursor position in "123456789"
    QTest::addColumn<int>("step");  // cursor movement per act
    QTest::addColumn<bool>("deletes");
    QTest::newRow("backspace") << "backspaceButton" << 9 << -1 << true;
    QTest::newRow("left") << "leftButton" << 9 << -1 << false;
    // Starts at 0 because a cursor at the end of the text has nowhere to go to the right.
    QTest::newRow("right") << "rightButton" << 0 << 1 << false;
}

// One act as the finger lands and none as it lifts; a held key repeats only
// after a pause and then at a pace a finger can follow.
void tst_Keyboard::editingKeyRepeat()
{
    QFETCH(QString, key);
    QFETCH(int, start);
    QFETCH(int, step);
    QFETCH(bool, deletes);
    // Lower bounds only, less the 5 % a coarse timer may fire early: a busy
    // machine makes repeats late, never early.
    constexpr qint64 MinDelay = 450;
    constexpr qint64 MinInterval = 135;
    const QString full = QStringLiteral("123456789");
    // The editor's text with "|" at the cursor after n acts of the key.
    auto expected = [&](int n) {
        // The bound matters when a slow machine lets the key repeat more often than there are
        // characters: the cursor then stays at the edge. After two acts Backspace gives
        // "1234567|", left "1234567|89" and right "12|3456789".
        const int cursor = qBound(0, start + step * n, int(full.size()));
        QString text = deletes ? full.left(cursor) + full.mid(start) : full;
        return text.insert(cursor, QLatin1Char('|'));
    };
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::FullsizeKeyboard));
    FakeField field;
    kb->edit(&field, QString(), full);
    QLineEdit *ed = editor(kb.get());
    // text() returns a copy, so putting the marker in does not change the editor.
    auto state = [ed] { return ed->text().insert(ed->cursorPosition(), QLatin1Char('|')); };
    QPushButton *b = button(kb.get(), qPrintable(key));
    QElapsedTimer clock;
    QList<qint64> acts; // when the key acted, from just before the press
    // Relies on pressed being emitted for each repeat as well as for the first touch. If it came
    // only once, the list would stay at one entry and the wait below would time out.
    connect(b, &QAbstractButton::pressed, this, [&] { acts << clock.elapsed(); });

    ed->setCursorPosition(start);
    // Started before the press, so recorded times can only be longer than the true ones. That
    // cannot break a check made of lower bounds.
    clock.start();
    QTest::mousePress(b, Qt::LeftButton);
    QCOMPARE(state(), expected(1));
    QTest::mouseRelease(b, Qt::LeftButton);
    QCOMPARE(state(), expected(1));
    QCOMPARE(acts.size(), 1);

    ed->setText(full);
    // Has to follow setText(), which moves the cursor to the end; the right key needs it back at
    // 0.
    ed->setCursorPosition(start);
    acts.clear();
    clock.restart();
    QTest::mousePress(b, Qt::LeftButton);
    QCOMPARE(state(), expected(1));
    // Keeps the event loop running so the repeat timer can fire. Four acts are the touch itself
    // and three repeats, enough to check the delay and two intervals.
    QTRY_VERIFY_WITH_TIMEOUT(acts.size() >= 4, 10000);
    QTest::mouseRelease(b, Qt::LeftButton);
    // More repeats may have come in than the four waited for, so the text is compared with the
    // number counted. An extra act on release would break the match.
    QCOMPARE(state(), expected(acts.size()));
    // Entry 0 is the touch itself and has no bound. The repeats may not come before 450, 585 and
    // 720 ms, and so on in steps of 135.
    for (int k = 1; k < acts.size(); ++k)
        QVERIFY2(acts.at(k) >= MinDelay + (k - 1) * MinInterval,
                 qPrintable(QStringLiteral("repeat %1 at %2 ms").arg(k).arg(acts.at(k))));
}

void tst_Keyboard::acceptHandsTextBack()
{
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::NumericKeyboard));
    QStringList log;
    FakeField field;
    field.log = &log;
    // Writes to the same list as the field, so the list shows which of the two was told first.
    connect(kb.get(), &Keyboard::textEntered, this, [&log](QString t) { log << "textEntered:" + t; });
    kb->edit(&field, QStringLiteral("вес"), QStringLiteral("10"));
    QVERIFY(play(kb.get(), "2 . 5"));
    QTest::mousePress(button(kb.get(), "enterButton"), Qt::LeftButton);
    QVERIFY(log.isEmpty()); // accepted only when the finger lifts
    QTest::mouseRelease(button(kb.get(), "enterButton"), Qt::LeftButton);
    // The field gets the text before the signal goes out, so a slot on textEntered can count on
    // the field having been updated. The typed 2.5 has replaced the selected 10.
    QCOMPARE(log, (QStringList{"enterText:2.5", "textEntered:2.5"}));
    QVERIFY(!kb->isVisible());
    QCOMPARE(kb->result(), int(QDialog::Accepted));

    // The target is forgotten after accept: a bare accept reaches nobody.
    log.clear();
    // The text is still 2.5 and the signal still goes out, but enterText() is not called again. A
    // field may be gone by the time the keyboard is used next, so its pointer must not be kept.
    kb->accept();
    QCOMPARE(log, QStringList{"textEntered:2.5"});

    // The physical Enter key accepts as well.
    log.clear();
    // Opening the same keyboard again sets a new target, after the last one was forgotten.
    kb->edit(&field, QString(), QStringLiteral("4"));
    QTest::keyClick(editor(kb.get()), Qt::Key_Return);
    QCOMPARE(log, (QStringList{"enterText:4", "textEntered:4"}));
}

void tst_Keyboard::rejectEmitsNothing_data()
{
    QTest::addColumn<bool>("physical");
    QTest::newRow("Esc key") << false;
    QTest::newRow("Escape on the keyboard") << true;
}

void tst_Keyboard::rejectEmitsNothing()
{
    QFETCH(bool, physical);
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::NumericKeyboard));
    FakeField field;
    QSignalSpy entered(kb.get(), &Keyboard::textEntered);
    kb->edit(&field, QString(), QStringLiteral("10"));
    // Changes the text first, so there is an edit that could leak out when the keyboard is closed.
    QVERIFY(play(kb.get(), "5"));
    // Both ways out have to end in the same state: the physical key goes to the editor, which
    // holds the focus, the other is a press on the screen.
    if (physical)
        QTest::keyClick(editor(kb.get()), Qt::Key_Escape);
    else
        QVERIFY(play(kb.get(), "esc"));
    QVERIFY(!kb->isVisible());
    QCOMPARE(kb->result(), int(QDialog::Rejected));
    QCOMPARE(entered.count(), 0);
    QVERIFY(field.received.isEmpty());
}

void tst_Keyboard::descriptionBox()
{
    std::unique_ptr<Keyboard> kb(Keyboard::createKeyboard(Keyboard::NumericKeyboard));
    FakeField field;
    kb->edit(&field, QStringLiteral("Вес партии, кг"), QString());
    auto *box = kb->findChild<QTextBrowser *>("descriptionBox");
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->toPlainText(), QStringLiteral("Вес партии, кг"));
    QCOMPARE(box->focusPolicy(), Qt::NoFocus);
    QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // An exact text match, spaces included, so reformatting the style sheet breaks it even if the
    // look is the same.
    QVERIFY(box->styleSheet().contains("width: 40px; margin: 41px 0 41px 0px;"));
    // A long text scrolls with the wide bar.
    kb->edit(&field, QStringList(60, QStringLiteral("строка")).join(QStringLiteral("<br>")), QString());
    // Sixty lines cannot fit into a box 260 pixels high, so the bar has to appear. The description
    // of a keyboard that is already open is replaced by the second edit().
    QVERIFY(box->verticalScrollBar()->isVisible());
    QCOMPARE(box->verticalScrollBar()->width(), 40);
}

// Grabs every keyboard in every mode when BATCHPANEL_SCREENSHOT_DIR names a folder.
void tst_Keyboard::screenshots()
{
    const QString dir = qEnvironmentVariable("BATCHPANEL_SCREENSHOT_DIR");
    // Keeps ordinary runs from writing files; the test then counts as skipped, not as passed.
    if (dir.isEmpty())
        QSKIP("BATCHPANEL_SCREENSHOT_DIR not set");
    QDir().mkpath(dir);
    FakeField field;
    std::unique_ptr<Keyboard> num(Keyboard::createKeyboard(Keyboard::NumericKeyboard));
    num->edit(&field, QStringLiteral("Вес партии в килограммах. Введите значение от 0 до 99999."),
              QStringLiteral("1250.5"));
    // save() picks the format from the file ending and returns false when it cannot write, so a
    // bad folder fails the test.
    QVERIFY(num->grab().save(dir + "/keyboard-numeric.png"));
    num->hide();

    std::unique_ptr<Keyboard> full(Keyboard::createKeyboard(Keyboard::FullsizeKeyboard));
    full->edit(&field, QString(), QStringLiteral("Сахар"));
    const QList<QPair<const char *, QString>> modes = {
        {"LC", ""}, {"LC_SHIFT", "shift"}, {"LC_CAPS", "caps"}, {"LC_CAPS_SHIFT", "caps shift"},
        {"LC_ALT", "alt"}, {"EN", "lang"}, {"EN_SHIFT", "lang shift"}, {"EN_CAPS", "lang caps"},
        {"EN_CAPS_SHIFT", "lang caps shift"}, {"EN_ALT", "lang alt"}};
    // The first entry becomes part of the file name, the second is the way to that mode from plain
    // Russian. Mode keys type nothing, so the text stays the same from picture to picture.
    for (const auto &[name, sequence] : modes) {
        // Back to plain Russian first.
        while (full->mode() != Keyboard::LC) {
            // Each pass presses the key of one flag that is on, which switches it off, and looks
            // at the mode again. From EN_CAPS that is caps and then lang. Each press has to clear
            // its flag for the loop to end.
            if (full->mode() & Keyboard::ALT)
                QVERIFY(play(full.get(), "alt"));
            else if (full->mode() & Keyboard::SHIFT)
                QVERIFY(play(full.get(), "shift"));
            else if (full->mode() & Keyboard::CAPS)
                QVERIFY(play(full.get(), "caps"));
            else
                QVERIFY(play(full.get(), "lang"));
        }
        QVERIFY(play(full.get(), sequence));
        QVERIFY(full->grab().save(dir + QStringLiteral("/keyboard-full-%1.png").arg(QLatin1String(name))));
    }
    full->hide();
}

// Supplies main(), which creates the application object and runs the test class. The class with
// Q_OBJECT is defined in a .cpp, so its generated meta-object code has to be included after it.
QTEST_MAIN(tst_Keyboard)
#include "tst_keyboard.moc"
