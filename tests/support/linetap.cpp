/*
 * Sits between a panel on a pty and a doser on a serial device and passes bytes both ways on a
 * thread of its own. The doser's bytes go on as they come; the panel's are cut into request
 * frames, each recorded before it is sent on. With an inspector set, the frame is held until the
 * inspector has run in this object's thread, so that thread needs a running event loop. m_mutex
 * guards the recorded requests and the ticket numbers that tie a held frame to its inspection.
 */
#include "linetap.h"

#include "kvel21packet.h"

#include <QFile>
#include <QMetaObject>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

LineTap::LineTap(const QString &doserDevice, QObject *parent)
    : QObject(parent)
{
    m_doserFd = ::open(QFile::encodeName(doserDevice).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_doserFd >= 0) {
        // Raw mode keeps the terminal layer from echoing bytes or turning one into another, as it
        // can with a carriage return.
        termios tio{};
        ::tcgetattr(m_doserFd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_doserFd, TCSANOW, &tio);
    }
    if (isValid())
        m_thread = std::thread([this] { loop(); });
}

LineTap::~LineTap()
{
    m_stop = true;
    m_inspected.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_doserFd >= 0)
        ::close(m_doserFd);
}

void LineTap::setInspector(Inspector inspector)
{
    // The loop thread looks at m_inspecting alone; m_inspector is called in this object's thread
    // and is to be set there too.
    m_inspector = std::move(inspector);
    m_inspecting = bool(m_inspector);
}

QList<TappedRequest> LineTap::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void LineTap::writeAll(int fd, const QByteArray &bytes, const std::atomic<bool> &stop)
{
    qsizetype done = 0;
    while (done < bytes.size() && !stop) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // A full buffer is waited on for 10 ms at a time, so a stop is noticed between tries.
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 10);
        } else {
            return;
        }
    }
}

void LineTap::sendToPanel(const QByteArray &bytes)
{
    writeAll(m_panelSide.masterFd(), bytes, m_stop);
}

QByteArray LineTap::replyFrame(int address, int code, int param, double value, int decimals)
{
    KVEL21DataPacket reply;
    // The top two bits are both set, where a request has only the higher one, so loop() would not
    // take a reply's header for a request's.
    reply.zerobyte = quint8(0xC0 | DataCS);
    reply.ao = quint8(address);
    reply.code = quint8(code);
    reply.index = quint8(param);
    reply.setFixedValue(value, decimals);
    reply.status = 0x05; // finished, automatic: an idle doser's
    quint8 frame[KVEL21ReplySize];
    const int size = reply.encodeReply(frame);
    return QByteArray(reinterpret_cast<const char *>(frame), size);
}

void LineTap::inspect(quint64 ticket, const TappedRequest &request)
{
    // Called without m_mutex, so the inspector may call requests(). The ticket is marked done even
    // if the inspector was removed meanwhile; otherwise the loop would go on waiting.
    if (m_inspector)
        m_inspector(request);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = ticket;
    }
    m_inspected.notify_all();
}

void LineTap::pass(const QByteArray &frame)
{
    KVEL21DataPacket packet;
    TappedRequest request;
    request.frame = frame;
    if (packet.decodeFrame(reinterpret_cast<const quint8 *>(frame.constData()), int(frame.size())) == KVEL21FrameSize) {
        request.code = packet.code;
        request.param = packet.index;
        request.write = packet.zerobyte & DataWTS;
        request.value = packet.fixedValue();
    } else {
        request.code = request.param = -1; // not a frame the panel's codec makes
    }
    quint64 ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(request);
        if (m_inspecting)
            ticket = ++m_ticket;
    }
    if (ticket) {
        // Queued to this object, so a request still held when the tap goes is simply never inspected.
        QMetaObject::invokeMethod(this, [this, ticket, request] { inspect(ticket, request); }, Qt::QueuedConnection);
        std::unique_lock<std::mutex> lock(m_mutex);
        // While this waits, the doser's bytes are not passed on either, as one thread serves both
        // ways.
        m_inspected.wait(lock, [&] { return m_done >= ticket || m_stop; });
    }
    writeAll(m_doserFd, frame, m_stop);
}

void LineTap::loop()
{
    QByteArray pending;
    const int panelFd = m_panelSide.masterFd();
    while (!m_stop) {
        pollfd fds[2] = {{panelFd, POLLIN, 0}, {m_doserFd, POLLIN, 0}};
        if (::poll(fds, 2, 20) <= 0)
            continue;
        char buffer[256];
        bool idle = true;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(m_doserFd, buffer, sizeof buffer);
            if (n > 0) {
                writeAll(panelFd, QByteArray(buffer, n), m_stop);
                idle = false;
            }
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(panelFd, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, n);
                idle = false;
            }
        }
        for (;;) {
            // A request frame starts with an address header byte, 0x80..0xBF.
            qsizetype start = 0;
            // Noise before a header is dropped: with 00 05 81 pending, start stops at 2, since
            // 0x81 & 0xC0 is 0x80.
            while (start < pending.size() && (quint8(pending[start]) & 0xC0) != 0x80)
                ++start;
            pending.remove(0, start);
            // Part of a frame stays in pending until a later read brings the rest.
            if (pending.size() < KVEL21FrameSize)
                break;
            const QByteArray frame = pending.left(KVEL21FrameSize);
            pending.remove(0, KVEL21FrameSize);
            pass(frame);
        }
        if (idle) {
            // A side that is closed or gone reports itself on every poll; do not spin on it.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_inspected.wait_for(lock, std::chrono::milliseconds(20), [&] { return m_stop.load(); });
        }
    }
}
