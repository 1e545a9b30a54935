// KVEL21Link: the caller's side. Requests in, answers out, the port's settings.
#include "kvel21link.h"
#include "kvel21link_job.h"

#include "serialport.h"
#include "tracelog.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <limits>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLink, "batchpanel.link", QtWarningMsg)

namespace {

// Saturates instead of wrapping: 80000 ms gives 65535, where a plain cast would give 14464.
quint16 clampMs(qint64 ms)
{
    return quint16(std::clamp<qint64>(ms, 0, 65535));
}

} // namespace

QString KVEL21Link::decodeErrorText(int result)
{
    switch (result) {
    case -4: return QStringLiteral("неверная контрольная сумма");
    case -3: return QStringLiteral("старший бит не занулен");
    case -2: return QStringLiteral("биты 8 и 7 пакета подтверждения не взведены");
    default: return QStringLiteral("неверный размер пакета");
    }
}

// Starts from a copy of the request, so whatever is not overwritten below stays as the request had
// it. The AddressSubL bit of the request's address decides which of the two forms the packet
// takes.
KVEL21DataPacket KVEL21Link::noAnswerPacket(const KVEL21DataPacket &request)
{
    KVEL21DataPacket p = request;
    p.ao = request.address.addr[0];
    p.status = 0;
    p.data0 = p.data1 = p.data2 = p.data3 = 0;
    if (request.address.zerobyte & AddressSubL) {
        p.zerobyte |= DataCS | DataSubL;
        p.code = 30;
        p.index = 0;
    } else {
        p.zerobyte |= DataCS;
        p.ntxt = 0;
        p.status = 0x80;
    }
    p.replyCount = 0;
    p.replyKind = 2;
    return p;
}

QString KVEL21Link::stamped(const QString &text)
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy (hh:mm:ss:zzz) ")) + text
        + QLatin1Char('\n');
}

KVEL21Link::KVEL21Link(SerialPort *serialPort, QObject *parent)
    : QObject(parent), port(serialPort), m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_leaveFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_rx(Job::initialCapacity), m_chunk(Job::initialCapacity)
{
    registerKVEL21MetaTypes();
    qRegisterMetaType<KVEL21Exchange>("KVEL21Exchange");
}

KVEL21Link::~KVEL21Link()
{
    logLine(QStringLiteral("\n ~KVEL21Link() begin"));
    joinWorker();
    // The link's own queued calls die with it: what it has not handed over
    // yet goes to its contexts directly.
    std::deque<Job *> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_done);
    }
    for (Job *job : left) {
        QPointer<QObject> context = job->context;
        KVEL21Completion done = std::move(job->done);
        if (job->watchChanged) {
            if (auto it = m_watchers.find(job->watchId); it != m_watchers.end()) {
                context = it->second.context;
                done = std::move(it->second.changed);
            }
        } else if (job->watchId) {
            continue;
        }
        if (context && done)
            QMetaObject::invokeMethod(
                context.data(), [done = std::move(done), answer = job->answer] { done(answer); },
                Qt::QueuedConnection);
    }
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_leaveFd >= 0)
        ::close(m_leaveFd);
    logLine(QStringLiteral("\n ~KVEL21Link() end"));
}

// Without a port a read time-out of 100 ms is assumed, which gives 200 ms here and 400 ms in
// stopWaitTimeout().
quint16 KVEL21Link::sendGateTimeout() const
{
    return clampMs(2 * qint64(port ? port->readTimeout() : 100));
}

quint16 KVEL21Link::stopWaitTimeout() const
{
    return clampMs(4 * qint64(port ? port->readTimeout() : 100));
}

bool KVEL21Link::isPortOpen() const
{
    return port && port->isOpen();
}

bool KVEL21Link::isPortUsable() const
{
    return port && (port->isOpen() || port->isLost());
}

bool KVEL21Link::isRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_workerAlive;
}

bool KVEL21Link::isBusy() const
{
    std::lock_guard lock(m_mutex);
    return m_onWire || !m_queue.empty();
}

int KVEL21Link::queuedRequests() const
{
    std::lock_guard lock(m_mutex);
    return int(m_queue.size());
}

// Once the count is -1 it stays there, since neither function here moves it up again; monitored()
// then asks Qt each time.
void KVEL21Link::connectNotify(const QMetaMethod &signal)
{
    if (signal == m_monitorSignal && m_monitors.load() >= 0)
        ++m_monitors;
}

// Qt passes an invalid signal when everything is disconnected at once, and how many monitors went
// with it cannot be told.
void KVEL21Link::disconnectNotify(const QMetaMethod &signal)
{
    // Called with Qt's own lock held, maybe in another thread: only the count is touched.
    if (!signal.isValid())
        m_monitors = -1;
    else if (signal == m_monitorSignal && m_monitors.load() > 0)
        --m_monitors;
}

