#pragma once

#include <QString>
#include <QStringList>

// What batchjournal was asked to do, read from its command line.
struct BatchJournalOptions
{
    enum Mode { None, Csv, Pdf, List };

    QString dataDir;  // empty: the root the panel itself uses
    QString fromDate; // "yyyy.MM.dd", empty: open
    QString toDate;
    Mode mode = None;
    QString file;     // for --csv and --pdf
    qint64 batch = -1;
    bool portions = false; // --csv writes the portion log instead of the batches
    bool help = false;
};

// Fills options from the arguments (without the program name). Returns an
// empty string, or a one-line reason why the arguments are not usable.
QString parseBatchJournalOptions(const QStringList &arguments, BatchJournalOptions &options);

extern const char batchJournalUsage[];
