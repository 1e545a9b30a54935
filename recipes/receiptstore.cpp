/*
 * Maps recipe names to files in one shared directory and reads and writes their descriptions and
 * the last-used name. createReceiptsStoreDir has to run first, since the paths are built from the
 * shared store path it sets. The dialogs pass bare names; receiptFilePath turns them into paths,
 * and each description call opens the database, runs its queries and closes it again.
 */
#include "receiptstore.h"

#include "database.h"
#include "datapaths.h"
#include "texteditembedded.h"

#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

namespace {

const char createDescriptionSql[] = "CREATE TABLE IF NOT EXISTS receiptdescription (description TEXT);";

// Database is given the path as bytes, in the encoding Qt uses for file names.
QByteArray fileName(const QString &path)
{
    return QFile::encodeName(path);
}

} // namespace

// Returned by reference so that createReceiptsStoreDir can replace the value that later calls see.
QString &ReceiptStore::receiptsStorePath()
{
    static QString path;
    return path;
}

QDir &ReceiptStore::receiptsStoreDir()
{
    static QDir dir;
    return dir;
}

void ReceiptStore::createReceiptsStoreDir()
{
    // The data roots are tried preferred first, then the fallback, each
    // created when missing.
    receiptsStorePath() = dataDirectory(QStringLiteral("programs"));
    if (QDir(receiptsStorePath()).exists())
        receiptsStoreDir().setPath(receiptsStorePath());
}

// Plain joining that relies on the path's trailing slash: "programs/" and "soup" give
// "programs/soup.db". The name is not checked here.
QString ReceiptStore::receiptFilePath(const QString &name)
{
    return receiptsStorePath() + name + QStringLiteral(".db");
}

// A missing file counts as not changeable, so callers need no separate existence test.
bool ReceiptStore::isReceiptFileChangeable(const QString &name)
{
    const QFileInfo info(receiptFilePath(name));
    if (!info.exists())
        return false;
    const QFile::Permissions p = info.permissions();
    return p.testFlag(QFile::ReadUser) && p.testFlag(QFile::WriteUser);
}

// Lower-casing the argument is enough for a match in any case, as the constant is already
// lower-case.
bool ReceiptStore::isFactoryReceipt(const QString &name)
{
    return name.toLower() == factoryReceiptName();
}

// A slash or backslash would let a name point outside the store directory. An empty name passes,
// so callers test for it themselves.
bool ReceiptStore::hasForbiddenCharacters(const QString &name)
{
    static const QString refused = QStringLiteral("\\/:*?<>|\"");
    for (QChar c : name)
        if (refused.contains(c))
            return true;
    return false;
}

bool ReceiptStore::isEncodableName(const QString &name)
{
    QStringEncoder encoder("windows-1251");
    // encode converts lazily, when its result becomes a QByteArray. Without this variable hasError
    // would be asked before any character was converted. "Суп" passes, "汤" sets the error; if the
    // codec is unavailable, isValid refuses every name.
    const QByteArray bytes = encoder.encode(name);
    Q_UNUSED(bytes);
    return encoder.isValid() && !encoder.hasError();
}

bool ReceiptStore::isRefusedName(const QString &name)
{
    return hasForbiddenCharacters(name) || !isEncodableName(name);
}

QString ReceiptStore::entryText(const QString &name)
{
    return name + QLatin1Char('\n');
}

QString ReceiptStore::entryName(const QListWidgetItem *entry)
{
    if (!entry)
        return QString();
    // Drops the line feed, so "Soup\n" gives "Soup"; qMin keeps an empty text from being shortened
    // below zero length.
    return entry->text().chopped(qMin<qsizetype>(1, entry->text().size()));
}

// The match is exact and case-sensitive. The returned item still belongs to the list; null means
// no such entry.
QListWidgetItem *ReceiptStore::findEntry(const QListWidget *list, const QString &name)
{
    for (int row = 0; row < list->count(); ++row)
        if (entryName(list->item(row)) == name)
            return list->item(row);
    return nullptr;
}

