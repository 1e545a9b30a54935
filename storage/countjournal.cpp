/*
 * Keeps one payload in a file of two fixed slots, written in turn, so that a write cut short
 * leaves the other slot's copy intact. Each slot carries a sequence number and checksums over its
 * header and payload. read() picks the valid slot with the higher number and remembers it; write()
 * then fills the other slot with the next number. open() comes first: it reserves and syncs the
 * file, then reads once to learn where the latest copy lies.
 */
#include "countjournal.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCountJournal, "batchpanel.storage.countjournal", QtWarningMsg)

namespace {

constexpr char magic[4] = {'B', 'P', 'C', 'J'};

// CRC-32 as zlib computes it (reflected, 0xEDB88320); not worth a library for 64 KiB.
constexpr std::array<quint32, 256> crcTable = [] {
    std::array<quint32, 256> table{};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

quint32 crc32(const char *data, qint64 size)
{
    quint32 c = 0xFFFFFFFFu;
    for (qint64 i = 0; i < size; ++i)
        c = crcTable[(c ^ quint8(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Blank means nothing was ever stored, Damaged that bytes are there but fail a check; read()
// reports a loss only for the latter.
enum class SlotState { Blank, Damaged, Valid };

struct Slot
{
    SlotState state = SlotState::Blank;
    quint64 sequence = 0;
    QByteArray payload;
};

// Header, little-endian: magic at 0, sequence at 4, payload length at 12, payload checksum at 16,
// and at 20 the checksum of the 20 bytes before it.
Slot parseSlot(const QByteArray &bytes)
{
    Slot slot;
    const char *h = bytes.constData();
    if (bytes.size() < CountJournal::headerSize)
        return slot;
    if (std::all_of(h, h + CountJournal::headerSize, [](char c) { return c == 0; }))
        return slot; // reserved, never written
    // Stays Damaged through each early return until both checksums match.
    slot.state = SlotState::Damaged;
    if (memcmp(h, magic, sizeof magic) != 0
        || qFromLittleEndian<quint32>(h + 20) != crc32(h, 20))
        return slot;
    // Read only after the header's checksum matched, and still bounded by the bytes at hand, so
    // the payload checksum cannot run past a short buffer.
    const quint32 length = qFromLittleEndian<quint32>(h + 12);
    if (length > CountJournal::capacity || CountJournal::headerSize + length > bytes.size())
        return slot;
    const char *p = h + CountJournal::headerSize;
    if (qFromLittleEndian<quint32>(h + 16) != crc32(p, length))
        return slot;
    slot.state = SlotState::Valid;
    slot.sequence = qFromLittleEndian<quint64>(h + 4);
    slot.payload = QByteArray(p, length);
    return slot;
}

} // namespace

CountJournal::CountJournal(const QString &path) : m_path(path) {}

CountJournal::~CountJournal()
{
    close();
}

void CountJournal::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool CountJournal::fail(const QString &what, int error)
{
    m_errorText = QStringLiteral("%1: %2: %3").arg(m_path, what, qt_error_string(error));
    qCWarning(lcCountJournal).noquote() << m_errorText;
    return false;
}

bool CountJournal::open()
{
    close();
    m_errorText.clear();
    const QByteArray name = QFile::encodeName(m_path);
    // Without O_TRUNC an existing journal keeps its slots; the reservation below only adds zero
    // bytes, which parseSlot() takes as Blank.
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(QStringLiteral("open"), errno);
    // Reserved now, while there is room: later writes land in these blocks.
    if (const int error = posix_fallocate(fd, 0, fileSize); error != 0) {
        ::close(fd);
        return fail(QStringLiteral("reserve %1 bytes").arg(fileSize), error);
    }
    // The file and its name must outlive a power cut before the first count relies on them.
    if (fsync(fd) != 0) {
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(QStringLiteral("sync"), error);
    }
    const QByteArray folder = QFile::encodeName(QFileInfo(m_path).absolutePath());
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0 || fsync(dirFd) != 0) {
        const int error = errno;
        if (dirFd >= 0)
            ::close(dirFd);
        ::close(fd);
        return fail(QStringLiteral("sync folder"), error);
    }
    ::close(dirFd);
    m_fd = fd;
    // Which slot holds the latest, so that the next write spares it.
    QByteArray ignored;
    // The answer is not passed on: with no valid slot the journal still opens, and the next write
    // starts at slot 0.
    read(&ignored);
    return true;
}

bool CountJournal::write(const QByteArray &payload)
{
    if (m_fd < 0) {
        m_errorText = QStringLiteral("%1: not open").arg(m_path);
        return false;
    }
    if (payload.size() > capacity) {
        m_errorText = QStringLiteral("%1: %2 bytes do not fit in %3").arg(m_path).arg(payload.size()).arg(capacity);
        return false;
    }
    // With sequence 6 in slot 1 as the latest, this write puts sequence 7 into slot 0.
    const int slot = 1 - m_latestSlot;
    const quint64 sequence = m_latestSequence + 1;
    QByteArray bytes(headerSize + payload.size(), Qt::Uninitialized);
    char *h = bytes.data();
    memcpy(h, magic, sizeof magic);
    qToLittleEndian<quint64>(sequence, h + 4);
    qToLittleEndian<quint32>(quint32(payload.size()), h + 12);
    qToLittleEndian<quint32>(crc32(payload.constData(), payload.size()), h + 16);
    // Computed last, because it also covers the payload checksum just stored at 16.
    qToLittleEndian<quint32>(crc32(h, 20), h + 20);
    memcpy(h + headerSize, payload.constData(), payload.size());

    const off_t base = off_t(slot) * slotSize;
    for (qint64 done = 0; done < bytes.size();) {
        const ssize_t n = pwrite(m_fd, bytes.constData() + done, size_t(bytes.size() - done), base + done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as an I/O error, or the loop would never end.
        if (n <= 0)
            return fail(QStringLiteral("write"), n < 0 ? errno : EIO);
        done += n;
    }
    if (fdatasync(m_fd) != 0)
        return fail(QStringLiteral("sync"), errno);
    // Moved on only after the sync, so a retry after a failure goes to the same slot and spares
    // the last synced payload.
    m_latestSlot = slot;
    m_latestSequence = sequence;
    m_errorText.clear();
    return true;
}

// A journal never written answers true with an empty payload; on failure the payload is empty too.
bool CountJournal::read(QByteArray *payload)
{
    payload->clear();
    if (m_fd < 0) {
        m_errorText = QStringLiteral("%1: not open").arg(m_path);
        return false;
    }
    Slot slot[2];
    for (int i = 0; i < 2; ++i) {
        QByteArray bytes(slotSize, Qt::Uninitialized);
        qint64 done = 0;
        while (done < slotSize) {
            const ssize_t n = pread(m_fd, bytes.data() + done, size_t(slotSize - done), off_t(i) * slotSize + done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(QStringLiteral("read"), errno);
            // End of file: the slot is cut to what was read and parseSlot() judges it.
            if (n == 0)
                break;
            done += n;
        }
        bytes.truncate(done);
        slot[i] = parseSlot(bytes);
    }
    int latest = -1;
    for (int i = 0; i < 2; ++i) {
        // If slot 0 was torn while taking sequence 7, slot 1 with 6 wins, and the next write puts
        // 7 into slot 0 again.
        if (slot[i].state == SlotState::Valid && (latest < 0 || slot[i].sequence > slot[latest].sequence))
            latest = i;
    }
    if (latest < 0) {
        // Makes the next write use slot 0 with sequence 1.
        m_latestSlot = 1;
        m_latestSequence = 0;
        if (slot[0].state == SlotState::Blank && slot[1].state == SlotState::Blank) {
            m_errorText.clear();
            return true;
        }
        m_errorText = QStringLiteral("%1: no readable slot, the counts kept there are lost").arg(m_path);
        qCWarning(lcCountJournal).noquote() << m_errorText;
        return false;
    }
    if (slot[1 - latest].state == SlotState::Damaged)
        qCInfo(lcCountJournal).noquote() << m_path << "slot" << 1 - latest << "torn, reading slot" << latest;
    m_latestSlot = latest;
    m_latestSequence = slot[latest].sequence;
    *payload = slot[latest].payload;
    m_errorText.clear();
    return true;
}
