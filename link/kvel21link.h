#pragma once

#include "kvel21packet.h"
#include "serialschedule.h"

// A link that speaks KVEL21: 18-byte request frames, 12-byte replies.
// Every device owns one; all of them share the one SerialPort.
class KVEL21Link : public SerialSchedule
{
    Q_OBJECT
public:
    explicit KVEL21Link(SerialPort *port, QObject *parent = nullptr);
    ~KVEL21Link() override;

public slots:
    // 1 when the frame is on its way, 0 in SLAVE mode, -3 port closed,
    // -8 gate busy for longer than sendGateTimeout(). Blocks at most that long.
    qint8 sendCommandPacket(KVEL21DataPacket dataPacket);

signals:
    // position: 1-based among the packets of the transaction, 0 for the
    // no-answer packet; expected: the request's replyCount.
    void replyPacketReceived(KVEL21DataPacket packet, quint32 position, quint32 expected);

protected:
    void dispatchReplies(const quint8 *buffer, quint16 size, quint32 count, quint32 expected) override;
    void readByte(quint32 &received, quint32 &missing) override;

private:
    quint8 m_frame[KVEL21FrameSize] = {};
    quint8 m_reply[KVEL21ReplySize] = {};
    KVEL21DataPacket m_scratch;
    KVEL21DataPacket lastRequest;
};