void KVEL21Link::setMode(e_mode mode)
{
    m_mode = mode;
    emit linkMaster(mode == MASTER);
}

// --- requests ----------------------------------------------------------------

KVEL21Link::Job *KVEL21Link::takeJob()
{
    std::lock_guard lock(m_mutex);
    return takeJobLocked();
}

// Needs m_mutex held. m_jobs owns the jobs and m_free only points at the idle ones; each job is
// its own allocation, so pointers stay valid while m_jobs grows.
KVEL21Link::Job *KVEL21Link::takeJobLocked()
{
    if (m_free.empty()) {
        m_jobs.push_back(std::make_unique<Job>());
        return m_jobs.back().get();
    }
    Job *job = m_free.back();
    m_free.pop_back();
    return job;
}

// Each way out either puts the job in m_queue or gives it to refuse(), so the completion hears of
// refusals as well. The checks run from mode to port to stop to queue length, and the first that
// fails sets the status.
int KVEL21Link::request(const KVEL21DataPacket &packet, QObject *context, KVEL21Completion done,
                        RequestOptions options)
{
    Job *job = takeJob();
    job->context = context;
    job->done = std::move(done);
    KVEL21Answer &a = job->answer;
    a.request = packet;
    a.monitored = options.testFlag(Monitored);
    job->patient = options.testFlag(Patient);
    // The frame is made here, off the worker's path; the worker stamps every
    // reply with the address as it went out and builds the no-answer packet
    // from it.
    KVEL21DataPacket framed = packet;
    framed.encodeFrame(job->frame);
    // Read from the copy after encoding, while a.request keeps the packet as the caller gave it.
    a.expected = framed.replyCount;
    job->sent.decodeFrame(job->frame, KVEL21FrameSize);

    if (mode() == SLAVE) {
        refuse(job, 0, QString());
        return 0;
    }
    // A port lost with its device still takes requests: they end as no
    // answer until it is back.
    if (!isPortUsable()) {
        m_linkStatus = -3;
        refuse(job, -3, QStringLiteral("Ошибка: порт не открыт"));
        return -3;
    }
    job->toMonitor = a.monitored || monitored();
    // Wall-clock time is for the monitor's display and is fetched only when wanted; queuedAt uses
    // the monotonic clock, so setting the system time does not disturb the wait.
    job->sentAt = job->toMonitor ? QDateTime::currentMSecsSinceEpoch() : 0;
    job->queuedAt = Job::monotonicMs();

    std::unique_lock lock(m_mutex);
    // Both flags matter: m_stopRequested stays set after a worker has ended, and then the request
    // must start a new one instead of being refused.
    if (m_stopRequested && m_workerAlive) {
        // refuse() locks the same mutex, which is not recursive, so it has to be released first.
        lock.unlock();
        refuse(job, -12, QString());
        return -12;
    }
    // With a limit of 16, a request that finds 15 waiting is queued and one that finds 16 is
    // refused.
    if (int(m_queue.size()) >= queueLimit) {
        lock.unlock();
        // So far behind that this request would not get on the wire in time.
        const quint16 t = sendGateTimeout();
        logLine(QStringLiteral("SerialSchedule Ошибка: таймаут записи в порт\n"));
        m_linkStatus = -8;
        refuse(job, -8, QStringLiteral("Ошибка: таймаут записи в порт %1 мс").arg(t));
        return -8;
    }
    m_linkStatus = 1;
    // Once the lock is released the worker may take the job, so nothing after this line touches
    // it.
    m_queue.push_back(job);
    if (!m_workerAlive)
        startWorkerLocked();
    lock.unlock();
    wakeWorker();
    return 1;
}

// Must be called without m_mutex held. The refusal goes through m_done like an answer, so the
// completion runs from drain() and not inside the request() call.
void KVEL21Link::refuse(Job *job, int status, const QString &text)
{
    job->answer.outcome = KVEL21Answer::Refused;
    job->answer.linkStatus = status;
    if (!text.isEmpty())
        job->answer.messages.append(stamped(text));
    std::lock_guard lock(m_mutex);
    finishLocked(job, false);
}

