/*
 * Turns received bytes into timed reply chunks: bytes are gathered into a frame, the complete
 * frame is decoded, filtered by address and silence, run on the model, and the encoded answer is
 * altered by the armed faults and given its line times. The setters just leave a mark in the
 * members, which handleFrame acts on when a matching request or answer passes through. The model
 * runs before an answer is muted or spoiled, so a command has reached it even when the master gets
 * no usable reply. No clock is read here: the caller supplies the time, and out is appended to,
 * not cleared.
 */
#include "lineresponder.h"

#include "dosermodel.h"
#include "w250commandtable.h"

#include <algorithm>
#include <cmath>

namespace {

// A packet's value as the command table says it is packed.
QString valueText(const W250CommandInfo *c, const KVEL21DataPacket &p)
{
    // Without a table entry the value is shown as an integer. Otherwise data3 gives the number of
    // decimals: 12.5 with data3 = 2 prints as 12.50.
    if (c && c->dataType != W250DataTypeInteger)
        return QString::number(p.fixedValue(), 'f', p.data3);
    return QString::number(p.integerValue());
}

} // namespace

LineResponder::LineResponder(DoserModel *model, int address)
    : m_model(model)
    , m_address(address)
{
}

void LineResponder::setTiming(int baud, int turnaroundMs)
{
    // Baud 0 switches off the turnaround as well, because handleFrame adds it in the same baud > 0
    // branch as the wire time.
    m_baud = baud > 0 ? baud : 0;
    m_turnaroundMs = turnaroundMs > 0 ? turnaroundMs : 0;
}

void LineResponder::silenceRequests(int count)
{
    m_silenceCount = count > 0 ? count : 0;
}

void LineResponder::silenceUntil(qint64 untilUs)
{
    // An absolute time on the clock that receive gets as nowUs; a time already past ends a running
    // silence.
    m_silenceUntilUs = untilUs;
}

void LineResponder::armGarbage(int count)
{
    m_garbage = count > 0 ? count : garbageDefault;
}

void LineResponder::armBadCrc()
{
    m_badCrc = true;
}

void LineResponder::armSplit(int ms)
{
    // -1 means not armed, so a negative delay becomes 0, which still splits the answer but makes
    // both parts due at the same time.
    m_splitMs = ms >= 0 ? ms : 0;
}

void LineResponder::muteNextUnload()
{
    m_muteUnload = true;
}

void LineResponder::armEcho(int ms, int percent)
{
    m_echoMs = std::clamp(ms, 0, maxEchoMs);
    m_echoPercent = std::clamp(percent, 0, 100);
}

void LineResponder::echoOff()
{
    m_echoMs = -1;
    m_echoPercent = 0;
}

QStringList LineResponder::armedFaults() const
{
    QStringList faults;
    if (m_muteUnload)
        faults << QStringLiteral("mute-unload");
    if (m_echoMs >= 0 && m_echoPercent > 0)
        faults << QStringLiteral("echo %1 ms %2 %").arg(m_echoMs).arg(m_echoPercent);
    else if (m_echoMs >= 0)
        faults << QStringLiteral("echo %1 ms").arg(m_echoMs);
    return faults;
}

int LineResponder::takeEcho()
{
    const int ms = m_echoMs;
    if (ms < 0)
        return -1;
    if (m_echoPercent == 0) {
        m_echoMs = -1;
        return ms;
    }
    // The draw is 0 to 99, so 25 percent hits on 0 to 24 and 100 percent on every draw. A one-shot
    // echo returns before this and leaves the seeded sequence where it was.
    return int(m_echoRandom() % 100) < m_echoPercent ? ms : -1;
}

void LineResponder::placeStrayCopies(QVector<OutChunk> &out) const
{
    // Only forward: each move ends past the chunk it met, so no chunk is met twice.
    for (int i = 0; i < out.size(); ++i) {
        if (!out.at(i).stray)
            continue;
        OutChunk &copy = out[i];
        // At least 1 us: at baud 0 the wire time is 0, a moved copy would end at the same instant
        // as the chunk it met, and the equal-time test below would move it forever.
        const qint64 wire = std::max<qint64>(1, wireTimeUs(int(copy.bytes.size()), m_baud));
        for (bool moved = true; moved;) {
            moved = false;
            for (int j = 0; j < out.size(); ++j) {
                const OutChunk &other = out.at(j);
                if (j == i || (other.stray && j > i))
                    continue; // a later copy gives way to this one in its turn
                // Touching intervals do not overlap. With an answer on the line from 1000 to 1869
                // and a copy from 1131 to 2000, the copy moves to 1869 to 2738 and then fits. The
                // equal-time test catches baud 0, where intervals are empty and cannot overlap.
                const bool overlaps = copy.busyFromUs < other.dueUs && other.busyFromUs < copy.dueUs;
                if (overlaps || copy.dueUs == other.dueUs) {
                    copy.dueUs = other.dueUs + wire;
                    copy.busyFromUs = copy.dueUs - wire;
                    moved = true;
                }
            }
        }
    }
}

