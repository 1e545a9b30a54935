#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal pair in raw mode. The code under test opens slavePath()
// as its serial port; the test (or a ScriptedPeer) talks through masterFd().
// The fixture keeps a slave descriptor of its own open, so the master side
// does not see a hang-up while the port under test is closed and reopened.
class PtyPair
{
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return m_master >= 0; }
    int masterFd() const { return m_master; }
    int slaveFd() const { return m_slave; }
    QString slavePath() const { return m_slavePath; }

    // Writes everything or returns false.
    bool writeMaster(const QByteArray &bytes);
    // Returns as soon as count bytes came, or what came within timeoutMs.
    QByteArray readMaster(int count, int timeoutMs);
    // Drops whatever the code under test has written so far.
    void drainMaster();
    // The far end goes away: writes on the slave side fail from then on.
    // Stop a ScriptedPeer first: its poll() holds the master open meanwhile.
    void closeMaster();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};