int KVEL21Link::watch(const KVEL21DataPacket &packet, int periodMs, const KVEL21Answer &unchanged, QObject *context,
                      KVEL21Completion changed)
{
    if (mode() == SLAVE || !isPortUsable() || !context || !changed)
        return 0;
    Watch w;
    w.request = packet;
    KVEL21DataPacket framed = packet;
    framed.encodeFrame(w.frame);
    w.expected = framed.replyCount;
    w.sent.decodeFrame(w.frame, KVEL21FrameSize);
    w.period = std::chrono::milliseconds(std::max(periodMs, 1));
    // The first read comes one period from now, since the caller already holds the answer to
    // compare with.
    w.due = Clock::now() + w.period;
    w.unchanged = unchanged;

    std::unique_lock lock(m_mutex);
    if (m_stopRequested && m_workerAlive)
        return 0;
    // Wraps to 1 after the largest int, so an id is never 0, which means no watch was taken.
    m_lastWatchId = m_lastWatchId == std::numeric_limits<int>::max() ? 1 : m_lastWatchId + 1;
    const int id = m_lastWatchId;
    w.id = id;
    m_watches.push_back(std::move(w));
    if (!m_workerAlive)
        startWorkerLocked();
    lock.unlock();
    // Can follow the unlock because a change found meanwhile arrives through a queued drain() in
    // this same thread, which cannot run before this function returns.
    m_watchers[id] = Watcher{context, std::move(changed)};
    wakeWorker();
    return id;
}

void KVEL21Link::unwatch(int id)
{
    // With the caller's half gone, a change already waiting in m_done finds no watcher and
    // deliver() drops it. An unknown id changes nothing.
    m_watchers.erase(id);
    std::lock_guard lock(m_mutex);
    m_watches.erase(std::remove_if(m_watches.begin(), m_watches.end(), [id](const Watch &w) { return w.id == id; }),
                    m_watches.end());
}

int KVEL21Link::watches() const
{
    std::lock_guard lock(m_mutex);
    return int(m_watches.size());
}

bool KVEL21Link::sameAnswer(const KVEL21Answer &a, const KVEL21Answer &b)
{
    if (a.outcome != KVEL21Answer::Answered || b.outcome != KVEL21Answer::Answered || a.linkStatus != 1
        || b.linkStatus != 1 || a.count != b.count || !a.messages.isEmpty() || !b.messages.isEmpty())
        return false;
    // Only the first count slots are compared; what either answer holds beyond them does not
    // matter.
    for (int i = 0; i < a.count; ++i) {
        if (!a.errors[i].isEmpty() || !b.errors[i].isEmpty() || a.positions[i] != b.positions[i]
            || std::memcmp(&a.packets[i], &b.packets[i], sizeof(KVEL21DataPacket)) != 0)
            return false;
    }
    return true;
}

// Needs m_mutex held. m_drainPosted keeps a single drain() queued however many jobs finish before
// it starts.
void KVEL21Link::finishLocked(Job *job, bool batched)
{
    m_done.push_back(job);
    if (m_drainPosted)
        return;
    // While more requests wait for the wire than answers wait here, a caller
    // that queues ahead is ahead of the wire: its thread is woken once for
    // several answers instead of once per exchange, and still refills the
    // queue before it runs dry.
    if (batched && m_done.size() < m_queue.size())
        return;
    // A batched answer gets here once the queue is no longer the longer one: 2 answers against 3
    // waiting requests hold back, 2 against 2 post the call.
    m_drainPosted = true;
    QMetaObject::invokeMethod(this, &KVEL21Link::drain, Qt::QueuedConnection);
}

void KVEL21Link::drain()
{
    {
        std::lock_guard lock(m_mutex);
        // Cleared before the first look at m_done, so a job finished from now on can post a new
        // call. If this loop has taken that job already, the extra call finds the list empty and
        // returns.
        m_drainPosted = false;
    }
    for (;;) {
        Job *job = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (m_done.empty())
                return;
            job = m_done.front();
            m_done.pop_front();
            // A completion may run an event loop of its own (a device pacing
            // its timers) and wait there for a later answer: one more call is
            // queued for what is left, or the worker queues one for what comes.
            if (!m_done.empty() && !m_drainPosted) {
                m_drainPosted = true;
                QMetaObject::invokeMethod(this, &KVEL21Link::drain, Qt::QueuedConnection);
            }
        }
        // Runs without the mutex, because a completion may call request() or unwatch(), which lock
        // it.
        deliver(*job);
        recycle(job);
    }
}

void KVEL21Link::deliver(Job &job)
{
    if (job.setting != PortSetting::None) {
        for (const QString &text : std::as_const(job.answer.messages))
            emit hasSysMes(text);
        handOver(job.context.data(), job.done, job.answer);
        return;
    }
    if (job.traced)
        emit wireTraced(job.written, job.read);
    if (job.watchChanged) {
        // Unless the watch was ended meanwhile.
        if (auto it = m_watchers.find(job.watchId); it != m_watchers.end()) {
            const Watcher watcher = std::move(it->second);
            m_watchers.erase(it);
            handOver(watcher.context.data(), watcher.changed, job.answer);
        }
    } else if (!job.watchId) {
        handOver(job.context.data(), job.done, job.answer);
    }
    if (job.toMonitor && job.answer.outcome != KVEL21Answer::Refused && monitored())
        emit exchangeMonitored(job.answer.exchange);
}

