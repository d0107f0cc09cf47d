#include "history/THistoryStore.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QPointer>

#include "core/Work.h"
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

QString THistoryStore::LockFileOf(const QString& folder)
{
    return QDir::cleanPath(folder) + QStringLiteral(".lock");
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
    m_worker = std::make_unique<THistoryWorker>(static_cast<THistoryReports&>(*this), m_folder,
                                                LockFileOf(folder), limits, std::move(clock),
                                                std::move(diskSpace));
    m_lane = std::make_unique<TWorkLane>();
    // Only read: the limits this store was made with may be stand-ins until
    // the settings are applied.
    Queue([](THistoryWorker& worker) {
        pthread_setname_np(pthread_self(), "history"); // for debuggers and top
        worker.LoadAll();
    });
    m_pruneTimer.setInterval(kPruneIntervalMs);
    connect(&m_pruneTimer, &QTimer::timeout, this, &THistoryStore::Prune);
    m_pruneTimer.start();
}

THistoryStore::~THistoryStore()
{
    m_worker->Quit();
    // The lane ends with the job in hand; then nothing uses the worker.
    m_lane.reset();
}

void THistoryStore::Queue(std::function<void(THistoryWorker&)> job)
{
    m_lane->Queue([worker = m_worker.get(), job = std::move(job)] { job(*worker); });
}

void THistoryStore::SetLimits(const THistoryLimits& limits)
{
    m_limits = limits;
    const bool wasStopped = std::exchange(m_stopped, false);
    const int generation = ++m_limitsGeneration;
    Queue([limits, generation](THistoryWorker& worker) { worker.SetLimits(limits, generation); });
    if (wasStopped)
        Q_EMIT KeepingResumed();
}

void THistoryStore::Keep(const QString& key, const QByteArray& jpeg, const QDateTime& when)
{
    if (!m_limits.Keep || jpeg.isEmpty() || !when.isValid() || !IsUsableHistoryKey(key))
        return;
    if (m_queuedBytes.load() + jpeg.size() > kMaxQueuedBytes)
        return;
    m_queuedBytes += jpeg.size();
    const qint64 utcMsecs = when.toMSecsSinceEpoch();
    Queue([this, key, jpeg, utcMsecs](THistoryWorker& worker) {
        m_queuedBytes -= jpeg.size();
        worker.Write(key, jpeg, utcMsecs);
    });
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
    QPointer<QObject> guard(receiver);
    Queue([this, key, guard, ready = std::move(ready)](THistoryWorker& worker) {
        Answer([guard, ready, times = worker.Times(key)] {
            if (guard)
                ready(times);
        });
    });
}

void THistoryStore::AfterPending(QObject* receiver, std::function<void()> done)
{
    QPointer<QObject> guard(receiver);
    Queue([this, guard, done = std::move(done)](THistoryWorker&) {
        Answer([guard, done] {
            if (guard)
                done();
        });
    });
}

void THistoryStore::Answer(std::function<void()> call)
{
    PostTo(this, std::move(call));
}

namespace {

bool IsReport(const QMetaMethod& signal)
{
    return signal == QMetaMethod::fromSignal(&THistoryStore::Kept) ||
           signal == QMetaMethod::fromSignal(&THistoryStore::Removed);
}

} // namespace

// Qt calls these two with its own connection lock held, so they may not ask
// the object anything (isSignalConnected() would wait on that lock for good);
// they only count. One disconnect() taking several connections is told once,
// and a disconnect of every signal names none: the count then stays above
// the true one, which costs a report or two, where one missed would cost a
// stale index.
void THistoryStore::connectNotify(const QMetaMethod& signal)
{
    // Counted before the receiver can ask for an index (it connects first):
    // every picture written after that answer is told.
    if (IsReport(signal))
        m_listeners.fetch_add(1);
    QObject::connectNotify(signal);
}

void THistoryStore::disconnectNotify(const QMetaMethod& signal)
{
    if (IsReport(signal) && m_listeners.fetch_sub(1) <= 0)
        m_listeners.fetch_add(1);
    QObject::disconnectNotify(signal);
}

void THistoryStore::OnKept(const QString& key, qint64 utcMsecs)
{
    if (m_listeners.load() <= 0)
        return;
    Answer([this, key, utcMsecs] { Q_EMIT Kept(key, utcMsecs); });
}

void THistoryStore::OnRemoved(const QString& key, qint64 throughUtcMsecs)
{
    if (m_listeners.load() <= 0)
        return;
    Answer([this, key, throughUtcMsecs] { Q_EMIT Removed(key, throughUtcMsecs); });
}

void THistoryStore::OnRenamed(const QString& oldKey, const QString& newKey)
{
    Answer([this, oldKey, newKey] { Q_EMIT Renamed(oldKey, newKey); });
}

void THistoryStore::OnRenameFailed(const QString& message)
{
    Answer([this, message] { Q_EMIT RenameFailed(message); });
}

void THistoryStore::OnStopped(int generation, const QString& message)
{
    Answer([this, generation, message] {
        if (generation != m_limitsGeneration || m_stopped)
            return;
        m_stopped = true;
        m_stopMessage = message;
        Q_EMIT KeepingStopped(message);
    });
}

void THistoryStore::OnResumed(int generation)
{
    Answer([this, generation] {
        if (generation != m_limitsGeneration || !m_stopped)
            return;
        m_stopped = false;
        m_stopMessage.clear();
        Q_EMIT KeepingResumed();
    });
}
