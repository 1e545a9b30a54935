// How fast a port setting returns to its caller (the GUI thread) while a
// request is on the wire, and when its outcome comes: the slave takes
// delayMs to answer each request, the setting is asked for right after the
// request went out. Not a test: run it by hand.
//
//   build/tests/link/bench_linksettings [rounds] [delayMs]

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
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 200;
    const int delayMs = argc > 2 ? qMax(0, atoi(argv[2])) : 20;

    PtyPair pty;
    ScriptedPeer peer(pty.masterFd(), [delayMs](const QByteArray &frame) {
        return PeerAnswer{{delayMs, ScriptedPeer::reply(ScriptedPeer::acknowledge(frame))}};
    });
    SerialPort port;
    if (!pty.isValid() || !port.open(pty.slavePath())) {
        std::fprintf(stderr, "bench_linksettings: no pseudo-terminal\n");
        return 1;
    }
    KVEL21Link link(&port);
    // Far beyond delayMs: the exchange ends on the answer, not on the time-out.
    constexpr int readTimeoutMs = 60000;

    KVEL21DataPacket request;
    request.address.zerobyte = AddressTime;
    request.address.addr[0] = 1;
    request.ao = 31;
    request.code = 5;

    QEventLoop loop;
    std::vector<qint64> callNs;
    std::vector<qint64> outcomeNs;
    callNs.reserve(size_t(rounds));
    outcomeNs.reserve(size_t(rounds));
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        const qsizetype sent = peer.requests().size();
        if (link.request(request, &app, [](const KVEL21Answer &) {}) != 1) {
            std::fprintf(stderr, "bench_linksettings: request %d refused\n", i);
            return 1;
        }
        if (!peer.waitForRequests(int(sent) + 1, 10000)) {
            std::fprintf(stderr, "bench_linksettings: request %d never went out\n", i);
            return 1;
        }
        QElapsedTimer clock;
        clock.start();
        link.setReadTimeout(readTimeoutMs, &app, [&](int status) {
            outcomeNs.push_back(clock.nsecsElapsed());
            failed += status != 1;
            loop.quit();
        });
        callNs.push_back(clock.nsecsElapsed());
        loop.exec(); // until the outcome is in
    }

    auto quantiles = [](std::vector<qint64> &ns, double scale, const char *unit, const char *what) {
        std::sort(ns.begin(), ns.end());
        auto at = [&](double q) { return double(ns[size_t(q * double(ns.size() - 1))]) / scale; };
        std::printf("%-22s median %.1f %s, p99 %.1f %s, max %.1f %s\n", what, at(0.5), unit, at(0.99), unit,
                    at(1.0), unit);
    };
    std::printf("rounds:                %d, the slave answering after %d ms\n", rounds, delayMs);
    quantiles(callNs, 1e3, "us", "setting returned:");
    quantiles(outcomeNs, 1e6, "ms", "outcome came:");
    return failed == 0 ? 0 : 1;
}
