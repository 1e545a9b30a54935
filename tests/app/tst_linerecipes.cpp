// The window's side of recipes: what a recipe file holds, saving, rewriting
// and loading it, on a port where no doser answers.
#include "boxanswerer.h"
#include "database.h"
#include "datapaths.h"
#include "line.h"
#include "lineeditembedded.h"
#include "ptypair.h"
#include "receiptbutton.h"
#include "receiptstore.h"
#include "temporarydataroots.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QTest>
#include <QTextBrowser>

#include <memory>

namespace {


// Returns the result as one flat list, row after row, so three rows of four columns give twelve
// strings. A failed query comes back as a single "error: ..." entry, which makes the caller's
// comparison fail and show the SQL error.
QStringList rows(const QString &path, const QByteArray &sql)
{
    Database db(path.toUtf8());
    QStringList result;
    if (db.query(sql) != 0)
        return {QStringLiteral("error: ") + QString::fromUtf8(db.errorText())};
    for (const QByteArray &v : db.values())
        result << QString::fromUtf8(v);
    return result;
}

} // namespace

// Each test starts with a running window and one doser set up on an empty set of data folders.
// Parameters go in through the window's own entry methods, and recipe files are then checked or
// altered through a separate database connection.
class TestLineRecipes : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void saveThenLoad();
    void incompleteSaveLeavesNoFile();
    void failedRewriteKeepsTheRecipe();
    void failedSaveIsTold();
    void loadWithoutLineRow();
    void startUpReloadsTheLastRecipe();
    void lineOfThreeOnALineOfTwo();

private:
    // Yields null when no field has that object name, and the callers use the result unchecked, so
    // renaming a field in the form crashes these tests.
    LineEditEmbedded *field(const char *name) { return window->findChild<LineEditEmbedded *>(QLatin1String(name)); }
    // Calls the window's entry handlers directly, without going through any dialog. Component and
    // weights belong to the doser at the given address, but the minutes belong to the whole line:
    // with several dosers the last call decides.
    void enterParameters(const QString &component, const QString &batch, const QString &portion, const QString &minutes,
                         int address = 1)
    {
        const QString id = QString::number(address);
        window->W250ComponentChanged(address, component);
        window->EnterDoserTask(batch, QStringLiteral("4"), id);
        window->EnterDoseWeight(portion, QStringLiteral("5"), id);
        window->TotalWorkTimeEntered(minutes);
    }
    // The window again, on a line of the dosers listed.
    void remakeWindow(const QByteArray &dosers)
    {
        // The old window has to be gone before the new one is made, because both use the same port
        // and data folders.
        window.reset();
        qputenv("BATCHPANEL_DOSERS", dosers);
        window = std::make_unique<Line>();
        window->InitSystem();
        // The list must be set while the window is built and initialised. It is removed afterwards
        // so that the next test's init() gets the default line again.
        qunsetenv("BATCHPANEL_DOSERS");
    }

    std::unique_ptr<TemporaryDataRoots> roots;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<BoxAnswerer> answerer;
    std::unique_ptr<Line> window;
    QString path;
};

void TestLineRecipes::init()
{
    roots = std::make_unique<TemporaryDataRoots>();
    pty = std::make_unique<PtyPair>();
    qputenv("BATCHPANEL_COM1", pty->slavePath().toUtf8());
    // Made before the window so that it is already there for messages raised during start-up.
    answerer = std::make_unique<BoxAnswerer>();
    window = std::make_unique<Line>();
    window->InitSystem();
    // A failure here makes Qt Test skip the test function, so the tests can use doser 0 without
    // checking it again.
    QVERIFY(window->doser(0));
    // Worked out after the temporary roots are in place. The base name is also the recipe name
    // that startUpReloadsTheLastRecipe writes as the last one used.
    path = dataDirectory(QStringLiteral("programs")) + QStringLiteral("смесь.db");
}

void TestLineRecipes::cleanup()
{
    // The window is closed before the port and folders under it are removed.
    window.reset();
    answerer.reset();
    pty.reset();
    roots.reset();
}

