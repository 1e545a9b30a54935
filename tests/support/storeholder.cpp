/*
 * Lets a test face a store that another process has locked, by running the test program a second
 * time as the lock holder. start() launches that process with the store path and hold time, and
 * runStoreHolder() does the work inside it. The result comes back as lines on standard output and
 * an exit code: "held" once the lock is taken, "released" after the commit, or a line with the
 * error. start() must have succeeded before waitForRelease() can report a commit.
 */
#include "storeholder.h"

#include <QCoreApplication>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Long enough to wait out any write of the panel's, short of the test's bounds.
constexpr int holderBusyMs = 10000;
// Bounds each single wait for output in start(), not the start as a whole.
constexpr int startBoundMs = 20000;

} // namespace

StoreHolder::StoreHolder(const QString &storePath, int holdMs) : m_storePath(storePath), m_holdMs(holdMs)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

StoreHolder::~StoreHolder()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

bool StoreHolder::start()
{
    m_process.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(storeHolderArgument), m_storePath, QString::number(m_holdMs)});
    // A read may bring only part of a line, so the loop waits again until a full one is there. The
    // second condition still picks up a line already buffered when the wait itself fails.
    while (m_process.waitForReadyRead(startBoundMs) || m_process.canReadLine()) {
        if (!m_process.canReadLine())
            continue;
        const QByteArray line = m_process.readLine().trimmed();
        if (line == "held") {
            m_held = true;
            return true;
        }
        m_error = QString::fromUtf8(line);
        return false;
    }
    m_error = QStringLiteral("no \"held\" from the holder: ") + QString::fromUtf8(m_process.readAllStandardError());
    return false;
}

bool StoreHolder::waitForRelease(int boundMs)
{
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(boundMs)) {
        m_error = QStringLiteral("the holder did not end");
        return false;
    }
    const bool released = m_process.readAllStandardOutput().contains("released") && m_process.exitCode() == 0;
    if (!released)
        m_error = QString::fromUtf8(m_process.readAllStandardError());
    m_held = false;
    return released;
}

int runStoreHolder(const char *storePath, int holdMs)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(storePath, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::printf("open: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_busy_timeout(db, holderBusyMs);
    // In the rollback journal's mode the exclusive lock is taken at once: no reader or writer gets in.
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::printf("begin: %s\n", sqlite3_errmsg(db));
        return 2;
    }
    std::printf("held\n");
    // Output to a pipe is buffered, so without the flush "held" would reach start() only at exit,
    // when the lock is gone.
    std::fflush(stdout);
    // The length of the other program's transaction: the fault itself, not a wait for an event.
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    const bool committed = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (committed)
        std::printf("released\n");
    else
        std::printf("commit: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return committed ? 0 : 3;
}
