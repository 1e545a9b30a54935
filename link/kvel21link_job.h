#pragma once

// One request as the link carries it; shared by the two halves of KVEL21Link.
#include "kvel21link.h"

#include <chrono>

struct KVEL21Link::Job
{
    static constexpr int initialCapacity = 128;

    static qint64 monotonicMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Set by the caller's side; the context is only looked at in the link's thread.
    QPointer<QObject> context;
    KVEL21Completion done;
    quint8 frame[KVEL21FrameSize] = {};
    KVEL21DataPacket sent; // decoded from the frame
    qint64 queuedAt = 0;   // monotonicMs()
    qint64 sentAt = 0;     // ms since the epoch, for the monitor
    bool patient = false;
    bool toMonitor = false;
    int watchId = 0;           // a watch's read, not a queued request
    // A watch's replies are collected then, not as they come (none: at once).
    std::chrono::steady_clock::time_point collectAt{};
    bool watchChanged = false; // its answer ends the watch and goes to the watcher
    // A port setting, not a request: its outcome is answer.linkStatus, its
    // message in answer.messages.
    PortSetting setting = PortSetting::None;
    int settingValue = 0;
    QString portName;

    // Filled by the worker.
    KVEL21Answer answer;
    bool traced = false;
    QByteArray written;
    QByteArray read;

    // Ready for the next request; what it allocated stays for that one.
    void reset()
    {
        context.clear();
        done = nullptr;
        if (toMonitor)
            answer.exchange = KVEL21Exchange();
        toMonitor = false;
        patient = false;
        watchId = 0;
        watchChanged = false;
        setting = PortSetting::None;
        portName.clear();
        collectAt = {};
        traced = false;
        written.clear();
        read.clear();
        answer.outcome = KVEL21Answer::Refused;
        answer.linkStatus = 1;
        answer.messages.clear();
        for (int i = 0; i < answer.count; ++i)
            answer.errors[i].clear();
        answer.count = 0;
        answer.monitored = false;
    }
};
