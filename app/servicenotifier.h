#pragma once

#include <QObject>
#include <QTimer>

// What systemd hears from the panel: READY once the window is up, and a
// watchdog ping from the GUI thread's own timer. The timer also fires inside
// a modal dialog; a GUI thread stuck longer than the watchdog period stops
// the pings, and systemd restarts the panel. Without systemd (no
// NOTIFY_SOCKET) every call is a no-op.
class ServiceNotifier : public QObject
{
    Q_OBJECT

public:
    explicit ServiceNotifier(QObject *parent = nullptr);

    // Pings start here, so a watchdog never fires during start-up.
    void notifyReady();
    void notifyStopping();
    // 0 when systemd does not watch this process.
    int pingIntervalMs() const { return m_ping.interval(); }
    bool isWatched() const { return m_watched; }

private:
    void ping();

    QTimer m_ping;
    bool m_watched = false;
};
