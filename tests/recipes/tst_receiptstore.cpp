// The recipe store on real files under temporary data roots.
#include "database.h"
#include "receiptstore.h"
#include "temporarydataroots.h"

#include <QFile>
#include <QListWidget>
#include <QTest>

#include <memory>

#include <unistd.h>

// Checks recipe store behaviour end to end: where the files live, which names are accepted, how
// the list is ordered, and how the last recipe's name and the descriptions survive a trip through
// disk. Qt Test calls init() before and cleanup() after each test function, and for data-driven
// ones around each data row, so a test sees only the files it made itself. The ReceiptStore calls
// are static and take no root, so the temporary roots must exist before the first of them. The
// _data() functions supply rows that the function of the same name fetches by column name.
class TestReceiptStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void storeDirectoryPreferredThenFallback();
    void refusedNames_data();
    void refusedNames();
    void factoryReceiptInAnyCase_data();
    void factoryReceiptInAnyCase();
    void listOrderedByCharacterCodes();
    void lastReceiptWrittenInWindows1251_data();
    void lastReceiptWrittenInWindows1251();
    void lastReceiptReadBack_data();
    void lastReceiptReadBack();
    void descriptions();
    void protectedDescriptionsStay_data();
    void protectedDescriptionsStay();

private:
    // Creates an empty file in the store, or empties an existing one; fileName includes the
    // extension. A failed QVERIFY here returns from this helper only, so the calling test runs on,
    // though it is already marked as failed.
    void touch(const QString &fileName);
    // Held by pointer so that init() can build new roots for each run and cleanup() can destroy
    // them before the next.
    std::unique_ptr<TemporaryDataRoots> roots;
};

void TestReceiptStore::init()
{
    roots = std::make_unique<TemporaryDataRoots>();
    QVERIFY(roots->isValid());
    // Must follow the creation of the roots, since the store's path is derived from them. Without
    // the directory, touch() and the writes in the tests would have nowhere to put their files.
    ReceiptStore::createReceiptsStoreDir();
}

void TestReceiptStore::cleanup()
{
    roots.reset();
}

void TestReceiptStore::touch(const QString &fileName)
{
    // Plain concatenation works because receiptsStorePath() ends with a slash, which
    // storeDirectoryPreferredThenFallback() pins down.
    QFile file(ReceiptStore::receiptsStorePath() + fileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

void TestReceiptStore::storeDirectoryPreferredThenFallback()
{
    QCOMPARE(ReceiptStore::receiptsStorePath(), roots->dataDir() + QStringLiteral("/programs/"));
    QVERIFY(QFileInfo(ReceiptStore::receiptsStorePath()).isDir());
    QCOMPARE(ReceiptStore::receiptFilePath(QStringLiteral("рецепт 1")),
             roots->dataDir() + QStringLiteral("/programs/рецепт 1.db"));

    // Once the data directory is blocked, the same calls must resolve to the fallback root. The
    // directory is created again because init() made it only under the first root.
    roots->blockDataDir();
    ReceiptStore::createReceiptsStoreDir();
    QCOMPARE(ReceiptStore::receiptsStorePath(), roots->fallbackDir() + QStringLiteral("/programs/"));
    // Compared as QDir objects rather than strings, so a trailing slash makes no difference.
    QCOMPARE(QDir(ReceiptStore::receiptsStoreDir().absolutePath()),
             QDir(roots->fallbackDir() + QStringLiteral("/programs")));
}

void TestReceiptStore::refusedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("forbidden");
    // Refusal is wider than the forbidden characters: a name is also refused when Windows-1251
    // cannot encode it. The last three rows therefore expect forbidden false but refused true.
    QTest::addColumn<bool>("refused");
    QTest::newRow("backslash") << QStringLiteral("a\\b") << true << true;
    QTest::newRow("slash") << QStringLiteral("a/b") << true << true;
    QTest::newRow("colon") << QStringLiteral("a:b") << true << true;
    QTest::newRow("asterisk") << QStringLiteral("a*b") << true << true;
    QTest::newRow("question mark") << QStringLiteral("a?b") << true << true;
    QTest::newRow("less-than") << QStringLiteral("a<b") << true << true;
    QTest::newRow("greater-than") << QStringLiteral("a>b") << true << true;
    QTest::newRow("vertical bar") << QStringLiteral("a|b") << true << true;
    QTest::newRow("double quote") << QStringLiteral("a\"b") << true << true;
    QTest::newRow("cyrillic and digits") << QStringLiteral("Рецепт №1 ёЁ") << false << false;
    QTest::newRow("latin, dots, brackets") << QStringLiteral("Mix-2 (v.3) 50%") << false << false;
    QTest::newRow("euro sign is in 1251") << QStringLiteral("цена €") << false << false;
    QTest::newRow("chinese is not in 1251") << QStringLiteral("配方") << false << true;
    QTest::newRow("greek is not in 1251") << QStringLiteral("αβ") << false << true;
    QTest::newRow("emoji is not in 1251") << QStringLiteral("мука 😀") << false << true;
}

void TestReceiptStore::refusedNames()
{
    QFETCH(QString, name);
    QFETCH(bool, forbidden);
    QFETCH(bool, refused);
    QCOMPARE(ReceiptStore::hasForbiddenCharacters(name), forbidden);
    QCOMPARE(ReceiptStore::isRefusedName(name), refused);
}

void TestReceiptStore::factoryReceiptInAnyCase_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("factory");
    QTest::newRow("as written") << QStringLiteral("заводские установки") << true;
    QTest::newRow("upper case") << QStringLiteral("ЗАВОДСКИЕ УСТАНОВКИ") << true;
    QTest::newRow("mixed case") << QStringLiteral("Заводские уСТАНОВКИ") << true;
    // The whole name has to match; starting with the factory name is not enough.
    QTest::newRow("longer") << QStringLiteral("заводские установки 2") << false;
    QTest::newRow("other") << QStringLiteral("мука") << false;
}

