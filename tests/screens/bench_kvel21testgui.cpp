// Cyclic sends per second of the protocol test console with its bus monitor
// on and paused, against a slave that answers at once on a pseudo-terminal.
// The console is shown with the monitor open, so the monitor's lines are laid
// out and painted as on the panel. Not a test: run it by hand.
//
//   QT_QPA_PLATFORM=offscreen build-console/tests/screens/bench_kvel21testgui [seconds per round] [rounds]

#include "kvel21testgui.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double round(kvel21testgui &console, const ScriptedPeer &peer, bool monitor, int ms)
{
    auto *pause = console.findChild<QPushButton *>(QStringLiteral("monitorPauseButton"));
    pause->setChecked(!monitor);
    // The peer answers every request at once: what it was asked is what was answered.
    const qsizetype before = peer.requests().size();
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(console.findChild<QPushButton *>(QStringLiteral("sendCommandButton")), Qt::LeftButton);
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QTest::mouseClick(console.findChild<QPushButton *>(QStringLiteral("stopPushButton")), Qt::LeftButton);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const qsizetype replies = peer.requests().size() - before;
    while (console.link()->isBusy())
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return replies / seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int ms = argc > 1 ? qMax(1, atoi(argv[1])) * 1000 : 3000;
    const int rounds = argc > 2 ? qMax(1, atoi(argv[2])) : 3;

    PtyPair pty;
    ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate(1234));
    SerialPort port;
    if (!pty.isValid() || !port.open(pty.slavePath())) {
        std::fprintf(stderr, "bench_kvel21testgui: no pseudo-terminal\n");
        return 1;
    }
    KVEL21Link link(&port);
    kvel21testgui console(&link);
    console.findChild<QLineEdit *>(QStringLiteral("addresLineEdit_1"))->setText(QStringLiteral("1"));
    console.findChild<QGroupBox *>(QStringLiteral("repeatSendGroupBox"))->setChecked(true);
    console.findChild<QSpinBox *>(QStringLiteral("intervalSpinBox"))->setValue(0);
    console.findChild<QPushButton *>(QStringLiteral("monitorButton"))->setChecked(true);
    console.show();

    std::vector<double> on, off;
    for (int i = 0; i < rounds; ++i) {
        on.push_back(round(console, peer, true, ms));
        off.push_back(round(console, peer, false, ms));
        std::printf("round %d: monitor on %.0f/s, paused %.0f/s\n", i + 1, on.back(), off.back());
        std::fflush(stdout);
    }
    std::printf("median: monitor on %.0f sends/s, paused %.0f sends/s (%d lines kept)\n", median(on), median(off),
                int(console.monitorLines().size()));
    return 0;
}
