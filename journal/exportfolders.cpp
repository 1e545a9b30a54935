/*
 * Finds mounted removable media by taking the second field of each mount table line, undoing its
 * escapes and keeping it when it is an existing directory below one of the roots. A table that
 * cannot be opened gives an empty list.
 */
#include "exportfolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// /proc/mounts writes a blank, tab, line feed and backslash in a path as octal escapes.
QString unescapeMountPath(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        // Three more characters must follow and read as octal: \040 becomes 32, a blank. Otherwise
        // the backslash is kept as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

} // namespace

QStringList removableMediaFolders(const QStringList &mediaRoots, const QString &mountsFile)
{
    QStringList folders;
    QFile mounts(mountsFile);
    if (!mounts.open(QIODevice::ReadOnly))
        return folders;
    // /proc files report size 0: read line by line, not by size.
    while (!mounts.atEnd()) {
        const QList<QByteArray> fields = mounts.readLine().simplified().split(' ');
        if (fields.size() < 2)
            continue;
        const QString point = QDir::cleanPath(unescapeMountPath(fields.at(1)));
        for (const QString &root : mediaRoots) {
            // The closing slash keeps /media2/x from matching /media and leaves out the root
            // itself.
            const QString prefix = QDir::cleanPath(root) + QLatin1Char('/');
            if (point.startsWith(prefix) && !folders.contains(point) && QFileInfo(point).isDir())
                folders.append(point);
        }
    }
    folders.sort();
    return folders;
}
