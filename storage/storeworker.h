#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class BatchStore;

// What a store call answered: SQLite's reason when it failed.
struct StoreAnswer
{
    bool ok = true;
    int code = 0;
    QString errorText;
};

// The batch store on a thread of its own. Every call runs there, in the
// order it was asked, and its answer comes back as a queued call on the
// asker's thread: a store another process holds, or a slow disk, delays the
// answers and never the screen. Nothing holds a transaction between calls,
// so each call is what BatchStore's own call is.
class StoreWorker : public QObject
{
    Q_OBJECT

public:
    explicit StoreWorker(QObject *parent = nullptr);
    // Runs what was asked before, then ends the thread; waits at most stopWaitMs.
    ~StoreWorker() override;

    // Opens the store at path on the worker (BatchStore's constructor); the
    // calls after it use that store, until the next open or close.
    void open(const QString &path);
    void close();

    // Runs job with the store on the worker; then, unless context is gone by
    // then, runs on context's thread with job's result. job must not touch
    // anything of the asker's: it gets copies.
    template <typename T>
    void call(QObject *context, std::function<T(BatchStore &)> job, std::function<void(const T &)> then)
    {
        QPointer<QObject> guard(context);
        post([job = std::move(job), then = std::move(then), guard](BatchStore &store) {
            T result = job(store);
            if (!guard)
                return;
            QMetaObject::invokeMethod(
                guard.data(), [then, result = std::move(result)] { then(result); }, Qt::QueuedConnection);
        });
    }
    // A call of one BatchStore statement or transaction that answers true on success.
    void run(QObject *context, std::function<bool(BatchStore &)> job, std::function<void(const StoreAnswer &)> then);

    // Calls asked and not run yet.
    int pendingCalls() const;

    static constexpr int stopWaitMs = 10000;

private:
    void post(std::function<void(BatchStore &)> job);

    QThread m_thread;
    QObject *m_onThread = nullptr; // lives on m_thread; calls are queued to it
    std::shared_ptr<std::unique_ptr<BatchStore>> m_store;
    std::shared_ptr<std::atomic<int>> m_pending;
};
