/*
 * Turns the command line into a KvelPollOptions and that into a request packet.
 * parseKvelPollOptions registers the names from two tables, lets the Qt parser split the
 * arguments, checks the values in the order given and then the rules between options; the write
 * value comes last because it depends on the type. An empty result means success; after a refusal
 * the options may be partly filled. request() checks nothing itself, so it needs options that
 * passed the parse.
 */
#include "kvelpolloptions.h"

#include "optionrefusal.h"

#include <QCommandLineParser>
#include <QHash>

#include <cmath>
#include <utility>

const char kvelPollUsage[] =
    "usage: kvelpoll --port PATH|COMn [--baud 115200] [--timeout MS] --address A[,B,C,D] [--relay] [--md]\n"
    "                --code C [--param P] [--write VALUE [--type 0..4]] [--count N | --forever]\n"
    "                [--interval MS] [--hex] [--stats]\n"
    "\n"
    "Sends KVEL21 requests (sender 31, Time bit set) and prints every reply packet.\n"
    "  --port       device path, or COMn (/dev/ttyS<n-1>, or the path in BATCHPANEL_COMn)\n"
    "  --timeout    read time-out in ms (default 100): silence this long ends a transaction\n"
    "  --address    route of one to four addresses 0..31\n"
    "  --relay      set SubL (relay through a device of this level); --md sets MD\n"
    "  --code       command code 0..255; --param its parameter 0..255 (default 0)\n"
    "  --write      write VALUE: fixed point with --type decimals (0..3; default: the\n"
    "               decimals written in VALUE), or an unsigned 32-bit integer with --type 4\n"
    "  --count      send N requests; --forever until Ctrl-C; both end with a summary,\n"
    "               also when Ctrl-C stops a --count run early\n"
    "  --interval   pause between requests in ms (default 1000)\n"
    "  --hex        also print the bytes sent (>) and received (<)\n"
    "  --stats      no line per reply; the summary adds the time and CPU time per request\n"
    "exit status: 0 every request answered, 1 some were not, 2 bad arguments or port,\n"
    "             3 stopped by Ctrl-C or SIGTERM before --count requests were sent\n";

namespace {

// The options without a value, and what each turns on.
const std::pair<const char *, bool KvelPollOptions::*> flagOptions[] = {
    {"relay", &KvelPollOptions::relay}, {"md", &KvelPollOptions::md},       {"forever", &KvelPollOptions::untilStopped},
    {"hex", &KvelPollOptions::hex},     {"stats", &KvelPollOptions::stats}, {"help", &KvelPollOptions::help}};
// Listing a name here only makes the parser accept it; without a branch in the loop of
// parseKvelPollOptions its value would be read and dropped.
const char *const valueOptions[] = {"port", "baud", "timeout", "address", "code",
                                    "param", "write", "type", "count", "interval"};

bool isFlag(const QString &name)
{
    for (const auto &flag : flagOptions)
        if (name == QLatin1String(flag.first))
            return true;
    return false;
}

// Parses in 64 bits so that a number too large for int fails the range test instead of wrapping.
// out is written only on success, so a refused value leaves the old one in place.
bool toInt(const QString &text, int low, int high, int &out)
{
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok, 10);
    if (!ok || v < low || v > high)
        return false;
    out = int(v);
    return true;
}

// Why the parser refused the arguments, in the tool's words.
QString refusal(const QCommandLineParser &parser, const QStringList &arguments)
{
    QStringList flags;
    for (const auto &flag : flagOptions)
        flags << QLatin1String(flag.first);
    const QString why = optionRefusal(parser, arguments, flags, QStringLiteral("unknown option"));
    // With no reason from optionRefusal the option is taken to lack its value, which can only
    // happen to the last argument: earlier it would have swallowed the next one.
    return why.isEmpty() ? QStringLiteral("%1 needs a value").arg(arguments.constLast()) : why;
}

} // namespace

KVEL21DataPacket KvelPollOptions::request() const
{
    KVEL21DataPacket p;
    p.address.zerobyte = AddressTime | (relay ? AddressSubL : 0) | (md ? AddressMD : 0);
    for (int i = 0; i < 4; ++i)
        p.address.addr[i] = address[i];
    p.zerobyte = write ? DataWTS : 0;
    p.ao = 31;
    // The casts lose nothing after a successful parse, which holds both numbers to 0..255; an
    // unset code of -1 would become 255.
    p.code = quint8(code);
    p.index = quint8(param);
    if (write) {
        // Type 4 sends the plain integer, 0 to 3 a fixed-point number with that many decimals; the
        // parse fills only the field that matches the type.
        if (type == 4)
            p.setIntegerValue(integer);
        else
            p.setFixedValue(value, type);
    }
    return p;
}

