// The recipe description field: placeholder, full-size keyboard and confirmation.

#include "lineeditembedded.h"
#include "texteditembedded.h"
#include "touchtest.h"

#include <QSignalSpy>
#include <QtTest>

using namespace touchtest;

// Each test builds its own window with a TextEditEmbedded in it, opens the keyboard by pressing on
// the field, and then checks the field's text and the signals it sent. The tests with a _data
// partner run once per row.
class tst_TextEdit : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this once, before the first test. Resources linked in from a static library are
    // not registered unless they are asked for by name.
    void initTestCase();
    // QtTest calls this after each test row, also when a check failed and left the test function
    // early, so closing and deleting belong here and not at the end of a test.
    void cleanup();

    void touchOpensOwnKeyboard_data();
    void touchOpensOwnKeyboard();
    void acceptRules_data();
    void acceptRules();
    void escapeLeavesText();

private:
    QWidget *m_window = nullptr;
};

void tst_TextEdit::initTestCase()
{
    Q_INIT_RESOURCE(resources);
}

void tst_TextEdit::cleanup()
{
    closeKeyboards();
    delete m_window;
    // Without the reset, a test that failed before making its own window would have this one
    // deleted a second time.
    m_window = nullptr;
}

void tst_TextEdit::touchOpensOwnKeyboard_data()
{
    // Column names and types must match the QFETCH lines of the test, which look them up by name
    // at run time.
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("offered");
    QTest::newRow("placeholder opens empty") << TextEditEmbedded::placeholder() << "";
    QTest::newRow("description opens as it is") << "Сахар 2 кг" << "Сахар 2 кг";
}

void tst_TextEdit::touchOpensOwnKeyboard()
{
    QFETCH(QString, shown);
    QFETCH(QString, offered);
    m_window = new QWidget;
    auto *edit = new TextEditEmbedded(m_window);
    edit->setPlainText(shown);
    // Setting the plain text does not touch description(), which still holds its single space.
    QCOMPARE(edit->description(), QStringLiteral(" "));
    Keyboard *kb = edit->keyboard();
    QVERIFY(kb);
    QCOMPARE(kb->type(), Keyboard::FullsizeKeyboard);
    QVERIFY(kb != LineEditEmbedded::sharedKeyboard(Keyboard::FullsizeKeyboard));
    // A second field on the same window hands out the same keyboard: it is common to these fields,
    // yet not the one the line edits share.
    QCOMPARE(TextEditEmbedded(m_window).keyboard(), kb);
    // A text edit receives mouse events on its viewport, not on the widget itself. The keyboard
    // has to be up on the press, before any release.
    QTest::mousePress(edit->viewport(), Qt::LeftButton);
    QVERIFY(kb->isVisible());
    QCOMPARE(kb->text(), offered);
    // The whole text is selected, so the first key replaces it. That is why "34" with keys 1 and 2
    // gives "12" in acceptRules, and a single "bs" empties it.
    QCOMPARE(editor(kb)->selectedText(), offered);
    QTest::mouseRelease(edit->viewport(), Qt::LeftButton);
}

void tst_TextEdit::acceptRules_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("keys"); // tapped on the keyboard, digits keep the tests layout-free
    QTest::addColumn<QString>("answer"); // empty: no question expected
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("changed");
    const QString placeholder = TextEditEmbedded::placeholder();
    QTest::newRow("placeholder, new text: no question") << placeholder << "1 2" << "" << "12" << true;
    QTest::newRow("placeholder, empty: nothing") << placeholder << "" << "" << placeholder << false;
    QTest::newRow("same text: nothing") << "34" << "right" << "" << "34" << false;
    QTest::newRow("new text, yes") << "34" << "1 2" << "Да" << "12" << true;
    QTest::newRow("new text, no") << "34" << "1 2" << "Нет" << "34" << false;
    QTest::newRow("emptied, yes: placeholder") << "34" << "bs" << "Да" << placeholder << true;
    QTest::newRow("emptied, no") << "34" << "bs" << "Нет" << "34" << false;
}

void tst_TextEdit::acceptRules()
{
    QFETCH(QString, shown);
    QFETCH(QString, keys);
    QFETCH(QString, answer);
    QFETCH(QString, result);
    QFETCH(bool, changed);
    m_window = new QWidget;
    auto *edit = new TextEditEmbedded(m_window);
    edit->setPlainText(shown);
    QSignalSpy entered(edit, &TextEditEmbedded::textEntered);
    QSignalSpy descriptionChanged(edit, &TextEditEmbedded::descriptionChanged);
    QTest::mousePress(edit->viewport(), Qt::LeftButton);
    QTest::mouseRelease(edit->viewport(), Qt::LeftButton);
    Keyboard *kb = edit->keyboard();
    QVERIFY(play(kb, keys));
    SeenBox seen;
    if (!answer.isEmpty())
        answerNextMessageBox(answer, &seen);
    QVERIFY(play(kb, "enter"));
    if (answer.isEmpty())
        QVERIFY(!qobject_cast<QMessageBox *>(QApplication::activeModalWidget()));
    else
        QTRY_VERIFY(seen.seen);
    if (seen.seen) {
        QCOMPARE(seen.title, QStringLiteral("Описание рецепта"));
        QCOMPARE(seen.text, QStringLiteral("Изменить описание рецепта"));
        QCOMPARE(seen.icon, QMessageBox::Question);
        QCOMPARE(seen.format, Qt::RichText);
        QCOMPARE(seen.defaultButton, QStringLiteral("Нет"));
        QVERIFY(seen.buttons.contains("Да") && seen.buttons.contains("Нет"));
    }
    QVERIFY(!kb->isVisible());
    QCOMPARE(entered.count(), 1);
    QCOMPARE(edit->toPlainText(), result);
    QCOMPARE(descriptionChanged.count(), changed ? 1 : 0);
    if (changed)
        QCOMPARE(descriptionChanged.at(0).at(0).toString(), result);
}

void tst_TextEdit::escapeLeavesText()
{
    m_window = new QWidget;
    auto *edit = new TextEditEmbedded(m_window);
    edit->setPlainText(QStringLiteral("34"));
    QSignalSpy entered(edit, &TextEditEmbedded::textEntered);
    QTest::mousePress(edit->viewport(), Qt::LeftButton);
    // The digit makes the keyboard's text differ from the field's, so the checks below show that
    // esc discards a real edit.
    QVERIFY(play(edit->keyboard(), "1 esc"));
    QCOMPARE(entered.count(), 0);
    QCOMPARE(edit->toPlainText(), QStringLiteral("34"));
}

// The class is declared in this .cpp file, so its moc output has to be included here, below the
// class.
QTEST_MAIN(tst_TextEdit)
#include "tst_textedit.moc"
