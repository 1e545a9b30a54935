// The doser settings dialog over a W250 that has read its texts from the
// simulated doser on the far side of a pseudo-terminal.
#include "simulatedline.h"
#include "componenteditor.h"
#include "database.h"
#include "dosermodel.h"
#include "keyboard.h"
#include "lineeditembedded.h"
#include "lineresponder.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"
#include "temporarydataroots.h"
#include "w250.h"
#include "w250settings.h"

#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <mutex>

namespace {


// Reads code/param from the doser and waits for its answer.
bool readFromDoser(W250 &doser, int code, int param)
{
    // The spy is in place before the request goes out, so an answer cannot slip past it.
    QSignalSpy answers(&doser, &Device::hasGotDeviceAnswer);
    doser.getDeviceData(quint8(code), quint8(param));
    // Each wait ends at the next answer or after 50 ms, so a silent line gives up after about 5
    // seconds. Answers to other parameters use up a turn but do not end the search.
    for (int waits = 0; waits < 100; ++waits) {
        for (const QList<QVariant> &a : std::as_const(answers))
            if (a.at(0).toInt() == code && a.at(1).toInt() == param)
                return true;
        answers.wait(50);
    }
    return false;
}

// What the main window reads from each doser once its connection is up.
bool readIdentity(W250 &doser)
{
    // Decimals, unit and software version are what the dialog's number format, weight unit and
    // version fields show. The chain stops at the first read that fails.
    return readFromDoser(doser, 64, 0) && readFromDoser(doser, 65, 0) && readFromDoser(doser, 1, 1);
}

// Returns null after the warning when the name or the type does not match. Callers use the result
// without a check, so the warning is what points to the missing widget.
template <typename T>
T *child(QWidget &dialog, const char *name)
{
    T *widget = dialog.findChild<T *>(QLatin1String(name));
    if (!widget)
        qWarning("no widget %s", name);
    return widget;
}

QStringList entries(QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

QStringList shownTexts(W250Settings &settings)
{
    // The order is unit, number format, version. The expected lists in the tests depend on it.
    return {child<LineEditEmbedded>(settings, "weightScale")->text(),
            child<LineEditEmbedded>(settings, "digitScale")->text(),
            child<LineEditEmbedded>(settings, "poVersion")->text()};
}

using Announcement = QPair<int, QString>;

// The signal carries the doser's number first and the component's name second. Pairs make a whole
// series of announcements comparable in one step.
QList<Announcement> announcements(const QSignalSpy &spy)
{
    QList<Announcement> list;
    for (const QList<QVariant> &args : spy)
        list.append({args.at(0).toInt(), args.at(1).toString()});
    return list;
}

// Fills the catalogue through its own dialog, as the operator does.
void addNames(ComponentEditor &editor, const QStringList &names)
{
    // The names go in one by one, in the order given, which is also the order the tests expect in
    // the dialog's list. They should differ from one another, since the editor refuses a repeated
    // name.
    editor.show();
    for (const QString &name : names) {
        child<LineEditEmbedded>(editor, "newComponentName")->enterText(name);
        child<QPushButton>(editor, "addButton")->click();
    }
    editor.hide();
}

} // namespace

// Tests that use a catalogue create the temporary data roots before the editor, so the editor
// works on a directory of its own and is gone before that directory. The dialog takes pointers to
// the editor and to the doser list. Either may be null, and both are declared before the dialog so
// that they outlive it.
class TestW250Settings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void form_data();
    void form();
    void dialogSettingsAndPlacement();
    void doserChoiceShowsItsTexts_data();
    void doserChoiceShowsItsTexts();
    void activeDosersAndTheirComponents();
    void choiceWithoutDoser_data();
    void choiceWithoutDoser();
    void withoutCatalogue();
    void everyShowingStartsAfresh();
};

