/*
 * Turns the command line into a BatchJournalOptions, or into a one-line reason for refusing it.
 * QCommandLineParser splits the arguments using the two name tables, then a loop checks each value
 * in the order given and stores it. Rules about which options go together are checked after the
 * loop, once all of them are known. The first problem found ends the parsing, so the options may
 * then be only partly filled.
 */
#include "batchjournaloptions.h"

#include "optionrefusal.h"

#include <QCommandLineParser>
#include <QDate>
#include <QHash>

// A const array is local to its file by default; the extern declaration in the included header is
// what makes it visible to the tool's main. The exit statuses listed here must match what main
// returns.
const char batchJournalUsage[] =
    "usage: batchjournal [--data-dir DIR] [--from yyyy.MM.dd] [--to yyyy.MM.dd]\n"
    "                    (--csv FILE | --portions --csv FILE [--batch N] | --pdf FILE --batch N | --list)\n"
    "\n"
    "Reads the panel's batch history (DIR/miscdb/data.db, read-only; the panel may run).\n"
    "  --data-dir   data root that holds miscdb/ (default: the one the panel uses)\n"
    "  --from/--to  batches started on these days or between them\n"
    "  --csv        write the batches to FILE (UTF-8 with BOM, \";\" separated)\n"
    "  --portions   with --csv: write the portions of the batches (or of batch N) instead\n"
    "  --pdf        write the report of batch N to FILE (A4 PDF)\n"
    "  --list       print one line per batch, newest first\n"
    "exit status: 0 done, 1 no batch matched, 2 bad arguments or unreadable store\n";

namespace {

// Options without a value. A new one also needs its own branch ahead of the value lookup in the
// parsing loop, because it has no value to look up there.
const char *const flagOptions[] = {"list", "portions", "help"};
const char *const valueOptions[] = {"data-dir", "from", "to", "csv", "pdf", "batch"};

// Why the parser refused the arguments, in the tool's words.
QString refusal(const QCommandLineParser &parser, const QStringList &arguments)
{
    QStringList flags;
    for (const char *flag : flagOptions)
        flags << QLatin1String(flag);
    const QString why = optionRefusal(parser, arguments, flags, QStringLiteral("unknown argument"));
    // With no other explanation left, the last argument is an option whose value is missing:
    // "--list --from" gives "--from needs a value".
    return why.isEmpty() ? QStringLiteral("%1 needs a value").arg(arguments.constLast()) : why;
}

// Rejects days that do not exist, such as 2024.02.30. Later comparisons of dates as plain text
// rely on this fixed format.
bool validDate(const QString &text)
{
    return QDate::fromString(text, QStringLiteral("yyyy.MM.dd")).isValid();
}

} // namespace

// Expects freshly made options: fields are set but never reset, and a mode left from an earlier
// call would count as a second choice.
QString parseBatchJournalOptions(const QStringList &arguments, BatchJournalOptions &o)
{
    QCommandLineParser parser;
    for (const char *name : flagOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name)));
    for (const char *name : valueOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    if (!parser.parse(QStringList{QStringLiteral("batchjournal")} + arguments))
        return refusal(parser, arguments);
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unknown argument %1").arg(parser.positionalArguments().constFirst());
    if (parser.isSet(QStringLiteral("help")))
        o.help = true;

    // Options in the order given: every value is checked, the last one counts.
    bool batchGiven = false;
    QHash<QString, int> seen;
    for (const QString &name : parser.optionNames()) {
        if (name == QLatin1String("help"))
            continue;
        if (name == QLatin1String("portions")) {
            o.portions = true;
            continue;
        }
        if (name == QLatin1String("list")) {
            if (o.mode != BatchJournalOptions::None)
                return QStringLiteral("give only one of --csv, --pdf and --list");
            o.mode = BatchJournalOptions::List;
            continue;
        }
        // optionNames() repeats a name for each time it was given, and values() lists that name's
        // values in the same order, so the counter pairs them. With "--from 2024.01.05 --from
        // 2024.02.01" the first round takes index 0, the second index 1, and the later date stays.
        const QString value = parser.values(name).at(seen[name]++);
        // Catches "--from=" too; an empty date stored here would mean an open range.
        if (value.isEmpty())
            return QStringLiteral("--%1 needs a value").arg(name);
        if (name == QLatin1String("data-dir")) {
            o.dataDir = value;
        } else if (name == QLatin1String("from") || name == QLatin1String("to")) {
            if (!validDate(value))
                return QStringLiteral("--%1 wants a date as yyyy.MM.dd, not %2").arg(name, value);
            (name == QLatin1String("from") ? o.fromDate : o.toDate) = value;
        } else if (name == QLatin1String("csv") || name == QLatin1String("pdf")) {
            // Unlike other options, the mode may not be repeated: even a second --csv is refused.
            if (o.mode != BatchJournalOptions::None)
                return QStringLiteral("give only one of --csv, --pdf and --list");
            o.mode = name == QLatin1String("csv") ? BatchJournalOptions::Csv : BatchJournalOptions::Pdf;
            o.file = value;
        } else if (name == QLatin1String("batch")) {
            bool ok = false;
            o.batch = value.toLongLong(&ok, 10);
            // Text that is not a number or does not fit 64 bits clears ok. Zero and negatives are
            // refused as well, which keeps -1 free to mean that no batch was given.
            if (!ok || o.batch < 1)
                return QStringLiteral("--batch wants a batch number, not %1").arg(value);
            batchGiven = true;
        }
    }
    // Help needs no mode, so it returns ahead of the rules below, but a bad value in the loop is
    // still reported first.
    if (o.help)
        return QString();
    if (o.mode == BatchJournalOptions::None)
        return QStringLiteral("give one of --csv FILE, --pdf FILE --batch N and --list");
    if (o.mode == BatchJournalOptions::Pdf && !batchGiven)
        return QStringLiteral("--pdf needs --batch N");
    if (o.portions && o.mode != BatchJournalOptions::Csv)
        return QStringLiteral("--portions goes with --csv only");
    // By now --portions implies --csv, so "--portions --csv FILE --batch 7" passes, while --batch
    // with --list or a plain --csv is refused.
    if (o.mode != BatchJournalOptions::Pdf && batchGiven && !o.portions)
        return QStringLiteral("--batch goes with --pdf or --portions only");
    // Equal dates are allowed and select a single day.
    if (!o.fromDate.isEmpty() && !o.toDate.isEmpty() && o.fromDate > o.toDate)
        return QStringLiteral("--from %1 is after --to %2").arg(o.fromDate, o.toDate);
    return QString();
}
