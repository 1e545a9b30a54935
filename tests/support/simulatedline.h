#pragma once

#include "dosermodel.h"
#include "kvel21link.h"
#include "kvel21packet.h"
#include "lineresponder.h"
#include "ptypair.h"
#include "scriptedpeer.h"
#include "serialport.h"

#include <QHash>
#include <QList>

#include <atomic>
#include <memory>
#include <mutex>

// The simulator's doser (address 1, answering at once) on the master side of
// a pty, in this process; the panel's port on the slave side, and its link.
class SimulatedLine
{
public:
    SimulatedLine()
    {
        responder.setTiming(0, 0);
        port.open(pty.slavePath());
        port.setReadTimeout(70);
        peer = std::make_unique<ScriptedPeer>(pty.masterFd(),
                                              [this](const QByteArray &frame) { return answer(frame); });
    }
    ~SimulatedLine()
    {
        link.stop();
        peer.reset();
        port.close();
    }

    // Makes reads of code/param answer raw instead of the model (values the model refuses).
    void force(int code, int param, quint32 raw)
    {
        std::lock_guard<std::mutex> guard(mutex);
        forced.insert(code * 256 + param, raw);
    }
    double stored(int code, int param)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return model.storedValue(code, param);
    }
    // The next `count` reads of code/param go unanswered (-1: all of them).
    void dropReads(int code, int param, int count)
    {
        std::lock_guard<std::mutex> guard(mutex);
        dropped.insert(code * 256 + param, count);
    }
    void putWeight(double x)
    {
        std::lock_guard<std::mutex> guard(mutex);
        model.putWeight(x);
    }
    // False when the model refuses the value.
    bool store(int code, int param, double v)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return model.setStoredValue(code, param, v);
    }

    QList<KVEL21DataPacket> requests(bool writesOnly = false) const
    {
        QList<KVEL21DataPacket> result;
        for (const QByteArray &frame : peer->requests()) {
            KVEL21DataPacket p;
            p.decodeFrame(reinterpret_cast<const quint8 *>(frame.constData()), int(frame.size()));
            if (!writesOnly || (p.zerobyte & DataWTS))
                result.append(p);
        }
        return result;
    }

    PtyPair pty;
    SerialPort port;
    // What the devices of a test talk through; made with the port, as its owner does.
    KVEL21Link link{&port};
    std::atomic<bool> silent{false};

private:
    PeerAnswer answer(const QByteArray &frame)
    {
        if (silent)
            return {};
        std::lock_guard<std::mutex> guard(mutex);
        KVEL21DataPacket request;
        request.decodeFrame(reinterpret_cast<const quint8 *>(frame.constData()), int(frame.size()));
        const int key = request.code * 256 + request.index;
        const int drops = dropped.value(key);
        if (drops != 0 && !(request.zerobyte & DataWTS)) {
            if (drops > 0)
                dropped.insert(key, drops - 1);
            return {};
        }
        if (forced.contains(key) && !(request.zerobyte & DataWTS)) {
            KVEL21DataPacket reply = ScriptedPeer::acknowledge(frame, forced.value(key));
            reply.status = model.statusByte();
            return {{0, ScriptedPeer::reply(reply)}};
        }
        QVector<OutChunk> out;
        responder.receive(frame, 0, out);
        PeerAnswer result;
        for (const OutChunk &chunk : out)
            result.append({0, chunk.bytes});
        return result;
    }

    DoserModel model{7};
    LineResponder responder{&model, 1};
    std::mutex mutex;
    QHash<int, quint32> forced;
    QHash<int, int> dropped;
    std::unique_ptr<ScriptedPeer> peer;
};
