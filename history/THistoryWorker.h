#pragma once

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "history/HistoryLimits.h"
#include "history/HistoryScan.h"
#include "history/PictureIndex.h"

class THistoryReports;

// The file side of THistoryStore: everything it knows of the disk, used by one
// thread at a time (the store's work lane), in the order the store asks. What
// the store must learn goes to its reports.
class THistoryWorker
{
public:
    THistoryWorker(THistoryReports& reports, QString folder, QString lockFile,
                   THistoryLimits limits, THistoryClock clock, TDiskSpaceProbe diskSpace);
    ~THistoryWorker();
    THistoryWorker(const THistoryWorker&) = delete;
    THistoryWorker& operator=(const THistoryWorker&) = delete;

    // Makes the job in hand end soon; safe from any thread.
    void Quit() { m_quit = true; }

    void LoadAll();
    void Write(const QString& key, const QByteArray& jpeg, qint64 utcMsecs);
    void SetLimits(const THistoryLimits& limits, int generation);
    void Rename(const QString& oldKey, const QString& newKey);
    void Prune();
    TPictureTimes Times(const QString& key);

private:
    // What identifies the bytes of a camera's last kept picture without
    // holding them; a match is confirmed against the file.
    struct Fingerprint
    {
        qint64 Time = 0;
        qsizetype Size = 0;
        size_t Hash = 0;
    };
    struct Camera
    {
        std::deque<TKeptPicture> Pictures; // oldest first
        std::optional<Fingerprint> LastKept;
        bool LastKeptLooked = false; // the newest file was looked at after a start
    };

    bool Quitting() const { return m_quit.load(std::memory_order_relaxed); }
    // Takes the history's lock when no other program holds it; the pictures
    // kept meanwhile are read again. Says whether this program keeps.
    bool TakeLock();
    void ReleaseLock();
    QString LockedMessage() const;
    void MoveHistory(const QString& oldKey, const QString& newKey);
    // Whether a stopped keeping may try again now.
    bool RetryDue();
    bool SameAsLastKept(const QString& key, Camera& camera, const QByteArray& jpeg);
    QString PathOf(const QString& key, qint64 utcMsecs) const;
    // Removes the oldest picture of all cameras; false when there is none.
    bool RemoveOldest();
    void RemoveFirst(const QString& key);
    void PruneAged();
    void PruneToDisk(qint64 incoming);
    // Frees disk until a picture of incoming bytes leaves the free share the
    // limits ask for; false, having removed nothing, when even removing every
    // picture would not.
    bool MakeRoomOnDisk(qint64 incoming);
    void PostRemovals();
    void StopKeeping(const QString& message);
    bool MakeFolder(const QString& path, QString* error);
    // 0, or the error number of the failure.
    int WriteFile(const QString& path, const QByteArray& bytes);

    THistoryReports& m_reports;
    const QString m_folder; // ends with '/'
    const QString m_lockFile;
    THistoryLimits m_limits;
    int m_generation = 0;
    THistoryClock m_clock;
    TDiskSpaceProbe m_diskSpace;

    std::map<QString, Camera> m_cameras;
    qint64 m_totalBytes = 0;
    // No kept picture is older than this (a lower bound, so that a write need
    // not walk every camera to find nothing aged); the lowest value while
    // unknown, the highest when nothing is kept.
    qint64 m_noneBefore = kUnknownOldest;
    static constexpr qint64 kUnknownOldest = std::numeric_limits<qint64>::min();
    // Each camera's oldest picture as (time, key), oldest first, so that
    // freeing disk does not walk every camera for each picture it removes.
    // Kept as pictures are written and removed; made anew after anything
    // else changed the pictures (a load, a rescan, a move).
    std::set<std::pair<qint64, QString>> m_oldest;
    bool m_oldestKnown = false;
    void ForgetOldest();
    // Stopped by a failure, or while another program holds the lock.
    bool m_stopped = false;
    qint64 m_lastTry = 0;
    int m_lockFd = -1;
    bool m_loadedWithoutLock = false;
    std::map<QString, qint64> m_removedThrough;
    std::atomic<bool> m_quit{false};
};
