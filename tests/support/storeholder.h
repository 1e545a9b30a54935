#pragma once

#include <QProcess>
#include <QString>

// Another program holding the batch store: a process of its own opens the
// file, takes it with BEGIN EXCLUSIVE (waiting out the panel's own short
// transactions) and commits after holdMs, as a second program writing a long
// transaction would. Every statement of the panel's meanwhile meets the lock
// past its busy time-out.
//
// The process is the test program run with storeHolderArgument, whose main()
// hands it to runStoreHolder().
inline constexpr char storeHolderArgument[] = "--hold-store";

class StoreHolder
{
public:
    StoreHolder(const QString &storePath, int holdMs);
    ~StoreHolder(); // a holder still running is killed: its transaction goes
    StoreHolder(const StoreHolder &) = delete;
    StoreHolder &operator=(const StoreHolder &) = delete;

    // Starts it and waits until it holds the file; false with errorText().
    bool start();
    bool isHolding() const { return m_held && m_process.state() == QProcess::Running; }
    // Its commit and exit; true once it committed.
    bool waitForRelease(int boundMs);
    QString errorText() const { return m_error; }

private:
    QString m_storePath;
    int m_holdMs;
    QProcess m_process;
    bool m_held = false;
    QString m_error;
};

// The holding process: "held" on standard output once BEGIN EXCLUSIVE is
// taken, "released" after the commit; 0 when both went.
int runStoreHolder(const char *storePath, int holdMs);