void TestW250Settings::initTestCase()
{
    // Registers the icons under :/images by hand, as Qt requires when a resource file sits in a
    // static library. Without it both sides of the icon check in form() could be empty.
    Q_INIT_RESOURCE(resources);
}

void TestW250Settings::form_data()
{
    // The text and icon columns count only for labels and buttons; for the other widgets they stay
    // empty and are not compared. Geometry is checked for all rows and has to fit the fixed 553 x
    // 243 dialog: closeButton ends at 416 + 131 = 547 across and 191 + 51 = 242 down.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("label_28") << "label_28" << "номер дозатора:" << "" << QRect(3, 3, 172, 36);
    QTest::newRow("w250Id") << "w250Id" << "" << "" << QRect(180, 3, 111, 36);
    QTest::newRow("label_26") << "label_26" << "компонент:" << "" << QRect(3, 48, 172, 36);
    QTest::newRow("componentsNames") << "componentsNames" << "" << "" << QRect(180, 48, 371, 36);
    QTest::newRow("label_24") << "label_24" << "единица веса:" << "" << QRect(3, 90, 172, 26);
    QTest::newRow("weightScale") << "weightScale" << "" << "" << QRect(180, 90, 371, 26);
    QTest::newRow("label_25") << "label_25" << "формат числа:" << "" << QRect(3, 124, 172, 26);
    QTest::newRow("digitScale") << "digitScale" << "" << "" << QRect(180, 124, 371, 26);
    QTest::newRow("label_17") << "label_17" << "версия ПО:" << "" << QRect(3, 156, 172, 26);
    QTest::newRow("poVersion") << "poVersion" << "" << "" << QRect(180, 156, 371, 26);
    QTest::newRow("updateButton") << "updateButton" << "обновить" << ":/images/check.png" << QRect(280, 190, 131, 51);
    QTest::newRow("closeButton") << "closeButton" << "закрыть" << ":/images/reset.png" << QRect(416, 191, 131, 51);
}

void TestW250Settings::form()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, icon);
    QFETCH(QRect, geometry);

    // The form needs neither a catalogue nor dosers, so both pointers are null here.
    W250Settings settings(nullptr, nullptr);
    QWidget *widget = settings.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->iconSize(), QSize(32, 32));
        // Checked before the images are compared, because two empty icons would give equal images.
        QVERIFY(!button->icon().isNull());
        // Icons cannot be compared directly, so both are drawn at the same size and the pixels are
        // compared.
        QCOMPARE(button->icon().pixmap(16, 16).toImage(), QIcon(icon).pixmap(16, 16).toImage());
    }
    // These fields just display what the doser said: no typing, no on-screen keyboard, and no
    // protocol through which an entry could be sent.
    if (auto *field = qobject_cast<LineEditEmbedded *>(widget)) {
        QVERIFY(field->isReadOnly());
        QVERIFY(!field->hasFrame());
        QVERIFY(field->readOnlyMode());
        QCOMPARE(field->keyboardType(), Keyboard::None);
        QCOMPARE(field->protocol(), Command_Types::NONE_PROTOCOL);
    }
}

void TestW250Settings::dialogSettingsAndPlacement()
{
    W250Settings settings(nullptr, nullptr);
    QCOMPARE(settings.objectName(), QStringLiteral("W250SettingsClass"));
    QCOMPARE(settings.windowTitle(), QStringLiteral("Параметры дозатора"));
    QVERIFY(settings.isModal());
    QCOMPARE(settings.minimumSize(), QSize(553, 243));
    QCOMPARE(settings.maximumSize(), QSize(553, 243));
    QCOMPARE(settings.contextMenuPolicy(), Qt::NoContextMenu);
    QVERIFY(!(settings.windowFlags() & Qt::WindowSystemMenuHint));

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The dialog is centred and then raised by 30 pixels. On a 1024 x 768 screen at the origin
    // that is x = 512 - 276 = 236 and y = 384 - 121 - 30 = 233. qMax keeps the corner on the
    // screen when the screen is smaller than the dialog.
    const QPoint expected(screen.x() + qMax(screen.width() / 2 - 553 / 2, 0),
                          screen.y() + qMax(screen.height() / 2 - 243 / 2 - 30, 0));
    // Placed by hand and shown twice, because the dialog has to centre itself on each showing and
    // not just on the first.
    for (int showing = 0; showing < 2; ++showing) {
        settings.move(3, 3);
        settings.show();
        QCOMPARE(settings.pos(), expected);
        child<QPushButton>(settings, "closeButton")->click();
        QVERIFY(!settings.isVisible());
    }
}