void TestReceiptStore::factoryReceiptInAnyCase()
{
    QFETCH(QString, name);
    QFETCH(bool, factory);
    QCOMPARE(ReceiptStore::isFactoryReceipt(name), factory);
}

void TestReceiptStore::listOrderedByCharacterCodes()
{
    QListWidget list;
    ReceiptStore::fillReceiptList(&list);
    QCOMPARE(list.count(), 0);

    // Created out of order on purpose. The hidden .db file must be listed, while the two names
    // without the .db extension must not.
    for (const char *name : {"я.db", "b.db", "Я.db", "a.db", "B.db", "z.db", "10.db", "2.db", ".hidden.db",
                             "lastreceipt.dat", "notes.txt"})
        touch(QString::fromUtf8(name));
    // The symbolic link ends in .db and points to a real recipe, yet the expected list has no
    // "link" entry.
    QVERIFY(QFile::link(ReceiptStore::receiptsStorePath() + QStringLiteral("a.db"),
                        ReceiptStore::receiptsStorePath() + QStringLiteral("link.db")));
    ReceiptStore::fillReceiptList(&list);
    QStringList texts;
    for (int row = 0; row < list.count(); ++row)
        texts << list.item(row)->text();
    // Order follows character codes, not numbers or locale: "10" precedes "2" because '1' is less
    // than '2', "B" (0x42) precedes "a" (0x61), and Cyrillic comes after Latin. Each entry's text
    // ends in a newline, which entryName() strips.
    const QStringList expected = {QStringLiteral(".hidden\n"), QStringLiteral("10\n"), QStringLiteral("2\n"),
                                  QStringLiteral("B\n"),       QStringLiteral("a\n"),  QStringLiteral("b\n"),
                                  QStringLiteral("z\n"),       QStringLiteral("Я\n"),  QStringLiteral("я\n")};
    QCOMPARE(texts, expected);
    QCOMPARE(ReceiptStore::entryName(list.item(7)), QStringLiteral("Я"));
    // Lookup is case-sensitive: "я" must give row 8, not "Я" in row 7, and "Z" finds nothing
    // although "z" is listed.
    QCOMPARE(ReceiptStore::findEntry(&list, QStringLiteral("я")), list.item(8));
    QVERIFY(!ReceiptStore::findEntry(&list, QStringLiteral("Z")));

    // The new entry is appended as row 9; sorting has to move it between "B" in row 3 and "a",
    // which is row 4.
    list.addItem(ReceiptStore::entryText(QStringLiteral("C")));
    ReceiptStore::sortReceiptList(&list);
    QCOMPARE(list.item(4)->text(), QStringLiteral("C\n"));
}

void TestReceiptStore::lastReceiptWrittenInWindows1251_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("factory") << QStringLiteral("заводские установки")
                             << QByteArray::fromHex("e7e0e2eee4f1eae8e520f3f1f2e0edeee2eae8");
    // These letters and the numero sign lie outside the contiguous А to я block of Windows-1251: №
    // is B9, Ё is A8 and ё is B8.
    QTest::newRow("capitals, yo, numero") << QStringLiteral("Рецепт №1 Ёё")
                                          << QByteArray::fromHex("d0e5f6e5eff220b93120a8b8");
    QTest::newRow("latin") << QStringLiteral("Mix-2") << QByteArray("Mix-2");
    // An empty name must leave a file of zero bytes, even after the longer name written first.
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestReceiptStore::lastReceiptWrittenInWindows1251()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    const QString path = ReceiptStore::lastReceiptFilePath();
    QCOMPARE(path, ReceiptStore::receiptsStorePath() + QStringLiteral("lastreceipt.dat"));
    // A longer name first: the file must be truncated, not overwritten in place.
    QVERIFY(ReceiptStore::writeLastReceiptName(path, QStringLiteral("длинное название рецепта для проверки")));
    QVERIFY(ReceiptStore::writeLastReceiptName(path, name));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
}

