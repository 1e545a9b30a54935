/*
 * Answers Modbus TCP requests from one thread that polls a wake descriptor, the listening socket
 * and the clients. Framing is done here; libmodbus opens the listening socket and composes and
 * sends the replies. The publishing thread builds each register array and swaps a shared pointer
 * to it, and the serving thread copies from whichever array is current. Signals are emitted in the
 * serving thread, so a receiver living in another thread gets them queued under Qt's default
 * connection.
 */
#include "modbusserver.h"

#include <modbus/modbus.h>

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Counts from the first call, so early values are near 0. The refusal log time starts one interval
// below zero for that reason: 0 + 60000 already reaches the interval, and the first refusal is
// logged.
qint64 monotonicMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed();
}

QString peerOf(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QStringLiteral("%1:%2").arg(QString::fromLatin1(text)).arg(ntohs(address.sin_port));
}

constexpr int mbapLength = 7; // transaction, protocol, length, unit

} // namespace

ModbusServer::ModbusServer(const ModbusSettings &settings, QObject *parent)
    : QObject(parent), m_settings(settings)
{
    // Gives requests answered before the first publish() an array of full size to copy; with no
    // dosers in it, no change counter moves.
    m_snapshot = std::make_shared<const QVector<quint16>>(m_map.registers(ModbusLineValues()));
}

ModbusServer::~ModbusServer()
{
    stop();
}

bool ModbusServer::start(QString *error)
{
    const QByteArray host = m_settings.host.isEmpty() ? QByteArray("0.0.0.0") : m_settings.host.toLatin1();
    m_ctx = modbus_new_tcp(host.constData(), m_settings.port);
    if (!m_ctx) {
        *error = QStringLiteral("Modbus TCP: %1").arg(QString::fromLocal8Bit(modbus_strerror(errno)));
        return false;
    }
    // One coil when pause writes are on, otherwise none; answer() tests nb_bits before it touches
    // the coil.
    m_mapping = modbus_mapping_new_start_address(0, m_settings.pauseWrites ? 1 : 0, 0, 0, 0, 0, 0,
                                                 ModbusMap::registerCount);
    m_listenFd = modbus_tcp_listen(m_ctx, maxClients);
    if (!m_mapping || m_listenFd < 0) {
        *error = QStringLiteral("Modbus TCP: %1:%2 не открыт (%3)")
                     .arg(QString::fromLatin1(host))
                     .arg(m_settings.port)
                     .arg(QString::fromLocal8Bit(modbus_strerror(errno)));
        // stop() tests each handle, so it also cleans up a start that got only halfway.
        stop();
        return false;
    }
    sockaddr_in bound = {};
    socklen_t size = sizeof bound;
    if (getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&bound), &size) == 0)
        m_port = ntohs(bound.sin_port);
    // acceptClients() accepts until there is nothing left, which on a blocking socket would hold
    // up the whole thread.
    fcntl(m_listenFd, F_SETFL, fcntl(m_listenFd, F_GETFL) | O_NONBLOCK);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // An earlier stop() leaves the flag set, and a thread started with it set would end at once.
    m_stopping = false;
    m_thread = std::thread([this] { serve(); });
    return true;
}

void ModbusServer::stop()
{
    // The flag goes up before the wake, so the thread finds it set when poll returns.
    m_stopping = true;
    if (m_wakeFd >= 0) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
    }
    // The thread uses the clients, the descriptors and the libmodbus context, so it must end
    // before any of them is released. A thread cannot join itself: do not call stop() from a slot
    // that runs in the serving thread.
    if (m_thread.joinable())
        m_thread.join();
    for (const Client &c : m_clients)
        ::close(c.fd);
    m_clients.clear();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_wakeFd = -1;
    if (m_mapping)
        modbus_mapping_free(m_mapping);
    m_mapping = nullptr;
    if (m_ctx) {
        modbus_set_socket(m_ctx, -1); // its sockets are ours, closed above
        modbus_free(m_ctx);
    }
    m_ctx = nullptr;
}

void ModbusServer::publish(const ModbusLineValues &values)
{
    // Built before the lock is taken, so a request waits only for the pointer swap.
    auto registers = std::make_shared<const QVector<quint16>>(m_map.registers(values));
    std::lock_guard<std::mutex> lock(m_snapshotMutex);
    m_snapshot = std::move(registers);
}

