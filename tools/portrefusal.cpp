/*
 * Repeats the opening of a serial port one step at a time and words the first step that fails: the
 * path must exist, be a character device, open, and answer as a terminal.
 */
#include "portrefusal.h"

#include "serialport.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

QString portRefusal(const QString &name)
{
    const QString path = SerialPort::devicePath(name);
    const QString port = path == name ? name : QStringLiteral("%1 (%2)").arg(name, path);
    const auto refused = [&](const QString &why) { return QStringLiteral("cannot open port %1: %2").arg(port, why); };
    const auto system = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    const QByteArray local = QFile::encodeName(path);
    struct stat info{};
    if (::stat(local.constData(), &info) != 0) {
        // Saved at once, since the Qt calls below may change errno.
        const int error = errno;
        static const QRegularExpression com(QStringLiteral("^COM([1-9][0-9]*)$"),
                                            QRegularExpression::CaseInsensitiveOption);
        const QString number = com.match(name).captured(1);
        const QByteArray variable = "BATCHPANEL_COM" + number.toLatin1();
        // COM3 yields 3 and BATCHPANEL_COM3; if that variable is set, the plain system error is
        // reported with the mapped path instead.
        if (error == ENOENT && !number.isEmpty() && qEnvironmentVariableIsEmpty(variable.constData()))
            return QStringLiteral("cannot open port %1: %1 is not mapped (no %2, and %3 is not set)")
                .arg(name, path, QString::fromLatin1(variable));
        return refused(system(error));
    }
    if (!S_ISCHR(info.st_mode))
        return refused(QStringLiteral("not a serial port"));
    // Non-blocking, so the open does not wait for a carrier; O_NOCTTY keeps the port from becoming
    // the controlling terminal.
    const int fd = ::open(local.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refused(system(errno));
    termios settings{};
    const bool terminal = ::tcgetattr(fd, &settings) == 0;
    // Saved because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!terminal)
        return refused(error == ENOTTY ? QStringLiteral("not a serial port") : system(error));
    // It opens now: it would not take the port's settings, or was busy a moment ago.
    return refused(QStringLiteral("it did not take the serial settings"));
}
