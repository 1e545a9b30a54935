#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryFile>

// The process's standard error goes to a file while this lives (or until
// take()): the code's log lines can then be read back.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Ends the capture and returns what was written meanwhile.
    QByteArray take();
    QString text() { return QString::fromUtf8(take()); }

private:
    void restore();
    QTemporaryFile m_file;
    int m_saved = -1;
};
