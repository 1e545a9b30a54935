#pragma once

#include "ptypair.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// One request frame the panel sent, as the tap saw it.
struct TappedRequest
{
    int code = 0;
    int param = 0;
    bool write = false;
    double value = 0; // the data as fixed point
    QByteArray frame; // the bytes as sent
};

// The test standing in the serial line between the panel and a doser: the
// panel opens panelPath(), a pseudo-terminal of the tap's own, and a thread
// of the tap's own carries every request frame on to the doser's device
// (the simulator's pty) and every byte of the answers back.
//
// An inspector, when set, sees each request before the doser does. It runs
// in the thread that made the tap, which must be processing events then (the
// panel's synchronous requests wait that way); the request is held until it
// returns. So a command the inspector gives the simulator (say "silence 1")
// is in force for exactly that request, and the inspector may look at the
// panel's own state at the moment it asks.
class LineTap : public QObject
{
    Q_OBJECT
public:
    using Inspector = std::function<void(const TappedRequest &)>;

    explicit LineTap(const QString &doserDevice, QObject *parent = nullptr);
    ~LineTap() override; // stops the thread; a held request is dropped
    LineTap(const LineTap &) = delete;
    LineTap &operator=(const LineTap &) = delete;

    bool isValid() const { return m_panelSide.isValid() && m_doserFd >= 0; }
    QString panelPath() const { return m_panelSide.slavePath(); }

    void setInspector(Inspector inspector);
    // Writes bytes to the panel as if the doser had sent them: a stray frame
    // of the line's own. Only from an inspector, while the request it sees is
    // held, so they reach the panel after that request and before its answer.
    void sendToPanel(const QByteArray &bytes);
    // A well-formed reply of the doser at address for code/param carrying
    // value with decimals, as a repeater or an echo would put on the line.
    static QByteArray replyFrame(int address, int code, int param, double value, int decimals);
    // Every request so far, in the order the panel sent them.
    QList<TappedRequest> requests() const;

private:
    void loop();
    void pass(const QByteArray &frame);
    void inspect(quint64 ticket, const TappedRequest &request);
    static void writeAll(int fd, const QByteArray &bytes, const std::atomic<bool> &stop);

    PtyPair m_panelSide;
    int m_doserFd = -1;

    mutable std::mutex m_mutex;
    std::condition_variable m_inspected;
    std::atomic<bool> m_stop{false};
    Inspector m_inspector; // used in the owner's thread only
    std::atomic<bool> m_inspecting{false};
    quint64 m_ticket = 0;  // last request handed to the inspector
    quint64 m_done = 0;    // last request the inspector finished
    QList<TappedRequest> m_requests;
    std::thread m_thread;
};