void TestW250Settings::doserChoiceShowsItsTexts_data()
{
    QTest::addColumn<int>("unit");     // -1: the doser's factory value
    QTest::addColumn<int>("decimals"); // -1: the doser's factory value
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("factory") << -1 << -1 << QStringList{"кг", "0.000", "2.15"};
    QTest::newRow("grams, 2 decimals") << 0 << 2 << QStringList{"г", "0.00", "2.15"};
}

void TestW250Settings::doserChoiceShowsItsTexts()
{
    QFETCH(int, unit);
    QFETCH(int, decimals);
    QFETCH(QStringList, texts);

    TemporaryDataRoots roots;
    ComponentEditor editor;
    // A name twice, as a catalogue kept from before repeated names were refused may hold it.
    const QStringList catalogue{QStringLiteral("мука"), QStringLiteral("сахар"), QStringLiteral("мука")};
    {
        // Written straight into the database, since the editor would refuse the second "мука". The
        // inner block closes this connection before the dialog reads the catalogue.
        Database db(QFile::encodeName(roots.dataDir() + QStringLiteral("/miscdb/component.db")));
        for (const QString &name : catalogue)
            QCOMPARE(db.query("INSERT INTO Components (id, component_name) VALUES (NULL, ?);", {name.toUtf8()}), 0);
    }

    SimulatedLine line;
    if (unit >= 0)
        QVERIFY(line.store(65, 0, unit));
    if (decimals >= 0)
        QVERIFY(line.store(64, 0, decimals));
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    QVERIFY(readIdentity(doser));
    QList<W250 *> dosers{&doser};

    W250Settings settings(&editor, &dosers);
    QSignalSpy announced(&settings, &W250Settings::w250ComponentChanged);
    settings.show();
    auto *numbers = child<QComboBox>(settings, "w250Id");
    auto *names = child<QComboBox>(settings, "componentsNames");
    QCOMPARE(entries(numbers), QStringList{QStringLiteral("1")});
    // Showing the dialog fills both lists but chooses nothing, so the first choice made below is a
    // real change of index.
    QCOMPARE(numbers->currentIndex(), -1);
    QCOMPARE(entries(names), catalogue);
    QCOMPARE(names->currentIndex(), -1);
    QCOMPARE(shownTexts(settings), (QStringList{QString(), QString(), QString()}));

    numbers->setCurrentIndex(0);
    // The texts are there at once, with no wait for the line, so they come from what readIdentity
    // has already fetched.
    QCOMPARE(shownTexts(settings), texts);
    QCOMPARE(names->currentIndex(), -1); // the doser has no component yet
    QVERIFY(announced.isEmpty());

    // Each choice counts, also between two entries of the same name.
    names->setCurrentIndex(1);
    names->setCurrentIndex(0);
    // From entry 0 to entry 2 the index changes but the text stays "мука". An announcement that
    // followed the text would miss this choice.
    names->setCurrentIndex(2);
    QCOMPARE(announcements(announced), (QList<Announcement>{{1, QStringLiteral("сахар")},
                                                            {1, QStringLiteral("мука")},
                                                            {1, QStringLiteral("мука")}}));
}

