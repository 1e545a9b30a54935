// How long the doser's read-everything walk takes per parameter, against the
// simulator's doser answering at once on a pseudo-terminal (no wire time).
//   bench_walk [rounds]
#include "command.h"
#include "doserexchange.h"
#include "simulatedline.h"
#include "w250.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

    SimulatedLine line;

    W250 doser(&line.link, 1, 0, 0, 0, false, true, true);
    int reads = 0;
    for (const Command *c : doser.commands())
        reads += c->readOnUpdate;
    // Timed from the first answer to the last, so the walk's own timer waits
    // before and after the reads do not count.
    QElapsedTimer clock;
    clock.start();
    qint64 first = 0, last = 0;
    int answers = 0;
    QObject::connect(&doser, &Device::hasGotDeviceAnswer, [&] {
        last = clock.nsecsElapsed();
        if (answers++ == 0)
            first = last;
    });
    QList<double> perRead;
    for (int r = 0; r < rounds; ++r) {
        doser.setDeviceNeedToBeChecked(true);
        answers = 0;
        walkParameters(doser);
        if (answers > 1)
            perRead.append((last - first) / 1e6 / (answers - 1));
    }
    if (perRead.isEmpty()) {
        std::printf("walk: no answers\n");
        return 1;
    }
    std::sort(perRead.begin(), perRead.end());
    std::printf("walk: %d reads, %.2f ms per read (median of %d rounds, min %.2f, max %.2f)\n", reads,
                perRead.at(perRead.size() / 2), rounds, perRead.first(), perRead.last());
    return 0;
}
