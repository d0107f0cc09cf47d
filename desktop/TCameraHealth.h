#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

// Whether the cameras being fetched are answering, told once per outage.
//
// A camera that is fetching is offline when no picture has arrived for
// max(3 x its interval, 60 s) and its last fetch failed; it is back when a
// picture arrives again (the same bytes as before count: its server
// answered). Faults shorter than that go unreported, so a wall left running
// does not cry wolf. A camera the user stops is no longer watched: stopping it
// during an outage ends the outage without a word.
//
// Fed by every view that fetches (the main window, each wall tile). Two views
// fetching the same camera share its key and tell themselves apart by their
// watcher; the camera is fetching while any of them is.
//
// The clock is injected (a monotonic one by default); a timer checks when an
// outage becomes due without any new event, and Check() does the same at
// once for a test that moves its clock.
class TCameraHealth : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::milliseconds()>;

    static constexpr int kIntervals = 3;
    static constexpr std::chrono::milliseconds kMinimumOutage{60000};

    static std::chrono::milliseconds SteadyClock();

    explicit TCameraHealth(Clock clock = &SteadyClock,
                           std::chrono::milliseconds minimumOutage = kMinimumOutage,
                           QObject* parent = nullptr);

    // Fetching started (or, for a camera already fetching, its title or
    // interval changed). std::chrono::seconds converts implicitly.
    void FetchingStarted(const QString& key, const QString& title,
                         std::chrono::milliseconds interval, const void* watcher = nullptr);
    // The user stopped fetching, or the view went away.
    void FetchingStopped(const QString& key, const void* watcher = nullptr);
    // A fetch brought a picture, new or the same bytes again.
    void PictureArrived(const QString& key);
    // A fetch ended without a picture; failureText says why.
    void FetchFailed(const QString& key, const QString& failureText);

    // Reports every outage that is due now.
    void Check();

    int OfflineCount() const { return m_offline; }
    bool IsOffline(const QString& key) const;
    bool IsWatched(const QString& key) const { return m_cameras.contains(key); }
    // When, on the clock, the next outage may become due; none while no
    // camera's last fetch failed.
    std::optional<std::chrono::milliseconds> NextCheck() const;

Q_SIGNALS:
    void WentOffline(const QString& key, const QString& title, const QString& failureText);
    void CameBack(const QString& key, const QString& title);
    void OfflineCountChanged(int count);

private:
    struct Camera
    {
        QString title;
        std::chrono::milliseconds interval{0};
        // The last picture's arrival, or when fetching started.
        std::chrono::milliseconds since{0};
        QSet<const void*> watchers;
        QString failure;
        bool failed = false;
        bool offline = false;
    };

    std::chrono::milliseconds Due(const Camera& camera) const;
    void GoOffline(const QString& key, Camera& camera);
    void Arm();

    Clock m_clock;
    std::chrono::milliseconds m_minimumOutage;
    QHash<QString, Camera> m_cameras;
    int m_offline = 0;
    QTimer m_timer;
};
