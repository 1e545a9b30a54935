#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A real mosquitto on a free loopback port, with its state in a temporary
// folder so that a stopped broker comes back with its sessions.
class MosquittoBroker
{
public:
    MosquittoBroker();
    ~MosquittoBroker();

    // With a user, only that user and password get in.
    void requireLogin(const QString &user, const QString &password) { m_user = user; m_password = password; }
    bool start();
    // SIGTERM: the broker saves its sessions and ends.
    bool stop();
    int port() const { return m_port; }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port); }
    QString log();
    const QString &errorText() const { return m_errorText; }

    static int freePort();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_user;
    QString m_password;
    QString m_log;
    QString m_errorText;
};

// mosquitto_sub on batchpanel/# with a session the broker keeps (QoS 1).
class MosquittoSubscriber
{
public:
    explicit MosquittoSubscriber(int port, const QString &clientId = QStringLiteral("tst-subscriber"));
    ~MosquittoSubscriber();
    bool start();
    // Every "topic payload" line so far, in arrival order.
    QList<QPair<QString, QByteArray>> messages();

private:
    QProcess m_process;
    int m_port;
    QString m_clientId;
    QByteArray m_buffer;
    QString m_debug;
    QList<QPair<QString, QByteArray>> m_messages;
};
