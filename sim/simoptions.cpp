/*
 * Turns the argument list into SimOptions in two passes: QCommandLineParser first splits it into
 * names and values, then the lambdas in parseSimOptions() convert and check each value in the
 * order given. The first refusal ends the work with its reason in error. Fields filled before that
 * keep their new values, so the options are only fit for use after a true result.
 */
#include "simoptions.h"

#include "optionrefusal.h"

#include <QCommandLineParser>
#include <QHash>

#include <cmath>

namespace {

// Options that take a value; trace and help are registered apart as plain flags. A name added here
// needs its own branch in take(), which otherwise accepts the value and drops it.
const char *const valueOptions[] = {"link", "tty", "address", "baud", "turnaround", "speed", "seed", "state", "exec"};

} // namespace

QString simUsage()
{
    return QStringLiteral(
        "usage: w250sim (--link PATH | --tty DEVICE) [options]\n"
        "  --link PATH       create a pseudo-terminal, PATH becomes a symlink to its slave side\n"
        "  --tty DEVICE      serve an existing serial device instead\n"
        "  --address N[,M..] bus address 1..31 of each doser on the line (default 1)\n"
        "  --baud RATE       each exchange takes the request's and the answer's wire time at RATE (default 115200; 0 = at once)\n"
        "  --turnaround MS   plus this turnaround before each answer (default 1)\n"
        "  --speed F         doser process time runs F times faster (default 1)\n"
        "  --seed N          seed of the dose noise (default: random)\n"
        "  --state FILE      keep every doser's parameters in FILE across restarts\n"
        "  --trace           print every request and answer\n"
        "  --exec CMD        run a run-time command before the first request (repeatable)\n"
        "run-time commands on standard input: silence N, silence-for MS, garbage [N], badcrc,\n"
        "  split MS, error CODE, error-after N CODE, feed-stop, weight X, set CODE/PARAM VALUE,\n"
        "  status, help, quit; a last word @N acts on the doser at address N (default: the first)\n");
}

bool parseSimOptions(const QStringList &args, SimOptions &o, QString *error)
{
    QCommandLineParser parser;
    parser.addOption(QCommandLineOption(QStringLiteral("trace")));
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("help"), QStringLiteral("h")}));
    for (const char *name : valueOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    // parse() reports a failure, where process() would end the program. It skips the first element
    // as the program name, and args comes without one.
    const bool parsed = parser.parse(QStringList{QStringLiteral("w250sim")} + args);
    // Asked for help, the simulator gives it whatever else the line holds.
    if (parser.isSet(QStringLiteral("help"))) {
        // Returns before the checks below, so "--help --baud x" succeeds and the caller has to
        // look at help first.
        o.help = true;
        return true;
    }

    auto intArg = [&](const QString &name, const QString &value, int low, int high, int &target) {
        bool ok = false;
        const int v = value.toInt(&ok);
        // Both bounds are allowed. toInt() clears ok for empty text, trailing letters and values
        // too big for an int, and target keeps its old value then.
        if (!ok || v < low || v > high) {
            *error = QStringLiteral("--%1 needs a number from %2 to %3").arg(name).arg(low).arg(high);
            return false;
        }
        target = v;
        return true;
    };
    // One address, or a line of several dosers: "1,2,3".
    auto addressesArg = [&](const QString &value, QList<int> &target) {
        // Empty parts are kept, so "1,,2" and "1," yield an empty word that toInt() refuses. An
        // empty value is one empty word and gets the single-number message.
        const QStringList words = value.split(QLatin1Char(','));
        QList<int> addresses;
        for (const QString &word : words) {
            bool ok = false;
            const int a = word.trimmed().toInt(&ok);
            // Addresses must be unique because run-time commands and the state file find a doser
            // by its address.
            if (!ok || a < 1 || a > 31 || addresses.contains(a)) {
                *error = words.size() > 1 ? QStringLiteral("--address needs bus addresses from 1 to 31, each once")
                                          : QStringLiteral("--address needs a number from 1 to 31");
                return false;
            }
            addresses << a;
        }
        // Set only after every word has passed, and replaced, not extended: "--address 2,3" leaves
        // no trace of the default 1.
        target = addresses;
        return true;
    };
    auto textArg = [&](const QString &name, const QString &value, QString &target) {
        if (value.isEmpty()) {
            *error = QStringLiteral("--%1 needs a value").arg(name);
            return false;
        }
        target = value;
        return true;
    };
    // One option with its value; false with the reason when the value will not do.
    auto take = [&](const QString &name, const QString &value) {
        if (name == QLatin1String("link"))
            return textArg(name, value, o.linkPath);
        if (name == QLatin1String("tty"))
            return textArg(name, value, o.ttyDevice);
        if (name == QLatin1String("address"))
            return addressesArg(value, o.addresses);
        if (name == QLatin1String("baud"))
            return intArg(name, value, 0, 4000000, o.baud);
        if (name == QLatin1String("turnaround"))
            return intArg(name, value, 0, 10000, o.turnaroundMs);
        if (name == QLatin1String("state"))
            return textArg(name, value, o.statePath);
        // The options handled above have checks of their own; the ones below share this refusal of
        // an empty value.
        QString text;
        if (!textArg(name, value, text))
            return false;
        if (name == QLatin1String("exec")) {
            o.startCommands << text;
        } else if (name == QLatin1String("speed")) {
            bool ok = false;
            o.speed = text.toDouble(&ok);
            if (!ok || !std::isfinite(o.speed) || o.speed <= 0 || o.speed > 1000) {
                *error = QStringLiteral("--speed needs a factor above 0, at most 1000");
                return false;
            }
        } else if (name == QLatin1String("seed")) {
            bool ok = false;
            o.seed = text.toUInt(&ok);
            if (!ok) {
                *error = QStringLiteral("--seed needs a non-negative integer");
                return false;
            }
            // Tells "--seed 0" from no seed at all, for which the simulator draws a random one.
            o.seedGiven = true;
        }
        return true;
    };

    if (!parsed) {
        *error = optionRefusal(parser, args, {QStringLiteral("trace")}, QStringLiteral("unknown option"));
        // Missing, the value of the last option is refused as an empty one would be.
        if (error->isEmpty())
            take(optionName(args.constLast()), QString());
        // The parse has failed whatever take() returned; that call only serves to fill in error.
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unknown option %1").arg(parser.positionalArguments().constFirst());
        return false;
    }
    if (parser.isSet(QStringLiteral("trace")))
        o.trace = true;
    // Options in the order given: every value is checked, the last one counts
    // (--exec: each one, in this order).
    QHash<QString, int> seen;
    // optionNames() repeats a name for each time it was given, and values() lists that option's
    // values in the same order, so the counter in seen pairs them. "--exec a --baud 9600 --exec b"
    // calls take() with a, 9600, b.
    for (const QString &name : parser.optionNames()) {
        if (name != QLatin1String("trace") && !take(name, parser.values(name).at(seen[name]++)))
            return false;
    }
    // Equal emptiness means neither or both were given, and both cases are refused.
    if (o.linkPath.isEmpty() == o.ttyDevice.isEmpty()) {
        *error = QStringLiteral("give exactly one of --link PATH and --tty DEVICE");
        return false;
    }
    return true;
}
