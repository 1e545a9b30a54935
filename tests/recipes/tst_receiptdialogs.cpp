// The recipe button and its dialogs driven by taps, on real files under
// temporary data roots; question boxes are answered as an operator would.
#include "receiptbutton.h"
#include "receiptdialog.h"
#include "receiptstore.h"
#include "savereceiptdialog.h"
#include "temporarydataroots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Answers every modal message box that comes up: with the button captioned
// `answer` when the box has one, else with its only button.
class BoxAnswerer : public QObject
{
public:
    // The answer comes from a polling timer, so a box is dealt with when an event loop turns: the
    // test's own wait or a loop the box runs itself. A test has to create the answerer before the
    // action that raises the box if that action blocks.
    explicit BoxAnswerer(const QString &answer)
    {
        // The caption is captured by value because the parameter is a reference that may be gone
        // when the timer fires. Passing this as the context ends the connection with the object,
        // and since a lambda is connected the class needs no Q_OBJECT.
        connect(&timer, &QTimer::timeout, this, [this, answer] {
            // With no modal widget, or one that is not a message box, the cast gives null and the
            // tick does nothing; the next tick looks again.
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            if (beforeAnswer)
                beforeAnswer();
            // The hook may have made the box go away, for instance by closing the dialog beneath
            // it. Such a box is neither recorded nor clicked, which is how a test can tell that a
            // question was withdrawn and not answered.
            if (!box->isVisible())
                return;
            // Recorded before the click, since the click closes the box and runs whatever waits
            // for the answer. A test waiting for these lists resumes after this callback has
            // returned, so it can check the direct effects of the click without another wait.
            titles << box->windowTitle();
            texts << box->text();
            // The first button is the fallback when no caption matches. An answerer set to "Да"
            // can therefore confirm a question and then dismiss a plain warning in the same test.
            QAbstractButton *chosen = box->buttons().value(0);
            for (QAbstractButton *button : box->buttons())
                if (button->text() == answer)
                    chosen = button;
            chosen->click();
        });
        // The first look comes 10 ms after the event loop gets control, not at construction, so
        // code that runs straight through still finds the box on screen.
        timer.start(10);
    }

    QTimer timer;
    // One entry in each list per answered box, in the order they were answered.
    QStringList titles, texts;
    // Runs with the box on screen, before it is answered.
    std::function<void()> beforeAnswer;
};

// A box that would have come up is on screen at once: open() shows it.
bool messageBoxShown()
{
    // Meaningful right after the action, before events are processed: once the loop turns, a
    // BoxAnswerer may already have closed the box.
    return qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
}

// Only keeps a broken hold from hanging a test: every wait ends on its event.
constexpr int holdBoundMs = 20000;

// Builds the quoted form recipe names take in the questions: мука becomes "мука", quotation marks
// included.
QString quoted(const QString &name)
{
    return QLatin1Char('"') + name + QLatin1Char('"');
}

} // namespace

// The tests play two parts. Taps and typed names come from the operator, while calls such as
// receiptWasSaved() or receiptWasLoaded() are the replies of the main window to the signals of the
// recipe button, which the tests watch with spies.
class TestReceiptDialogs : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this once, but init() and cleanup() around each test function and each row of
    // its data table, so no row sees recipes left by another.
    void initTestCase();
    void init();
    void cleanup();

    void formsCarryTheirNamesAndCaptions();
    void factoryRecipeMissingIsAnnounced();
    void createSavesAndMakesItCurrent();
    void createRefused_data();
    void createRefused();
    void rename_data();
    void rename();
    void renamingAnotherRecipeLeavesTheButton();
    void remove_data();
    void remove();
    void factoryRecipeProtectedInAnyCase_data();
    void factoryRecipeProtectedInAnyCase();
    void loadWaitsForTheMainWindow();
    void rewriteWaitsForTheMainWindow();
    void questionOpenWhenTheDialogClosesDoesNothing_data();
    void questionOpenWhenTheDialogClosesDoesNothing();
    void descriptionShownInTheMeantimeIsNotReplaced();
    void listArrowTapMovesOneRow();
    void listArrowHoldScrollsUntilReleased();
    void listArrowHoldStopsAtTheEnd();
    void listArrowTakesAChangedDelay();
    void descriptionArrowHoldScrolls();
    void saveDialogDescriptionArrows();

private:
    void makeRecipe(const QString &name, const QString &description = QStringLiteral("описание"));
    // Expects the factory recipe to exist, as init() leaves it; otherwise the missing-recipe box
    // comes up during the call.
    void openDialog();
    QStringList entries() const;
    QByteArray lastReceiptBytes() const;

    // Declared before the button so that, even without cleanup(), the button is destroyed first
    // and the folders last.
    std::unique_ptr<TemporaryDataRoots> roots;
    std::unique_ptr<ReceiptButton> button;
    // Both dialog pointers are fetched from the button in init() and are not deleted here. They
    // must not be used once cleanup() has reset the button.
    ReceiptDialog *dialog = nullptr;
    SaveReceiptDialog *saveDialog = nullptr;
};

void TestReceiptDialogs::initTestCase()
{
    // Registers the compiled resource file by hand, which is needed when it is linked in from a
    // static library; the close button's icon is checked in formsCarryTheirNamesAndCaptions(). The
    // macro declares a function, so it may not stand inside a namespace.
    Q_INIT_RESOURCE(resources);
}

