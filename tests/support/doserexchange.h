#pragma once

#include "kvel21device.h"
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

// Runs the device's read-everything walk to its end, as the panel does when
// the connection comes up. False when no walk started or it did not end.
inline bool walkParameters(KVEL21Device &device, bool force = false)
{
    QSignalSpy ended(&device, &KVEL21Device::parametersWalkEnded);
    return device.updateAllInformation(force) && (!ended.isEmpty() || ended.wait(20000));
}