void TestReceiptStore::lastReceiptReadBack_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("recipeFile");
    QTest::addColumn<QString>("expected");
    const QByteArray recipe = QByteArray::fromHex("d0e5f6e5eff220b931"); // "Рецепт №1"
    QTest::newRow("plain") << recipe << QStringLiteral("Рецепт №1.db") << QStringLiteral("Рецепт №1");
    // The explicit length 5 keeps the zero byte and the four letters after it; without it the
    // array would end at the zero and be empty.
    QTest::newRow("up to the zero byte") << recipe + QByteArray("\0tail", 5) << QStringLiteral("Рецепт №1.db")
                                         << QStringLiteral("Рецепт №1");
    QTest::newRow("recipe file gone") << recipe << QString() << QString();
    // Expects an exact-case match, so it relies on a case-sensitive file system.
    QTest::newRow("other letter case") << recipe << QStringLiteral("рецепт №1.db") << QString();
    QTest::newRow("empty file") << QByteArray() << QString() << QString();
    // Seen from the store, this path leads back to the x.db that the row creates. A mere check
    // that the file exists would accept it, so the empty result shows that the path itself is
    // rejected.
    QTest::newRow("a path out of the store") << QByteArray("../programs/x") << QStringLiteral("x.db") << QString();
}

void TestReceiptStore::lastReceiptReadBack()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, recipeFile);
    QFETCH(QString, expected);
    const QString path = ReceiptStore::lastReceiptFilePath();
    QCOMPARE(ReceiptStore::readLastReceiptName(path), QString()); // no file yet
    {
        // The inner scope closes the file, which flushes the buffered bytes before the store reads
        // them.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    if (!recipeFile.isEmpty())
        touch(recipeFile);
    QCOMPARE(ReceiptStore::readLastReceiptName(path), expected);
}

void TestReceiptStore::descriptions()
{
    const QString name = QStringLiteral("мука <высший> сорт & \"экстра\"").remove(QLatin1Char('"'));
    // An empty name gives an empty text, whereas a named but absent recipe gives the placeholder.
    QCOMPARE(ReceiptStore::readDescription(QString()), QString());
    // A file that is not there reads as having no description.
    QCOMPARE(ReceiptStore::readDescription(QStringLiteral("нет такого")), ReceiptStore::noDescriptionText());
    QCOMPARE(ReceiptStore::noDescriptionText(),
             QStringLiteral("Описание рецепта отсутствует. Для добавления описания нажмите на это поле."));

    ReceiptStore::createReceiptFile(name, QStringLiteral("первая строка\nвторая 'строка'"));
    QCOMPARE(ReceiptStore::readDescription(name), QStringLiteral("первая строка\nвторая 'строка'"));
    // The quotes above and the SQL in this text must be stored as plain data. The table still has
    // to answer the query below, with one row, so saving replaces the description instead of
    // adding another.
    ReceiptStore::saveDescription(name, QStringLiteral("новое; DROP TABLE receiptdescription;"));
    QCOMPARE(ReceiptStore::readDescription(name), QStringLiteral("новое; DROP TABLE receiptdescription;"));

    Database db(QFile::encodeName(ReceiptStore::receiptFilePath(name)));
    QCOMPARE(db.query("select * from receiptdescription"), 0);
    QCOMPARE(db.rowCount(), 1);
    // A recipe file whose table has no rows reads the same as a missing file: both give the
    // placeholder.
    QCOMPARE(db.query("delete from receiptdescription"), 0);
    db.close();
    QCOMPARE(ReceiptStore::readDescription(name), ReceiptStore::noDescriptionText());
}

void TestReceiptStore::protectedDescriptionsStay_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("factory") << QStringLiteral("заводские установки") << false;
    QTest::newRow("factory, other case") << QStringLiteral("Заводские Установки") << false;
    QTest::newRow("read-only file") << QStringLiteral("мука") << true;
}

void TestReceiptStore::protectedDescriptionsStay()
{
    QFETCH(QString, name);
    QFETCH(bool, readOnly);
    ReceiptStore::createReceiptFile(name, QStringLiteral("было"));
    const QString path = ReceiptStore::receiptFilePath(name);
    // True for the factory rows as well, so their protection comes from saveDescription() checking
    // the name, not from the file's permissions.
    QVERIFY(ReceiptStore::isReceiptFileChangeable(name));
    if (readOnly) {
        // Permission bits do not stop root; the panel's user is not root.
        if (geteuid() == 0)
            QSKIP("root may write any file");
        // Done after createReceiptFile(), which needs to write the file. Only the owner's read bit
        // remains.
        QVERIFY(QFile::setPermissions(path, QFile::ReadUser | QFile::ReadOwner));
        QVERIFY(!ReceiptStore::isReceiptFileChangeable(name));
    }
    ReceiptStore::saveDescription(name, QStringLiteral("стало"));
    QCOMPARE(ReceiptStore::readDescription(name), QStringLiteral("было"));
    QVERIFY(!ReceiptStore::isReceiptFileChangeable(QStringLiteral("нет такого")));
}

// QListWidget needs a QApplication, which this macro creates when the test is built with Qt
// Widgets. The moc output is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestReceiptStore)
#include "tst_receiptstore.moc"