void ModbusServer::serve()
{
    std::vector<pollfd> fds;
    while (!m_stopping) {
        const qint64 now = monotonicMs();
        const qint64 idleMs = qint64(m_settings.idleSeconds) * 1000;
        int timeoutMs = 1000;
        // Sleeps until the nearest idle deadline, at most 1000 ms: with a 60 s limit, a client
        // silent for 59.7 s makes it 300 ms, and an overdue one 0.
        for (const Client &c : m_clients)
            timeoutMs = int(qBound<qint64>(0, c.lastActiveMs + idleMs - now, qint64(timeoutMs)));

        fds.clear();
        // The order matters: clients start at place 2, which the loop below relies on as i + 2.
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        for (const Client &c : m_clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), nfds_t(fds.size()), timeoutMs) < 0 && errno != EINTR)
            break;
        if (m_stopping)
            break;

        // Read again because poll may have slept; with the earlier time an expired client would be
        // kept for another pass.
        const qint64 at = monotonicMs();
        // Clients first, by their places in fds, before accepting changes the list.
        std::vector<Client> kept;
        for (size_t i = 0; i < m_clients.size(); ++i) {
            Client &c = m_clients[i];
            const short events = fds[i + 2].revents;
            bool keep = true;
            if (events & (POLLIN | POLLHUP | POLLERR))
                keep = readClient(c, at);
            if (keep && at - c.lastActiveMs >= idleMs)
                keep = false; // silent for the idle time-out
            if (keep)
                kept.push_back(std::move(c));
            else
                ::close(c.fd);
        }
        m_clients = std::move(kept);
        // Accepting last lets newcomers take the places freed in this pass.
        if (fds[1].revents & POLLIN)
            acceptClients(at);
    }
}

void ModbusServer::acceptClients(qint64 nowMs)
{
    for (;;) {
        sockaddr_in address = {};
        socklen_t size = sizeof address;
        const int fd = accept4(m_listenFd, reinterpret_cast<sockaddr *>(&address), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // A surplus connection is accepted and closed; left in the queue, it would make every poll
        // return at once.
        if (int(m_clients.size()) >= maxClients) {
            ::close(fd);
            if (nowMs - m_lastRefusalLogMs >= refusalLogIntervalMs) {
                m_lastRefusalLogMs = nowMs;
                emit message(QStringLiteral("Modbus TCP: клиент %1 отклонён, уже %2 подключений")
                                 .arg(peerOf(address))
                                 .arg(maxClients));
            }
            continue;
        }
        m_clients.push_back({fd, peerOf(address), QByteArray(), nowMs});
    }
}

bool ModbusServer::readClient(Client &client, qint64 nowMs)
{
    char chunk[maxAduLength];
    for (;;) {
        const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (n == 0)
            return false; // closed by the client
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        client.buffer.append(chunk, int(n));
        client.lastActiveMs = nowMs;
        // Whole frames as the MBAP header gives their length; a header no
        // Modbus TCP client sends ends the connection.
        while (client.buffer.size() >= mbapLength) {
            const auto *b = reinterpret_cast<const quint8 *>(client.buffer.constData());
            const int protocol = (b[2] << 8) | b[3];
            const int length = (b[4] << 8) | b[5];
            // The length counts what follows it, at least unit and function. A register read has
            // length 6, hence 12 bytes in all. The upper limit, 260 - 6 = 254, also keeps the
            // frame within the request buffer of answer().
            if (protocol != 0 || length < 2 || length > maxAduLength - 6)
                return false;
            // An incomplete frame stays in the client's buffer until a later read brings the rest.
            if (client.buffer.size() < 6 + length)
                break;
            const QByteArray adu = client.buffer.left(6 + length);
            client.buffer.remove(0, 6 + length);
            if (!answer(client, adu))
                return false;
        }
    }
    return true;
}

bool ModbusServer::answer(Client &client, const QByteArray &adu)
{
    // libmodbus reads a request's fields where its function puts them; a
    // short frame reads zeros of this buffer, never past it.
    uint8_t request[maxAduLength] = {};
    std::memcpy(request, adu.constData(), size_t(adu.size()));
    const int unit = request[6];
    const int function = request[7];
    // All clients share one context, so the reply's socket must be chosen anew for every request.
    modbus_set_socket(m_ctx, client.fd);
    if (unit != m_settings.unit)
        return modbus_reply_exception(m_ctx, request, MODBUS_EXCEPTION_GATEWAY_TARGET) >= 0;
    const bool served = function == MODBUS_FC_READ_INPUT_REGISTERS
                        || (m_settings.pauseWrites
                            && (function == MODBUS_FC_READ_COILS || function == MODBUS_FC_WRITE_SINGLE_COIL));
    if (!served)
        return modbus_reply_exception(m_ctx, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION) >= 0;
    if (function == MODBUS_FC_READ_INPUT_REGISTERS) {
        std::shared_ptr<const QVector<quint16>> snapshot;
        {
            std::lock_guard<std::mutex> lock(m_snapshotMutex);
            // Holding a reference keeps this array alive while it is copied, even if publish()
            // replaces it meanwhile.
            snapshot = m_snapshot;
        }
        std::memcpy(m_mapping->tab_input_registers, snapshot->constData(), size_t(snapshot->size()) * sizeof(quint16));
    }
    // This both stores a written coil in the mapping and sends the reply, so the coil can be
    // tested only afterwards. A write of 0 raises no pause; a stored 1 does, even when the reply
    // could not be sent and the client is dropped.
    const bool replied = modbus_reply(m_ctx, request, adu.size(), m_mapping) >= 0;
    if (function == MODBUS_FC_WRITE_SINGLE_COIL && m_mapping->nb_bits > 0 && m_mapping->tab_bits[0]) {
        m_mapping->tab_bits[0] = 0; // a pulse: the next 1 pauses again
        emit message(QStringLiteral("Modbus TCP: пауза по запросу %1").arg(client.peer));
        emit pauseRequested(client.peer);
    }
    return replied;
}
