#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>

class QDBusPendingCallWatcher;

// Holds the screen saver off (org.freedesktop.ScreenSaver Inhibit/UnInhibit)
// while something is worth watching. Asynchronous: Hold() asks for a cookie
// and returns; a Release() that comes before the answer gives the cookie back
// as soon as it comes. Hold and Release may be called any number of times; the
// inhibition is released when the object goes. Where there is no screen-saver
// service nothing happens but Failed.
class TScreenSaverInhibitor : public QObject
{
    Q_OBJECT
public:
    TScreenSaverInhibitor(const QString& applicationName, const QString& reason,
                          const QDBusConnection& bus = QDBusConnection::sessionBus(),
                          QObject* parent = nullptr);
    ~TScreenSaverInhibitor() override;

    void Hold();
    void Release();

    // Hold() was called last.
    bool Wanted() const { return m_wanted; }
    // The service gave a cookie that is still held.
    bool Held() const { return m_held; }
    uint Cookie() const { return m_cookie; }

Q_SIGNALS:
    // The service refused, or is not there.
    void Failed(const QString& message);

private:
    void Ask();
    void Answered(QDBusPendingCallWatcher* call);
    void UnInhibit(uint cookie);

    QString m_application;
    QString m_reason;
    QDBusConnection m_bus;
    QPointer<QDBusPendingCallWatcher> m_asking;
    bool m_wanted = false;
    bool m_held = false;
    uint m_cookie = 0;
};
