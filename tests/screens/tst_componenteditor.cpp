// The component catalogue on real SQLite files under temporary data roots.
#include "stderrcapture.h"
#include "boxanswerer.h"
#include "componenteditor.h"
#include "database.h"
#include "keyboard.h"
#include "lineeditembedded.h"
#include "temporarydataroots.h"

#include <QAbstractButton>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {


// Answers the delete question with the given button whenever it comes up, as
// the operator would, so that the modal box never blocks the test.
class QuestionAnswerer : public QObject
{
public:
    // Takes the answer as the exact button text. The lambda holds the bare editor pointer, so the
    // editor must outlive this object; the tests declare the answerer after the editor, and it is
    // therefore destroyed first. If no button carries the text, the box stays up and every further
    // tick counts it again.
    QuestionAnswerer(ComponentEditor *editor, const QString &answer)
    {
        connect(&timer, &QTimer::timeout, this, [this, editor, answer] {
            // Looked up afresh on each tick, because the box may not exist yet or may be hidden
            // between questions. Such ticks leave the count and the recorded fields alone.
            auto *box = editor->findChild<QMessageBox *>(QStringLiteral("questionBox"));
            if (!box || !box->isVisible())
                return;
            // Called before the click, so whatever it does happens while the question is still
            // open.
            if (beforeAnswer)
                beforeAnswer();
            ++asked;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            // Cleared so that the list describes the latest question only, even when one answerer
            // serves several.
            buttons.clear();
            for (QAbstractButton *button : box->buttons())
                buttons << button->text();
            for (QAbstractButton *button : box->buttons())
                if (button->text() == answer)
                    button->click();
        });
        // The timer fires only while events are processed, which is why the tests wait with
        // QTRY_COMPARE after pressing delete instead of reading the count at once.
        timer.start(10);
    }

    QTimer timer;
    // Runs with the question on screen, before it is answered.
    std::function<void()> beforeAnswer;
    // Rises once per tick that finds the box visible, which is once per question as long as the
    // click closes it. It is never reset, so a second question brings it to 2.
    int asked = 0;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

template <typename T>
T *child(ComponentEditor &editor, const char *name)
{
    // Matches both type and name, so a widget of the right name but another class also gives null.
    // Callers use the result unchecked; the warning names the widget before that happens.
    T *widget = editor.findChild<T *>(QLatin1String(name));
    if (!widget)
        qWarning("no widget %s", name);
    return widget;
}

QTableWidget *table(ComponentEditor &editor)
{
    return child<QTableWidget>(editor, "componentTable");
}

QStringList shownNames(ComponentEditor &editor)
{
    QStringList names;
    QTableWidget *t = table(editor);
    // A cell without an item becomes a visible marker, so a comparison fails with a readable
    // difference instead of a null dereference.
    for (int r = 0; r < t->rowCount(); ++r)
        names << (t->item(r, 0) ? t->item(r, 0)->text() : QStringLiteral("<no item>"));
    return names;
}

// The names as the file holds them, read through a connection of its own.
QStringList storedNames(const QString &path)
{
    // A separate connection sees only what was committed to the file, so a name present just in
    // the widget, or in a transaction still open, does not count as stored.
    Database db(QFile::encodeName(path));
    // A failed read returns one marker entry rather than an empty list. Otherwise a missing table
    // would pass for an empty catalogue wherever a test expects no names.
    if (db.query("SELECT component_name FROM Components ORDER BY id;") != 0)
        return {QStringLiteral("<unreadable: %1>").arg(QString::fromUtf8(db.errorText()))};
    QStringList names;
    for (const QByteArray &cell : db.values())
        names << QString::fromUtf8(cell);
    return names;
}

// As the on-screen keyboard hands an entry over, then "добавить".
void addName(ComponentEditor &editor, const QString &name)
{
    child<LineEditEmbedded>(editor, "newComponentName")->enterText(name);
    child<QPushButton>(editor, "addButton")->click();
}

// The row must exist and be scrolled into view, since the click lands at the centre of its
// on-screen rectangle. That rectangle is in viewport coordinates, so the event goes to the
// viewport and not to the table itself.
void touchRow(ComponentEditor &editor, int row)
{
    QTableWidget *t = table(editor);
    const QRect cell = t->visualItemRect(t->item(row, 0));
    QTest::mouseClick(t->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
}

QString catalogueIn(const QString &root)
{
    return root + QStringLiteral("/miscdb/component.db");
}

} // namespace

// Every test that opens an editor makes its own temporary roots and its own editor, so no
// catalogue or chosen row carries over from one test to the next. Qt Test calls each _data slot
// before the test of the same name and runs that test once per row.
class TestComponentEditor : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void form_data();
    void form();
    void dialogSettingsAndPlacement();
    void catalogueRoot_data();
    void catalogueRoot();
    void namesKeptAsTyped_data();
    void namesKeptAsTyped();
    void refusedNames_data();
    void refusedNames();
    void deleteAsksAndNoKeepsTheRow();
    void rowTouchedBeforeClosingIsDeletedAfterReopening();
    void rowTouchedWhileAskingIsNotTheOneDeleted();
    void unopenableCatalogue();
    void queryFailuresAreLogged();
};

