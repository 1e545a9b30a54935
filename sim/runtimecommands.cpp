/*
 * Carries out one typed operator command: the line is split into words, surplus words are refused,
 * and a chain of branches checks the arguments before calling the model or the responder. Faults
 * of the doser itself go to DoserModel, faults of its line to LineResponder. A refused command
 * changes neither of them. The result tells the caller how it went, and message holds the text to
 * show.
 */
#include "runtimecommands.h"

#include "dosermodel.h"
#include "lineresponder.h"
#include "w250texts.h"

#include <QStringList>
#include <cmath>

namespace {
// 86,400,000 ms, which still fits an int; the conversion to microseconds does not and is done in
// 64 bits.
constexpr int maxSilenceMs = 24 * 3600 * 1000;
constexpr int maxOffsetDivisions = 1000;
}

// message is written without a check, so it must point to a string. nowUs matters to silence-for
// alone and must come from the same clock as the time given to LineResponder::receive.
RunTimeCommandResult applyRunTimeCommand(const QString &line, DoserModel &model, LineResponder &responder,
                                         qint64 nowUs, QString *message)
{
    // simplified() trims the ends and turns tabs and runs of blanks into single spaces, so
    // splitting at one space is enough.
    const QStringList words = line.simplified().split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        message->clear();
        return RunTimeCommandResult::Done;
    }
    // Just the command word is lowercased: "ECHO off" works, "echo OFF" is refused. value(1) gives
    // an empty string when there is no argument, which the branches below rely on.
    const QString command = words.first().toLower();
    const QString arg = words.value(1);
    bool ok = false;
    // Sets the message and returns the result in one go, so a branch can refuse with a single
    // return. It must be called before the branch changes anything.
    auto bad = [&](const QString &what) {
        *message = QStringLiteral("%1 needs %2").arg(command, what);
        return RunTimeCommandResult::BadArgument;
    };

    // A word too many is refused, not ignored: "quit now" or "badcrc 3" may
    // mean something the simulator does not do.
    static const QStringList bare = {QStringLiteral("badcrc"), QStringLiteral("feed-stop"),
                                     QStringLiteral("mute-unload"), QStringLiteral("ignore-unload"),
                                     QStringLiteral("unload"), QStringLiteral("status"), QStringLiteral("help"), QStringLiteral("quit"),
                                     QStringLiteral("exit")};
    static const QStringList withArgument = {QStringLiteral("silence"), QStringLiteral("silence-for"),
                                             QStringLiteral("garbage"), QStringLiteral("split"),
                                             QStringLiteral("error"), QStringLiteral("weight"),
                                             QStringLiteral("ignore-order"), QStringLiteral("offset")};
    static const QStringList withTwoArguments = {QStringLiteral("error-after"), QStringLiteral("echo")};
    // A command in none of the lists counts as taking one argument, but the test below skips it:
    // "set" checks its own word count, and an unknown word must reach the last branch to be
    // reported as unknown.
    const int arguments = bare.contains(command) ? 0 : withTwoArguments.contains(command) ? 2 : 1;
    const QString extra = words.mid(1 + arguments).join(QLatin1Char(' '));
    if (!extra.isEmpty() && (bare.contains(command) || withArgument.contains(command) || withTwoArguments.contains(command))) {
        // Indexed by arguments, 0 to 2. All three texts go into one arg() call, which replaces in
        // a single pass, so a "%1" typed by the user is not taken for a placeholder.
        static const char *const counts[] = {"no argument", "one argument", "two arguments"};
        *message = QStringLiteral("%1 takes %2, not \"%3\"").arg(command, QLatin1String(counts[arguments]), extra);
        return RunTimeCommandResult::BadArgument;
    }
    if (command == "silence") {
        const int n = arg.isEmpty() ? 1 : arg.toInt(&ok);
        // ok stays false when no argument was given and the default of 1 is used, so it counts
        // only for a non-empty one. 0 is accepted and cancels a silence still pending.
        if (!arg.isEmpty() && (!ok || n < 0))
            return bad(QStringLiteral("a request count"));
        responder.silenceRequests(n);
        *message = QStringLiteral("next %1 request(s) ignored").arg(n);
    } else if (command == "silence-for") {
        const int ms = arg.toInt(&ok);
        // There is no default here: an empty argument fails toInt and is refused. 0 makes the
        // silence end now, so it cancels a running one.
        if (!ok || ms < 0 || ms > maxSilenceMs)
            return bad(QStringLiteral("milliseconds"));
        responder.silenceUntil(nowUs + qint64(ms) * 1000);
        *message = QStringLiteral("requests ignored for %1 ms").arg(ms);
    } else if (command == "garbage") {
        const int n = arg.isEmpty() ? LineResponder::garbageDefault : arg.toInt(&ok);
        // 0 is refused because armGarbage would take it as a request for its default count.
        if (!arg.isEmpty() && (!ok || n < 1 || n > 256))
            return bad(QStringLiteral("a byte count from 1 to 256"));
        responder.armGarbage(n);
        *message = QStringLiteral("%1 noise bytes before the next answer").arg(n);
    } else if (command == "badcrc") {
        responder.armBadCrc();
        *message = QStringLiteral("next answer with a broken checksum");
    } else if (command == "split") {
        const int ms = arg.toInt(&ok);
        if (!ok || ms < 0 || ms > 60000)
            return bad(QStringLiteral("milliseconds"));
        responder.armSplit(ms);
        *message = QStringLiteral("next answer in two parts %1 ms apart").arg(ms);
    } else if (command == "error") {
        const int code = arg.toInt(&ok);
        if (!ok || code < 0 || code > 127)
            return bad(QStringLiteral("an error code from 0 to 127"));
        model.raiseError(code);
        *message = QStringLiteral("error %1 (%2)").arg(code).arg(w250ErrorText(code));
    } else if (command == "error-after") {
        bool codeOk = false;
        const int doses = arg.toInt(&ok);
        const int code = words.value(2).toInt(&codeOk);
        // Each number has its own flag, since a second toInt on the same one would hide a failure
        // of the first. A missing code gives an empty word and is refused too.
        if (!ok || doses < 1 || doses > 1000000 || !codeOk || code < 0 || code > 127)
            return bad(QStringLiteral("a dose count from 1 and an error code from 0 to 127"));
        model.raiseErrorAfterDoses(doses, code);
        *message = QStringLiteral("error %1 (%2) when dose %3 from now has ended, before its unload")
                       .arg(code).arg(w250ErrorText(code)).arg(doses);
    } else if (command == "feed-stop") {
        model.stopFeed();
        *message = QStringLiteral("product feed stopped for the running or next dose");
    } else if (command == "unload") {
        // The unload key on the doser's own keypad, behind the panel's back.
        if (model.isWorking()) {
            *message = QStringLiteral("unload refused: the doser is working");
            // A doser at work is left alone; the command counts as a bad argument although it has
            // none.
            return RunTimeCommandResult::BadArgument;
        }
        // Goes straight to the model and not through the responder, so no answer is sent and an
        // armed mute-unload stays armed for an unload from the line.
        model.write(38, 0, 0);
        *message = QStringLiteral("unload started from the keypad");
    } else if (command == "ignore-order") {
        const int n = arg.isEmpty() ? 1 : arg.toInt(&ok);
        if (!arg.isEmpty() && (!ok || n < 0 || n > 1000000))
            return bad(QStringLiteral("an order count"));
        model.ignoreOrders(n);
        *message = QStringLiteral("next %1 order(s) answered, not carried out").arg(n);
    } else if (command == "mute-unload") {
        responder.muteNextUnload();
        *message = QStringLiteral("next unload carried out without an answer");
    } else if (command == "ignore-unload") {
        model.ignoreNextUnload();
        *message = QStringLiteral("next unload answered, not carried out");
    } else if (command == "offset") {
        const int n = arg.toInt(&ok);
        // Negative offsets are valid, and 0 brings the reading back to the true weight.
        if (!ok || n < -maxOffsetDivisions || n > maxOffsetDivisions)
            return bad(QStringLiteral("divisions from -%1 to %1").arg(maxOffsetDivisions));
        model.setReadingOffset(n);
        *message = n == 0 ? QStringLiteral("weight reads the true weight")
                          : QStringLiteral("weight reads %1 division(s) off the true weight").arg(n);
    } else if (command == "echo") {
        bool percentOk = false;
        const QString second = words.value(2);
        const int ms = arg.toInt(&ok);
        // 0 stands for a missing share and arms a single echo. A typed 0 is refused below, so
        // "echo 20 0" does not turn into the one-shot form of "echo 20".
        const int percent = second.isEmpty() ? 0 : second.toInt(&percentOk);
        // Tested before the number check, because "off" fails toInt and would be refused there.
        // "echo off 5" does not match and ends as a bad argument.
        if (arg == QLatin1String("off") && second.isEmpty()) {
            responder.echoOff();
            *message = QStringLiteral("no answer sent again");
        } else if (!ok || ms < 0 || ms > LineResponder::maxEchoMs
                   || (!second.isEmpty() && (!percentOk || percent < 1 || percent > 100))) {
            return bad(QStringLiteral("milliseconds from 0 to %1 and a share from 1 to 100 %, or off")
                           .arg(LineResponder::maxEchoMs));
        } else {
            responder.armEcho(ms, percent);
            *message = percent == 0 ? QStringLiteral("next answer sent again %1 ms after it").arg(ms)
                                    : QStringLiteral("%2 % of answers sent again %1 ms after them").arg(ms).arg(percent);
        }
    } else if (command == "weight") {
        const double x = arg.toDouble(&ok);
        if (!ok || !std::isfinite(x) || std::fabs(x) > 8000)
            return bad(QStringLiteral("a weight"));
        model.putWeight(x);
        *message = QStringLiteral("hopper weight %1").arg(x);
    } else if (command == "set") {
        // A parameter changed on the doser's own keypad, behind the panel's back.
        const QStringList key = arg.split(QLatin1Char('/'));
        bool codeOk = false, paramOk = false, valueOk = false;
        const int code = key.value(0).toInt(&codeOk);
        const int param = key.value(1).toInt(&paramOk);
        const double v = words.value(2).toDouble(&valueOk);
        // setStoredValue stands last so that the short-circuit calls it only once the whole line
        // has parsed; its false means the pair is no stored parameter. "set 12/3 0.5" gives code
        // 12, parameter 3 and value 0.5, while "set 12 0.5" fails on the key size.
        if (words.size() != 3 || key.size() != 2 || !codeOk || !paramOk || !valueOk
            || !model.setStoredValue(code, param, v))
            return bad(QStringLiteral("CODE/PARAM of a stored parameter and a value"));
        *message = QStringLiteral("%1/%2 = %3").arg(code).arg(param).arg(v);
    } else if (command == "status") {
        *message = model.statusLine(responder.armedFaults());
    } else if (command == "help") {
        *message = QStringLiteral("commands: silence N, silence-for MS, garbage [N], badcrc, split MS, "
                                  "error CODE, error-after N CODE (error CODE the moment the N-th dose from now "
                                  "has ended, before its unload: no answer shows the doser idle without it), "
                                  "feed-stop, ignore-order [N], mute-unload, ignore-unload, offset N (the weight "
                                  "reading N divisions off), echo MS [PERCENT] (an answer sent again MS later), "
                                  "echo off, unload (the keypad's), weight X, set CODE/PARAM VALUE, status, quit");
    } else if (command == "quit" || command == "exit") {
        *message = QStringLiteral("quitting");
        // Nothing is shut down here; ending the program is left to the caller.
        return RunTimeCommandResult::Quit;
    } else {
        *message = QStringLiteral("unknown command %1 (try help)").arg(command);
        return RunTimeCommandResult::Unknown;
    }
    // Reached by the branches that accepted their command; by now the change is made and message
    // describes it.
    return RunTimeCommandResult::Done;
}
