#include "kvel21link.h"

#include "tracelog.h"

#include <QDateTime>

#include <algorithm>
#include <cstring>

namespace {

QString decodeErrorMessage(int code)
{
    return code >= -4 && code <= -1 ? QStringLiteral("Ошибка: ") + KVEL21Link::decodeErrorText(code) : QString();
}

QString decodeErrorLog(int code)
{
    return code >= -4 && code <= -1 ? QStringLiteral("KVEL21Link ") + KVEL21Link::decodeErrorText(code) + QLatin1Char('\n')
                                    : QString();
}

} // namespace

QString KVEL21Link::decodeErrorText(int result)
{
    switch (result) {
    case -4: return QStringLiteral("неверная контрольная сумма");
    case -3: return QStringLiteral("старший бит не занулен");
    case -2: return QStringLiteral("биты 8 и 7 пакета подтверждения не взведены");
    default: return QStringLiteral("неверный размер пакета");
    }
}

KVEL21DataPacket KVEL21Link::noAnswerPacket(const KVEL21DataPacket &request)
{
    KVEL21DataPacket p = request;
    p.ao = request.address.addr[0];
    p.status = 0;
    p.data0 = p.data1 = p.data2 = p.data3 = 0;
    if (request.address.zerobyte & AddressSubL) {
        p.zerobyte |= DataCS | DataSubL;
        p.code = 30;
        p.index = 0;
    } else {
        p.zerobyte |= DataCS;
        p.ntxt = 0;
        p.status = 0x80;
    }
    p.replyCount = 0;
    p.replyKind = 2;
    return p;
}

KVEL21Link::KVEL21Link(SerialPort *port, QObject *parent)
    : SerialSchedule(port, parent)
{
    registerKVEL21MetaTypes();
    qRegisterMetaType<KVEL21Exchange>("KVEL21Exchange");
}

KVEL21Link::~KVEL21Link()
{
    logLine(QStringLiteral("\n ~KVEL21Link() begin"));
    stopThread();
    // readByte and dispatchReplies live in this part of the object: the
    // worker must be gone before it is.
    joinWorker();
    logLine(QStringLiteral("\n ~KVEL21Link() end"));
}

qint8 KVEL21Link::sendCommandPacket(KVEL21DataPacket dataPacket)
{
    if (mode() == SLAVE)
        return 0;
    dataPacket.encodeFrame(m_frame);
    // A port lost with its device still takes requests: they end as no
    // answer until it is back.
    if (!isPortUsable()) {
        message(QStringLiteral("Ошибка: порт не открыт"));
        setLinkStatus(-3);
        return -3;
    }
    if (takeGate() != 1)
        return -8;
    if (monitored())
        m_sentAt = QDateTime::currentMSecsSinceEpoch();
    submitFrame(m_frame, KVEL21FrameSize, KVEL21ReplySize, dataPacket.replyCount);
    return 1;
}

void KVEL21Link::readByte(quint32 &received, quint32 &missing)
{
    quint8 byte = 0;
    if (readPortByte(&byte) < 1) {
        // One silent read time-out ends the transaction.
        missing = expectedReplies - received;
        return;
    }
    if (rxPos >= rxBuffer.size())
        return;
    if (rxPos == replySize * received) {
        // Between packets only a reply header starts one; anything else is noise.
        if ((byte & 0xC4) == 0xC4)
            rxBuffer[rxPos++] = byte;
        return;
    }
    rxBuffer[rxPos++] = byte;
    received = rxPos / replySize;
    if (!(byte & 0x80))
        return;
    const quint32 slot = replySize * received;
    if ((byte & 0xC4) == 0xC4 && slot < rxBuffer.size()) {
        rxBuffer[slot] = byte; // a new header restarts the packet
        rxPos = slot + 1;
    } else {
        rxPos = slot; // the partial packet is lost
    }
}

void KVEL21Link::dispatchReplies(const quint8 *buffer, quint16 size, quint32 count, quint32 expected)
{
    lastRequest.decodeFrame(txBuffer.data(), txLength);
    Delivery &d = m_delivery;
    d.count = 0;
    d.expected = expected;
    d.monitoring = monitored();
    if (d.monitoring) {
        d.exchange = KVEL21Exchange();
        d.exchange.sentAt = m_sentAt;
        d.exchange.request = QByteArray(reinterpret_cast<const char *>(txBuffer.data()), txLength);
        d.exchange.expected = expected;
        d.exchange.linkStatus = linkStatus();
    }
    if (count == 0 || !buffer) {
        d.packets[0] = noAnswerPacket(lastRequest);
        d.positions[0] = 0;
        d.errors[0].clear();
        d.count = 1;
    } else {
        count = std::min<quint32>(count, maxDelivered);
        if (d.monitoring) {
            d.exchange.replies = QByteArray(reinterpret_cast<const char *>(buffer), qsizetype(count) * size);
            d.exchange.results.reserve(qsizetype(count));
        }
        for (quint32 i = 0; i < count; ++i) {
            std::memcpy(m_reply, buffer + size_t(i) * size, sizeof m_reply);
            KVEL21DataPacket &p = d.packets[d.count];
            p = KVEL21DataPacket();
            const int result = p.decodeReply(m_reply, size);
            if (d.monitoring)
                d.exchange.results.append(result);
            if (result < 0) {
                logLine(QStringLiteral("KVEL21Link Ошибка %1 дешифрования пакета, номер пакета %2\n").arg(result).arg(i));
                const QString text = decodeErrorMessage(result);
                if (text.isEmpty())
                    continue;
                d.errors[d.count] = stamped(text);
                logLine(decodeErrorLog(result));
            } else {
                d.errors[d.count].clear();
                // Replies are not matched by content: what came in the window after
                // our write is ours, stamped with our address for the device to check.
                p.address = lastRequest.address;
                d.positions[d.count] = i + 1;
            }
            ++d.count;
        }
    }
    if (d.monitoring)
        d.exchange.finishedAt = QDateTime::currentMSecsSinceEpoch();
}

void KVEL21Link::handOver(Outcome outcome)
{
    Delivery delivery = std::move(m_delivery);
    // A transaction that never got as far as dispatchReplies delivers nothing.
    m_delivery.count = 0;
    m_delivery.monitoring = false;
    QMetaObject::invokeMethod(
        this, [this, outcome = std::move(outcome), delivery = std::move(delivery)] { deliver(outcome, delivery); },
        Qt::QueuedConnection);
}

void KVEL21Link::deliver(const Outcome &outcome, const Delivery &d)
{
    emitOutcome(outcome);
    for (int i = 0; i < d.count; ++i) {
        if (!d.errors[i].isEmpty())
            emit hasSysMes(d.errors[i]);
        else
            emit replyPacketReceived(d.packets[i], d.positions[i], d.expected);
    }
    if (d.monitoring)
        emit exchangeMonitored(d.exchange);
    emitFinished(outcome);
}