void TestReceiptDialogs::init()
{
    // The roots come first: the button, its dialogs and the store calls below must already find
    // the temporary folders.
    roots = std::make_unique<TemporaryDataRoots>();
    // A failure here makes QtTest skip the test function, so no test goes on to touch recipes
    // outside a valid temporary folder.
    QVERIFY(roots->isValid());
    button = std::make_unique<ReceiptButton>();
    dialog = button->getReceiptDialog();
    saveDialog = button->getSaveReceiptDialog();
    // Slow enough that a plain tap does not turn into a repeat. Tests that hold an arrow set
    // shorter values themselves.
    button->setRepeatDelay(300);
    button->setRepeatSpeed(100);
    button->setDescriptionRepeatSpeed(5);
    // Present in every test unless the test removes it, so it counts in all totals: two recipes
    // made by a test give three list entries, with this one at row 0.
    makeRecipe(ReceiptStore::factoryReceiptName(), QStringLiteral("заводское"));
}

// The button goes before the roots, so its dialogs end while their folders still exist. Resetting
// here also means init() never has two buttons alive at once, as assigning over a live pointer
// would build the new one first.
void TestReceiptDialogs::cleanup()
{
    button.reset();
    roots.reset();
}

void TestReceiptDialogs::makeRecipe(const QString &name, const QString &description)
{
    ReceiptStore::createReceiptFile(name, description);
    // A failed check returns from this helper only. The test is marked as failed, but the caller
    // carries on with its next line.
    QVERIFY(QFile::exists(ReceiptStore::receiptFilePath(name)));
}

void TestReceiptDialogs::openDialog()
{
    // The visibility check follows without a wait, so showing the dialog has to take effect within
    // the call.
    button->showReceiptDialog();
    QVERIFY(dialog->isVisible());
}

// Returns the item texts as the list holds them, with the line feed that ends each one: мука is
// listed as "мука\n". Comparisons with plain names go through ReceiptStore::entryName() instead.
QStringList TestReceiptDialogs::entries() const
{
    QStringList names;
    for (int row = 0; row < dialog->receiptListWidget->count(); ++row)
        names << dialog->receiptListWidget->item(row)->text();
    return names;
}

// Returns the raw bytes, so a test can check the encoding on disk and not just the decoded name.
// The marker for a file that cannot be opened keeps that case apart from an empty file.
QByteArray TestReceiptDialogs::lastReceiptBytes() const
{
    QFile file(ReceiptStore::lastReceiptFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<none>");
    return file.readAll();
}

void TestReceiptDialogs::formsCarryTheirNamesAndCaptions()
{
    // The temporary roots are new and no recipe has been loaded, so the button has no name to
    // show.
    QCOMPARE(button->text(), QStringLiteral("рецепт отсутствует"));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Управление рецептами"));
    QCOMPARE(dialog->size(), QSize(649, 432));
    QCOMPARE(saveDialog->windowTitle(), QStringLiteral("Создание рецепта"));
    QCOMPARE(saveDialog->size(), QSize(397, 318));
    QCOMPARE(dialog->closeButton->text(), QStringLiteral("закрыть\nменю"));
    QCOMPARE(dialog->changeReceiptButton->text(), QStringLiteral("перезаписать\nрецепт"));
    QCOMPARE(saveDialog->saveButton->text(), QStringLiteral("сохранить\nрецепт"));
    QCOMPARE(dialog->receiptNamelineEdit->property("Description").toString(), QStringLiteral("Название рецепта"));
    QCOMPARE(int(dialog->receiptNamelineEdit->keyboardType()), 1);
    QVERIFY(dialog->receiptNamelineEdit->isReadOnly());
    QCOMPARE(saveDialog->descriptionTextEdit->toPlainText(), ReceiptStore::noDescriptionText());
    // The dialog has not been opened yet and no recipe is chosen, so whatever acts on a recipe or
    // scrolls has to be disabled.
    for (QPushButton *b : {dialog->loadReceiptButton, dialog->deleteReceiptButton, dialog->changeReceiptButton,
                           dialog->upButton, dialog->downButton, dialog->upDescrButton, dialog->downDescrButton})
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    QVERIFY(!dialog->closeButton->icon().isNull());
    QCOMPARE(dialog->progressWindow->windowTitle(), QStringLiteral("Рецепт"));
    QVERIFY(!dialog->progressWindow->isVisible());
}

void TestReceiptDialogs::factoryRecipeMissingIsAnnounced()
{
    // Undoes what init() prepared, to get the state of a panel without its factory recipe.
    QVERIFY(QFile::remove(ReceiptStore::receiptFilePath(ReceiptStore::factoryReceiptName())));
    BoxAnswerer answerer(QStringLiteral("OK"));
    openDialog();
    // There is no wait here: the box must have come up and been answered before openDialog()
    // returned. That takes an event loop running inside the call, since the answerer works from a
    // timer.
    QCOMPARE(answerer.titles, QStringList{QStringLiteral("Рецепт")});
    QCOMPARE(answerer.texts,
             QStringList{QStringLiteral("При вводе в эксплуатацию создайте рецепт \"заводские установки\"")});
}

void TestReceiptDialogs::createSavesAndMakesItCurrent()
{
    QSignalSpy wantsSave(button.get(), &ReceiptButton::receiptCanBeSaved);
    QSignalSpy createClicked(button.get(), &ReceiptButton::createReceiptButtonClicked);
    openDialog();
    QTest::mouseClick(dialog->createReceiptButton, Qt::LeftButton);
    QCOMPARE(createClicked.count(), 1);
    // The tap is checked through its signal alone; the test then opens the save dialog itself, in
    // place of the main window.
    button->showCreateReceiptDialog();
    QVERIFY(saveDialog->isVisible());

    saveDialog->receiptNamelineEdit->enterText(QStringLiteral("Мука №1"));
    QCOMPARE(saveDialog->receiptNamelineEdit->text(), QStringLiteral("Мука №1"));
    QTest::mouseClick(saveDialog->saveButton, Qt::LeftButton);
    // Saving is split in two. The tap creates the recipe file with its description and passes the
    // path on with the signal; the dialog then waits for receiptWasSaved().
    QCOMPARE(wantsSave.count(), 1);
    const QString path = wantsSave.at(0).at(0).toString();
    // The folder path is joined to the name without a separator, so receiptsStorePath() has to end
    // with one.
    QCOMPARE(path, ReceiptStore::receiptsStorePath() + QStringLiteral("Мука №1.db"));
    QVERIFY(QFile::exists(path));
    // Saved without typing one: the no-description text is the description.
    QCOMPARE(ReceiptStore::readDescription(QStringLiteral("Мука №1")), ReceiptStore::noDescriptionText());
    // Both ways out of the dialog are blocked until the main window reports back, so a second tap
    // cannot start another save meanwhile.
    QVERIFY(!saveDialog->saveButton->isEnabled());
    QVERIFY(!saveDialog->cancelButton->isEnabled());

    // The report closes both dialogs, clears the name for the next recipe and makes the new one
    // current, on the button and in the last-recipe file.
    saveDialog->receiptWasSaved();
    QVERIFY(!saveDialog->isVisible());
    QVERIFY(!dialog->isVisible());
    QVERIFY(saveDialog->saveButton->isEnabled());
    QCOMPARE(saveDialog->receiptNamelineEdit->text(), QString());
    QCOMPARE(button->text(), QStringLiteral("Мука №1"));
    // The name is kept in Windows-1251 with one byte per character: seven characters give seven
    // bytes, with no line end or terminator after them.
    QCOMPARE(lastReceiptBytes(), QByteArray::fromHex("ccf3eae020b931"));
    QCOMPARE(button->lastReceiptName(), QStringLiteral("Мука №1"));
    QCOMPARE(button->lastReceiptPath(), path);
}

void TestReceiptDialogs::createRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // One text serves two reasons for refusal: a forbidden character, and a letter that
    // Windows-1251 cannot hold.
    const QString refused = QStringLiteral("Символы \\ / : * ? \" > | в названии рецепта не допустимы");
    QTest::newRow("empty") << QString() << QStringLiteral("Название рецепта не должно быть пустым");
    QTest::newRow("exists") << QStringLiteral("сахар") << QStringLiteral("Рецепт с названием \"сахар\" существует");
    QTest::newRow("less-than") << QStringLiteral("a<b") << refused;
    QTest::newRow("colon") << QStringLiteral("a:b") << refused;
    // Contains none of the listed characters; it is refused because the name could not be written
    // in the encoding of the last-recipe file.
    QTest::newRow("not in Windows-1251") << QStringLiteral("配方") << refused;
}

