#pragma once

#include <chrono>
#include <functional>

#include <QObject>
#include <QString>
#include <QUrl>

#include "onvif/OnvifTypes.h"

namespace Onvif {

class TSoapClient;
struct TSoapResult;

// Asks a found device, with a WS-Security login, what it offers (services,
// its name, media profiles, snapshot and stream addresses) and proposes a
// camera. The login goes only to the host the device was found at; every
// address it names on another host is listed in the proposal's offHost and
// neither called nor given the login, unless AllowOffHost(true). Non-blocking;
// every exchange is bounded in time and size.
class TDeviceQuery : public QObject
{
    Q_OBJECT
public:
    explicit TDeviceQuery(QObject* parent = nullptr);
    ~TDeviceQuery() override;

    void Ask(const Onvif::TDevice& device, QString user, QString password);
    void AllowOffHost(bool allow) { m_allowOffHost = allow; }
    // Each exchange's bound (10 s unless changed) and an answer's size (1 MiB).
    void SetTimeout(std::chrono::milliseconds timeout);
    void SetMaxAnswerBytes(qsizetype bytes);
    // Ends what runs; neither signal comes for it.
    void Abort();
    bool Running() const { return m_running; }

    // address with "user:password@" put in after its scheme, as the camera
    // file keeps a login in a picture address; any login it had is replaced.
    static QString WithLogin(const QString& address, const QString& user, const QString& password);

Q_SIGNALS:
    void Proposed(const Onvif::TProposal& proposal);
    void Failed(QString text);
    void Progress(QString text);

private:
    using TNext = std::function<void(const TSoapResult&)>;
    void Call(const QUrl& url, const QString& ns, const QString& operation, const QString& body,
              TNext next);
    bool OnHost(const QUrl& url) const;
    QString Proposable(const QString& address);
    void AskCapabilities();
    void AskServices();
    void ServicesKnown();
    void AskInformation();
    void AskProfiles();
    void AskUris(int index);
    void Propose();
    void Fail(const QString& text);

    TSoapClient* m_soap = nullptr;
    std::chrono::milliseconds m_timeout{10000};
    qsizetype m_maxBytes = 1024 * 1024;
    bool m_allowOffHost = false;
    bool m_running = false;
    int m_generation = 0;

    TDevice m_device;
    QString m_user, m_password;
    QString m_loginHost;
    QString m_label; // how messages name the device
    QUrl m_deviceService, m_mediaService, m_ptzService;
    QString m_manufacturerModel;
    TProposal m_proposal;
    int m_main = -1, m_small = -1;
    QString m_snapshot, m_mainUri, m_smallUri;
};

} // namespace Onvif