void ReceiptStore::fillReceiptList(QListWidget *list)
{
    QDir &dir = receiptsStoreDir();
    dir.setNameFilters({QStringLiteral("*.db")});
    dir.setFilter(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    dir.setSorting(QDir::Name);
    list->clear();
    // Cuts the three characters of ".db" from each file name. The final order comes from
    // sortReceiptList, not from the directory listing.
    for (const QString &file : dir.entryList())
        list->addItem(entryText(file.chopped(3)));
    sortReceiptList(list);
}

void ReceiptStore::sortReceiptList(QListWidget *list)
{
    // QListWidgetItem's own ordering compares the texts case-sensitively by
    // UTF-16 code units, not by the locale.
    list->sortItems(Qt::AscendingOrder);
}

QString ReceiptStore::noDescriptionText()
{
    return TextEditEmbedded::placeholder();
}

// An empty name gives an empty text without opening a file; a recipe with no stored row gives the
// placeholder.
QString ReceiptStore::readDescription(const QString &name)
{
    if (name.isEmpty())
        return QString();
    Database db(fileName(receiptFilePath(name)));
    db.query("select * from receiptdescription");
    QString text = noDescriptionText();
    if (!db.values().isEmpty())
        text = QString::fromUtf8(db.values().first());
    db.close();
    return text;
}

void ReceiptStore::saveDescription(const QString &name, const QString &text)
{
    if (!isReceiptFileChangeable(name) || isFactoryReceipt(name))
        return;
    Database db(fileName(receiptFilePath(name)));
    // UPDATE changes nothing if the table has no row, so it depends on the one inserted by
    // createReceiptFile. Binding the text lets it contain quotes.
    db.query("UPDATE receiptdescription SET description = ?;", {text.toUtf8()});
    db.close();
}

void ReceiptStore::createReceiptFile(const QString &name, const QString &description)
{
    Database db(fileName(receiptFilePath(name)));
    db.query(createDescriptionSql);
    db.query("INSERT INTO receiptdescription (description) VALUES (?);", {description.toUtf8()});
    db.close();
}

// Lies beside the recipes, but its .dat ending keeps it out of the "*.db" listing.
QString ReceiptStore::lastReceiptFilePath()
{
    return receiptsStorePath() + QStringLiteral("lastreceipt.dat");
}

QByteArray ReceiptStore::encodeReceiptName(const QString &name)
{
    // Other installations read this file as the panel's 8-bit code page.
    QStringEncoder encoder("windows-1251");
    return encoder.encode(name);
}

QString ReceiptStore::decodeReceiptName(const QByteArray &bytes)
{
    // Text ends at the first zero byte, so "Soup" followed by zero padding still reads as "Soup".
    const qsizetype zero = bytes.indexOf('\0');
    QStringDecoder decoder("windows-1251");
    return decoder.decode(zero < 0 ? bytes : bytes.left(zero));
}

QString ReceiptStore::readLastReceiptName(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString name = decodeReceiptName(file.readAll());
    file.close();
    // The file may have been written by hand: a name that could not have
    // been created must not lead the panel to a file outside the store.
    if (isRefusedName(name))
        return QString();
    if (!receiptsStoreDir().exists(name + QStringLiteral(".db")))
        return QString();
    return name;
}

bool ReceiptStore::writeLastReceiptName(const QString &filePath, const QString &name)
{
    // Whole or not at all: a power cut mid-write must not leave half a name.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = encodeReceiptName(name);
    // A short write drops the temporary file and leaves the previous one in place; the target is
    // replaced only by commit.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The reference lets a setter change the value for the whole process; it is not stored, so each
// start begins at 300 ms.
unsigned int &ReceiptStore::repeatdelay()
{
    static unsigned int value = 300;
    return value;
}

unsigned int &ReceiptStore::repeatspeed()
{
    static unsigned int value = 100;
    return value;
}

unsigned int &ReceiptStore::descriptionrepeatspeed()
{
    static unsigned int value = 5;
    return value;
}
