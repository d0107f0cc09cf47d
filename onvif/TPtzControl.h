#pragma once

#include <chrono>
#include <functional>

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

namespace Onvif {

class TSoapClient;
struct TSoapResult;

// Steers a camera through its PTZ service (ONVIF PTZ ver20) with the same
// WS-Security login as the device query. A login given inside service
// ("http://user:password@host/...") is taken from there when user is empty;
// it is never sent in the address itself. Commands do not queue: while one
// is on its way, a newer movement replaces the one waiting.
class TPtzControl : public QObject
{
    Q_OBJECT
public:
    TPtzControl(QString service, QString profile, QString user, QString password,
                QObject* parent = nullptr);
    ~TPtzControl() override;

    // ContinuousMove; each speed from -1 to 1 (clamped), 0 for none.
    void Move(double pan, double tilt, double zoom);
    // Stops pan, tilt and zoom.
    void Stop();
    void RequestPresets();
    void GotoPreset(QString token);
    // Each exchange's bound, 5 s unless changed.
    void SetTimeout(std::chrono::milliseconds timeout);

Q_SIGNALS:
    void Presets(QList<QPair<QString, QString>> presets); // token, name
    void Doing(QString text);
    void Failed(QString text);

private:
    struct TCommand
    {
        QString operation, body, doing;
    };
    void Send(TCommand command);
    void SendNow(const TCommand& command);

    TSoapClient* m_soap = nullptr;
    QUrl m_service;
    QString m_profile;
    QString m_label;
    bool m_busy = false;
    bool m_hasNext = false;
    TCommand m_next;
    QList<QPair<QString, QString>> m_presets;
};

} // namespace Onvif
