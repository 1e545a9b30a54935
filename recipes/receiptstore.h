#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>

class QListWidget;
class QListWidgetItem;

// Everything about recipes on disk except their parameter tables: the store
// directory, how a name maps to a file, which names are refused, the
// description table and the last-recipe file. One store per process.
class ReceiptStore
{
public:
    // Empty until createReceiptsStoreDir has run; then the chosen directory, ending in "/".
    static QString &receiptsStorePath();
    // Starts on the working directory; follows receiptsStorePath when that exists.
    static QDir &receiptsStoreDir();

    static void createReceiptsStoreDir();
    static QString receiptFilePath(const QString &name);

    // A recipe the panel's user may not both read and write is left alone
    // (a read-only file is the operator's way of freezing a recipe).
    static bool isReceiptFileChangeable(const QString &name);
    static bool isFactoryReceipt(const QString &name);
    static bool hasForbiddenCharacters(const QString &name);
    // lastreceipt.dat keeps names in Windows-1251; a name outside it would
    // come back as "?" and never be found again.
    static bool isEncodableName(const QString &name);
    // What creation and rename refuse with the refused-character warning.
    static bool isRefusedName(const QString &name);

    // List entries carry the name followed by a line feed.
    static QString entryText(const QString &name);
    static QString entryName(const QListWidgetItem *entry);
    static QListWidgetItem *findEntry(const QListWidget *list, const QString &name);
    static void fillReceiptList(QListWidget *list);
    // By character codes: upper-case Latin before lower-case, Latin before Cyrillic.
    static void sortReceiptList(QListWidget *list);

    static QString readDescription(const QString &name);
    static void saveDescription(const QString &name, const QString &text);
    // Creates the file with its description row; the outcome is the main
    // window's to find out when it writes the parameters.
    static void createReceiptFile(const QString &name, const QString &description);

    static QString lastReceiptFilePath();
    static QByteArray encodeReceiptName(const QString &name);
    static QString decodeReceiptName(const QByteArray &bytes);
    // Reads the name stored in lastreceipt.dat, empty when it cannot be read
    // or its recipe file is gone.
    static QString readLastReceiptName(const QString &filePath);
    static bool writeLastReceiptName(const QString &filePath, const QString &name);

    static QString noDescriptionText();
    static QString factoryReceiptName() { return QStringLiteral("заводские установки"); }
    static QString refusedCharactersText()
    {
        return QStringLiteral("Символы \\ / : * ? \" > | в названии рецепта не допустимы");
    }

    // Hold timings of the arrow buttons in milliseconds, shared by every
    // recipe button and dialog of the process.
    static unsigned int &repeatdelay();
    static unsigned int &repeatspeed();
    static unsigned int &descriptionrepeatspeed();
};