QString parseKvelPollOptions(const QStringList &arguments, KvelPollOptions &o)
{
    QCommandLineParser parser;
    for (const auto &flag : flagOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(flag.first)));
    for (const char *name : valueOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    // parse() takes the first entry for the program name and skips it; without one in front the
    // first real option would be lost.
    if (!parser.parse(QStringList{QStringLiteral("kvelpoll")} + arguments))
        return refusal(parser, arguments);
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("unknown option %1").arg(parser.positionalArguments().constFirst());
    for (const auto &flag : flagOptions)
        if (parser.isSet(QString::fromLatin1(flag.first)))
            o.*flag.second = true;

    // Options in the order given: every value is checked, the last one counts.
    QString valueText;
    bool typeGiven = false;
    bool addressGiven = false;
    QHash<QString, int> seen;
    for (const QString &name : parser.optionNames()) {
        if (isFlag(name))
            continue;
        // optionNames() repeats a name each time it was given, and seen counts how many of its
        // values are used up. For --code 5 --param 1 --code 7 the indexes are 0, 0 and 1, so code
        // becomes 5 and then 7.
        const QString value = parser.values(name).at(seen[name]++);
        if (name == QLatin1String("port")) {
            if (value.isEmpty())
                return QStringLiteral("--port needs a device path or COMn");
            o.port = value;
        } else if (name == QLatin1String("baud")) {
            if (!toInt(value, 1, 4000000, o.baud))
                return QStringLiteral("--baud is not a rate: %1").arg(value);
        } else if (name == QLatin1String("timeout")) {
            if (!toInt(value, 1, 30000, o.timeoutMs))
                return QStringLiteral("--timeout must be 1..30000 ms: %1").arg(value);
        } else if (name == QLatin1String("address")) {
            const QStringList parts = value.split(QLatin1Char(','));
            if (parts.size() > 4)
                return QStringLiteral("--address takes at most four addresses: %1").arg(value);
            // All four places are written, so a shorter route is padded with 0 and a repeated
            // --address leaves nothing of the earlier one: 3,7 gives 3, 7, 0, 0. An empty part, as
            // in 3,,7, is refused.
            for (int k = 0; k < 4; ++k) {
                int a = 0;
                if (k < parts.size() && !toInt(parts[k].trimmed(), 0, 31, a))
                    return QStringLiteral("--address must be numbers 0..31: %1").arg(value);
                o.address[k] = quint8(a);
            }
            addressGiven = true;
        } else if (name == QLatin1String("code")) {
            if (!toInt(value, 0, 255, o.code))
                return QStringLiteral("--code must be 0..255: %1").arg(value);
        } else if (name == QLatin1String("param")) {
            if (!toInt(value, 0, 255, o.param))
                return QStringLiteral("--param must be 0..255: %1").arg(value);
        } else if (name == QLatin1String("write")) {
            // Kept as text, since the --type that decides how to read it may still follow.
            o.write = true;
            valueText = value;
        } else if (name == QLatin1String("type")) {
            if (!toInt(value, 0, 4, o.type))
                return QStringLiteral("--type must be 0..4: %1").arg(value);
            typeGiven = true;
        } else if (name == QLatin1String("count")) {
            if (!toInt(value, 1, 1000000000, o.count))
                return QStringLiteral("--count must be a positive number: %1").arg(value);
            // The default count is 1, so the number alone could not show that --count 1 clashes
            // with --forever.
            o.countGiven = true;
        } else if (name == QLatin1String("interval")) {
            if (!toInt(value, 0, 86400000, o.intervalMs))
                return QStringLiteral("--interval must be 0 or more ms: %1").arg(value);
        }
    }
    // Help skips the checks for required options, but a malformed value has been refused above
    // even with --help.
    if (o.help)
        return QString();
    if (o.port.isEmpty())
        return QStringLiteral("--port is required");
    if (!addressGiven)
        return QStringLiteral("--address is required");
    if (o.code < 0)
        return QStringLiteral("--code is required");
    if (o.countGiven && o.untilStopped)
        return QStringLiteral("--count and --forever exclude each other");
    if (typeGiven && !o.write)
        return QStringLiteral("--type needs --write");
    if (!o.write)
        return QString();

    if (o.type == 4 && typeGiven) {
        bool ok = false;
        const qulonglong v = valueText.toULongLong(&ok, 10);
        if (!ok || v > 0xFFFFFFFFull)
            return QStringLiteral("--write value is not an unsigned 32-bit integer: %1").arg(valueText);
        o.integer = quint32(v);
        return QString();
    }
    bool ok = false;
    o.value = valueText.toDouble(&ok);
    if (!ok || !std::isfinite(o.value))
        return QStringLiteral("--write value is not a number: %1").arg(valueText);
    if (!typeGiven) {
        const int dot = valueText.indexOf(QLatin1Char('.'));
        // The digits after the point are the decimals: 12.50 has length 5 and its point at 2,
        // giving 5 - 2 - 1 = 2. An exponent hides that count, so 1e2 needs an explicit type.
        const int decimals = dot < 0 ? 0 : int(valueText.size()) - dot - 1;
        if (valueText.contains(QLatin1Char('e'), Qt::CaseInsensitive) || decimals > 3)
            return QStringLiteral("--write value needs --type to say its decimals: %1").arg(valueText);
        o.type = decimals;
    }
    // The mantissa travels in 24 bits; the codec would silently cut it.
    const double mantissa = std::round(o.value * std::pow(10.0, o.type));
    // The range of a signed 24-bit number, tested after scaling and rounding: with 3 decimals
    // 8388.607 becomes 8388607 and passes, 8388.608 becomes 8388608 and is refused.
    if (mantissa < -8388608.0 || mantissa > 8388607.0)
        return QStringLiteral("--write value does not fit %1 decimals in 24 bits: %2").arg(o.type).arg(valueText);
    return QString();
}
