/*
 * Reads the two candidate roots from environment variables and picks one by trying to create the
 * wanted folder. Nothing is cached, so a changed variable can send the next call to the other
 * root.
 */
#include "datapaths.h"

#include <QDir>
#include <QStandardPaths>

QString primaryDataRoot()
{
    const QString root = qEnvironmentVariable("BATCHPANEL_DATA_DIR");
    return root.isEmpty() ? QStringLiteral("/var/lib/batchpanel") : root;
}

QString fallbackDataRoot()
{
    const QString root = qEnvironmentVariable("BATCHPANEL_FALLBACK_DIR");
    if (root == QLatin1String("none"))
        return QString();
    if (!root.isEmpty())
        return root;
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/batchpanel");
}

QString dataDirectory(const QString &sub)
{
    const QString first = primaryDataRoot() + QLatin1Char('/') + sub;
    const QString fallback = fallbackDataRoot();
    // mkpath also answers true for a folder that is already there, so existence alone settles on
    // the first root.
    if (QDir().mkpath(first) || fallback.isEmpty())
        return first + QLatin1Char('/');
    const QString second = fallback + QLatin1Char('/') + sub;
    QDir().mkpath(second);
    return second + QLatin1Char('/');
}
