#pragma once

#include <QString>
#include <termios.h>

// One serial port in blocking mode, 8N1, no flow control, RTS raised while
// sending where the driver can do it. Shared by every link; has no lock.
class SerialPort
{
public:
    explicit SerialPort(const QString &name = QString());
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    bool open(const QString &name);
    bool close();

    int read(void *buffer, int count);
    int write(const void *buffer, int count);

    bool setBaudRate(int rate);
    bool setReadTimeout(int ms);
    bool setWriteTimeout(int ms);
    int baudRate() const;
    int readTimeout() const;
    int writeTimeout() const;

    bool abortReads();
    bool clearInput();
    bool abortWrites();
    bool clearOutput();
    bool clearBuffers();

    bool isOpen() const { return m_isOpen; }
    QString name() const { return m_name; }

    // "COMn" is /dev/ttyS<n-1> unless BATCHPANEL_COMn names another path;
    // a name starting with "/" is a path already.
    static QString devicePath(const QString &name);

private:
    QString m_name;
    int m_readTimeout = 100;
    int m_writeTimeout = 100;
    int m_baudRate = 115200;
    bool m_isOpen = false;
    int m_fd = -1;
    termios m_tio{};
    termios m_savedTio{};
    int m_appliedReadTimeout = 100;
    int m_appliedWriteTimeout = 100;
    int m_lastRead = 0;
    int m_lastWritten = 0;
    // Driver error counters at the last check, to notice new line errors.
    int m_frameErrors = 0;
    int m_overruns = 0;
    int m_parityErrors = 0;
    int m_brkErrors = 0;
    int m_bufOverruns = 0;
};
