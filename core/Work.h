#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <QObject>
#include <QPointer>

// The program's one way of running work off the user-interface thread and of
// handing its result back.
//
// - Work::Run: a short job (a decode, a picture read) on the shared pool, as
//   many threads as there are cores.
// - Work::RunLong: a job that may block for long (a stream session waiting in
//   its reads) on a thread of its own; its owner ends it through its own abort
//   flag and never waits for it.
// - TWorkLane: jobs that must run one after another (a store that must see
//   its writes in order) on a thread of their own.
// - PostTo: the way back: a call on the user-interface thread, dropped when
//   the object it is for is gone by then.
//
// Work::Drain at the program's end drops what has not begun and waits a bounded
// time for what runs, so no job is torn down under a running library call.

// Runs call later on the user-interface thread, from its event loop; dropped
// when context (an object of that thread) is destroyed first. Safe to call from
// any thread.
void PostTo(QPointer<QObject> context, std::function<void()> call);

namespace Work {

void Run(std::function<void()> job);

// Runs job on the pool and hands what it returns to done on the user-interface
// thread; done is dropped when context is gone by then.
template <class Job, class Done> void Run(QObject* context, Job job, Done done)
{
    using Result = std::invoke_result_t<Job&>;
    Run([context = QPointer<QObject>(context), job = std::move(job),
         done = std::move(done)]() mutable {
        if constexpr (std::is_void_v<Result>) {
            job();
            PostTo(context, std::move(done));
        } else {
            auto result = std::make_shared<Result>(job());
            PostTo(context, [done = std::move(done), result] { done(std::move(*result)); });
        }
    });
}

void RunLong(std::function<void()> job);

// Drops the pool's jobs that have not begun and waits at most bound for the
// running ones, long jobs too; true when none runs any more.
bool Drain(std::chrono::milliseconds bound);

// Jobs on the pool and long jobs that have begun and not ended.
int Running();

// For a job that keeps a core busy (decoding): the thread it runs on gives way
// to the user-interface thread, which, woken by a timer or a socket, then gets
// a core at once instead of waiting out a time slice. A few steps nicer, once
// per thread: without privilege a thread cannot be made less nice again, and
// threads it starts (a decoder's own) inherit it.
void GiveWayToInterface();

} // namespace Work

// Runs its jobs one at a time, in the order they were queued, on a thread of
// its own.
class TWorkLane
{
public:
    TWorkLane();
    // Drops the jobs not yet begun and waits for the one in hand (its owner
    // tells it to stop first, when it may take long).
    ~TWorkLane();
    TWorkLane(const TWorkLane&) = delete;
    TWorkLane& operator=(const TWorkLane&) = delete;

    void Queue(std::function<void()> job);
    // Jobs queued and not yet ended.
    int Pending() const;

private:
    void Serve();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    int m_inHand = 0;
    bool m_quit = false;
    std::thread m_thread;
};