void TestReceiptDialogs::createRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    makeRecipe(QStringLiteral("сахар"));
    QSignalSpy wantsSave(button.get(), &ReceiptButton::receiptCanBeSaved);
    button->showCreateReceiptDialog();
    saveDialog->receiptNamelineEdit->enterText(name);
    BoxAnswerer answerer(QStringLiteral("Ok"));
    QTest::mouseClick(saveDialog->saveButton, Qt::LeftButton);
    // The box is answered from the event loop, hence the retrying comparison. Comparing the whole
    // list also proves that no second box followed.
    QTRY_COMPARE(answerer.texts, QStringList{text});
    QCOMPARE(answerer.titles, QStringList{QStringLiteral("Рецепт")});
    QCOMPARE(wantsSave.count(), 0);
    // A refusal leaves the dialog open with its save button enabled, so the operator can correct
    // the name and try again.
    QVERIFY(saveDialog->isVisible());
    QVERIFY(saveDialog->saveButton->isEnabled());
    // The factory recipe and сахар: a refused name leaves no file behind, and the row with an
    // existing name adds none.
    QCOMPARE(QDir(ReceiptStore::receiptsStorePath()).entryList(QDir::Files).size(), 2);
}

void TestReceiptDialogs::rename_data()
{
    QTest::addColumn<QString>("newName");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // Tells whether the file, the list, the button and the last-recipe file should carry the new
    // name afterwards. An empty title in a row means that no box is expected at all.
    QTest::addColumn<bool>("renamed");
    const QString refused = QStringLiteral("Символы \\ / : * ? \" > | в названии рецепта не допустимы");
    QTest::newRow("confirmed") << QStringLiteral("соль") << QStringLiteral("Да")
                               << QStringLiteral("Переименовать рецепт")
                               << QStringLiteral("Переименовать \"мука\" в \"соль\"") << true;
    QTest::newRow("declined") << QStringLiteral("соль") << QStringLiteral("Нет")
                              << QStringLiteral("Переименовать рецепт")
                              << QStringLiteral("Переименовать \"мука\" в \"соль\"") << false;
    // A name differing from the old one in letter case alone counts as no change: no question is
    // asked, and the field goes back to мука.
    QTest::newRow("letter case only") << QStringLiteral("МУКА") << QStringLiteral("Да") << QString() << QString()
                                      << false;
    QTest::newRow("name in the list") << QStringLiteral("сахар") << QStringLiteral("Да")
                                      << QStringLiteral("Переименовать рецепт")
                                      << QStringLiteral("Рецепт с названием \"сахар\" существует") << false;
    QTest::newRow("empty") << QString() << QStringLiteral("Да") << QStringLiteral("Рецепт")
                           << QStringLiteral("Название рецепта не должно быть пустым") << false;
    QTest::newRow("vertical bar") << QStringLiteral("a|b") << QStringLiteral("Да") << QStringLiteral("Рецепт")
                                  << refused << false;
    // Greek letters that look much like the Cyrillic name but have no place in Windows-1251.
    QTest::newRow("not in Windows-1251") << QStringLiteral("μύκα") << QStringLiteral("Да")
                                         << QStringLiteral("Рецепт") << refused << false;
}