void TestW250Settings::activeDosersAndTheirComponents()
{
    TemporaryDataRoots roots;
    ComponentEditor editor;
    addNames(editor, {QStringLiteral("мука"), QStringLiteral("сахар"), QStringLiteral("соль")});

    SimulatedLine line;
    W250 first(&line.link, 1, 0, 0, 0, false, true, false);
    // The seventh argument is false, which makes this doser inactive. Its number 2 is therefore
    // missing from the list below.
    W250 inactive(&line.link, 2, 0, 0, 0, false, false, false);
    W250 sameAddress(&line.link, 1, 0, 0, 0, false, true, false);
    W250 otherCase(&line.link, 3, 0, 0, 0, false, true, false);
    // The other dosers are left unread, so their texts can be told from those of the first one.
    QVERIFY(readIdentity(first));
    first.componentName = QStringLiteral("сахар");
    sameAddress.componentName = QStringLiteral("соль");
    otherCase.componentName = QStringLiteral("Мука");
    QList<W250 *> dosers{&first, &inactive, &sameAddress, &otherCase};

    W250Settings settings(&editor, &dosers);
    QSignalSpy announced(&settings, &W250Settings::w250ComponentChanged);
    settings.show();
    auto *numbers = child<QComboBox>(settings, "w250Id");
    auto *names = child<QComboBox>(settings, "componentsNames");
    auto *update = child<QPushButton>(settings, "updateButton");
    QCOMPARE(entries(numbers), (QStringList{"1", "1", "3"}));

    // Nothing chosen yet: the update button has nothing to read.
    update->click();
    QCOMPARE(shownTexts(settings), (QStringList{QString(), QString(), QString()}));

    // Either "1" is the first doser of that address; choosing it re-announces its component.
    numbers->setCurrentIndex(1);
    // The second "1" stands for sameAddress, whose component is "соль". Getting "сахар" shows that
    // the doser is looked up by its number and that the first match wins.
    QCOMPARE(names->currentText(), QStringLiteral("сахар"));
    QCOMPARE(shownTexts(settings), (QStringList{"кг", "0.000", "2.15"}));
    QCOMPARE(announcements(announced), (QList<Announcement>{{1, QStringLiteral("сахар")}}));

    // A name the catalogue does not hold exactly selects nothing and announces nothing.
    numbers->setCurrentIndex(2);
    // The doser holds "Мука" and the catalogue "мука", so the comparison takes account of case.
    // The earlier choice is cleared and does not stay beside the wrong doser.
    QCOMPARE(names->currentIndex(), -1);
    // This doser was not read, so unit and version are dashes, while the format already has three
    // decimals without an answer.
    QCOMPARE(shownTexts(settings), (QStringList{"--", "0.000", "--"}));
    QCOMPARE(announced.size(), 1);

    // Updating re-reads the texts; only a changed entry is announced again.
    numbers->setCurrentIndex(0);
    // The component went from no entry back to "сахар". That is a change of index, so it is
    // announced again although the first doser had it before.
    QCOMPARE(announced.size(), 2);
    // Emptied by hand, so that the text seen after the click must have been put there by the
    // update.
    child<LineEditEmbedded>(settings, "poVersion")->clear();
    update->click();
    QCOMPARE(shownTexts(settings), (QStringList{"кг", "0.000", "2.15"}));
    // "сахар" was already chosen, so selecting it again changes no index and sends no
    // announcement.
    QCOMPARE(announced.size(), 2);
    first.componentName = QStringLiteral("мука");
    update->click();
    QCOMPARE(names->currentText(), QStringLiteral("мука"));
    QCOMPARE(announcements(announced).last(), (Announcement{1, QStringLiteral("мука")}));
    QCOMPARE(announced.size(), 3);
}

void TestW250Settings::choiceWithoutDoser_data()
{
    QTest::addColumn<bool>("withList");
    QTest::addColumn<bool>("withInactiveDoser");
    QTest::newRow("no doser list") << false << false;
    QTest::newRow("empty doser list") << true << false;
    // An inactive doser gives no entry, so this row must behave just like the empty list.
    QTest::newRow("inactive doser only") << true << true;
}

