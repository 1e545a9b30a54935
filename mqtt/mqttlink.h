#pragma once

#include "mqttoutbox.h"
#include "mqttsettings.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct mosquitto;

// The network side of the publisher: a thread of its own that reads the
// outbox through its own connection, hands events to libmosquitto (whose
// loop thread owns the socket) and deletes each event once the broker
// acknowledged it. Nothing here runs on the GUI thread except wake() and
// the constructor/destructor.
class MqttLink
{
public:
    // report(up, message) is called on the link's thread once per change of
    // the connection; removed(n) after n events left the outbox; stateLost()
    // after a connection on which the latest state will not go out under a
    // number the broker's subscribers have not seen, so the appending side
    // must put it back as a new event. share is the appending side's and
    // outlives the link.
    MqttLink(const MqttSettings &settings, const QString &outboxPath, MqttOutbox::Share *share,
             std::function<void(bool, const QString &)> report, std::function<void(int)> removed,
             std::function<void()> stateLost);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    void start();
    // New events are in the outbox.
    void wake();
    // Asks the thread to end and joins it; a broker that does not answer
    // keeps it no longer than the disconnect takes.
    void stop();

    // Without a connection within this time the broker is reported unreachable.
    static constexpr int connectReportMs = 4000;
    // Events handed to libmosquitto and not yet acknowledged, at most.
    static constexpr int window = 500;
    // After an error that ends libmosquitto's loop (TLS among them), its own
    // longest retry delay.
    static constexpr int restartLoopMs = 5000;

private:
    void run();
    void report(bool up, const QString &message);
    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onLog(mosquitto *, void *self, int level, const char *text);

    MqttSettings m_settings;
    QString m_outboxPath;
    MqttOutbox::Share *m_share;
    std::function<void(bool, const QString &)> m_report;
    std::function<void(int)> m_removed;
    std::function<void()> m_stateLost;

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_woken = false;
    bool m_connected = false;
    bool m_connectChanged = false;
    int m_connackCode = 0;
    int m_disconnectCode = 0;
    std::vector<int> m_acked; // mids, filled by libmosquitto's thread
    int m_loopEndCode = 0;    // non-zero: libmosquitto's loop thread gave up
    QString m_libraryError;   // libmosquitto's latest error line

    int m_reported = -1; // -1 nothing yet, 0 down, 1 up; the link's thread only
};