void TestReceiptDialogs::rename()
{
    QFETCH(QString, newName);
    QFETCH(QString, answer);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(bool, renamed);
    makeRecipe(QStringLiteral("мука"));
    makeRecipe(QStringLiteral("сахар"));
    // Makes мука the recipe in use, so the rename has to reach the button and the last-recipe file
    // as well as the list. It also makes the dialog open on that recipe.
    dialog->receiptWasLoaded(QStringLiteral("мука"));
    QCOMPARE(button->text(), QStringLiteral("мука"));
    QSignalSpy renamedSpy(dialog, &ReceiptDialog::receiptRenamed);
    openDialog();
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("мука"));

    BoxAnswerer answerer(answer);
    dialog->receiptNamelineEdit->enterText(newName);
    // With no box expected, the check must come before events are processed: a box raised by
    // mistake would still be up, while later the answerer could have closed it.
    if (title.isEmpty())
        QVERIFY(!messageBoxShown());
    else
        QTRY_COMPARE(answerer.titles, QStringList{title});
    QCOMPARE(answerer.texts, text.isEmpty() ? QStringList() : QStringList{text});
    QCOMPARE(QFile::exists(ReceiptStore::receiptFilePath(QStringLiteral("мука"))), !renamed);
    QCOMPARE(renamedSpy.count(), renamed ? 1 : 0);
    if (renamed) {
        QVERIFY(QFile::exists(ReceiptStore::receiptFilePath(newName)));
        // The list is in name order, so the renamed entry moves: мука stood at row 1, соль comes
        // after сахар at row 2. The selection has to follow it there.
        QCOMPARE(entries(), QStringList({QStringLiteral("заводские установки\n"), QStringLiteral("сахар\n"),
                                         QStringLiteral("соль\n")}));
        QCOMPARE(dialog->receiptListWidget->currentItem()->text(), newName + QLatin1Char('\n'));
        QCOMPARE(dialog->receiptNamelineEdit->text(), newName);
        QCOMPARE(dialog->currentReceiptNameLabel->text(), newName);
        QCOMPARE(button->text(), newName);
        QCOMPARE(ReceiptStore::decodeReceiptName(lastReceiptBytes()), newName);
    } else {
        // Whether declined or refused, the typed text must not stay in the field, as it would name
        // a recipe that does not exist.
        QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("мука"));
        QCOMPARE(button->text(), QStringLiteral("мука"));
        QCOMPARE(entries().size(), 3);
    }
    QVERIFY(dialog->isVisible());
}

void TestReceiptDialogs::renamingAnotherRecipeLeavesTheButton()
{
    makeRecipe(QStringLiteral("мука"));
    makeRecipe(QStringLiteral("сахар"));
    dialog->receiptWasLoaded(QStringLiteral("сахар"));
    // Sets the caption apart from the last-recipe file, which holds сахар. If the rename wrongly
    // updated either of them, one of the last two checks would show it.
    button->setText(QStringLiteral("рецепт отсутствует"));
    openDialog();
    // Rows are in name order: the factory recipe at 0, мука at 1, сахар at 2.
    dialog->receiptListWidget->setCurrentRow(1);
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("мука"));
    BoxAnswerer answerer(QStringLiteral("Да"));
    dialog->receiptNamelineEdit->enterText(QStringLiteral("мука 2"));
    QTRY_COMPARE(answerer.texts.size(), 1);
    QVERIFY(QFile::exists(ReceiptStore::receiptFilePath(QStringLiteral("мука 2"))));
    QCOMPARE(button->text(), QStringLiteral("рецепт отсутствует"));
    QCOMPARE(ReceiptStore::decodeReceiptName(lastReceiptBytes()), QStringLiteral("сахар"));
}

void TestReceiptDialogs::remove_data()
{
    QTest::addColumn<QString>("answer");
    // The recipe loaded beforehand. The one deleted is мука in every row, so this column decides
    // whether the deletion concerns the recipe in use.
    QTest::addColumn<QString>("inUse");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("confirmed") << QStringLiteral("Да") << QStringLiteral("сахар") << true;
    QTest::newRow("declined") << QStringLiteral("Нет") << QStringLiteral("сахар") << false;
    QTest::newRow("the recipe in use, confirmed") << QStringLiteral("Да") << QStringLiteral("мука") << true;
    QTest::newRow("the recipe in use, declined") << QStringLiteral("Нет") << QStringLiteral("мука") << false;
}

