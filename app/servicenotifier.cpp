#include "servicenotifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

ServiceNotifier::ServiceNotifier(QObject *parent) : QObject(parent)
{
    uint64_t usec = 0;
    // Honours WATCHDOG_PID: under the kiosk session the panel is the session
    // script's child, which names the panel's pid there.
    m_watched = sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
    if (m_watched) {
        // Three pings a period: one late timer never lets the watchdog fire.
        m_ping.setInterval(int(std::clamp<uint64_t>(usec / 3000, 1, 3600 * 1000)));
        connect(&m_ping, &QTimer::timeout, this, &ServiceNotifier::ping);
    } else {
        m_ping.setInterval(0);
    }
}

void ServiceNotifier::notifyReady()
{
    sd_notify(0, "READY=1");
    if (m_watched) {
        ping();
        m_ping.start();
    }
}

void ServiceNotifier::notifyStopping()
{
    sd_notify(0, "STOPPING=1");
}

void ServiceNotifier::ping()
{
    sd_notify(0, "WATCHDOG=1");
}
