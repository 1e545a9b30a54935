/*
 * Points a symlink at a pty's slave side, or removes it.
 */
#include "devicename.h"

#include "ptypair.h"

#include <QFile>

#include <cstdio>

bool DeviceName::plug(const PtyPair &pty)
{
    const QString swap = m_path + QStringLiteral(".swap");
    // QFile::link() refuses an existing name, so a leftover goes first; std::rename() replaces its
    // target.
    QFile::remove(swap);
    return QFile::link(pty.slavePath(), swap)
        && std::rename(QFile::encodeName(swap).constData(), QFile::encodeName(m_path).constData()) == 0;
}

bool DeviceName::unplug()
{
    return QFile::remove(m_path);
}
