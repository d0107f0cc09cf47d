/*
 * Short jobs share one thread pool, each long job gets a detached thread, and a lane feeds one
 * thread of its own from a queue. Pool jobs are counted in an atomic, long jobs under a mutex;
 * Running adds the two, and Drain waits for both in turn. Lanes are in neither count: a lane's
 * destructor stops and joins its thread. Results return through PostTo, which queues the call on
 * the application object.
 */
#include "core/Work.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

namespace {

// The long jobs that run; the pool counts its own.
struct TLongJobs
{
    std::mutex Mutex;
    std::condition_variable Idle;
    int Running = 0;
};

TLongJobs& LongJobs()
{
    static TLongJobs jobs;
    return jobs;
}

// Never destroyed: a job may still run while static objects go at the end,
// and Drain has waited for what could be waited for.
QThreadPool& Pool()
{
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        return made;
    }();
    return *pool;
}

std::atomic<int> g_poolRunning{0};

} // namespace

void PostTo(QPointer<QObject> context, std::function<void()> call)
{
    // The application object outlives every view and is safe to post to from
    // any thread; whether context is still there is asked on its own thread.
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [context = std::move(context), call = std::move(call)] {
            if (context)
                call();
        },
        Qt::QueuedConnection);
}

namespace Work {

void Run(std::function<void()> job)
{
    Pool().start([job = std::move(job)] {
        ++g_poolRunning;
        job();
        --g_poolRunning;
    });
}

void RunLong(std::function<void()> job)
{
    auto& jobs = LongJobs();
    {
        const std::lock_guard lock(jobs.Mutex);
        // Counted before the thread starts, so a Drain right after RunLong cannot miss the job.
        ++jobs.Running;
    }
    std::thread([job = std::move(job)] {
        job();
        auto& jobs = LongJobs();
        const std::lock_guard lock(jobs.Mutex);
        --jobs.Running;
        jobs.Idle.notify_all();
    }).detach();
}

bool Drain(std::chrono::milliseconds bound)
{
    // One deadline serves both waits: of 500 ms, a pool that takes 300 leaves the long jobs 200.
    const auto until = std::chrono::steady_clock::now() + bound;
    Pool().clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Clamped at 0, since -1 would make waitForDone wait without limit.
    bool idle = Pool().waitForDone(int(std::max<qint64>(0, left.count())));
    auto& jobs = LongJobs();
    std::unique_lock lock(jobs.Mutex);
    // The wait stands left of &&, so long jobs are waited for even when the pool did not finish.
    idle = jobs.Idle.wait_until(lock, until, [&] { return jobs.Running == 0; }) && idle;
    return idle;
}

int Running()
{
    auto& jobs = LongJobs();
    const std::lock_guard lock(jobs.Mutex);
    return g_poolRunning.load() + jobs.Running;
}

void GiveWayToInterface()
{
    constexpr int kNicer = 5;
    thread_local bool done = false;
    if (std::exchange(done, true))
        return;
    const pid_t thread = gettid();
    // -1 is also a valid nice value, so only errno tells a failure. The sum stops at 19: 0 becomes
    // 5, 16 becomes 19.
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, id_t(thread));
    if (errno == 0)
        setpriority(PRIO_PROCESS, id_t(thread), std::min(now + kNicer, 19));
}

} // namespace Work

// m_thread is declared last, so the members Serve uses exist before it starts.
TWorkLane::TWorkLane() : m_thread([this] { Serve(); }) {}

TWorkLane::~TWorkLane()
{
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    m_thread.join();
}

void TWorkLane::Queue(std::function<void()> job)
{
    {
        const std::lock_guard lock(m_mutex);
        // A job still running while the destructor joins may queue more; that is dropped.
        if (m_quit)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

int TWorkLane::Pending() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_jobs.size()) + m_inHand;
}

void TWorkLane::Serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
        if (m_quit)
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_inHand = 1;
        // Unlocked while the job runs, so it can itself call Queue or Pending; m_inHand keeps it
        // counted.
        lock.unlock();
        job();
        lock.lock();
        m_inHand = 0;
    }
}