qint64 LineResponder::wireTimeUs(int count, int baud)
{
    if (baud <= 0 || count <= 0)
        return 0;
    // The product needs 64 bits: from 215 bytes on it exceeds a 32-bit int. Adding baud - 1 rounds
    // up, so 10 bytes at 115200 baud take 869 us, not 868.
    const qint64 bits = qint64(count) * 10 * 1000000;
    return (bits + baud - 1) / baud;
}

bool LineResponder::isAddressedTo(const KVEL21DestAddressPacket &address, int own)
{
    const quint8 destination = address.destination();
    return destination != 0 && destination == own;
}

void LineResponder::receive(const QByteArray &bytes, qint64 nowUs, QVector<OutChunk> &out)
{
    // Tested once per call, as all bytes of a call share nowUs. The age counts from the address
    // header, not from the last byte received.
    if (m_filled > 0 && nowUs - m_frameStartUs > staleFrameUs)
        m_filled = 0;
    for (char ch : bytes) {
        const quint8 b = quint8(ch);
        if ((b & 0xC0) == 0x80) {
            // An address header always starts a new frame; a cut-off one is dropped.
            m_frame[0] = b;
            m_filled = 1;
            m_frameStartUs = nowUs;
            continue;
        }
        if (m_filled == 0)
            continue; // noise, or another slave's reply on a shared line
        // The top two bits tell the bytes apart: 10 starts a frame, 11 is the data header and
        // belongs right after the address part, and a clear bit 7 is content. A byte of the wrong
        // kind for its position drops the frame, and the search goes on at the next header.
        const bool wantHeader = m_filled == KVEL21AddressSize;
        if (wantHeader ? (b & 0xC0) != 0xC0 : (b & 0x80) != 0) {
            m_filled = 0;
            continue;
        }
        m_frame[m_filled++] = b;
        if (m_filled == KVEL21FrameSize) {
            handleFrame(nowUs, out);
            m_filled = 0;
        }
    }
}