// The button and lastreceipt.dat follow the deletion of the recipe in use, and only that one.
void TestReceiptDialogs::remove()
{
    QFETCH(QString, answer);
    QFETCH(QString, inUse);
    QFETCH(bool, deleted);
    makeRecipe(QStringLiteral("мука"));
    makeRecipe(QStringLiteral("сахар"));
    dialog->receiptWasLoaded(inUse);
    QCOMPARE(button->text(), inUse);
    openDialog();
    dialog->receiptListWidget->setCurrentRow(1);
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("мука"));
    BoxAnswerer answerer(answer);
    QTest::mouseClick(dialog->deleteReceiptButton, Qt::LeftButton);
    // The title is recorded just before the click on the answer, and the wait ends after that
    // click has run, so the file and the list can be checked at once.
    QTRY_COMPARE(answerer.titles, QStringList{QStringLiteral("Удаление рецепта")});
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Удалить рецепт ") + quoted(QStringLiteral("мука"))});
    QCOMPARE(QFile::exists(ReceiptStore::receiptFilePath(QStringLiteral("мука"))), !deleted);
    QCOMPARE(entries().size(), deleted ? 2 : 3);
    // True in one of the four rows: мука in use and the deletion confirmed. With сахар in use, or
    // the answer "Нет", the button and the last-recipe file stay as they were.
    const bool forgotten = deleted && inUse == QStringLiteral("мука");
    QCOMPARE(button->text(), forgotten ? ReceiptButton::noReceiptCaption() : inUse);
    // Forgetting the recipe removes the file itself; an empty one would not pass.
    QCOMPARE(QFile::exists(ReceiptStore::lastReceiptFilePath()), !forgotten);
    QCOMPARE(button->lastReceiptName(), forgotten ? QString() : inUse);
}

void TestReceiptDialogs::factoryRecipeProtectedInAnyCase_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("as written") << QStringLiteral("заводские установки");
    QTest::newRow("other letter case") << QStringLiteral("Заводские УСТАНОВКИ");
}

void TestReceiptDialogs::factoryRecipeProtectedInAnyCase()
{
    QFETCH(QString, name);
    // init() has already made the recipe under its exact name. The other spelling needs a file of
    // its own, and the protection has to hold for that one too.
    if (name != ReceiptStore::factoryReceiptName())
        makeRecipe(name, QStringLiteral("заводское"));
    dialog->receiptWasLoaded(name);
    QSignalSpy wantsRewrite(button.get(), &ReceiptButton::receiptCanBeRewrited);
    openDialog();
    QCOMPARE(dialog->receiptNamelineEdit->text(), name);

    BoxAnswerer answerer(QStringLiteral("Да"));
    // Rename, delete and rewrite are tried in turn, and none may even ask. The check for a box
    // follows before events are processed, so the answerer cannot have hidden one.
    dialog->receiptNamelineEdit->enterText(QStringLiteral("другое"));
    QTest::mouseClick(dialog->deleteReceiptButton, Qt::LeftButton);
    QTest::mouseClick(dialog->changeReceiptButton, Qt::LeftButton);
    QVERIFY(!messageBoxShown());
    dialog->descriptionTextEdit->applyText(QStringLiteral("новое"));
    // Only the description field's own question.
    QTRY_COMPARE(answerer.texts, QStringList{QStringLiteral("Изменить описание рецепта")});
    QVERIFY(QFile::exists(ReceiptStore::receiptFilePath(name)));
    QVERIFY(!QFile::exists(ReceiptStore::receiptFilePath(QStringLiteral("другое"))));
    QCOMPARE(wantsRewrite.count(), 0);
    // The question about the description was answered with "Да", yet the stored text stays: the
    // protection holds after the answer as well.
    QCOMPARE(ReceiptStore::readDescription(name), QStringLiteral("заводское"));
    QVERIFY(dialog->isVisible());

    // Loading it is allowed.
    QSignalSpy wantsLoad(button.get(), &ReceiptButton::receiptCanBeLoaded);
    QTest::mouseClick(dialog->loadReceiptButton, Qt::LeftButton);
    QTRY_COMPARE(wantsLoad.count(), 1);
}

void TestReceiptDialogs::loadWaitsForTheMainWindow()
{
    makeRecipe(QStringLiteral("мука"));
    QSignalSpy wantsLoad(button.get(), &ReceiptButton::receiptCanBeLoaded);
    openDialog();
    dialog->receiptListWidget->setCurrentRow(1);
    BoxAnswerer answerer(QStringLiteral("Да"));
    QTest::mouseClick(dialog->loadReceiptButton, Qt::LeftButton);
    QTRY_COMPARE(answerer.titles, QStringList{QStringLiteral("Загрузка рецепта")});
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Загрузить рецепт \"мука\"")});
    // The signal has to be sent as part of the answer, since nothing waits between the box and
    // this check.
    QCOMPARE(wantsLoad.count(), 1);
    QCOMPARE(wantsLoad.at(0).at(0).toString(), ReceiptStore::receiptFilePath(QStringLiteral("мука")));
    // While the main window loads the recipe, the dialog stays up with these buttons disabled, so
    // no other recipe can be chosen for an action and the dialog cannot be closed with its button.
    for (QPushButton *b : {dialog->createReceiptButton, dialog->closeButton, dialog->loadReceiptButton,
                           dialog->changeReceiptButton, dialog->deleteReceiptButton})
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    QVERIFY(dialog->isVisible());

    // An empty name stands for the recipe chosen in the dialog: the button then shows мука. Other
    // tests pass a name to make a recipe current without going through the list.
    dialog->receiptWasLoaded(QString());
    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog->loadReceiptButton->isEnabled());
    QCOMPARE(button->text(), QStringLiteral("мука"));
    QCOMPARE(dialog->currentReceiptNameLabel->text(), QStringLiteral("мука"));
    QCOMPARE(lastReceiptBytes(), QByteArray::fromHex("ecf3eae0"));
}

