// Transactions per second of KVEL21Link against a slave that answers at once
// on a pseudo-terminal: the wire costs nothing there, so the time per
// transaction is what the host adds (link thread, queue, port, the answer's
// hand-over and the peer's own turn-around), one request at a time. Not a
// test: run it by hand.
//
//   build-link/tests/link/bench_link [transactions]

#include "kvel21link.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? qMax(1, atoi(argv[1])) : 5000;

    PtyPair pty;
    ScriptedPeer peer(pty.masterFd(), ScriptedPeer::immediate(1234));
    SerialPort port;
    if (!pty.isValid() || !port.open(pty.slavePath())) {
        std::fprintf(stderr, "bench_link: no pseudo-terminal\n");
        return 1;
    }
    KVEL21Link link(&port);

    KVEL21DataPacket request;
    request.address.zerobyte = AddressTime;
    request.address.addr[0] = 1;
    request.ao = 31;
    request.code = 5;

    QEventLoop loop;
    int answered = 0;
    bool refused = false;
    const KVEL21Completion done = [&](const KVEL21Answer &a) {
        answered += a.outcome == KVEL21Answer::Answered;
        refused = refused || a.outcome == KVEL21Answer::Refused;
        loop.quit();
    };

    std::vector<qint64> ns;
    ns.reserve(size_t(total));
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < total; ++i) {
        QElapsedTimer one;
        one.start();
        // One at a time: the time of a whole round trip through the link.
        link.request(request, &app, [&done](const KVEL21Answer &a) { done(a); });
        loop.exec(); // until this request's answer is in
        if (refused) {
            std::fprintf(stderr, "bench_link: request %d refused\n", i);
            return 1;
        }
        ns.push_back(one.nsecsElapsed());
    }
    const double seconds = wall.nsecsElapsed() / 1e9;
    std::sort(ns.begin(), ns.end());
    auto us = [&](double q) { return ns[size_t(q * double(ns.size() - 1))] / 1000.0; };
    const double mean = seconds * 1e6 / total;
    const double wireUs = 30 * 10 * 1e6 / 115200.0; // 18 + 12 bytes of 10 bits

    std::printf("transactions:        %d (%d answered)\n", total, answered);
    std::printf("rate:                %.0f transactions/s\n", total / seconds);
    std::printf("host overhead:       %.1f us per transaction (median %.1f, p99 %.1f, max %.1f)\n",
                mean, us(0.5), us(0.99), us(1.0));
    std::printf("at 115200 bit/s:     wire %.0f us per transaction, so at most %.0f/s; with this overhead %.0f/s\n",
                wireUs, 1e6 / wireUs, 1e6 / (wireUs + mean));
    return answered == total ? 0 : 1;
}
