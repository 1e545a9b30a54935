/*
 * Queues closures to an object living on the worker thread, whose event loop runs them one at a
 * time in the order they were posted. The closures share ownership of the store slot and the
 * counter and do not touch the StoreWorker itself. The asking side raises the counter, and the
 * worker lowers it once the job has run.
 */
#include "storeworker.h"

#include "batchstore.h"

#include <atomic>

StoreWorker::StoreWorker(QObject *parent)
    : QObject(parent),
      m_store(std::make_shared<std::unique_ptr<BatchStore>>()),
      m_pending(std::make_shared<std::atomic<int>>(0))
{
    m_thread.setObjectName(QStringLiteral("store"));
    m_onThread = new QObject;
    m_onThread->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_onThread, &QObject::deleteLater);
    m_thread.start();
}

StoreWorker::~StoreWorker()
{
    // The store closes on its own thread, after everything asked before.
    post([store = m_store](BatchStore &) { store->reset(); });
    // Queued like the jobs, so the loop ends only after the reset above; a direct quit() could
    // overtake calls still waiting.
    QMetaObject::invokeMethod(m_onThread, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    if (!m_thread.wait(stopWaitMs))
        qWarning("store: calls still running at the end; left to finish");
}

void StoreWorker::open(const QString &path)
{
    ++*m_pending;
    QMetaObject::invokeMethod(
        m_onThread,
        [store = m_store, pending = m_pending, path] {
            // The old store is destroyed first; assigning alone would construct the new one while
            // the old was still open.
            store->reset();
            *store = std::make_unique<BatchStore>(path);
            --*pending;
        },
        Qt::QueuedConnection);
}

void StoreWorker::close()
{
    post([](BatchStore &store) { store.close(); });
}

void StoreWorker::post(std::function<void(BatchStore &)> job)
{
    // Counted before queueing, so pendingCalls() is above 0 as soon as the asker has posted.
    ++*m_pending;
    QMetaObject::invokeMethod(
        m_onThread,
        [store = m_store, pending = m_pending, job = std::move(job)] {
            // A call before any open meets a closed store whose statements fail.
            if (!*store) {
                *store = std::make_unique<BatchStore>(QString());
                (*store)->close();
            }
            job(**store);
            --*pending;
        },
        Qt::QueuedConnection);
}

void StoreWorker::run(QObject *context, std::function<bool(BatchStore &)> job,
                      std::function<void(const StoreAnswer &)> then)
{
    call<StoreAnswer>(
        context,
        [job = std::move(job)](BatchStore &store) {
            StoreAnswer answer;
            answer.ok = job(store);
            // Code and text are copied in the same job, before a later call on the store can
            // replace them.
            if (!answer.ok) {
                answer.code = store.resultCode();
                answer.errorText = store.errorText();
            }
            return answer;
        },
        std::move(then));
}

int StoreWorker::pendingCalls() const
{
    return m_pending->load();
}
