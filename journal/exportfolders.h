#pragma once

#include <QString>
#include <QStringList>

// Where an export may go: the mounted removable media, that is every mount
// point listed in mountsFile (fstab format, as /proc/mounts) under one of
// mediaRoots, sorted by path.
QStringList removableMediaFolders(const QStringList &mediaRoots = {QStringLiteral("/media"), QStringLiteral("/run/media")},
                                  const QString &mountsFile = QStringLiteral("/proc/mounts"));