void KVEL21Link::handOver(QObject *context, const KVEL21Completion &done, const KVEL21Answer &answer) const
{
    if (!context || !done)
        return;
    // For another thread the completion and the answer are copied into the call, as the job is
    // recycled as soon as deliver() returns.
    if (context->thread() == thread())
        done(answer);
    else
        QMetaObject::invokeMethod(context, [done, answer] { done(answer); }, Qt::QueuedConnection);
}

void KVEL21Link::recycle(Job *job)
{
    // The job is in no list at this point, so it can be reset without the lock; it must be done
    // before m_free offers it to the next request.
    job->reset();
    std::lock_guard lock(m_mutex);
    m_free.push_back(job);
}

// --- the worker's life -------------------------------------------------------

void KVEL21Link::startWorkerLocked()
{
    // A worker that has ended may still be returning from work().
    if (m_worker.joinable())
        m_worker.join();
    // A stop meant for the previous worker would otherwise still be set for this one.
    m_stopRequested = false;
    // Set here and not in the new thread, so that another request arriving before the thread runs
    // does not start a second worker.
    m_workerAlive = true;
    m_worker = std::thread([this] {
        // Named, so that top and scripts/measure-idle tell it from the GUI thread.
        pthread_setname_np(pthread_self(), "kvel21link");
        work();
    });
}

bool KVEL21Link::stop()
{
    std::unique_lock lock(m_mutex);
    if (m_workerAlive) {
        m_stopRequested = true;
        wakeWorker();
        // The wait releases the mutex so the worker can finish. On a time-out m_stopRequested
        // stays set, and request() answers -12 until the worker has ended.
        if (!m_idle.wait_for(lock, std::chrono::milliseconds(stopWaitTimeout()), [this] { return !m_workerAlive; }))
            return false;
    }
    if (m_worker.joinable())
        m_worker.join();
    return true;
}

void KVEL21Link::joinWorker()
{
    std::unique_lock lock(m_mutex);
    if (m_workerAlive) {
        m_stopRequested = true;
        m_leaving = true;
        ::eventfd_write(m_leaveFd, 1);
        wakeWorker();
        if (!m_idle.wait_for(lock, std::chrono::milliseconds(workerJoinTimeout), [this] { return !m_workerAlive; })) {
            // Past the limit the worker is stuck in the kernel (a driver that
            // does not return). It still holds the link and the port, so
            // neither can go under it, and nothing here ends it sooner.
            qCCritical(lcLink) << "worker did not end within" << workerJoinTimeout << "ms, still waiting for it";
            m_idle.wait(lock, [this] { return !m_workerAlive; });
        }
    }
    lock.unlock();
    if (m_worker.joinable())
        m_worker.join();
}

void KVEL21Link::wakeWorker()
{
    // Notifying with no one waiting does nothing, so callers need not know whether the worker
    // sleeps. The eventfd keeps a write until it is read, so a poke sent just before the sleep is
    // not lost.
    m_wake.notify_one();
    // A worker asleep on the port for a watch's next read hears the eventfd, not the condition.
    if (m_idleSleep.load() && m_wakeFd >= 0)
        ::eventfd_write(m_wakeFd, 1);
}

// --- settings ----------------------------------------------------------------

void KVEL21Link::queueSetting(PortSetting setting, int value, const QString &name, QObject *context,
                              KVEL21SettingDone done)
{
    Job *job = takeJob();
    job->setting = setting;
    job->settingValue = value;
    job->portName = name;
    job->context = context;
    if (done)
        job->done = [done = std::move(done)](const KVEL21Answer &a) { done(a.linkStatus); };
    std::unique_lock lock(m_mutex);
    // Not bounded by queueLimit, nor refused by a stop: a worker on its way
    // out still makes what is queued of these.
    m_queue.push_back(job);
    if (!m_workerAlive)
        startWorkerLocked();
    lock.unlock();
    wakeWorker();
}

void KVEL21Link::setReadTimeout(int ms, QObject *context, KVEL21SettingDone done)
{
    queueSetting(PortSetting::ReadTimeout, ms, QString(), context, std::move(done));
}

void KVEL21Link::setWriteTimeout(int ms, QObject *context, KVEL21SettingDone done)
{
    queueSetting(PortSetting::WriteTimeout, ms, QString(), context, std::move(done));
}

void KVEL21Link::setBaudRate(int rate, QObject *context, KVEL21SettingDone done)
{
    queueSetting(PortSetting::BaudRate, rate, QString(), context, std::move(done));
}

void KVEL21Link::openPort(const QString &name, QObject *context, KVEL21SettingDone done)
{
    queueSetting(PortSetting::Open, 0, name, context, std::move(done));
}
