#pragma once

#include <optional>

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

class QDBusServiceWatcher;

// Desktop notifications (org.freedesktop.Notifications) for cameras going
// offline and coming back. Every call is asynchronous: nothing waits for the
// notification service, and where there is none nothing happens but Failed.
//
// The body may carry text from a camera's server (a failure's reason phrase);
// where the service reads markup in bodies it is escaped, so a server cannot
// put links or pictures into the desktop's notifications.
class TDesktopNotifier : public QObject
{
    Q_OBJECT
public:
    // Notifications wait here while the service's capabilities are asked for.
    static constexpr int kMaxWaiting = 32;
    // Longer bodies are cut (a server's text can be anything).
    static constexpr int kMaxBody = 400;

    explicit TDesktopNotifier(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                              QObject* parent = nullptr);
    ~TDesktopNotifier() override;

    // OfflineSummary(), with failureText as the body.
    void CameraOffline(const QString& title, const QString& failureText);
    // BackSummary().
    void CameraBack(const QString& title);
    // "Harbour is offline", "Harbour is back".
    static QString OfflineSummary(const QString& title);
    static QString BackSummary(const QString& title);
    // category: one of the freedesktop notification categories, or empty.
    void Notify(const QString& summary, const QString& body, const QString& category = {});

Q_SIGNALS:
    // The desktop did not take a notification (no bus, no service, an error).
    void Failed(const QString& message);

private:
    struct Note
    {
        QString summary;
        QString body;
        QString category;
    };

    void AskCapabilities();
    // Sends what waits; escape: the service reads markup in bodies.
    void Send(bool escape);

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    // Whether the service reads body markup, once it said so.
    std::optional<bool> m_markup;
    bool m_asking = false;
    QList<Note> m_waiting;
};
