#pragma once

#include <chrono>

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include "onvif/OnvifTypes.h"

class QUdpSocket;

namespace Onvif {

// WS-Discovery: one Probe for network video transmitters, by multicast to
// 239.255.255.250:3702 and, when a host is given, straight to that host (for
// a camera on another subnet), then listening for the set time. Answers are
// reported as they come, once per device endpoint; nothing blocks.
class TDiscovery : public QObject
{
    Q_OBJECT
public:
    explicit TDiscovery(QObject* parent = nullptr);
    ~TDiscovery() override;

    // directedHost: empty, a name or address, optionally with ":port"
    // ("cam.local", "192.0.2.7:3702", "[2001:db8::7]:3702").
    void Start(QString directedHost, std::chrono::milliseconds listenFor);
    void Stop();
    bool Running() const { return m_running; }

    // The multicast probe is sent unless this is off (the directed one always is).
    void SetMulticastEnabled(bool enabled) { m_multicast = enabled; }
    // Where the multicast probe goes; 239.255.255.250:3702 unless changed.
    void SetMulticastTarget(const QHostAddress& group, quint16 port);

    // Reads one ProbeMatches message; false when it is none or answers another probe.
    static bool ParseProbeMatches(const QByteArray& datagram, const QString& messageId,
                                  QList<TDevice>* devices, QString* error = nullptr);
    static QByteArray ProbeMessage(const QString& messageId);

Q_SIGNALS:
    void Found(const Onvif::TDevice& device);
    void Progress(QString text);
    void Finished();

private:
    void SendProbes(const QHostAddress& directed, quint16 directedPort);
    void ReadAnswers();
    void End(const QString& text);

    QUdpSocket* m_socket = nullptr;
    QTimer m_listen;
    QString m_messageId;
    QSet<QString> m_seen;
    bool m_running = false;
    bool m_multicast = true;
    bool m_multicastSent = false;
    QHostAddress m_group{QStringLiteral("239.255.255.250")};
    quint16 m_groupPort = 3702;
    int m_lookup = -1;
    int m_found = 0;
};

} // namespace Onvif
