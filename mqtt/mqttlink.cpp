#include "mqttlink.h"

#include "mqttoutbox.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <mosquitto.h>

#include <algorithm>
#include <chrono>

#include <pthread.h>
#include <sched.h>

namespace {

std::once_flag libraryInit;

// The last will: the state the broker keeps while the panel is away. It has
// no event number: the broker may send it any number of times.
QByteArray willPayload(const MqttSettings &s)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("schema"), 1},
                                     {QStringLiteral("line"), s.line},
                                     {QStringLiteral("online"), false}})
        .toJson(QJsonDocument::Compact);
}

// The errors after which mosquitto_loop_forever() returns instead of
// reconnecting.
bool endsLoop(int rc)
{
    switch (rc) {
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOT_FOUND:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_UNKNOWN:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_PROXY:
        return true;
    default:
        return false;
    }
}

} // namespace

MqttLink::MqttLink(const MqttSettings &settings, const QString &outboxPath, MqttOutbox::Share *share,
                   std::function<void(bool, const QString &)> report, std::function<void(int)> removed,
                   std::function<void()> stateLost)
    : m_settings(settings), m_outboxPath(outboxPath), m_share(share), m_report(std::move(report)),
      m_removed(std::move(removed)), m_stateLost(std::move(stateLost))
{
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
}

MqttLink::~MqttLink()
{
    stop();
}

void MqttLink::start()
{
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void MqttLink::wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_cv.notify_one();
}

void MqttLink::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void MqttLink::report(bool up, const QString &message)
{
    if (m_reported == int(up))
        return;
    m_reported = int(up);
    m_report(up, message);
}

void MqttLink::onConnect(mosquitto *, void *self, int rc)
{
    auto *link = static_cast<MqttLink *>(self);
    {
        std::lock_guard<std::mutex> lock(link->m_mutex);
        link->m_connected = rc == 0;
        link->m_connackCode = rc;
        link->m_connectChanged = true;
    }
    link->m_cv.notify_one();
}

void MqttLink::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *link = static_cast<MqttLink *>(self);
    {
        std::lock_guard<std::mutex> lock(link->m_mutex);
        if (link->m_connected) {
            link->m_connected = false;
            link->m_connackCode = 0;
            link->m_disconnectCode = rc;
            link->m_connectChanged = true;
        }
        if (endsLoop(rc))
            link->m_loopEndCode = rc;
    }
    link->m_cv.notify_one();
}

void MqttLink::onLog(mosquitto *, void *self, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR)
        return;
    auto *link = static_cast<MqttLink *>(self);
    {
        std::lock_guard<std::mutex> lock(link->m_mutex);
        // The first line is the cause; OpenSSL adds its queue after it.
        if (link->m_libraryError.isEmpty())
            link->m_libraryError = QString::fromUtf8(text);
        // A handshake that fails ends libmosquitto's loop without a
        // disconnect callback; this line is all it leaves.
        if (!link->m_connected && qstrncmp(text, "OpenSSL Error", 13) == 0)
            link->m_loopEndCode = MOSQ_ERR_TLS;
    }
    link->m_cv.notify_one();
}

void MqttLink::onPublish(mosquitto *, void *self, int mid)
{
    auto *link = static_cast<MqttLink *>(self);
    {
        std::lock_guard<std::mutex> lock(link->m_mutex);
        link->m_acked.push_back(mid);
    }
    link->m_cv.notify_one();
}