void TestReceiptDialogs::rewriteWaitsForTheMainWindow()
{
    makeRecipe(QStringLiteral("мука"));
    QSignalSpy wantsRewrite(button.get(), &ReceiptButton::receiptCanBeRewrited);
    openDialog();
    dialog->receiptListWidget->setCurrentRow(1);
    BoxAnswerer answerer(QStringLiteral("Да"));
    QTest::mouseClick(dialog->changeReceiptButton, Qt::LeftButton);
    QTRY_COMPARE(answerer.titles, QStringList{QStringLiteral("Изменение рецепта")});
    QCOMPARE(answerer.texts, QStringList{QStringLiteral("Перезаписать рецепт \"мука\"")});
    QCOMPARE(wantsRewrite.count(), 1);
    // As with loading, the dialog must wait for the outcome, which comes through
    // receiptWasRewrited() or receiptWasNotRewrited().
    QVERIFY(!dialog->closeButton->isEnabled());

    // The dialog closes once the operator has read the warning.
    dialog->receiptWasNotRewrited();
    QTRY_VERIFY(!dialog->isVisible());
    // The question and the warning, both dismissed by the same answerer.
    QCOMPARE(answerer.texts.size(), 2);
    // A failed rewrite does not make the recipe current; the successful one below does.
    QCOMPARE(button->text(), QStringLiteral("рецепт отсутствует"));

    // The second round shows that the failure left the dialog usable: the rewrite button works
    // again and sends its signal a second time.
    openDialog();
    dialog->receiptListWidget->setCurrentRow(1);
    QTest::mouseClick(dialog->changeReceiptButton, Qt::LeftButton);
    QTRY_COMPARE(wantsRewrite.count(), 2);
    dialog->receiptWasRewrited();
    QVERIFY(!dialog->isVisible());
    QCOMPARE(button->text(), QStringLiteral("мука"));
    QCOMPARE(button->lastReceiptName(), QStringLiteral("мука"));
}

// The question is about what the closed dialog showed: an answer to it, had
// it stayed up, would change a recipe nobody is looking at.
void TestReceiptDialogs::questionOpenWhenTheDialogClosesDoesNothing_data()
{
    QTest::addColumn<bool>("aboutDescription");
    // false takes the branch that taps the delete button, true the one that edits the description.
    QTest::newRow("delete question") << false;
    QTest::newRow("description question") << true;
}

void TestReceiptDialogs::questionOpenWhenTheDialogClosesDoesNothing()
{
    QFETCH(bool, aboutDescription);
    makeRecipe(QStringLiteral("мука"));
    QSignalSpy deletedSpy(dialog, &ReceiptDialog::receiptDeleted);
    openDialog();
    dialog->receiptListWidget->setCurrentRow(1);
    BoxAnswerer answerer(QStringLiteral("Да"));
    // Closes the dialog in the moment between the question appearing and its answer. The answerer
    // then looks at the box again and finds it gone.
    answerer.beforeAnswer = [this] { dialog->close(); };
    if (aboutDescription)
        dialog->descriptionTextEdit->applyText(QStringLiteral("новое"));
    else
        QTest::mouseClick(dialog->deleteReceiptButton, Qt::LeftButton);
    QTRY_VERIFY(!dialog->isVisible());
    QTRY_VERIFY(!messageBoxShown());
    // An empty list means the question vanished with its dialog. Had it stayed up, the answerer
    // would have clicked "Да" and recorded its text.
    QVERIFY(answerer.texts.isEmpty());
    QVERIFY(QFile::exists(ReceiptStore::receiptFilePath(QStringLiteral("мука"))));
    QCOMPARE(deletedSpy.count(), 0);
    QCOMPARE(ReceiptStore::readDescription(QStringLiteral("мука")), QStringLiteral("описание"));
}

// The answer to "Изменить описание рецепта" is about the description that was
// shown; another recipe chosen before it comes keeps its own.
void TestReceiptDialogs::descriptionShownInTheMeantimeIsNotReplaced()
{
    makeRecipe(QStringLiteral("мука"), QStringLiteral("мука в мешках"));
    makeRecipe(QStringLiteral("сахар"), QStringLiteral("сахар в мешках"));
    openDialog();
    dialog->receiptListWidget->setCurrentRow(1);
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("мука"));
    BoxAnswerer answerer(QStringLiteral("Да"));
    // Moves the selection from мука to сахар while the question about мука is on screen; the
    // answer "Да" follows directly.
    answerer.beforeAnswer = [this] { dialog->receiptListWidget->setCurrentRow(2); };
    dialog->descriptionTextEdit->applyText(QStringLiteral("новое"));
    QTRY_COMPARE(answerer.texts, QStringList{QStringLiteral("Изменить описание рецепта")});
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("сахар"));
    QCOMPARE(dialog->descriptionTextEdit->toPlainText(), QStringLiteral("сахар в мешках"));
    QCOMPARE(ReceiptStore::readDescription(QStringLiteral("сахар")), QStringLiteral("сахар в мешках"));
    // The answer is dropped altogether: the new text goes neither to the recipe now shown nor to
    // the one it was typed for.
    QCOMPARE(ReceiptStore::readDescription(QStringLiteral("мука")), QStringLiteral("мука в мешках"));
}