void TestComponentEditor::initTestCase()
{
    // Resources linked in from a static library are not registered by themselves. Without them the
    // ":/images/..." paths used in the icon comparisons would find nothing.
    Q_INIT_RESOURCE(resources);
}

void TestComponentEditor::form_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QRect>("geometry");
    // Text is compared only for labels and buttons, and the icon only for buttons, so the columns
    // left empty here are not checked. The bottom row fills the table's width with gaps of 9:
    // 0+151=151, next at 160; 160+131=291, next at 300; 300+151=451.
    QTest::newRow("componentTable") << "componentTable" << "" << "" << QRect(0, 0, 451, 192);
    QTest::newRow("newComponentName") << "newComponentName" << "" << "" << QRect(159, 200, 291, 31);
    QTest::newRow("label") << "label" << " компонент:" << "" << QRect(10, 200, 141, 31);
    QTest::newRow("addButton") << "addButton" << "добавить" << ":/images/add.png" << QRect(0, 240, 151, 51);
    QTest::newRow("delButton") << "delButton" << "удалить" << ":/images/delete.png" << QRect(160, 240, 131, 51);
    QTest::newRow("closeButton") << "closeButton" << "закрыть" << ":/images/reset.png" << QRect(300, 240, 151, 51);
}

void TestComponentEditor::form()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, icon);
    QFETCH(QRect, geometry);

    // Must come before the editor, which opens its catalogue while being constructed, and must
    // outlive it.
    TemporaryDataRoots roots;
    ComponentEditor editor;
    QWidget *widget = editor.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QCOMPARE(button->text(), text);
        // Checked first, because a missing icon would give an empty image that could equal another
        // empty one.
        QVERIFY(!button->icon().isNull());
        // QIcon has no equality operator, so both icons are rendered at the same size and their
        // pixels compared.
        const QImage shown = button->icon().pixmap(16, 16).toImage();
        const QImage file = QIcon(icon).pixmap(16, 16).toImage();
        QCOMPARE(shown, file);
    }
}

