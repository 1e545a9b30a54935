#pragma once

#include "kvel21packet.h"
#include "serialschedule.h"

#include <QByteArray>
#include <QList>
#include <QMetaMethod>

// One transaction as it went over the wire, for a bus monitor.
struct KVEL21Exchange
{
    qint64 sentAt = 0;    // ms since the epoch when the frame was handed to the worker
    qint64 finishedAt = 0; // ms since the epoch when the replies had been decoded
    QByteArray request;   // the 18-byte frame
    QByteArray replies;   // the reply packets as framed, 12 bytes each
    QList<int> results;   // decodeReply's result per packet: 12, or -1..-4
    quint32 expected = 0; // the request's replyCount
    int linkStatus = 1;   // -5: the frame did not go out whole, nothing was read
};
Q_DECLARE_METATYPE(KVEL21Exchange)

// A link that speaks KVEL21: 18-byte request frames, 12-byte replies.
// Every device owns one; all of them share the one SerialPort.
class KVEL21Link : public SerialSchedule
{
    Q_OBJECT
public:
    // What a device gets when nothing answered its request, so that it can
    // count missed answers like any other reply.
    static KVEL21DataPacket noAnswerPacket(const KVEL21DataPacket &request);
    // Why decodeReply refused a block (its result, -4..-1), for the operator.
    static QString decodeErrorText(int result);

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
    // After each transaction, in the link's thread, and only while something
    // is connected: links nobody monitors pay no copy for it.
    void exchangeMonitored(KVEL21Exchange exchange);

protected:
    void dispatchReplies(const quint8 *buffer, quint16 size, quint32 count, quint32 expected) override;
    void handOver(Outcome outcome) override;
    void readByte(quint32 &received, quint32 &missing) override;

private:
    // At most five replies and the restart slot, or the no-answer packet.
    static constexpr int maxDelivered = 6;
    // One transaction's replies as decoded in the worker: per block either
    // a packet (error empty) or the operator message of its decode failure.
    struct Delivery
    {
        KVEL21DataPacket packets[maxDelivered];
        quint32 positions[maxDelivered] = {};
        QString errors[maxDelivered];
        int count = 0;
        quint32 expected = 0;
        bool monitoring = false;
        KVEL21Exchange exchange;
    };
    void deliver(const Outcome &outcome, const Delivery &delivery);

    bool monitored() const { return isSignalConnected(m_monitorSignal); }

    const QMetaMethod m_monitorSignal = QMetaMethod::fromSignal(&KVEL21Link::exchangeMonitored);
    qint64 m_sentAt = 0;
    quint8 m_frame[KVEL21FrameSize] = {};
    quint8 m_reply[KVEL21ReplySize] = {};
    KVEL21DataPacket lastRequest;
    Delivery m_delivery; // the worker's; moved into the hand-off
};