void TestReceiptDialogs::listArrowTapMovesOneRow()
{
    // Two digits with a leading zero make name order the same as number order, so "рецепт 02"
    // comes before "рецепт 10". With the factory recipe at row 0, recipe number n stands at row n
    // + 1.
    for (int i = 0; i < 40; ++i)
        makeRecipe(QStringLiteral("рецепт %1").arg(i, 2, 10, QLatin1Char('0')));
    openDialog();
    QListWidget *list = dialog->receiptListWidget;
    QCOMPARE(list->currentRow(), 0);
    // The arrow may become available only after the dialog has processed events, so this one is
    // waited for; tapping it too early would do nothing.
    QTRY_VERIFY(dialog->downButton->isEnabled());
    QVERIFY(!dialog->upButton->isEnabled());

    // Press and release, with no time for the repeat between them.
    QTest::mouseClick(dialog->downButton, Qt::LeftButton);
    QCOMPARE(list->currentRow(), 1);
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("рецепт 00"));
    QCOMPARE(dialog->descriptionTextEdit->toPlainText(), QStringLiteral("описание"));
    QVERIFY(dialog->upButton->isEnabled());
    // Gives a leftover repeat the chance to fire: the row must still be 1 afterwards.
    QCoreApplication::processEvents();
    QCOMPARE(list->currentRow(), 1);

    QTest::mouseClick(dialog->upButton, Qt::LeftButton);
    QCOMPARE(list->currentRow(), 0);
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("заводские установки"));
    QCOMPARE(dialog->descriptionTextEdit->toPlainText(), QStringLiteral("заводское"));
    QVERIFY(!dialog->upButton->isEnabled());
    QVERIFY(dialog->downButton->isEnabled());
}

void TestReceiptDialogs::listArrowHoldScrollsUntilReleased()
{
    for (int i = 0; i < 40; ++i)
        makeRecipe(QStringLiteral("рецепт %1").arg(i, 2, 10, QLatin1Char('0')));
    // Shorter than the values from init(), to get through the rows quickly, but slow enough to
    // release the arrow well before the last of the 41 rows.
    button->setRepeatDelay(50);
    button->setRepeatSpeed(20);
    openDialog();
    QTRY_VERIFY(dialog->downButton->isEnabled());
    QListWidget *list = dialog->receiptListWidget;

    QTest::mousePress(dialog->downButton, Qt::LeftButton);
    QCOMPARE(list->currentRow(), 0); // the press alone does not step
    // Starting from row 0, reaching row 4 takes several repeats, so the delay and the repeat after
    // it are both exercised.
    QVERIFY(QTest::qWaitFor([&] { return list->currentRow() >= 4; }, holdBoundMs));
    // The rows pass with the fields cleared.
    QCOMPARE(dialog->receiptNamelineEdit->text(), QString());
    QCOMPARE(dialog->descriptionTextEdit->toPlainText(), QString());
    QVERIFY(dialog->upButton->isEnabled());
    // Read right after the wait and just before the release, with no events processed in between,
    // so no repeat can slip in and change the row.
    const int heldAt = list->currentRow();
    QTest::mouseRelease(dialog->downButton, Qt::LeftButton);
    // The release adds no step; the fields are refreshed, once, at the end.
    QCOMPARE(list->currentRow(), heldAt);
    // Makes sure it was the release that stopped the scrolling. At the last row the arrow stops
    // and refreshes the fields by itself, and the checks below would prove nothing about the
    // release.
    QVERIFY(heldAt < list->count() - 1);
    QCOMPARE(dialog->receiptNamelineEdit->text(), ReceiptStore::entryName(list->currentItem()));
    QCOMPARE(dialog->descriptionTextEdit->toPlainText(), QStringLiteral("описание"));
    QVERIFY(dialog->downButton->isEnabled());
    QVERIFY(dialog->upButton->isEnabled());
    QCoreApplication::processEvents();
    QCOMPARE(list->currentRow(), heldAt);

    QTest::mousePress(dialog->upButton, Qt::LeftButton);
    // heldAt is at least 4, so two rows up is still row 2 or later. The top, where the arrow stops
    // on its own, is not reached by the condition itself.
    QVERIFY(QTest::qWaitFor([&] { return list->currentRow() <= heldAt - 2; }, holdBoundMs));
    QCOMPARE(dialog->receiptNamelineEdit->text(), QString());
    const int upAt = list->currentRow();
    QTest::mouseRelease(dialog->upButton, Qt::LeftButton);
    QCOMPARE(list->currentRow(), upAt);
    QVERIFY(upAt > 0);
    QCOMPARE(dialog->receiptNamelineEdit->text(), ReceiptStore::entryName(list->currentItem()));
}

void TestReceiptDialogs::listArrowHoldStopsAtTheEnd()
{
    // With the factory recipe this makes 26 rows, 0 to 25, so the last one holds "рецепт 24".
    for (int i = 0; i < 25; ++i)
        makeRecipe(QStringLiteral("рецепт %1").arg(i, 2, 10, QLatin1Char('0')));
    button->setRepeatDelay(20);
    button->setRepeatSpeed(1);
    openDialog();
    QTRY_VERIFY(dialog->downButton->isEnabled());
    QListWidget *list = dialog->receiptListWidget;

    // Still held, the arrow stops at the last row, and the fields show it.
    QTest::mousePress(dialog->downButton, Qt::LeftButton);
    // The arrow becoming disabled is the sign that the end was reached; the button has not been
    // released yet.
    QVERIFY(QTest::qWaitFor([&] { return !dialog->downButton->isEnabled(); }, holdBoundMs));
    QCOMPARE(list->currentRow(), list->count() - 1);
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("рецепт 24"));
    QCOMPARE(dialog->descriptionTextEdit->toPlainText(), QStringLiteral("описание"));
    QVERIFY(dialog->loadReceiptButton->isEnabled());
    QVERIFY(dialog->upButton->isEnabled());
    // The release comes after the arrow has already stopped and must change neither the row nor
    // the fields.
    QTest::mouseRelease(dialog->downButton, Qt::LeftButton);
    QCOMPARE(list->currentRow(), list->count() - 1);
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("рецепт 24"));

    // One row away from the end, the arrow is there again.
    QTest::mouseClick(dialog->upButton, Qt::LeftButton);
    QCOMPARE(list->currentRow(), list->count() - 2);
    QCOMPARE(dialog->receiptNamelineEdit->text(), QStringLiteral("рецепт 23"));
    QVERIFY(dialog->downButton->isEnabled());
}

