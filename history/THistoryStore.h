#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include "history/PictureIndex.h"

class THistoryWorker;

// How much is kept, as the "Watching" page of the settings sets it.
struct THistoryLimits
{
    bool Keep = true;
    qint64 MaxAgeMsecs = qint64(24) * 3600 * 1000;
    qint64 MaxDiskBytes = qint64(1024) * 1024 * 1024;
    // Never so much that less than this share of the disk stays free.
    int MinFreePercent = 5;

    bool operator==(const THistoryLimits&) const = default;
};

// The limits from the settings' values: on or off, hours, megabytes.
THistoryLimits HistoryLimitsFor(bool keep, int hours, int megabytes);

// The size of the disk that holds a folder and what of it is free to the user;
// negative figures when unknown.
struct TDiskSpace
{
    qint64 Total = -1;
    qint64 Available = -1;
};

// The current time, UTC, in milliseconds since the epoch.
using THistoryClock = std::function<qint64()>;
// Measures the disk holding a folder (called on the store's worker thread).
using TDiskSpaceProbe = std::function<TDiskSpace(const QString& folder)>;

// The statvfs figures of the disk holding folder.
TDiskSpace MeasureDiskSpace(const QString& folder);

// Keeps every new picture of every camera for looking back, and forgets the
// oldest as the limits say. Lives on the user-interface thread; all file work
// runs in order on one worker thread of its own, so Keep() costs the caller
// no more than queueing the bytes (which are shared, not copied).
//
// A full or unwritable disk stops the keeping with one KeepingStopped()
// signal; nothing already kept is touched by that. SetLimits() tries again.
// Destroying the store waits only for the file operation in hand; pictures
// still queued then are not written.
class THistoryStore : public QObject
{
    Q_OBJECT
public:
    THistoryStore(const QString& folder, const THistoryLimits& limits, QObject* parent = nullptr);
    // With an injected clock (for the age limit) and disk probe.
    THistoryStore(const QString& folder, const THistoryLimits& limits, THistoryClock clock,
                  TDiskSpaceProbe diskSpace, QObject* parent = nullptr);
    ~THistoryStore() override;

    QString Folder() const { return m_folder; }
    THistoryLimits Limits() const { return m_limits; }
    // Whether new pictures are kept: the limits say so and no failure stopped it.
    bool IsKeeping() const { return m_limits.Keep && !m_stopped; }

    // New limits, applied at once (the oldest pictures may go); keeping starts
    // again after a failure stopped it.
    void SetLimits(const THistoryLimits& limits);

    // Keeps a camera's new picture, bytes as received, under the time it came.
    // Bytes equal to the camera's last kept picture are not kept again. Does
    // nothing for an unusable key (see IsUsableHistoryKey) or while not keeping.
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

    // At most this many bytes of pictures wait for the worker; a picture that
    // would go beyond is not kept (a disk slower than the cameras).
    static constexpr qint64 kMaxQueuedBytes = 64 * 1024 * 1024;
    // How often the limits are applied while nothing is written.
    static constexpr int kPruneIntervalMs = 5 * 60 * 1000;

Q_SIGNALS:
    // A picture was written.
    void Kept(const QString& key, qint64 utcMsecs);
    // Every picture of key up to and including this time is gone.
    void Removed(const QString& key, qint64 throughUtcMsecs);
    void Renamed(const QString& oldKey, const QString& newKey);
    // Keeping stopped; the message says why, once.
    void KeepingStopped(const QString& message);
    // A rename could not move the pictures; they stay under the old key.
    void RenameFailed(const QString& message);

private:
    friend class THistoryWorker;
    void Queue(std::function<void(THistoryWorker&)> job);
    void OnStopped(int generation, const QString& message);

    QString m_folder;
    THistoryLimits m_limits;
    bool m_stopped = false;
    // Counts SetLimits calls, so a stop reported for older limits is ignored.
    int m_limitsGeneration = 0;
    QTimer m_pruneTimer;
    std::unique_ptr<THistoryWorker> m_worker;
};