void MqttLink::run()
{
    using Clock = std::chrono::steady_clock;
    // Woken after every event, this thread would otherwise take the core
    // from the GUI thread in the middle of its slot: a batch thread waits for
    // the next tick instead. libmosquitto's loop thread inherits it.
    const sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    const QString broker = m_settings.brokerName();

    auto waitForStop = [this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_stop; });
    };

    MqttOutbox outbox;
    if (!outbox.open(m_outboxPath, MqttOutbox::Side::Sender, m_share)) {
        report(false, QStringLiteral("MQTT: очередь событий не открывается: %1").arg(outbox.errorText()));
        waitForStop();
        return;
    }

    const QByteArray clientId = "batchpanel-" + m_settings.line.toUtf8();
    mosquitto *mosq = mosquitto_new(clientId.constData(), true, this);
    if (!mosq) {
        report(false, QStringLiteral("MQTT: клиент не создан"));
        waitForStop();
        return;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq, &MqttLink::onConnect);
    mosquitto_disconnect_callback_set(mosq, &MqttLink::onDisconnect);
    mosquitto_publish_callback_set(mosq, &MqttLink::onPublish);
    mosquitto_log_callback_set(mosq, &MqttLink::onLog);
    mosquitto_reconnect_delay_set(mosq, 1, 5, false);
    mosquitto_max_inflight_messages_set(mosq, 100);

    const QByteArray stateTopic = (m_settings.topicRoot() + QStringLiteral("state")).toUtf8();
    const QByteArray offline = willPayload(m_settings);
    mosquitto_will_set(mosq, stateTopic.constData(), int(offline.size()), offline.constData(), 1, true);

    QString setupError;
    if (!m_settings.user.isEmpty()) {
        const QByteArray user = m_settings.user.toUtf8();
        const QByteArray password = m_settings.password;
        if (mosquitto_username_pw_set(mosq, user.constData(), password.isEmpty() ? nullptr : password.constData()) != MOSQ_ERR_SUCCESS)
            setupError = QStringLiteral("MQTT: имя пользователя не принято");
    }
    if (m_settings.tls && setupError.isEmpty()) {
        const QByteArray caFile = m_settings.caFile.toUtf8();
        const int rc = caFile.isEmpty() ? mosquitto_tls_set(mosq, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                                        : mosquitto_tls_set(mosq, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            setupError = QStringLiteral("MQTT: TLS не настроен: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
    }
    if (!setupError.isEmpty()) {
        report(false, setupError);
        mosquitto_destroy(mosq);
        waitForStop();
        return;
    }

    // Once a connection attempt is under way libmosquitto's loop retries on
    // its own, every 1..5 s; until then (the broker refused the very first
    // TCP connect) this thread tries again each second.
    const QByteArray host = m_settings.host.toUtf8();
    bool loopStarted = false;
    Clock::time_point nextAttempt = Clock::now();
    // What libmosquitto said last, or else the code's own text.
    auto failure = [&](int rc) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_libraryError.isEmpty() ? QString::fromUtf8(mosquitto_strerror(rc)) : m_libraryError;
    };
    auto tlsRefused = [&](int rc) {
        report(false, QStringLiteral("MQTT: TLS с брокером %1 не установлен (%2), события копятся в очереди")
                          .arg(broker, failure(rc)));
    };
    auto attempt = [&] {
        if (loopStarted || Clock::now() < nextAttempt)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_libraryError.clear();
        }
        const int rc = mosquitto_connect_async(mosq, host.constData(), m_settings.port, 30);
        if (rc == MOSQ_ERR_SUCCESS) {
            mosquitto_loop_start(mosq);
            loopStarted = true;
        } else {
            nextAttempt = Clock::now() + std::chrono::seconds(1);
            // An unreadable CA file fails here, before any connection.
            if (rc == MOSQ_ERR_TLS)
                tlsRefused(rc);
        }
    };
    attempt();

    const Clock::time_point started = Clock::now();
    QHash<int, qint64> inflight; // mid → event id
    qint64 cursor = 0;           // the last event handed to libmosquitto
    QList<OutboxEvent> events;
    QList<qint64> done;

    for (;;) {
        std::vector<int> acked;
        bool connected = false;
        bool changed = false;
        int connack = 0;
        int loopEnd = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            auto ready = [this] { return m_stop || m_woken || m_connectChanged || !m_acked.empty(); };
            Clock::time_point until = Clock::time_point::max();
            if (m_reported == -1)
                until = started + std::chrono::milliseconds(connectReportMs);
            if (!loopStarted)
                until = std::min(until, nextAttempt);
            if (until == Clock::time_point::max())
                m_cv.wait(lock, ready);
            else
                m_cv.wait_until(lock, until, ready);
            if (m_stop)
                break;
            m_woken = false;
            acked.swap(m_acked);
            changed = m_connectChanged;
            m_connectChanged = false;
            connected = m_connected;
            connack = m_connackCode;
            loopEnd = m_loopEndCode;
            m_loopEndCode = 0;
        }

        if (loopEnd != 0 && loopStarted) {
            // libmosquitto's loop thread has given up on the connection for
            // good (a TLS handshake that failed, say): join it and start over.
            // The disconnect ends it in case it had not given up after all.
            mosquitto_disconnect(mosq);
            mosquitto_loop_stop(mosq, false);
            loopStarted = false;
            nextAttempt = Clock::now() + std::chrono::milliseconds(restartLoopMs);
            if (!connected && loopEnd == MOSQ_ERR_TLS)
                tlsRefused(loopEnd);
        }
        attempt();
        if (changed) {
            if (connected) {
                report(true, QStringLiteral("MQTT: связь с брокером %1 есть").arg(broker));
                // The last will overwrote the retained state while we were
                // away. Only a state never handed to the broker puts it right
                // on its own: one sent before comes back under a number its
                // subscribers drop as a repeat.
                qint64 stateId = 0;
                QByteArray state;
                if (!outbox.lastState(stateId, state) || stateId <= cursor || !outbox.holds(stateId))
                    m_stateLost();
            } else if (connack != 0) {
                report(false, QStringLiteral("MQTT: брокер %1 отказал в подключении: %2")
                                  .arg(broker, QString::fromUtf8(mosquitto_connack_string(connack))));
            } else {
                report(false, QStringLiteral("MQTT: связь с брокером %1 потеряна, события копятся в очереди").arg(broker));
            }
        }
        if (!connected && m_reported == -1 && Clock::now() >= started + std::chrono::milliseconds(connectReportMs))
            report(false, QStringLiteral("MQTT: брокер %1 недоступен, события копятся в очереди").arg(broker));

        // Before the removals, so that the first of them, not a portion on
        // the GUI thread, starts the WAL over and pays for syncing its header.
        outbox.checkpointIfLong();
        done.clear();
        for (int mid : acked) {
            const auto it = inflight.constFind(mid);
            if (it != inflight.constEnd()) {
                done.append(it.value());
                inflight.erase(it);
            }
        }
        if (!done.isEmpty()) {
            const int removed = outbox.remove(done);
            if (removed > 0)
                m_removed(removed);
        }

        while (connected && inflight.size() < window) {
            if (!outbox.readAfter(cursor, window - int(inflight.size()), events) || events.isEmpty())
                break;
            // A disk that cannot sync keeps no events either: they go all the same.
            outbox.syncCommitted();
            bool refused = false;
            for (const OutboxEvent &e : std::as_const(events)) {
                int mid = 0;
                if (mosquitto_publish(mosq, &mid, e.topic.constData(), int(e.payload.size()), e.payload.constData(), 1,
                                      e.retained) != MOSQ_ERR_SUCCESS) {
                    refused = true;
                    break;
                }
                inflight.insert(mid, e.id);
                cursor = e.id;
            }
            if (refused)
                break;
        }
    }

    mosquitto_disconnect(mosq);
    if (loopStarted)
        mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
}
