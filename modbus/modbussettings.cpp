/*
 * Turns four text settings into one ModbusSettings value and sets enabled only after the last
 * check has passed. The checks run in order and the first failure decides the refusal text. A
 * blank listen text gives the defaults with an empty refusal, so a server that is simply off can
 * be told from one that was refused.
 */
#include "modbussettings.h"

namespace {

ModbusSettings refused(const QString &why)
{
    // Starts from a fresh object, so a host or port parsed before the failure is not handed on.
    ModbusSettings settings;
    settings.refusal = QStringLiteral("Modbus TCP выключен: %1").arg(why);
    return settings;
}

} // namespace

ModbusSettings modbusSettings(const QString &listen, const QString &unit, const QString &idle, const QString &write)
{
    ModbusSettings s;
    if (listen.trimmed().isEmpty())
        return s;
    const QString text = listen.trimmed();
    // The last colon splits the text, so "a:b:502" gives host "a:b" and port 502. With no colon,
    // or nothing before it, ok stays false and the text is refused.
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int port = colon > 0 ? text.mid(colon + 1).toInt(&ok) : -1;
    if (!ok || port < 0 || port > 65535)
        return refused(QStringLiteral("BATCHPANEL_MODBUS_LISTEN=%1 не в виде адрес:порт").arg(text));
    s.host = text.left(colon);
    s.port = quint16(port);
    if (!unit.trimmed().isEmpty()) {
        s.unit = unit.trimmed().toInt(&ok);
        if (!ok || s.unit < 1 || s.unit > 247)
            return refused(QStringLiteral("BATCHPANEL_MODBUS_UNIT=%1 вне 1..247").arg(unit.trimmed()));
    }
    if (!idle.trimmed().isEmpty()) {
        s.idleSeconds = idle.trimmed().toInt(&ok);
        if (!ok || s.idleSeconds < 1 || s.idleSeconds > 86400)
            return refused(QStringLiteral("BATCHPANEL_MODBUS_IDLE_S=%1 вне 1..86400").arg(idle.trimmed()));
    }
    const QString w = write.trimmed();
    if (!w.isEmpty() && w != QLatin1String("pause"))
        return refused(QStringLiteral("BATCHPANEL_MODBUS_WRITE=%1: допустимо только pause").arg(w));
    s.pauseWrites = w == QLatin1String("pause");
    s.enabled = true;
    return s;
}

ModbusSettings modbusSettingsFromEnvironment()
{
    return modbusSettings(qEnvironmentVariable("BATCHPANEL_MODBUS_LISTEN"), qEnvironmentVariable("BATCHPANEL_MODBUS_UNIT"),
                          qEnvironmentVariable("BATCHPANEL_MODBUS_IDLE_S"), qEnvironmentVariable("BATCHPANEL_MODBUS_WRITE"));
}
