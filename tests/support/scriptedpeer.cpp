/*
 * Serves the master side of a pseudo-terminal from a thread of its own: the loop cuts request
 * frames out of the byte stream, records them, asks the responder and sends its chunks after their
 * delays. One mutex guards the responder, the requests and the answer count; one condition
 * variable wakes both waiting tests and the loop's own delays. The descriptor is borrowed and has
 * to stay open until the destructor has joined the thread.
 */
#include "scriptedpeer.h"

#include "kvel21packet.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

ScriptedPeer::ScriptedPeer(int masterFd, PeerResponder responder)
    : m_fd(masterFd), m_responder(std::move(responder))
{
    m_thread = std::thread([this] { loop(); });
}

ScriptedPeer::~ScriptedPeer()
{
    {
        // Set under the mutex, so that a pause() between its check of m_stop and its sleep cannot
        // miss the notification and sleep out its full delay.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ScriptedPeer::setResponder(PeerResponder responder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

void ScriptedPeer::answerWith(const PeerAnswer &answer)
{
    setResponder([answer](const QByteArray &) { return answer; });
}

QList<QByteArray> ScriptedPeer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool ScriptedPeer::waitForRequests(int count, int timeoutMs) const
{
    // The count is the total since construction. A request is recorded before its responder runs,
    // so true here does not mean that its answer is out.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

bool ScriptedPeer::waitForAnswers(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A request met with silence counts as answered too, once its responder has returned.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_answered >= count; });
}

QByteArray ScriptedPeer::reply(const KVEL21DataPacket &packet)
{
    QByteArray bytes(KVEL21ReplySize, '\0');
    packet.encodeReply(reinterpret_cast<quint8 *>(bytes.data()));
    return bytes;
}

KVEL21DataPacket ScriptedPeer::acknowledge(const QByteArray &frame, quint32 data)
{
    KVEL21DataPacket request;
    request.decodeFrame(reinterpret_cast<const quint8 *>(frame.constData()), int(frame.size()));
    KVEL21DataPacket answer;
    answer.zerobyte = 0xC0 | DataCS;
    answer.ao = request.address.addr[0];
    answer.code = request.code;
    answer.index = request.index;
    answer.setIntegerValue(data);
    return answer;
}

PeerResponder ScriptedPeer::immediate(quint32 data)
{
    return [data](const QByteArray &frame) {
        return PeerAnswer{{0, reply(acknowledge(frame, data))}};
    };
}

bool ScriptedPeer::pause(int ms)
{
    if (ms <= 0)
        return !m_stop;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stop.load(); });
    return !m_stop;
}

void ScriptedPeer::send(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size() && !m_stop) {
        // The line may take part of the bytes: if 5 of a 12-byte reply go, the next round writes 7
        // from offset 5.
        const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The wait is bounded so that m_stop is looked at again even while nobody reads the
            // line.
            pollfd pfd{m_fd, POLLOUT, 0};
            ::poll(&pfd, 1, 10);
        } else {
            return;
        }
    }
}

void ScriptedPeer::loop()
{
    QByteArray pending;
    while (!m_stop) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // A hang-up makes poll() return at once, so without this wait the loop would spin.
            pause(20); // the port side is closed for now
            continue;
        }
        pending.append(buffer, n);
        for (;;) {
            // A frame starts with an address header byte, 0x80..0xBF.
            qsizetype start = 0;
            // Stray bytes 0x05 0xC1 before a frame mask to 0x00 and 0xC0, so both are dropped. A
            // partial frame stays in pending for the next read.
            while (start < pending.size() && (quint8(pending[start]) & 0xC0) != 0x80)
                ++start;
            pending.remove(0, start);
            if (pending.size() < KVEL21FrameSize)
                break;
            const QByteArray frame = pending.left(KVEL21FrameSize);
            pending.remove(0, KVEL21FrameSize);
            PeerResponder responder;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.append(frame);
                // Copied so that it runs without the mutex, which pause() below takes, as does a
                // responder that calls setResponder().
                responder = m_responder;
            }
            m_changed.notify_all();
            if (responder) {
                for (const PeerChunk &chunk : responder(frame)) {
                    if (!pause(chunk.delayMs))
                        return;
                    send(chunk.bytes);
                }
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_answered;
            }
            m_changed.notify_all();
        }
    }
}
