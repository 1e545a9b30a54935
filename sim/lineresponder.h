#pragma once

#include "kvel21packet.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <random>

class DoserModel;

// Bytes to put on the line at a given time (microseconds of the caller's clock).
// dueUs is when its last byte has left; the line is taken by it from
// busyFromUs on. A stray chunk (an answer's copy no request asked for)
// gives way to every other.
struct OutChunk
{
    qint64 dueUs = 0;
    QByteArray bytes;
    qint64 busyFromUs = 0;
    bool stray = false;
};

// The slave side of the line: finds request frames in the byte stream,
// answers those addressed to this doser and applies the armed line faults.
class LineResponder
{
public:
    LineResponder(DoserModel *model, int address);

    // baud 0 answers at once. Otherwise the request is taken to have needed
    // its own wire time at that rate (10 bits a byte) from its first byte on,
    // and the answer goes out after that, the turnaround and the answer's
    // own wire time: a pseudo-terminal carries bytes at once, a real line does not.
    void setTiming(int baud, int turnaroundMs);
    // Microseconds a line at baud needs for count bytes, rounded up so that
    // the simulator is never faster than the wire.
    static qint64 wireTimeUs(int count, int baud);
    int address() const { return m_address; }

    // Takes received bytes; appends what has to be sent in reply.
    void receive(const QByteArray &bytes, qint64 nowUs, QVector<OutChunk> &out);

    // Line faults, each for the next request(s) or answer.
    void silenceRequests(int count);
    void silenceUntil(qint64 untilUs);
    void armGarbage(int count);
    void armBadCrc();
    void armSplit(int ms);
    // The next unload (38) is carried out, its answer not sent.
    void muteNextUnload();
    // A copy of an answer sent again ms after it: of the next answer only
    // (percent 0), or of each with that probability until echoOff.
    void armEcho(int ms, int percent = 0);
    void echoOff();
    // Seeds the echo's draws, so that a run with --seed repeats.
    void setSeed(quint32 seed) { m_echoRandom.seed(seed); }
    // The armed faults of the above that outlast a request, for status.
    QStringList armedFaults() const;

    void setTrace(std::function<void(const QString &)> sink) { m_trace = std::move(sink); }
    // Addresses of the other dosers served on the same line: their requests
    // are traced by their own responder, not as foreign here.
    void setSiblings(const QList<int> &addresses) { m_siblings = addresses; }

    // A direct request names the doser in addr_0; a relayed one (SubL) ends its
    // route with it (the last non-zero address byte).
    static bool isAddressedTo(const KVEL21DestAddressPacket &address, int own);

    static constexpr qint64 staleFrameUs = 500000; // a frame cut off this long is dropped
    static constexpr int garbageDefault = 7;
    static constexpr int splitAt = 5;              // bytes in the first part of a split answer
    static constexpr int maxEchoMs = 1000;

private:
    void handleFrame(qint64 nowUs, QVector<OutChunk> &out);
    // The delay of this answer's copy, or -1 for none.
    int takeEcho();
    // Moves each stray copy out of the line time of every other chunk, to
    // right after it: the copy must not cut into an answer on the wire.
    void placeStrayCopies(QVector<OutChunk> &out) const;
    void trace(const QString &line) const;
    QString describeRequest(const KVEL21DataPacket &p) const;
    QString describeReply(const KVEL21DataPacket &p) const;

    DoserModel *m_model;
    int m_address;
    int m_baud = 115200;
    int m_turnaroundMs = 1;

    quint8 m_frame[KVEL21FrameSize] = {};
    int m_filled = 0;
    qint64 m_frameStartUs = 0;

    int m_silenceCount = 0;
    qint64 m_silenceUntilUs = 0;
    int m_garbage = 0;
    bool m_badCrc = false;
    int m_splitMs = -1;
    bool m_muteUnload = false;
    int m_echoMs = -1;             // -1: no echo armed
    int m_echoPercent = 0;         // 0: the next answer only

    QList<int> m_siblings;
    std::function<void(const QString &)> m_trace;
    std::minstd_rand m_noise{12345};
    std::minstd_rand m_echoRandom{1};
};