void LineResponder::handleFrame(qint64 nowUs, QVector<OutChunk> &out)
{
    KVEL21DataPacket request;
    if (request.decodeFrame(m_frame, KVEL21FrameSize) != KVEL21FrameSize) {
        trace(QStringLiteral(".. frame ignored: checksum or format"));
        return;
    }
    if (request.zerobyte & DataCS)
        return; // an acknowledgement, not a request
    if (!isAddressedTo(request.address, m_address)) {
        if (!m_siblings.contains(request.address.destination()))
            trace(describeRequest(request) + QStringLiteral(" (not ours)"));
        return;
    }
    // Silence comes after the address check, so requests to other dosers do not use up the count,
    // and before the model, so a silenced write is not carried out. A counted request is used up
    // even while the timed silence runs.
    if (m_silenceCount > 0) {
        --m_silenceCount;
        trace(describeRequest(request) + QStringLiteral(" (silenced)"));
        return;
    }
    if (nowUs < m_silenceUntilUs) {
        trace(describeRequest(request) + QStringLiteral(" (silenced)"));
        return;
    }
    trace(describeRequest(request));

    KVEL21DataPacket reply;
    m_model->handleRequest(request, reply);
    const bool write = request.zerobyte & DataWTS;
    if (write && m_model->lastWriteIgnored())
        trace(QStringLiteral(".. not carried out"));
    // Leaving here keeps an armed noise, checksum, split or echo fault for the next answer that is
    // really sent.
    if (write && request.code == 38 && request.index == 0 && m_muteUnload) {
        m_muteUnload = false;
        trace(QStringLiteral(".. unload carried out, no answer"));
        return;
    }
    const bool relayed = request.address.zerobyte & AddressSubL;
    reply.zerobyte = quint8(0xC0 | DataCS | (relayed ? DataSubL : 0));
    reply.ao = quint8(m_address);

    const int count = request.address.replyCount();
    const bool service = request.address.zerobyte & AddressMD;
    QByteArray answer;
    quint8 packet[KVEL21ReplySize];
    // The request sets how many copies of the reply go out back to back; for a service request the
    // first one alone carries DataSD.
    for (int i = 0; i < count; ++i) {
        KVEL21DataPacket p = reply;
        if (service && i == 0)
            p.zerobyte |= DataSD;
        p.encodeReply(packet);
        answer.append(reinterpret_cast<const char *>(packet), KVEL21ReplySize);
    }
    if (answer.isEmpty())
        return;
    trace(describeReply(reply) + (count > 1 ? QStringLiteral(" x%1").arg(count) : QString()));

    if (m_badCrc) {
        // Must come before the noise is prepended, as the index counts from the start of the
        // answer. It hits the last byte of the first packet; further copies stay intact.
        answer[KVEL21ReplySize - 1] = char(answer[KVEL21ReplySize - 1] ^ 0x01);
        m_badCrc = false;
        trace(QStringLiteral(".. checksum broken"));
    }
    if (m_garbage > 0) {
        QByteArray noise;
        for (int i = 0; i < m_garbage; ++i)
            noise.append(char(1 + m_noise() % 0x7F)); // no bit 7: never a packet start
        answer.prepend(noise);
        trace(QStringLiteral(".. %1 noise bytes first").arg(m_garbage));
        m_garbage = 0;
    }

    qint64 due = nowUs;
    if (m_baud > 0) {
        // On a real line the last request byte came about now; on a
        // pseudo-terminal the whole frame came at once, long before a wire
        // could have carried it.
        due = std::max(nowUs, m_frameStartUs + wireTimeUs(KVEL21FrameSize, m_baud));
        due += qint64(m_turnaroundMs) * 1000 + wireTimeUs(int(answer.size()), m_baud);
    }
    // Going back from the end by the wire time gives the start of the line's use; at baud 0 both
    // are nowUs.
    const qint64 answerFrom = due - wireTimeUs(int(answer.size()), m_baud);
    qint64 answerEnd = due;
    if (m_splitMs >= 0) {
        answerEnd = due + qint64(m_splitMs) * 1000;
        // The line stays taken through the pause: a copy must not fall into it.
        out.append({due, answer.left(splitAt), answerFrom});
        out.append({answerEnd, answer.mid(splitAt), due});
        trace(QStringLiteral(".. split, second part %1 ms later").arg(m_splitMs));
        m_splitMs = -1;
    } else {
        out.append({due, answer, answerFrom});
    }
    const int echoMs = takeEcho();
    if (echoMs >= 0) {
        // The copy is timed from the end of the last part, so it follows a split answer too. It
        // repeats the noise and the broken checksum but goes out in one piece.
        const qint64 copyDue = answerEnd + qint64(echoMs) * 1000 + wireTimeUs(int(answer.size()), m_baud);
        out.append({copyDue, answer, copyDue - wireTimeUs(int(answer.size()), m_baud), true});
        trace(QStringLiteral(".. sent again %1 ms later").arg(echoMs));
    }
    // Runs over all of out, so a stray copy still queued there also gives way to the answer just
    // added. Times change but the list order does not, so the chunks need not be sorted by dueUs.
    placeStrayCopies(out);
}

void LineResponder::trace(const QString &line) const
{
    if (m_trace)
        m_trace(line);
}

QString LineResponder::describeRequest(const KVEL21DataPacket &p) const
{
    const auto &a = p.address;
    QString line = QStringLiteral("-> [%1.%2.%3.%4%5] ")
                       .arg(a.addr[0]).arg(a.addr[1]).arg(a.addr[2]).arg(a.addr[3])
                       .arg(a.zerobyte & AddressSubL ? QStringLiteral(" relayed") : QString());
    // Null for a code the table does not have; valueText and the name below both allow for that.
    const W250CommandInfo *c = findW250Command(p.code, p.index);
    if (p.zerobyte & DataWTS) {
        line += QStringLiteral("write %1/%2 = %3").arg(p.code).arg(p.index).arg(valueText(c, p));
    } else {
        line += QStringLiteral("read %1/%2").arg(p.code).arg(p.index);
    }
    line += QStringLiteral(" from %1").arg(p.ao);
    line += c ? QStringLiteral(" (%1)").arg(QLatin1String(c->name)) : QStringLiteral(" (unknown code)");
    return line;
}

QString LineResponder::describeReply(const KVEL21DataPacket &p) const
{
    const W250CommandInfo *c = findW250Command(p.code, p.index);
    return QStringLiteral("<- %1/%2 = %3 status 0x%4 %5 %6")
        .arg(p.code).arg(p.index).arg(valueText(c, p))
        .arg(p.status, 2, 16, QLatin1Char('0'))
        .arg(p.status & 0x80 ? QStringLiteral("error") : QStringLiteral("phase"))
        .arg(p.ntxt);
}
