#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A session bus of the test's own: dbus-daemon as the test's user, with a
// configuration of its own (a socket in a temporary folder, no service
// activation, nothing of the user's session), and on request the stand-ins
// for a desktop's notification and screen-saver services
// (desktop-services.py), which log every call they take. Both stop when it
// goes.
class PrivateSessionBus
{
public:
    struct Services
    {
        // The notification service says bodies may hold markup.
        bool markup = false;
        // Answers wait until AnswerDeferred().
        bool defer = false;
        // "notifications" or "screensaver" for one of them; empty for both.
        QString only;
    };

    PrivateSessionBus() = default;
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    ~PrivateSessionBus();

    // Empty once the bus runs, else what went wrong.
    QString Start();
    // Empty once the services have their names on the bus. Their log
    // starts empty.
    QString StartServices(const Services& services);
    QString StartServices() { return StartServices(Services()); }
    void StopServices();
    void Stop();

    QString Address() const { return m_address; }
    // The calls the services took so far, in order; of one method if given.
    QList<QJsonObject> Calls(const QString& method = {}) const;
    QString LogPath() const { return m_dir.filePath(QStringLiteral("calls.jsonl")); }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QProcess m_services;
    QString m_address;
};
