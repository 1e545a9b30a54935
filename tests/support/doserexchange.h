#pragma once

#include "device.h"
#include "w250.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <functional>

// Sends a read (or lets send() write) and waits for the doser's answer to that code.
inline bool exchange(W250 &doser, int code, int param, const std::function<void()> &send = {})
{
    QSignalSpy answers(&doser, &Device::hasGotDeviceAnswer);
    if (send)
        send();
    else
        doser.getDeviceData(quint8(code), quint8(param));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 2000) {
        for (const QList<QVariant> &a : std::as_const(answers))
            if (a.at(0).toInt() == code && a.at(1).toInt() == param)
                return true;
        answers.wait(50);
    }
    return false;
}
