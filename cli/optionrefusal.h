#pragma once

#include <QString>
#include <QStringList>

class QCommandLineParser;

// "--trace=1" names trace, "-x" names x.
QString optionName(const QString &argument);

// Why QCommandLineParser refused the arguments, naming the first one it
// could not take as it was typed: "<unknownWord> --name" for an unknown
// option, "--flag takes no value" for a flag given one. Empty otherwise: the
// option at the end of the line was left without its value, which each tool
// says in its own words.
QString optionRefusal(const QCommandLineParser &parser, const QStringList &arguments, const QStringList &flags,
                      const QString &unknownWord);
