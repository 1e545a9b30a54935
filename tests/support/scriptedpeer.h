#pragma once

#include <QByteArray>
#include <QList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct KVEL21DataPacket;

// Bytes the peer writes after waiting delayMs.
struct PeerChunk
{
    int delayMs = 0;
    QByteArray bytes;
};
using PeerAnswer = QList<PeerChunk>;
// Gets each 18-byte request frame; returns what to send back (empty: silence).
using PeerResponder = std::function<PeerAnswer(const QByteArray &frame)>;

// A slave on the master side of a PtyPair, in its own thread: it collects
// request frames (synchronising on the address packet's header byte) and
// answers each with the bytes its responder chooses.
class ScriptedPeer
{
public:
    explicit ScriptedPeer(int masterFd, PeerResponder responder = {});
    ~ScriptedPeer(); // stops the thread
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    void setResponder(PeerResponder responder);
    // The same answer to every request.
    void answerWith(const PeerAnswer &answer);

    QList<QByteArray> requests() const;
    bool waitForRequests(int count, int timeoutMs) const;
    // Until the peer has written all it chose for count requests.
    bool waitForAnswers(int count, int timeoutMs) const;

    // The 12 wire bytes of a reply packet.
    static QByteArray reply(const KVEL21DataPacket &packet);
    // The acknowledgement a well-behaved slave gives to a request frame:
    // C/S set, ao = its address, code and index echoed, status 0, data given.
    static KVEL21DataPacket acknowledge(const QByteArray &frame, quint32 data = 0);
    // A responder that answers every request at once with acknowledge().
    static PeerResponder immediate(quint32 data = 0);

private:
    void loop();
    bool pause(int ms);
    void send(const QByteArray &bytes);

    int m_fd;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    PeerResponder m_responder;
    QList<QByteArray> m_requests;
    int m_answered = 0;
    std::thread m_thread;
};
