/*
 * Builds the publisher's settings from environment variables and checks them on the way.
 * fromEnvironment() stops at the first wrong setting and returns what it has with errorText
 * filled, so a caller has to look at enabled and errorText before using the rest. The password
 * comes from a file, checked by readPasswordFile(), or straight from a variable.
 */
#include "mqttsettings.h"

#include <QFile>
#include <QSysInfo>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString env(const char *name)
{
    return qEnvironmentVariable(name).trimmed();
}

// A line name is one topic level: no separators, no wildcards.
QString topicLevel(QString text)
{
    for (QChar &c : text) {
        if (c == QLatin1Char('/') || c == QLatin1Char('+') || c == QLatin1Char('#') || c.isSpace())
            c = QLatin1Char('_');
    }
    return text;
}

} // namespace

bool MqttSettings::readPasswordFile(const QString &path, QByteArray &password, QString &errorText)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        errorText = QStringLiteral("MQTT: файл пароля %1 не найден").arg(path);
        return false;
    }
    // Modes 0600 and 0400 pass; 0640 fails, since 0640 & 077 leaves 040. stat() follows a symbolic
    // link, so the owner and mode of its target count.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        errorText = QStringLiteral("MQTT: файл пароля %1 должен принадлежать пользователю панели "
                                   "и читаться только им (права %2, нужно chmod 600)")
                        .arg(path)
                        .arg(QString::number(st.st_mode & 0777, 8).rightJustified(4, QLatin1Char('0')));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        errorText = QStringLiteral("MQTT: файл пароля %1 не читается").arg(path);
        return false;
    }
    password = file.readAll();
    // Line ends that an editor adds are not part of the password; trailing spaces are and stay.
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    return true;
}

MqttSettings MqttSettings::fromEnvironment()
{
    MqttSettings s;
    const QString url = env("BATCHPANEL_MQTT_URL");
    if (url.isEmpty())
        return s;
    // Set before the checks, so that a wrong setting can be told from MQTT being switched off.
    s.enabled = true;

    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))) {
        s.errorText = QStringLiteral("MQTT: адрес брокера \"%1\" не понят (нужно mqtt://узел:порт или mqtts://узел:порт)").arg(url);
        return s;
    }
    s.tls = scheme == QLatin1String("mqtts");
    s.host = parsed.host();
    s.port = parsed.port(s.tls ? 8883 : 1883);
    s.caFile = env("BATCHPANEL_MQTT_CAFILE");
    if (!s.caFile.isEmpty() && !QFile::exists(s.caFile)) {
        s.errorText = QStringLiteral("MQTT: файл сертификатов %1 не найден").arg(s.caFile);
        return s;
    }

    s.line = topicLevel(env("BATCHPANEL_MQTT_LINE"));
    // The host name goes through the same replacement. The fixed name below is the last resort and
    // keeps the topic level from being empty.
    if (s.line.isEmpty())
        s.line = topicLevel(QSysInfo::machineHostName());
    if (s.line.isEmpty())
        s.line = QStringLiteral("line");

    s.user = env("BATCHPANEL_MQTT_USER");
    if (s.user.isEmpty())
        s.user = parsed.userName();
    if (!parsed.password().isEmpty()) {
        s.errorText = QStringLiteral("MQTT: пароль в адресе брокера не принимается, "
                                     "задайте BATCHPANEL_MQTT_PASSWORD или BATCHPANEL_MQTT_PASSWORD_FILE");
        return s;
    }
    const QString passwordFile = env("BATCHPANEL_MQTT_PASSWORD_FILE");
    // The file wins: when it is named, BATCHPANEL_MQTT_PASSWORD is not read, even if the file is
    // refused.
    if (!passwordFile.isEmpty()) {
        if (!readPasswordFile(passwordFile, s.password, s.errorText))
            return s;
    } else {
        // Read without env(), which would trim spaces that belong to the password.
        s.password = qgetenv("BATCHPANEL_MQTT_PASSWORD");
    }
    if (!s.password.isEmpty() && s.user.isEmpty()) {
        s.errorText = QStringLiteral("MQTT: пароль задан без имени пользователя (BATCHPANEL_MQTT_USER)");
        return s;
    }

    const QString max = env("BATCHPANEL_MQTT_OUTBOX_MAX");
    if (!max.isEmpty()) {
        bool ok = false;
        const int value = max.toInt(&ok);
        // 9 is refused and 10 accepted. A number too large for int, such as 3000000000, fails the
        // conversion and is refused too. An unset variable keeps the default.
        if (!ok || value < 10) {
            s.errorText = QStringLiteral("MQTT: BATCHPANEL_MQTT_OUTBOX_MAX=%1 не число не меньше 10").arg(max);
            return s;
        }
        s.outboxMax = value;
    }
    return s;
}