void TestLineRecipes::saveThenLoad()
{
    // Holds both kinds of quotes, a semicolon and an SQL comment mark. It comes back unchanged
    // only if the name never becomes part of the SQL text.
    const QString component = QStringLiteral("мука \"высший\" сорт 'А'; --");
    enterParameters(component, QStringLiteral("25"), QStringLiteral("2.5"), QStringLiteral("12"));
    window->RecipeSave(path);
    QVERIFY(QFile::exists(path));
    // Weights with the doser's decimals (3 until it says otherwise), never an exponent.
    QCOMPARE(rows(path, "SELECT * FROM DoserRecipe;"), (QStringList{"1", component, "25.000", "2.500"}));
    QCOMPARE(rows(path, "SELECT * FROM LineRecipe;"), QStringList{"12"});

    // Every parameter is changed first; otherwise a load that did nothing would pass the checks
    // below.
    enterParameters(QStringLiteral("сахар"), QStringLiteral("7"), QStringLiteral("1"), QStringLiteral("30"));
    window->RecipeLoad(path, QStringLiteral("смесь"));
    QCOMPARE(window->controller()->doserInfo(0).productName, component);
    QCOMPARE(window->controller()->doserInfo(0).taskWeight, 25.0);
    QCOMPARE(window->controller()->doserInfo(0).doseWeight, 2.5);
    // The fields show one decimal where the file holds three, so 25.000 appears as 25.0. The
    // numbers ending the field names are not doser addresses: both fields belong to the doser at
    // address 1.
    QCOMPARE(field("taskWeight_1")->text(), QStringLiteral("25.0"));
    QCOMPARE(field("doseWeight_2")->text(), QStringLiteral("2.5"));
    QCOMPARE(field("totalWorkTime")->text(), QStringLiteral("12"));
    QCOMPARE(window->findChild<QGroupBox *>(QStringLiteral("doserGroupBox_1"))->title(), component);
    QVERIFY(window->controller()->doserInfo(0).included);

    // An empty DoserRecipe leaves the doser out and its weights as they were.
    {
        // The block closes this connection before the window opens the file.
        Database db(path.toUtf8());
        QCOMPARE(db.query("DELETE FROM DoserRecipe;"), 0);
    }
    window->RecipeLoad(path, QString());
    QVERIFY(!window->controller()->doserInfo(0).included);
    QCOMPARE(window->controller()->doserInfo(0).taskWeight, 25.0);
}

void TestLineRecipes::incompleteSaveLeavesNoFile()
{
    // Only the component is missing. That is enough to refuse the save, and the refusal must come
    // before a file is created.
    enterParameters(QString(), QStringLiteral("25"), QStringLiteral("2.5"), QStringLiteral("12"));
    window->RecipeSave(path);
    QVERIFY(!QFile::exists(path));
    // The message may appear after RecipeSave has returned, so it is waited for, while the missing
    // file can be checked at once.
    QTRY_VERIFY(answerer->texts.contains(QStringLiteral("укажите дозаторы, вес партии, вес порции и компонент")));
}

// The rewrite fails after the doser table was dropped and written anew: the
// recipe keeps what it held before.
void TestLineRecipes::failedRewriteKeepsTheRecipe()
{
    enterParameters(QStringLiteral("мука"), QStringLiteral("25"), QStringLiteral("2.5"), QStringLiteral("12"));
    window->RecipeSave(path);
    {
        Database db(path.toUtf8());
        // The table has to go first, since a view cannot take a name that is in use. The view
        // returns the same 12 that was saved, so the LineRecipe check below reads the same before
        // and after the rewrite.
        QCOMPARE(db.query("DROP TABLE LineRecipe;"), 0);
        // A view of that name cannot be dropped as a table.
        QCOMPARE(db.query("CREATE VIEW LineRecipe AS SELECT '12' AS totalWorkTime;"), 0);
    }
    // Differs from the saved recipe in every value. If the doser rows were not rolled back, the
    // file would hold "сахар", "40.000" and "4.000".
    enterParameters(QStringLiteral("сахар"), QStringLiteral("40"), QStringLiteral("4"), QStringLiteral("20"));
    window->RecipeRewrite(path);
    QCOMPARE(rows(path, "SELECT * FROM DoserRecipe;"), (QStringList{"1", "мука", "25.000", "2.500"}));
    QCOMPARE(rows(path, "SELECT * FROM LineRecipe;"), QStringList{"12"});
    // ... and the operator is told.
    QTRY_COMPARE(answerer->texts.size(), 1);
    QVERIFY2(answerer->texts.first().contains(QStringLiteral("не перезаписан")), qPrintable(answerer->texts.first()));
}

// A recipe file that cannot be written (a full disk, a name too long for the
// file system) is not passed off as saved.
void TestLineRecipes::failedSaveIsTold()
{
    enterParameters(QStringLiteral("мука"), QStringLiteral("25"), QStringLiteral("2.5"), QStringLiteral("12"));
    // 300 letters and the suffix make a name of 303 bytes, above the 255 that common Linux file
    // systems allow. Unlike a permission, this limit also holds for root.
    const QString unwritable = dataDirectory(QStringLiteral("programs")) + QString(300, QLatin1Char('x'))
                               + QStringLiteral(".db");
    window->RecipeSave(unwritable);
    QVERIFY(!QFile::exists(unwritable));
    // Exactly one message: the operator hears of the failure once.
    QTRY_COMPARE(answerer->texts.size(), 1);
    QVERIFY2(answerer->texts.first().contains(QStringLiteral("не сохранён")), qPrintable(answerer->texts.first()));
}

