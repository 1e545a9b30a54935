#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The simulator's command line.
struct SimOptions
{
    QString linkPath;      // --link: pseudo-terminal, PATH symlinked to its slave side
    QString ttyDevice;     // --tty: an existing serial device
    QList<int> addresses{1}; // the dosers on the line, by bus address; the first is the default of a command
    int baud = 115200;     // 0: answer at once
    int turnaroundMs = 1;
    double speed = 1.0;
    bool seedGiven = false;
    quint32 seed = 0;
    QString statePath;
    bool trace = false;
    QStringList startCommands; // --exec, run before the first request
    bool help = false;
};

// Fills options from argv without the program name; false with a reason on bad input.
bool parseSimOptions(const QStringList &args, SimOptions &options, QString *error);
QString simUsage();
