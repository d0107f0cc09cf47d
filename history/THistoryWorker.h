#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QString>

#include "history/HistoryScan.h"
#include "history/THistoryStore.h"

// The file side of THistoryStore: one thread that runs the store's jobs in
// the order they were queued and owns everything it knows of the disk. What
// the store must learn is posted back to the store's thread.
class THistoryWorker
{
public:
    using Job = std::function<void(THistoryWorker&)>;

    THistoryWorker(THistoryStore& store, QString folder, THistoryLimits limits, THistoryClock clock,
                   TDiskSpaceProbe diskSpace);
    // Drops the jobs not yet begun and waits for the one in hand.
    ~THistoryWorker();
    THistoryWorker(const THistoryWorker&) = delete;
    THistoryWorker& operator=(const THistoryWorker&) = delete;

    void Queue(Job job);

    // Bytes of pictures queued and not yet written.
    std::atomic<qint64> QueuedBytes{0};

    // The jobs, run on the worker thread.
    void LoadAll();
    void Write(const QString& key, const QByteArray& jpeg, qint64 utcMsecs);
    void SetLimits(const THistoryLimits& limits, int generation);
    void Rename(const QString& oldKey, const QString& newKey);
    void Prune();
    TPictureTimes Times(const QString& key) const;
    void Post(std::function<void(THistoryStore&)> call);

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

    void Run();
    bool Quitting() const { return m_quit.load(std::memory_order_relaxed); }
    bool SameAsLastKept(const QString& key, Camera& camera, const QByteArray& jpeg);
    QString PathOf(const QString& key, qint64 utcMsecs) const;
    // Removes the oldest picture of all cameras; false when there is none.
    bool RemoveOldest();
    void RemoveFirst(const QString& key);
    void PruneAged();
    void PruneToDisk(qint64 incoming);
    // Frees disk until a picture of incoming bytes leaves the free share the
    // limits ask for; false when even removing every picture would not.
    bool MakeRoomOnDisk(qint64 incoming);
    void PostRemovals();
    void StopKeeping(const QString& message);
    bool MakeFolder(const QString& path, QString* error);
    // 0, or the error number of the failure.
    int WriteFile(const QString& path, const QByteArray& bytes);

    THistoryStore& m_store;
    const QString m_folder; // ends with '/'
    THistoryLimits m_limits;
    int m_generation = 0;
    THistoryClock m_clock;
    TDiskSpaceProbe m_diskSpace;

    std::map<QString, Camera> m_cameras;
    qint64 m_totalBytes = 0;
    bool m_stopped = false;
    std::map<QString, qint64> m_removedThrough;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};
