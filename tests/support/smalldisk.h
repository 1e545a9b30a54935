#pragma once

#include <QString>

// Makes this process's mounts its own (unshare(2) CLONE_NEWNS, or with a user
// namespace of its own as `unshare -rm` does where that is not allowed), so
// that a test may mount a disk of its own the machine never sees. Processes it
// starts afterwards share its mounts. Call before any thread starts (before
// QApplication). False with why.
bool enterPrivateMountNamespace(QString *why);

// A real small disk for the store: a tmpfs of `bytes` mounted over a folder
// for the lifetime of the object, made full or read-only and freed again.
// Needs a private mount namespace (enterPrivateMountNamespace()).
class SmallDisk
{
public:
    SmallDisk(const QString &folder, qint64 bytes);
    ~SmallDisk(); // frees it and unmounts; the folder is as it was
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const { return m_mounted; }
    QString errorText() const { return m_error; }

    // A filler file written until the disk refuses a byte more (ENOSPC).
    bool fill();
    // The filler removed: the disk takes writes again.
    bool unfill();

    // Read-only as a remount makes it: nothing on it is created or opened for
    // writing by name. The kernel refuses to remount a filesystem read-only
    // while any file on it is open for writing (EBUSY), as the store's file
    // and its count journal are while the panel runs; then a read-only bind
    // of the disk is mounted over it instead, which refuses the same by name
    // while what was opened before stays open. remountRefused() says which.
    bool makeReadOnly();
    bool makeWritable();
    bool isReadOnly() const { return m_readOnly != ReadOnly::No; }
    bool remountRefused() const { return m_readOnly == ReadOnly::Overmounted; }

private:
    enum class ReadOnly { No, Remounted, Overmounted };
    bool fail(const QString &what, int error);

    QString m_folder;
    bool m_mounted = false;
    ReadOnly m_readOnly = ReadOnly::No;
    QString m_error;
};
