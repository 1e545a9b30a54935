#pragma once

#include "kvel21link.h"

#include <QObject>
#include <QTest>

// The outcome of a port setting queued on a link, as a test waits for it:
//
//     SettingOutcome rate;
//     link.setBaudRate(9600, &rate, rate.done());
//     QCOMPARE(rate.wait(), 1);
//
// It is the setting's context: once it is gone, nothing more reaches it.
class SettingOutcome : public QObject
{
public:
    KVEL21SettingDone done()
    {
        return [this](int status) {
            m_status = status;
            ++m_calls;
        };
    }
    // The outcome, with the event loop running until it came; 0 when none
    // came within timeoutMs (a setting's outcome is never 0).
    int wait(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([this] { return m_calls > 0; }, timeoutMs) ? m_status : 0;
    }
    bool arrived() const { return m_calls > 0; }
    int calls() const { return m_calls; }

private:
    int m_status = 0;
    int m_calls = 0;
};
