#include "eventwait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

void waitProcessingEvents(int ms, QEventLoop::ProcessEventsFlags flags)
{
    if (ms <= 0)
        return;
    QElapsedTimer clock;
    clock.start();
    do {
        QCoreApplication::processEvents(flags);
        if (clock.elapsed() < ms)
            QThread::msleep(1); // do not spin a core while nothing happens
    } while (clock.elapsed() < ms);
}
