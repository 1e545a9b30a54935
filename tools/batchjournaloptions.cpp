#include "batchjournaloptions.h"

#include <QDate>

const char batchJournalUsage[] =
    "usage: batchjournal [--data-dir DIR] [--from yyyy.MM.dd] [--to yyyy.MM.dd]\n"
    "                    (--csv FILE | --pdf FILE --batch N | --list)\n"
    "\n"
    "Reads the panel's batch history (DIR/miscdb/data.db, read-only; the panel may run).\n"
    "  --data-dir   data root that holds miscdb/ (default: the one the panel uses)\n"
    "  --from/--to  batches started on these days or between them\n"
    "  --csv        write the batches to FILE (UTF-8 with BOM, \";\" separated)\n"
    "  --pdf        write the report of batch N to FILE (A4 PDF)\n"
    "  --list       print one line per batch, newest first\n"
    "exit status: 0 done, 1 no batch matched, 2 bad arguments or unreadable store\n";

namespace {

bool validDate(const QString &text)
{
    return QDate::fromString(text, QStringLiteral("yyyy.MM.dd")).isValid();
}

} // namespace

QString parseBatchJournalOptions(const QStringList &arguments, BatchJournalOptions &o)
{
    bool batchGiven = false;
    for (int i = 0; i < arguments.size(); ++i) {
        QString name = arguments[i];
        QString value;
        bool inlineValue = false;
        const int eq = name.indexOf(QLatin1Char('='));
        if (name.startsWith(QLatin1String("--")) && eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
            inlineValue = true;
        }
        static const QStringList flags = {"--list", "--help"};
        static const QStringList valued = {"--data-dir", "--from", "--to", "--csv", "--pdf", "--batch"};
        if (flags.contains(name)) {
            if (inlineValue)
                return QStringLiteral("%1 takes no value").arg(name);
            if (name == QLatin1String("--help")) {
                o.help = true;
                continue;
            }
            if (o.mode != BatchJournalOptions::None)
                return QStringLiteral("give only one of --csv, --pdf and --list");
            o.mode = BatchJournalOptions::List;
            continue;
        }
        if (!valued.contains(name))
            return QStringLiteral("unknown argument %1").arg(name);
        if (!inlineValue) {
            if (i + 1 >= arguments.size())
                return QStringLiteral("%1 needs a value").arg(name);
            value = arguments[++i];
        }
        if (value.isEmpty())
            return QStringLiteral("%1 needs a value").arg(name);
        if (name == QLatin1String("--data-dir")) {
            o.dataDir = value;
        } else if (name == QLatin1String("--from") || name == QLatin1String("--to")) {
            if (!validDate(value))
                return QStringLiteral("%1 wants a date as yyyy.MM.dd, not %2").arg(name, value);
            (name == QLatin1String("--from") ? o.fromDate : o.toDate) = value;
        } else if (name == QLatin1String("--csv") || name == QLatin1String("--pdf")) {
            if (o.mode != BatchJournalOptions::None)
                return QStringLiteral("give only one of --csv, --pdf and --list");
            o.mode = name == QLatin1String("--csv") ? BatchJournalOptions::Csv : BatchJournalOptions::Pdf;
            o.file = value;
        } else if (name == QLatin1String("--batch")) {
            bool ok = false;
            o.batch = value.toLongLong(&ok, 10);
            if (!ok || o.batch < 1)
                return QStringLiteral("--batch wants a batch number, not %1").arg(value);
            batchGiven = true;
        }
    }
    if (o.help)
        return QString();
    if (o.mode == BatchJournalOptions::None)
        return QStringLiteral("give one of --csv FILE, --pdf FILE --batch N and --list");
    if (o.mode == BatchJournalOptions::Pdf && !batchGiven)
        return QStringLiteral("--pdf needs --batch N");
    if (o.mode != BatchJournalOptions::Pdf && batchGiven)
        return QStringLiteral("--batch goes with --pdf only");
    if (!o.fromDate.isEmpty() && !o.toDate.isEmpty() && o.fromDate > o.toDate)
        return QStringLiteral("--from %1 is after --to %2").arg(o.fromDate, o.toDate);
    return QString();
}