void TestW250Settings::choiceWithoutDoser()
{
    QFETCH(bool, withList);
    QFETCH(bool, withInactiveDoser);

    TemporaryDataRoots roots;
    ComponentEditor editor;
    addNames(editor, {QStringLiteral("мука")});
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, false, false);
    QList<W250 *> dosers;
    if (withInactiveDoser)
        dosers.append(&doser);

    W250Settings settings(&editor, withList ? &dosers : nullptr);
    QSignalSpy announced(&settings, &W250Settings::w250ComponentChanged);
    settings.show();
    QCOMPARE(child<QComboBox>(settings, "w250Id")->count(), 0);
    child<QPushButton>(settings, "updateButton")->click();
    QCOMPARE(shownTexts(settings), (QStringList{QString(), QString(), QString()}));
    child<QComboBox>(settings, "componentsNames")->setCurrentIndex(0);
    // With no doser chosen the component is still announced, and the number sent with it is 0.
    // Whoever receives the signal has to expect that number.
    QCOMPARE(announcements(announced), (QList<Announcement>{{0, QStringLiteral("мука")}}));
}

void TestW250Settings::withoutCatalogue()
{
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    doser.componentName = QStringLiteral("мука");
    QList<W250 *> dosers{&doser};
    W250Settings settings(nullptr, &dosers);
    QSignalSpy announced(&settings, &W250Settings::w250ComponentChanged);
    settings.show();
    QCOMPARE(child<QComboBox>(settings, "componentsNames")->count(), 0);
    child<QComboBox>(settings, "w250Id")->setCurrentIndex(0);
    // Choosing a doser works without a catalogue. This one has not been read, which gives the
    // dashes. Its component has no list to be found in, so nothing is selected or announced.
    QCOMPARE(shownTexts(settings), (QStringList{"--", "0.000", "--"}));
    QVERIFY(announced.isEmpty());
}

void TestW250Settings::everyShowingStartsAfresh()
{
    TemporaryDataRoots roots;
    ComponentEditor editor;
    addNames(editor, {QStringLiteral("мука"), QStringLiteral("сахар")});
    SimulatedLine line;
    W250 doser(&line.link, 1, 0, 0, 0, false, true, false);
    QVERIFY(readIdentity(doser));
    doser.componentName = QStringLiteral("сахар");
    QList<W250 *> dosers{&doser};

    W250Settings settings(&editor, &dosers);
    QSignalSpy announced(&settings, &W250Settings::w250ComponentChanged);
    settings.show();
    auto *numbers = child<QComboBox>(settings, "w250Id");
    auto *names = child<QComboBox>(settings, "componentsNames");
    numbers->setCurrentIndex(0);
    // One announcement from choosing the doser. The count must still be 1 at the end, after the
    // second showing.
    QCOMPARE(announced.size(), 1);
    child<QPushButton>(settings, "closeButton")->click();

    // A name added meanwhile is offered; refilling announces nothing.
    addNames(editor, {QStringLiteral("соль")});
    settings.show();
    // The same dialog object is shown again, so its list has to be read anew on each showing and
    // not just when it is made.
    QCOMPARE(entries(names), (QStringList{"мука", "сахар", "соль"}));
    QCOMPARE(names->currentIndex(), -1);
    QCOMPARE(numbers->currentIndex(), -1);
    QCOMPARE(shownTexts(settings), (QStringList{QString(), QString(), QString()}));
    // Clearing both choices and refilling the lists moves the indexes, but that is not an
    // operator's choice and must not reach the receivers of the signal.
    QCOMPARE(announced.size(), 1);
}

// Creates the QApplication before the first slot runs, which the dialogs and the screen geometry
// used here depend on.
QTEST_MAIN(TestW250Settings)
#include "tst_w250settings.moc"
