#pragma once

#include <QByteArray>
#include <QString>

// Where and how the panel publishes, read from the environment:
//   BATCHPANEL_MQTT_URL            mqtt://host[:1883] or mqtts://host[:8883]
//   BATCHPANEL_MQTT_LINE           the line's name in the topics (default: the host name)
//   BATCHPANEL_MQTT_USER           user name (or the URL's user part)
//   BATCHPANEL_MQTT_PASSWORD       password, or
//   BATCHPANEL_MQTT_PASSWORD_FILE  a file readable by the panel's user only
//   BATCHPANEL_MQTT_CAFILE         CA certificates for mqtts:// (default: the system's)
//   BATCHPANEL_MQTT_OUTBOX_MAX     events kept while the broker is away (default 100000)
struct MqttSettings
{
    bool enabled = false;      // the URL is set
    QString errorText;         // non-empty: a setting is wrong and nothing is sent
    QString host;
    int port = 1883;
    bool tls = false;
    QString caFile;
    QString line;
    QString user;
    QByteArray password;       // never logged
    int outboxMax = 100000;

    // "host:port", for messages.
    QString brokerName() const { return QStringLiteral("%1:%2").arg(host).arg(port); }
    // "batchpanel/<line>/"
    QString topicRoot() const { return QStringLiteral("batchpanel/%1/").arg(line); }

    static MqttSettings fromEnvironment();
    // A password file is accepted only when it belongs to the panel's user and
    // neither its group nor others may read it; errorText says why not.
    static bool readPasswordFile(const QString &path, QByteArray &password, QString &errorText);
};
