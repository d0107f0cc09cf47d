#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include "history/HistoryLimits.h"
#include "history/PictureIndex.h"
#include "history/THistoryReports.h"

class THistoryWorker;
class TWorkLane;

// Keeps every new picture of every camera for looking back, and forgets the
// oldest as the limits say. Lives on the user-interface thread; all file work
// runs in order on a work lane of its own, so Keep() costs the caller no more
// than queueing the bytes (which are shared, not copied).
//
// A start only reads what is kept: nothing is pruned until the limits are
// known (SetLimits, the first picture written or the periodic prune), and
// nothing at all while keeping is switched off.
//
// A full or unwritable disk stops the keeping with one KeepingStopped()
// signal; nothing already kept is touched by that, and the store tries again
// now and then (kRetryMsecs) and says KeepingResumed() once a picture goes in.
// One program at a time keeps pictures in a history folder: a lock file beside
// the folder says which; another copy shows the pictures, keeps none, says so
// and takes over once the first is gone.
//
// Destroying the store waits only for the file operation in hand; pictures
// still queued then are not written.
class THistoryStore : public QObject, private THistoryReports
{
    Q_OBJECT
public:
    THistoryStore(const QString& folder, const THistoryLimits& limits, QObject* parent = nullptr);
    // With an injected clock (for the age limit and the pace of retries) and disk probe.
    THistoryStore(const QString& folder, const THistoryLimits& limits, THistoryClock clock,
                  TDiskSpaceProbe diskSpace, QObject* parent = nullptr);
    ~THistoryStore() override;

    QString Folder() const { return m_folder; }
    THistoryLimits Limits() const { return m_limits; }
    // Whether new pictures are kept: the limits say so and nothing stopped it.
    bool IsKeeping() const { return m_limits.Keep && !m_stopped; }
    // Why keeping is stopped although the limits ask for it; empty otherwise.
    QString StoppedBecause() const { return m_stopped ? m_stopMessage : QString(); }

    // New limits, applied at once (the oldest pictures may go); keeping starts
    // again after a failure stopped it.
    void SetLimits(const THistoryLimits& limits);

    // Keeps a camera's new picture, bytes as received, under the time it came.
    // Bytes equal to the camera's last kept picture are not kept again. Does
    // nothing for an unusable key (see IsUsableHistoryKey) or while keeping is
    // switched off; while it is stopped, a picture now and then tries again.
    void Keep(const QString& key, const QByteArray& jpeg, const QDateTime& when);

    // Moves a camera's history to its new key, after the pictures queued
    // before. Pictures already under newKey are kept beside the moved ones.
    void RenameCamera(const QString& oldKey, const QString& newKey);

    // Applies the age, disk and free-space limits now. The store also does so
    // before each picture it writes and every few minutes.
    void Prune();

    // Hands the times of a camera's kept pictures to ready, on this thread,
    // unless receiver is gone by then. Kept() and Removed() signals that come
    // after the answer tell what changed since.
    void RequestIndex(const QString& key, QObject* receiver,
                      std::function<void(const TPictureTimes&)> ready);

    // Runs done on this thread once everything asked before is finished.
    void AfterPending(QObject* receiver, std::function<void()> done);

    // The lock file of the history folder folder.
    static QString LockFileOf(const QString& folder);

    // At most this many bytes of pictures wait for the worker; a picture that
    // would go beyond is not kept (a disk slower than the cameras).
    static constexpr qint64 kMaxQueuedBytes = 64 * 1024 * 1024;
    // How often the limits are applied while nothing is written.
    static constexpr int kPruneIntervalMs = 5 * 60 * 1000;
    // While keeping is stopped, a new picture tries again at most this often.
    static constexpr qint64 kRetryMsecs = kKeepRetryMsecs;

Q_SIGNALS:
    // A picture was written.
    void Kept(const QString& key, qint64 utcMsecs);
    // Every picture of key up to and including this time is gone.
    void Removed(const QString& key, qint64 throughUtcMsecs);
    void Renamed(const QString& oldKey, const QString& newKey);
    // Keeping stopped; the message says why, once.
    void KeepingStopped(const QString& message);
    // Keeping is stopped no more: pictures are kept again, or new limits
    // (keeping switched off, perhaps) were applied.
    void KeepingResumed();
    // A rename could not move the pictures; they stay under the old key.
    void RenameFailed(const QString& message);

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    void Queue(std::function<void(THistoryWorker&)> job);

    // THistoryReports, on the worker's thread.
    void OnKept(const QString& key, qint64 utcMsecs) override;
    void OnRemoved(const QString& key, qint64 throughUtcMsecs) override;
    void OnRenamed(const QString& oldKey, const QString& newKey) override;
    void OnRenameFailed(const QString& message) override;
    void OnStopped(int generation, const QString& message) override;
    void OnResumed(int generation) override;
    void Answer(std::function<void()> call) override;

    // How many receivers Kept() and Removed() may have; read on the worker's
    // thread, which tells of neither while nobody listens: a wall keeps
    // hundreds of pictures a second, and each report would wake this thread.
    std::atomic<int> m_listeners{0};
    QString m_folder;
    THistoryLimits m_limits;
    bool m_stopped = false;
    QString m_stopMessage;
    // Counts SetLimits calls, so a stop reported for older limits is ignored.
    int m_limitsGeneration = 0;
    QTimer m_pruneTimer;
    std::atomic<qint64> m_queuedBytes{0};
    std::unique_ptr<THistoryWorker> m_worker;
    std::unique_ptr<TWorkLane> m_lane;
};
