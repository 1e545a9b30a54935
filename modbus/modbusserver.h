#pragma once

#include "modbusregistermap.h"
#include "modbussettings.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

// The line as a Modbus TCP server for the plant's SCADA: input registers of
// ModbusRegisterMap and, when the settings allow it, the pause coil at 0.
// It serves in a thread of its own, at most maxClients at once; the owner's
// thread only hands it snapshots, and nothing it does waits for a client.
class ModbusServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxClients = 8;
    static constexpr qint64 refusalLogIntervalMs = 60000; // a refused client is logged this seldom at most
    static constexpr int maxAduLength = 260;              // MBAP header and PDU

    explicit ModbusServer(const ModbusSettings &settings, QObject *parent = nullptr);
    ~ModbusServer() override;

    // Binds and starts serving; false with the reason when it cannot.
    bool start(QString *error);
    // Closes every connection and ends the thread.
    void stop();
    quint16 port() const { return m_port; } // the bound one, when the settings left it to the system

    // From the owner's thread, after each kernel pass: what a read sees from
    // now on. A request is answered from one snapshot, so no value is torn.
    void publish(const ModbusLineValues &values);

signals:
    // A client wrote 1 to the pause coil (only with pause writes on).
    void pauseRequested(QString client);
    // A line for the panel's message log.
    void message(QString text);

private:
    struct Client
    {
        int fd = -1;
        QString peer;
        QByteArray buffer;
        qint64 lastActiveMs = 0;
    };

    void serve();
    void acceptClients(qint64 nowMs);
    // Reads what came and answers every whole frame; false: drop the client.
    bool readClient(Client &client, qint64 nowMs);
    bool answer(Client &client, const QByteArray &adu);

    ModbusSettings m_settings;
    modbus_t *m_ctx = nullptr;
    modbus_mapping_t *m_mapping = nullptr;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};

    std::mutex m_snapshotMutex; // held only to swap or copy the pointer
    std::shared_ptr<const QVector<quint16>> m_snapshot;
    ModbusRegisterMap m_map; // the owner's

    std::vector<Client> m_clients; // the server thread's
    qint64 m_lastRefusalLogMs = -refusalLogIntervalMs;
};