void TestLineRecipes::loadWithoutLineRow()
{
    enterParameters(QStringLiteral("мука"), QStringLiteral("25"), QStringLiteral("2.5"), QStringLiteral("12"));
    window->RecipeSave(path);
    {
        Database db(path.toUtf8());
        QCOMPARE(db.query("DELETE FROM LineRecipe;"), 0);
    }
    // 45 differs from the 12 that was saved, so finding it afterwards shows that the load left the
    // batch time alone while still taking the weights from the file.
    window->TotalWorkTimeEntered(QStringLiteral("45"));
    window->RecipeLoad(path, QString());
    QCOMPARE(field("totalWorkTime")->text(), QStringLiteral("45"));
    QCOMPARE(window->controller()->doserInfo(0).taskWeight, 25.0);
}

// The recipe named in lastreceipt.dat comes back at the next start.
void TestLineRecipes::startUpReloadsTheLastRecipe()
{
    enterParameters(QStringLiteral("сахар"), QStringLiteral("30"), QStringLiteral("3"), QStringLiteral("15"));
    window->RecipeSave(path);
    {
        // The name is written with the store's own encoder, in the form the window will read at
        // start-up. The block closes the file before the new window is made.
        QFile last(ReceiptStore::lastReceiptFilePath());
        QVERIFY(last.open(QIODevice::WriteOnly));
        last.write(ReceiptStore::encodeReceiptName(QStringLiteral("смесь")));
    }
    // Assigning a new window directly would build it while the old one still held the port, so the
    // old one is released first.
    window.reset();
    window = std::make_unique<Line>();
    window->InitSystem();
    // The recipe is loaded some time after InitSystem returns, so product and weight are waited
    // for. The fields and the button are compared directly once those have arrived.
    QTRY_COMPARE(window->controller()->doserInfo(0).productName, QStringLiteral("сахар"));
    QTRY_COMPARE(window->controller()->doserInfo(0).taskWeight, 30.0);
    QCOMPARE(field("doseWeight_2")->text(), QStringLiteral("3.0"));
    QCOMPARE(field("totalWorkTime")->text(), QStringLiteral("15"));
    QCOMPARE(window->findChild<ReceiptButton *>(QStringLiteral("receiptButton"))->text(), QStringLiteral("смесь"));
}

// A recipe of a line of three holds every doser's row; loaded on a line of
// two it fills the dosers the line has and names the one it could not place.
void TestLineRecipes::lineOfThreeOnALineOfTwo()
{
    remakeWindow("1,2,3");
    QCOMPARE(window->controller()->doserCount(), 3);
    // The three calls share the same 20 minutes because that value is the line's. The weights
    // differ for each doser, so a mixed-up row would show.
    enterParameters(QStringLiteral("мука"), QStringLiteral("30"), QStringLiteral("3"), QStringLiteral("20"), 1);
    enterParameters(QStringLiteral("сахар"), QStringLiteral("12"), QStringLiteral("2"), QStringLiteral("20"), 2);
    enterParameters(QStringLiteral("соль"), QStringLiteral("1.5"), QStringLiteral("0.5"), QStringLiteral("20"), 3);
    window->RecipeSave(path);
    // SQL promises no row order without ORDER BY, and the flat list is compared position by
    // position.
    QCOMPARE(rows(path, "SELECT * FROM DoserRecipe ORDER BY devID;"),
             (QStringList{"1", "мука", "30.000", "3.000", "2", "сахар", "12.000", "2.000", "3", "соль", "1.500", "0.500"}));

    // Leaves out the middle address, so index and address part ways: doserInfo(1) is now the doser
    // at address 3. Matching recipe rows by position would put сахар there instead of соль.
    remakeWindow("1,3");
    window->RecipeLoad(path, QStringLiteral("смесь"));
    const LineController *c = window->controller();
    QCOMPARE(c->doserCount(), 2);
    QCOMPARE(c->doserInfo(0).productName, QStringLiteral("мука"));
    QCOMPARE(c->doserInfo(0).taskWeight, 30.0);
    QCOMPARE(c->doserInfo(1).productName, QStringLiteral("соль"));
    QCOMPARE(c->doserInfo(1).doseWeight, 0.5);
    // The row that could not be placed must not keep the other dosers out of the batch.
    QVERIFY(c->doserInfo(0).included && c->doserInfo(1).included);
    const QString log = window->findChild<QTextBrowser *>(QStringLiteral("errorTextBrowser"))->toPlainText();
    // The log gives both the address and the product of the row left over, so the operator can see
    // which component is missing.
    QVERIFY2(log.contains(QStringLiteral("рецепт: на линии нет дозатор 2 (сахар)")), qPrintable(log));
}

QTEST_MAIN(TestLineRecipes)
#include "tst_linerecipes.moc"
