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
    // The listener speaks TLS only, with a certificate for 127.0.0.1 and
    // localhost from a throwaway CA made here with openssl; caFile() is it.
    bool useTls();
    const QString &caFile() const { return m_caFile; }
    bool start();
    // SIGTERM: the broker saves its sessions and ends.
    bool stop();
    int port() const { return m_port; }
    QString url() const { return QStringLiteral("%1://127.0.0.1:%2").arg(m_caFile.isEmpty() ? QLatin1String("mqtt") : QLatin1String("mqtts")).arg(m_port); }
    QString log();
    const QString &errorText() const { return m_errorText; }

    static int freePort();
    // A CA certificate (ca.crt) and its key (ca.key) in dir, with openssl.
    static bool makeAuthority(const QString &dir, QString &errorText);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_user;
    QString m_password;
    QString m_caFile;
    QString m_certFile;
    QString m_keyFile;
    QString m_log;
    QString m_errorText;
};

// mosquitto_sub on batchpanel/# with a session the broker keeps (QoS 1).
class MosquittoSubscriber
{
public:
    // With a CA file it connects over TLS.
    explicit MosquittoSubscriber(int port, const QString &clientId = QStringLiteral("tst-subscriber"),
                                 const QString &caFile = QString());
    ~MosquittoSubscriber();
    bool start();
    // Every "topic payload" line so far, in arrival order.
    QList<QPair<QString, QByteArray>> messages();

private:
    QProcess m_process;
    int m_port;
    QString m_clientId;
    QString m_caFile;
    QByteArray m_buffer;
    QString m_debug;
    QList<QPair<QString, QByteArray>> m_messages;
};
