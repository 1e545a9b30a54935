#pragma once

#include <QByteArray>
#include <QString>

// The doser counts kept when data.db refuses a write (a full disk, a failing
// store), so that a stop or SIGTERM cannot lose them. Every byte the file will
// ever hold is reserved when it is opened, so a full disk cannot refuse a later
// write. Two slots, each written whole in place and synced; the content is the
// valid slot with the higher sequence, so a write torn by a power cut leaves
// the one before it. One owner (the store's worker): no locking inside.
class CountJournal
{
public:
    // A slot: magic "BPCJ", sequence (u64), length (u32), CRC-32 of the
    // payload, CRC-32 of the header before it; all little endian.
    static constexpr qint64 headerSize = 24;
    static constexpr qint64 slotSize = 32 * 1024;
    static constexpr qint64 fileSize = 2 * slotSize;
    // The largest payload write() takes.
    static constexpr qint64 capacity = slotSize - headerSize;

    explicit CountJournal(const QString &path);
    ~CountJournal();
    CountJournal(const CountJournal &) = delete;
    CountJournal &operator=(const CountJournal &) = delete;

    // Opens or creates the file and reserves fileSize bytes; false with errorText().
    // A damaged content does not fail it: read() says so, and write() starts afresh.
    bool open();
    bool isOpen() const { return m_fd >= 0; }
    void close();

    // Replaces the content; true only once it is on the disk. A payload over
    // capacity is refused and the content kept.
    bool write(const QByteArray &payload);
    // The latest complete payload, empty when none was written or it was cleared.
    // False, with the payload empty and errorText(), when no slot is readable
    // though something was written there (a damaged file) or the read failed.
    bool read(QByteArray *payload);
    // An empty payload, written like any other.
    bool clear() { return write(QByteArray()); }

    QString path() const { return m_path; }
    QString errorText() const { return m_errorText; }

private:
    bool fail(const QString &what, int error);

    QString m_path;
    QString m_errorText;
    int m_fd = -1;
    int m_latestSlot = 1; // the first write goes to slot 0
    quint64 m_latestSequence = 0;
};
