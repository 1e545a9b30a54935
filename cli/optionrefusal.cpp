/*
 * Works out afterwards why the parser refused a command line, looking first for an unknown option,
 * then for a flag given a value, and returning an empty string if neither is found.
 */
#include "optionrefusal.h"

#include <QCommandLineParser>

QString optionName(const QString &argument)
{
    // Expects a leading dash, as a plain word would lose its first letter; both callers test for
    // it.
    return argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1).section(QLatin1Char('='), 0, 0);
}

QString optionRefusal(const QCommandLineParser &parser, const QStringList &arguments, const QStringList &flags,
                      const QString &unknownWord)
{
    if (!parser.unknownOptionNames().isEmpty()) {
        // The first argument that can have brought it: "--name", or a group
        // of single-dash letters holding it.
        const QString name = parser.unknownOptionNames().constFirst();
        for (const QString &a : arguments) {
            // With x unknown, "-vx" matches because its group contains x, and is reported whole.
            if (a.startsWith(QLatin1String("--")) ? optionName(a) == name
                                                  : a.startsWith(QLatin1Char('-')) && optionName(a).contains(name))
                return unknownWord + QLatin1Char(' ') + a.section(QLatin1Char('='), 0, 0);
        }
        return unknownWord + QStringLiteral(" -") + name;
    }
    for (const QString &a : arguments)
        if (a.startsWith(QLatin1Char('-')) && a.contains(QLatin1Char('=')) && flags.contains(optionName(a)))
            return QStringLiteral("%1 takes no value").arg(a.section(QLatin1Char('='), 0, 0));
    return QString();
}