void TestReceiptDialogs::listArrowTakesAChangedDelay()
{
    for (int i = 0; i < 40; ++i)
        makeRecipe(QStringLiteral("рецепт %1").arg(i, 2, 10, QLatin1Char('0')));
    // So long that no repeat can begin during the test. If the next press still used this delay,
    // the wait below would run out at its bound.
    button->setRepeatDelay(600000);
    openDialog();
    QTRY_VERIFY(dialog->downButton->isEnabled());
    QListWidget *list = dialog->receiptListWidget;
    QTest::mouseClick(dialog->downButton, Qt::LeftButton);
    QCOMPARE(list->currentRow(), 1);

    // The recipe button's properties, changed after the last press, time the next one.
    button->setRepeatDelay(20);
    button->setRepeatSpeed(20);
    QTest::mousePress(dialog->downButton, Qt::LeftButton);
    // The tap left the list at row 1, so row 3 takes two more steps while the arrow is held.
    QVERIFY(QTest::qWaitFor([&] { return list->currentRow() >= 3; }, holdBoundMs));
    QTest::mouseRelease(dialog->downButton, Qt::LeftButton);
    QCOMPARE(dialog->receiptNamelineEdit->text(), ReceiptStore::entryName(list->currentItem()));
}

void TestReceiptDialogs::descriptionArrowHoldScrolls()
{
    QStringList lines;
    // Enough lines to overflow the field; without a scroll range the arrows would stay disabled.
    for (int i = 0; i < 80; ++i)
        lines << QStringLiteral("строка описания %1").arg(i);
    makeRecipe(QStringLiteral("мука"), lines.join(QLatin1Char('\n')));
    button->setDescriptionRepeatSpeed(1);
    // Makes the recipe current, so the dialog opens on it and shows the long description without a
    // row being chosen.
    dialog->receiptWasLoaded(QStringLiteral("мука"));
    openDialog();
    QScrollBar *bar = dialog->descriptionTextEdit->verticalScrollBar();
    QTRY_VERIFY(dialog->downDescrButton->isEnabled());
    QVERIFY(!dialog->upDescrButton->isEnabled());
    QCOMPARE(bar->value(), 0);

    QTest::mouseClick(dialog->downDescrButton, Qt::LeftButton);
    // A tap moves the scroll bar by exactly one unit, which the hold below starts from.
    QCOMPARE(bar->value(), 1);
    QVERIFY(dialog->upDescrButton->isEnabled());

    QTest::mousePress(dialog->downDescrButton, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return bar->value() >= 6; }, holdBoundMs));
    const int heldAt = bar->value();
    QTest::mouseRelease(dialog->downDescrButton, Qt::LeftButton);
    QCOMPARE(bar->value(), heldAt);
    // Short of the bottom, so the release ended the scrolling and not the end of the text.
    QVERIFY(heldAt < bar->maximum());
    QCoreApplication::processEvents();
    QCOMPARE(bar->value(), heldAt);

    // Held without release, the up arrow stops at the top by itself.
    QTest::mousePress(dialog->upDescrButton, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !dialog->upDescrButton->isEnabled(); }, holdBoundMs));
    QCOMPARE(bar->value(), 0);
    QVERIFY(dialog->downDescrButton->isEnabled());
    QTest::mouseRelease(dialog->upDescrButton, Qt::LeftButton);
    QCOMPARE(bar->value(), 0);
}

void TestReceiptDialogs::saveDialogDescriptionArrows()
{
    QStringList lines;
    for (int i = 0; i < 40; ++i)
        lines << QStringLiteral("строка описания %1").arg(i);
    button->setDescriptionRepeatSpeed(1);
    // The save dialog is opened on its own here; the recipe dialog is not needed for it.
    button->showCreateReceiptDialog();
    QVERIFY(saveDialog->isVisible());
    // Puts the text straight into the field, since what matters is a description long enough to
    // scroll, not how it was entered.
    saveDialog->descriptionTextEdit->setPlainText(lines.join(QLatin1Char('\n')));
    QScrollBar *bar = saveDialog->descriptionTextEdit->verticalScrollBar();
    QTRY_VERIFY(saveDialog->downDescrButton->isEnabled());
    QVERIFY(!saveDialog->upDescrButton->isEnabled());

    QTest::mouseClick(saveDialog->downDescrButton, Qt::LeftButton);
    QCOMPARE(bar->value(), 1);
    QVERIFY(saveDialog->upDescrButton->isEnabled());
    QTest::mousePress(saveDialog->downDescrButton, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return bar->value() >= 6; }, holdBoundMs));
    QTest::mouseRelease(saveDialog->downDescrButton, Qt::LeftButton);

    // From a value of at least 6 the arrow runs up to 0, where it disables itself while still
    // held, as in the recipe dialog.
    QTest::mousePress(saveDialog->upDescrButton, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !saveDialog->upDescrButton->isEnabled(); }, holdBoundMs));
    QCOMPARE(bar->value(), 0);
    QVERIFY(saveDialog->downDescrButton->isEnabled());
    QTest::mouseRelease(saveDialog->upDescrButton, Qt::LeftButton);
}

// Supplies main() with the application object the widgets need and runs the private slots. The
// class has Q_OBJECT in a source file, so the moc output has to be included after it.
QTEST_MAIN(TestReceiptDialogs)
#include "tst_receiptdialogs.moc"
