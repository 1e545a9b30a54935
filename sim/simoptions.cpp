#include "simoptions.h"

#include <cmath>

QString simUsage()
{
    return QStringLiteral(
        "usage: w250sim (--link PATH | --tty DEVICE) [options]\n"
        "  --link PATH       create a pseudo-terminal, PATH becomes a symlink to its slave side\n"
        "  --tty DEVICE      serve an existing serial device instead\n"
        "  --address N       own bus address 1..31 (default 1)\n"
        "  --baud RATE       each exchange takes the request's and the answer's wire time at RATE (default 115200; 0 = at once)\n"
        "  --turnaround MS   plus this turnaround before each answer (default 1)\n"
        "  --speed F         doser process time runs F times faster (default 1)\n"
        "  --seed N          seed of the dose noise (default: random)\n"
        "  --state FILE      keep the doser parameters in FILE across restarts\n"
        "  --trace           print every request and answer\n"
        "  --exec CMD        run a run-time command before the first request (repeatable)\n"
        "run-time commands on standard input: silence N, silence-for MS, garbage [N], badcrc,\n"
        "  split MS, error CODE, feed-stop, weight X, status, help, quit\n");
}

bool parseSimOptions(const QStringList &args, SimOptions &o, QString *error)
{
    auto intArg = [&](int &i, int low, int high, int &target) {
        bool ok = false;
        const QString name = args.at(i);
        const int v = ++i < args.size() ? args.at(i).toInt(&ok) : 0;
        if (!ok || v < low || v > high) {
            *error = QStringLiteral("%1 needs a number from %2 to %3").arg(name).arg(low).arg(high);
            return false;
        }
        target = v;
        return true;
    };
    auto textArg = [&](int &i, QString &target) {
        const QString name = args.at(i);
        if (++i >= args.size() || args.at(i).isEmpty()) {
            *error = QStringLiteral("%1 needs a value").arg(name);
            return false;
        }
        target = args.at(i);
        return true;
    };

    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == "--link") {
            if (!textArg(i, o.linkPath)) return false;
        } else if (a == "--tty") {
            if (!textArg(i, o.ttyDevice)) return false;
        } else if (a == "--address") {
            if (!intArg(i, 1, 31, o.address)) return false;
        } else if (a == "--baud") {
            if (!intArg(i, 0, 4000000, o.baud)) return false;
        } else if (a == "--turnaround") {
            if (!intArg(i, 0, 10000, o.turnaroundMs)) return false;
        } else if (a == "--speed") {
            QString text;
            if (!textArg(i, text)) return false;
            bool ok = false;
            o.speed = text.toDouble(&ok);
            if (!ok || !std::isfinite(o.speed) || o.speed <= 0 || o.speed > 1000) {
                *error = QStringLiteral("--speed needs a factor above 0, at most 1000");
                return false;
            }
        } else if (a == "--seed") {
            QString text;
            if (!textArg(i, text)) return false;
            bool ok = false;
            o.seed = text.toUInt(&ok);
            if (!ok) {
                *error = QStringLiteral("--seed needs a non-negative integer");
                return false;
            }
            o.seedGiven = true;
        } else if (a == "--state") {
            if (!textArg(i, o.statePath)) return false;
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--exec") {
            QString command;
            if (!textArg(i, command)) return false;
            o.startCommands << command;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
            return true;
        } else {
            *error = QStringLiteral("unknown option %1").arg(a);
            return false;
        }
    }
    if (o.linkPath.isEmpty() == o.ttyDevice.isEmpty()) {
        *error = QStringLiteral("give exactly one of --link PATH and --tty DEVICE");
        return false;
    }
    return true;
}
