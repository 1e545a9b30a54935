#pragma once

#include "kvel21packet.h"

#include <QString>
#include <QStringList>

// What kvelpoll was asked to do, read from its command line.
struct KvelPollOptions
{
    QString port;
    int baud = 115200;
    int timeoutMs = 100;
    quint8 address[4] = {0, 0, 0, 0};
    bool relay = false;
    bool md = false;
    int code = -1;
    int param = 0;
    bool write = false;
    double value = 0;
    quint32 integer = 0;
    int type = 0;
    int count = 1;
    bool countGiven = false;
    bool untilStopped = false;
    int intervalMs = 1000;
    bool hex = false;
    bool stats = false; // for benchmarks: only the summary, with time and CPU per request
    bool help = false;

    // The request as the device engine would send it: sender 31, Time set.
    KVEL21DataPacket request() const;
};

// Fills options from the arguments (without the program name). Returns an
// empty string, or a one-line reason why the arguments are not usable.
QString parseKvelPollOptions(const QStringList &arguments, KvelPollOptions &options);

extern const char kvelPollUsage[];