void TestComponentEditor::dialogSettingsAndPlacement()
{
    TemporaryDataRoots roots;
    ComponentEditor editor;
    QCOMPARE(editor.objectName(), QStringLiteral("ComponentEditorClass"));
    QCOMPARE(editor.windowTitle(), QStringLiteral("Редактор компонент"));
    QVERIFY(!editor.windowIcon().isNull());
    QCOMPARE(editor.windowIcon().pixmap(16, 16).toImage(), QIcon(":/images/notis.png").pixmap(16, 16).toImage());
    QVERIFY(editor.isModal());
    QCOMPARE(editor.minimumSize(), QSize(453, 293));
    QCOMPARE(editor.maximumSize(), QSize(453, 293));
    QCOMPARE(editor.contextMenuPolicy(), Qt::NoContextMenu);
    QVERIFY(!(editor.windowFlags() & Qt::WindowSystemMenuHint));
    QVERIFY(editor.windowFlags() & Qt::WindowTitleHint);

    QTableWidget *t = table(editor);
    QCOMPARE(t->font().pointSize(), 12);
    QCOMPARE(t->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(t->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(t->showGrid());
    QCOMPARE(t->gridStyle(), Qt::DotLine);
    QCOMPARE(t->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(t->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    auto *field = child<LineEditEmbedded>(editor, "newComponentName");
    QCOMPARE(field->keyboardType(), Keyboard::FullsizeKeyboard);
    QCOMPARE(field->protocol(), Command_Types::NONE_PROTOCOL);

    // Wherever it was left, each showing puts it centred, 30 pixels high.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Integer halves of the fixed size: 453/2=226 and 293/2=146. On an 800x600 screen at the
    // origin this gives x=400-226=174 and y=300-146-30=124. On a screen 272 high, y would be
    // 136-146-30=-40, and qMax holds it at the top edge.
    const QPoint expected(screen.x() + qMax(screen.width() / 2 - 453 / 2, 0),
                          screen.y() + qMax(screen.height() / 2 - 293 / 2 - 30, 0));
    // The second pass begins from a closed dialog moved away again, so placing it only on the
    // first showing would fail.
    for (int showing = 0; showing < 2; ++showing) {
        editor.move(3, 3);
        editor.show();
        QVERIFY(editor.isVisible());
        QCOMPARE(editor.pos(), expected);
        child<QPushButton>(editor, "closeButton")->click();
        QVERIFY(!editor.isVisible());
    }
}

void TestComponentEditor::catalogueRoot_data()
{
    QTest::addColumn<bool>("preferredBlocked");
    QTest::newRow("preferred root") << false;
    QTest::newRow("fallback root") << true;
}

void TestComponentEditor::catalogueRoot()
{
    QFETCH(bool, preferredBlocked);
    TemporaryDataRoots roots;
    // Has to happen before the editor is constructed, since the root is chosen by then.
    if (preferredBlocked)
        roots.blockDataDir();
    const QString path = catalogueIn(preferredBlocked ? roots.fallbackDir() : roots.dataDir());

    ComponentEditor editor;
    // Tested before storedNames opens the path, as opening an SQLite database can itself create
    // the file.
    QVERIFY(QFile::exists(path));
    // An empty list here also shows that the Components table exists, because a missing one would
    // yield the unreadable marker.
    QCOMPARE(storedNames(path), QStringList());
    QCOMPARE(editor.GetComponentsList(), QStringList());

    // An empty catalogue still shows its one header.
    editor.show();
    QTableWidget *t = table(editor);
    QCOMPARE(t->rowCount(), 0);
    QCOMPARE(t->columnCount(), 1);
    QCOMPARE(t->horizontalHeaderItem(0)->text(), QStringLiteral("компонент"));
    QVERIFY(t->verticalHeader()->isHidden());

    // Shows that the chosen root, the fallback included, takes writes and not just the initial
    // creation.
    addName(editor, QStringLiteral("мука"));
    QCOMPARE(storedNames(path), QStringList{QStringLiteral("мука")});
}

void TestComponentEditor::namesKeptAsTyped_data()
{
    QTest::addColumn<QString>("name");
    // Several rows hold characters with a meaning in SQL: quotes, a statement end, a comment mark.
    // Each must come back unchanged. The last row shows that surrounding blanks are stored too,
    // although the duplicate check disregards them.
    QTest::newRow("cyrillic") << "мука высшего сорта";
    QTest::newRow("double quote") << "сахар \"экстра\"";
    QTest::newRow("apostrophe") << "O'Brien's salt";
    QTest::newRow("semicolon") << "соль'); DROP TABLE Components;";
    QTest::newRow("double dash") << "крахмал -- картофельный";
    QTest::newRow("spaces") << "  два пробела  ";
}

void TestComponentEditor::namesKeptAsTyped()
{
    QFETCH(QString, name);
    TemporaryDataRoots roots;
    const QString path = catalogueIn(roots.dataDir());
    const QString water = QStringLiteral("вода");
    ComponentEditor editor;
    editor.show();

    // Added first so that the name under test sits in row 1 and a deletion that hits the wrong row
    // shows up as missing water.
    addName(editor, water);
    addName(editor, name);
    const QStringList both{water, name};
    QCOMPARE(shownNames(editor), both);
    QCOMPARE(editor.GetComponentsList(), both);
    QCOMPARE(storedNames(path), both);
    QVERIFY(child<LineEditEmbedded>(editor, "newComponentName")->text().isEmpty());

    // The id kept in the row deletes exactly that row.
    QuestionAnswerer answerer(&editor, QStringLiteral("Да"));
    touchRow(editor, 1);
    child<QPushButton>(editor, "delButton")->click();
    QTRY_COMPARE(answerer.asked, 1);
    QCOMPARE(shownNames(editor), QStringList{water});
    QCOMPARE(storedNames(path), QStringList{water});
}

void TestComponentEditor::refusedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    const QString empty = QStringLiteral("название компонента не должно быть пустым");
    // The message quotes the name as stored, not as typed: both "МЕЛ" and "  Мел " are answered
    // with "мел". SQLite's built-in NOCASE folds ASCII letters only, so a check resting on it
    // would let the Cyrillic variants through.
    const QString known = QStringLiteral("компонент \"мел\" уже есть в каталоге");
    QTest::newRow("empty") << "" << empty;
    QTest::newRow("blanks only") << "   " << empty;
    QTest::newRow("the same") << "мел" << known;
    QTest::newRow("other case") << "МЕЛ" << known;
    QTest::newRow("blanks around") << "  Мел " << known;
}

// An empty name and a second name the operator reads as the same are refused with a word.
void TestComponentEditor::refusedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    TemporaryDataRoots roots;
    const QString path = catalogueIn(roots.dataDir());
    ComponentEditor editor;
    editor.show();
    addName(editor, QStringLiteral("мел"));
    QCOMPARE(storedNames(path), QStringList{QStringLiteral("мел")});

    // Created after the first name went in, so its texts can hold only what the refused entry
    // brought up. Comparing with a one-element list also rules out a second message.
    BoxAnswerer answerer;
    addName(editor, name);
    QTRY_COMPARE(answerer.texts, QStringList{message});
    QCOMPARE(shownNames(editor), QStringList{QStringLiteral("мел")});
    QCOMPARE(storedNames(path), QStringList{QStringLiteral("мел")});
    // Another name still goes in, with an id of its own.
    addName(editor, QStringLiteral("мелок"));
    // "мелок" begins with "мел", so this also shows that whole names are compared and not
    // prefixes.
    QCOMPARE(storedNames(path), (QStringList{QStringLiteral("мел"), QStringLiteral("мелок")}));
    QTableWidget *t = table(editor);
    // Column 1 carries the row's id and stays hidden; it appears once there are rows, while an
    // empty catalogue has the name column alone.
    QCOMPARE(t->columnCount(), 2);
    QVERIFY(t->isColumnHidden(1));
    QVERIFY(t->item(0, 1)->text() != t->item(1, 1)->text());
}

void TestComponentEditor::deleteAsksAndNoKeepsTheRow()
{
    TemporaryDataRoots roots;
    const QString path = catalogueIn(roots.dataDir());
    ComponentEditor editor;
    editor.show();
    addName(editor, QStringLiteral("мука"));
    addName(editor, QStringLiteral("сахар"));
    const QStringList names{QStringLiteral("мука"), QStringLiteral("сахар")};

    QuestionAnswerer answerer(&editor, QStringLiteral("Нет"));
    // Nothing touched yet: no question, nothing deleted.
    child<QPushButton>(editor, "delButton")->click();
    QCOMPARE(answerer.asked, 0);
    QCOMPARE(shownNames(editor), names);

    touchRow(editor, 0);
    child<QPushButton>(editor, "delButton")->click();
    QTRY_COMPARE(answerer.asked, 1);
    QCOMPARE(answerer.title, QStringLiteral("сообщение"));
    QCOMPARE(answerer.text, QStringLiteral("удалить выбранный компонент"));
    QCOMPARE(answerer.icon, QMessageBox::Question);
    QCOMPARE(answerer.buttons, (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));
    QCOMPARE(shownNames(editor), names);
    QCOMPARE(storedNames(path), names);
}

void TestComponentEditor::rowTouchedBeforeClosingIsDeletedAfterReopening()
{
    TemporaryDataRoots roots;
    const QString path = catalogueIn(roots.dataDir());
    ComponentEditor editor;
    editor.show();
    for (const char *name : {"мука", "сахар", "соль"})
        addName(editor, QString::fromUtf8(name));
    touchRow(editor, 1);
    child<QPushButton>(editor, "closeButton")->click();
    QVERIFY(!editor.isVisible());

    editor.show();
    // The selection is gone after reopening, yet the deletion below still removes "сахар". The
    // editor's choice is therefore kept apart from the table's selection, and clearing one must
    // not clear the other.
    QVERIFY(table(editor)->selectedItems().isEmpty());
    QuestionAnswerer answerer(&editor, QStringLiteral("Да"));
    child<QPushButton>(editor, "delButton")->click();
    QTRY_COMPARE(answerer.asked, 1);
    const QStringList left{QStringLiteral("мука"), QStringLiteral("соль")};
    QCOMPARE(shownNames(editor), left);
    QCOMPARE(storedNames(path), left);

    // The deletion used the choice up.
    child<QPushButton>(editor, "delButton")->click();
    // The box itself is examined because the answerer's count could not have moved yet without
    // events being processed.
    QVERIFY(!child<QMessageBox>(editor, "questionBox")->isVisible());
    QCOMPARE(answerer.asked, 1);
    QCOMPARE(storedNames(path), left);
}

// The yes deletes the row the question was asked about, not one touched while it was open.
void TestComponentEditor::rowTouchedWhileAskingIsNotTheOneDeleted()
{
    TemporaryDataRoots roots;
    const QString path = catalogueIn(roots.dataDir());
    ComponentEditor editor;
    editor.show();
    for (const char *name : {"мука", "сахар", "соль"})
        addName(editor, QString::fromUtf8(name));
    touchRow(editor, 1);
    QuestionAnswerer answerer(&editor, QStringLiteral("Да"));
    // Touches "соль" while the question about "сахар" is open. The id to delete must therefore be
    // fixed when the question is asked, not read again at the yes.
    answerer.beforeAnswer = [&editor] { touchRow(editor, 2); };
    child<QPushButton>(editor, "delButton")->click();
    QTRY_COMPARE(answerer.asked, 1);
    const QStringList left{QStringLiteral("мука"), QStringLiteral("соль")};
    QCOMPARE(storedNames(path), left);
    QCOMPARE(shownNames(editor), left);

    // The row touched meanwhile is still the choice for the next deletion.
    answerer.beforeAnswer = nullptr;
    // The hook had to be removed first: two rows are left, so the row 2 it touches no longer
    // exists. No row is touched here either, and "соль" goes because the earlier touch still
    // stands.
    child<QPushButton>(editor, "delButton")->click();
    QTRY_COMPARE(answerer.asked, 2);
    QCOMPARE(storedNames(path), QStringList{QStringLiteral("мука")});
}

void TestComponentEditor::unopenableCatalogue()
{
    TemporaryDataRoots roots;
    roots.blockDataDir();
    const QString plainFile = roots.fallbackDir() + QStringLiteral("/not-a-folder");
    QFile file(plainFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A folder cannot be made beneath a plain file, so with the data root blocked as well neither
    // location can hold the catalogue. Set before the editor is constructed, which is when it is
    // needed.
    qputenv("BATCHPANEL_FALLBACK_DIR", (plainFile + QStringLiteral("/root")).toLocal8Bit());

    // Started ahead of the editor because the expected error line comes from its constructor.
    StderrCapture capture;
    ComponentEditor editor;
    editor.show();
    QVERIFY(editor.isVisible());
    QuestionAnswerer answerer(&editor, QStringLiteral("Да"));
    addName(editor, QStringLiteral("мука"));
    child<QPushButton>(editor, "delButton")->click();
    const QStringList names = editor.GetComponentsList();
    const QByteArray written = capture.take();

    QCOMPARE(names, QStringList());
    QCOMPARE(table(editor)->rowCount(), 0);
    QCOMPARE(table(editor)->horizontalHeaderItem(0)->text(), QStringLiteral("компонент"));
    QCOMPARE(answerer.asked, 0);
    QVERIFY2(written.contains("\n ComponentEditor::ComponentEditor db error = "), written.constData());
    // With no open catalogue, adding is expected to stay silent: the failure is reported once, at
    // construction, and not again for each entry.
    QVERIFY2(!written.contains("AddComponent"), written.constData());
    child<QPushButton>(editor, "closeButton")->click();
    QVERIFY(!editor.isVisible());
}

void TestComponentEditor::queryFailuresAreLogged()
{
    TemporaryDataRoots roots;
    const QString path = catalogueIn(roots.dataDir());
    ComponentEditor editor;
    editor.show();
    addName(editor, QStringLiteral("мука"));
    // Touched while the table still exists, so that the delete button has a choice to ask about
    // once the queries start failing.
    touchRow(editor, 0);
    {
        // Drops the table behind the editor's open connection and closes this one at the end of
        // the block. The editor's next statements then reach a valid database that lacks the
        // table.
        Database other(QFile::encodeName(path));
        QCOMPARE(other.query("DROP TABLE Components;"), 0);
    }

    QuestionAnswerer answerer(&editor, QStringLiteral("Да"));
    StderrCapture capture;
    // Each step from here to the second showing provokes one of the four expected lines: reading
    // the list, adding, deleting after the yes, and refilling the table when shown.
    const QStringList names = editor.GetComponentsList();
    addName(editor, QStringLiteral("сахар"));
    child<QPushButton>(editor, "delButton")->click();
    // The wait must precede taking the captured output, as the delete statement runs only after
    // the question is answered.
    QTRY_COMPARE(answerer.asked, 1);
    // A failed query leaves the table as it was.
    QCOMPARE(shownNames(editor), QStringList{QStringLiteral("мука")});
    // Showing again forces a new read. It fails too, but this time the table ends up empty, unlike
    // after the failed add and delete.
    editor.hide();
    editor.show();
    const QByteArray written = capture.take();

    QCOMPARE(names, QStringList());
    QCOMPARE(table(editor)->rowCount(), 0);
    for (const char *line : {"\n ComponentEditor::GetComponentsList db error = no such table: Components",
                             "\n ComponentEditor::AddComponent db error = no such table: Components",
                             "\n ComponentEditor::DeleteComponent db error = no such table: Components",
                             "\n ComponentEditor::UpdateComponents db error = no such table: Components"})
        QVERIFY2(written.contains(line), written.constData());
}

// Supplies main with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is declared in this source and not in a header.
QTEST_MAIN(TestComponentEditor)
#include "tst_componenteditor.moc"
