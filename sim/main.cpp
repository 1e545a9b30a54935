/*
 * Starts the simulator from the command line: a version request is answered first, then the
 * options are parsed, and the simulator's run supplies the exit code.
 */
#include "batchpanelversion.h"
#include "simoptions.h"
#include "simulator.h"

#include <QStringList>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (printVersionIfAsked(argc, argv, "w250sim"))
        return 0;
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    SimOptions options;
    QString error;
    if (!parseSimOptions(args, options, &error)) {
        std::fprintf(stderr, "w250sim: %s\n%s", error.toLocal8Bit().constData(), simUsage().toLocal8Bit().constData());
        return 2;
    }
    // Tested after the parse, so a parse failure ends with 2 even if help was asked for.
    if (options.help) {
        std::fputs(simUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    Simulator simulator(options);
    return simulator.run();
}
