/*
 * Fronts the picture history on the caller's thread and turns each request into a job for the
 * worker, which does the file work in queue order. Requests are checked here first, so unusable
 * keys and empty pictures never reach the queue. Answers come back through the worker's Post(),
 * and those for a receiver test that it still exists before calling it. The limits and the stopped
 * flag are held here, with a generation number to tell a current failure from an outdated one.
 */
#include "history/THistoryStore.h"

#include <sys/statvfs.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "history/HistoryPaths.h"
#include "history/THistoryWorker.h"

THistoryLimits HistoryLimitsFor(bool keep, int hours, int megabytes)
{
    THistoryLimits limits;
    limits.Keep = keep;
    // Values below 1 count as 1. Widening before multiplying matters: 4096 megabytes are
    // 4294967296 bytes, more than an int holds.
    limits.MaxAgeMsecs = qint64(std::max(hours, 1)) * 3600 * 1000;
    limits.MaxDiskBytes = qint64(std::max(megabytes, 1)) * 1024 * 1024;
    return limits;
}

TDiskSpace MeasureDiskSpace(const QString& folder)
{
    // The folder may not exist yet: the nearest folder that does tells.
    QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    for (;;) {
        struct statvfs figures
        {
        };
        // f_bavail leaves out blocks reserved for the superuser, and both counts are in units of
        // f_frsize.
        if (::statvfs(QFile::encodeName(path).constData(), &figures) == 0)
            return {qint64(figures.f_blocks) * qint64(figures.f_frsize),
                    qint64(figures.f_bavail) * qint64(figures.f_frsize)};
        const QString parent = QFileInfo(path).path();
        // The root is its own parent, so the climb ends there and reports unknown figures.
        if (parent == path)
            return {};
        path = parent;
    }
}

THistoryStore::THistoryStore(const QString& folder, const THistoryLimits& limits, QObject* parent)
    : THistoryStore(folder, limits, {}, {}, parent)
{
}

THistoryStore::THistoryStore(const QString& folder, const THistoryLimits& limits,
                             THistoryClock clock, TDiskSpaceProbe diskSpace, QObject* parent)
    : QObject(parent), m_folder(QDir::cleanPath(folder) + u'/'), m_limits(limits)
{
    if (!clock)
        clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    if (!diskSpace)
        diskSpace = MeasureDiskSpace;
    m_worker = std::make_unique<THistoryWorker>(*this, m_folder, limits, std::move(clock),
                                                std::move(diskSpace));
    // Queued before any caller can reach the store, so loading and a first prune run ahead of
    // every Keep().
    Queue([](THistoryWorker& worker) {
        worker.LoadAll();
        worker.Prune();
    });
    m_pruneTimer.setInterval(kPruneIntervalMs);
    connect(&m_pruneTimer, &QTimer::timeout, this, &THistoryStore::Prune);
    m_pruneTimer.start();
}

// Defined here, where THistoryWorker is complete, as unique_ptr needs that to delete it. Being the
// last member, the worker goes first, while the members it may refer to still exist.
THistoryStore::~THistoryStore() = default;

void THistoryStore::Queue(std::function<void(THistoryWorker&)> job)
{
    m_worker->Queue(std::move(job));
}

void THistoryStore::SetLimits(const THistoryLimits& limits)
{
    m_limits = limits;
    m_stopped = false;
    // The job carries its own copy of the number, so a failure reported under earlier limits no
    // longer matches in OnStopped() and cannot stop the keeping just restarted.
    const int generation = ++m_limitsGeneration;
    Queue([limits, generation](THistoryWorker& worker) { worker.SetLimits(limits, generation); });
}

void THistoryStore::OnStopped(int generation, const QString& message)
{
    // The flag also swallows repeated failures under the same limits, so the signal is sent once.
    if (generation != m_limitsGeneration || m_stopped)
        return;
    m_stopped = true;
    Q_EMIT KeepingStopped(message);
}

void THistoryStore::Keep(const QString& key, const QByteArray& jpeg, const QDateTime& when)
{
    if (!IsKeeping() || jpeg.isEmpty() || !when.isValid() || !IsUsableHistoryKey(key))
        return;
    // With 60 MiB waiting, a picture of 5 MiB would pass the 64 MiB bound and is dropped, while a
    // smaller one may still fit.
    if (m_worker->QueuedBytes.load() + jpeg.size() > kMaxQueuedBytes)
        return;
    // Counted before queueing, so the worker cannot reach the job while its bytes are still
    // missing from the sum.
    m_worker->QueuedBytes += jpeg.size();
    const qint64 utcMsecs = when.toMSecsSinceEpoch();
    Queue([key, jpeg, utcMsecs](THistoryWorker& worker) { worker.Write(key, jpeg, utcMsecs); });
}

void THistoryStore::RenameCamera(const QString& oldKey, const QString& newKey)
{
    if (oldKey == newKey || !IsUsableHistoryKey(oldKey) || !IsUsableHistoryKey(newKey))
        return;
    Queue([oldKey, newKey](THistoryWorker& worker) { worker.Rename(oldKey, newKey); });
}

void THistoryStore::Prune()
{
    Queue([](THistoryWorker& worker) { worker.Prune(); });
}

void THistoryStore::RequestIndex(const QString& key, QObject* receiver,
                                 std::function<void(const TPictureTimes&)> ready)
{
    // The guard turns null when the receiver is destroyed. It is tested in the posted function and
    // not in the job, because the receiver may go while the job waits or runs.
    QPointer<QObject> guard(receiver);
    Queue([key, guard, ready = std::move(ready)](THistoryWorker& worker) {
        worker.Post([guard, ready, times = worker.Times(key)](THistoryStore&) {
            if (guard)
                ready(times);
        });
    });
}

void THistoryStore::AfterPending(QObject* receiver, std::function<void()> done)
{
    QPointer<QObject> guard(receiver);
    // The job does no file work; its place in the queue is what makes done wait for the jobs
    // before it.
    Queue([guard, done = std::move(done)](THistoryWorker& worker) {
        worker.Post([guard, done](THistoryStore&) {
            if (guard)
                done();
        });
    });
}
