/*
 * Mounts a tmpfs of a chosen size over a folder and switches it between full and freed, read-only
 * and writable. The private mount namespace has to be entered before a disk is made. m_readOnly
 * records which of two ways made the disk read-only, so that makeWritable() undoes that same one.
 * Disk operations that fail leave their reason in m_error through fail().
 */
#include "smalldisk.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The text goes out in one write(), as the kernel's id map files require, and a short write counts
// as failure.
bool writeFile(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

bool enterPrivateMountNamespace(QString *why)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        const int first = errno;
        // Without the right to, a user namespace of its own gives it (unshare -rm).
        const QByteArray uid = QByteArray::number(::getuid());
        // Both ids are read before the second unshare: in a new user namespace they show as the
        // overflow id until the maps are written.
        const QByteArray gid = QByteArray::number(::getgid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            *why = QStringLiteral("unshare(CLONE_NEWNS): %1; with a user namespace: %2").arg(reason(first), reason(errno));
            return false;
        }
        // An unprivileged process may write gid_map only after setgroups is denied, hence the
        // order. For uid 1000 the map reads "0 1000 1": one id, 0 inside, 1000 outside.
        if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", "0 " + uid + " 1")
            || !writeFile("/proc/self/gid_map", "0 " + gid + " 1")) {
            *why = QStringLiteral("user namespace without its maps: %1").arg(reason(errno));
            return false;
        }
    }
    // What is mounted here from now on stays here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = QStringLiteral("mount --make-rprivate /: %1").arg(reason(errno));
        return false;
    }
    return true;
}

SmallDisk::SmallDisk(const QString &folder, qint64 bytes) : m_folder(folder)
{
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
        fail(QStringLiteral("mount -t tmpfs -o %1 %2").arg(QString::fromLatin1(options), folder), errno);
    else
        m_mounted = true;
}

SmallDisk::~SmallDisk()
{
    if (!m_mounted)
        return;
    // This comes first: the filler cannot be unlinked from a read-only disk, and with a bind still
    // on top the unmount below would take off that bind and leave the tmpfs.
    makeWritable();
    unfill();
    // Lazily: a file a test left open must not keep the folder from going back.
    ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
}

bool SmallDisk::fail(const QString &what, int error)
{
    m_error = what + QStringLiteral(": ") + reason(error);
    return false;
}

bool SmallDisk::fill()
{
    const QByteArray path = QFile::encodeName(m_folder + QStringLiteral("/filler"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(QStringLiteral("filler"), errno);
    const QByteArray block(64 * 1024, 'f');
    int error = 0;
    // A bound far above any small disk: the loop ends on ENOSPC.
    for (int i = 0; i < 1 << 16 && !error; ++i) {
        // The last block may go in partly; the write after it then gets ENOSPC. The bound is 65536
        // blocks of 64 KiB, 4 GiB.
        const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
        if (n < 0)
            error = errno;
    }
    ::close(fd);
    if (error != ENOSPC)
        return fail(QStringLiteral("filler not refused for room"), error);
    return true;
}

bool SmallDisk::unfill()
{
    const QByteArray path = QFile::encodeName(m_folder + QStringLiteral("/filler"));
    // A filler that is not there is no failure, so the destructor can call this for a disk never
    // filled.
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        return fail(QStringLiteral("rm filler"), errno);
    return true;
}

bool SmallDisk::makeReadOnly()
{
    if (m_readOnly != ReadOnly::No)
        return true;
    const QByteArray folder = QFile::encodeName(m_folder);
    // A remount replaces the mount's flags, so those given at mounting are repeated.
    if (::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0) {
        m_readOnly = ReadOnly::Remounted;
        return true;
    }
    if (errno != EBUSY)
        return fail(QStringLiteral("mount -o remount,ro"), errno);
    // A read-only bind takes two calls, as binding itself ignores MS_RDONLY. The second changes
    // the new mount and not the filesystem, so files open for writing do not block it.
    if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
        return fail(QStringLiteral("mount --bind"), errno);
    if (::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // Kept before umount2() can overwrite errno. Taking the bind off again leaves the disk as
        // it was, with m_readOnly still No.
        const int error = errno;
        ::umount2(folder.constData(), MNT_DETACH);
        return fail(QStringLiteral("mount -o remount,bind,ro"), error);
    }
    m_readOnly = ReadOnly::Overmounted;
    return true;
}

bool SmallDisk::makeWritable()
{
    const QByteArray folder = QFile::encodeName(m_folder);
    switch (m_readOnly) {
    case ReadOnly::No:
        return true;
    case ReadOnly::Remounted:
        if (::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr) != 0)
            return fail(QStringLiteral("mount -o remount,rw"), errno);
        break;
    case ReadOnly::Overmounted:
        // This takes off the topmost mount, the bind; the tmpfs under it stayed writable
        // throughout.
        if (::umount2(folder.constData(), MNT_DETACH) != 0)
            return fail(QStringLiteral("umount of the read-only bind"), errno);
        break;
    }
    m_readOnly = ReadOnly::No;
    return true;
}
