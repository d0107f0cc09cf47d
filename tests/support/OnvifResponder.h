#pragma once

#include <chrono>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

// A camera of the tests' own that speaks ONVIF on loopback: it answers
// WS-Discovery probes (unicast, and on the multicast group when asked, which
// is only done inside a network namespace of the test's) and the device,
// media and PTZ calls with documents shaped as the ONVIF core and media
// specifications' examples. It checks the WS-Security UsernameToken's
// password digest, and its Created against the responder's own clock, which a
// test may set off; it records every request. Hostile modes answer with an
// entity bomb, an endless document or nothing at all.
class OnvifResponder : public QObject
{
public:
    struct Profile
    {
        QString token, name, encoding;
        int width = 0, height = 0;
    };
    enum class Mode
    {
        Normal,
        EntityBomb, // a billion-laughs DTD in every SOAP answer
        Huge,       // a 50 MB answer, made as it is sent, without a length
        Silent,     // reads the request and never answers
        WebPage     // a web server that is no camera: an HTML page for every request
    };
    struct Request
    {
        QString operation; // "Probe" for a discovery probe
        QByteArray body;
        QString listener; // the address it came in on
        bool authenticated = false;
    };

    explicit OnvifResponder(QObject* parent = nullptr);
    ~OnvifResponder() override;

    QString name = QStringLiteral("Harbour Dome");
    QString hardware = QStringLiteral("HD-360");
    QString manufacturer = QStringLiteral("Velmorak");
    QString model = QStringLiteral("HD-360");
    QString user = QStringLiteral("admin");
    QString password = QStringLiteral("s3cret:pass");
    QList<Profile> profiles{{QStringLiteral("profile_sub"), QStringLiteral("SubStream"),
                             QStringLiteral("H264"), 640, 360},
                            {QStringLiteral("profile_main"), QStringLiteral("MainStream"),
                             QStringLiteral("H264"), 1920, 1080}};
    bool snapshot = true;
    // Off: GetCapabilities is refused as not supported; GetServices names the services.
    bool capabilities = true;
    bool ptz = false;
    // The responder's clock runs this far from the system's.
    std::chrono::seconds clockOffset{0};
    // How far a token's Created may be from the responder's clock.
    std::chrono::seconds clockWindow{300};
    Mode mode = Mode::Normal;
    // When set (a loopback address such as 127.0.0.2), the media and PTZ
    // services and every stream and snapshot address are named on this host,
    // where a second listener records whatever reaches it.
    QHostAddress offHost;
    QString endpoint;

    // Listens for HTTP on 127.0.0.1, a port of its own; for discovery on
    // discoveryPort (0: a port of its own) of 127.0.0.1, or, with
    // joinMulticast, on every address, joined to 239.255.255.250 on the
    // loopback interface (shared with other responders on that port).
    bool Start(QString* error, quint16 discoveryPort = 0, bool joinMulticast = false);

    quint16 HttpPort() const;
    quint16 DiscoveryPort() const;
    QString DeviceService() const;
    QString Host() const { return QStringLiteral("127.0.0.1"); }

    QList<Request> requests;
    QList<Request> offHostRequests;
    QStringList Operations() const;
    // Bytes of the Huge answer that went out, over every connection.
    qint64 hugeBytesSent = 0;

    static QByteArray EntityBomb();
    // The responder's own time: the system's plus clockOffset.
    QDateTime Now() const;

private:
    void Accept(QTcpServer* server, bool offHostListener);
    void Read(QTcpSocket* socket, bool offHostListener);
    void Answer(QTcpSocket* socket, const QByteArray& body, bool offHostListener);
    void AnswerProbe();
    void Send(QTcpSocket* socket, int status, const QByteArray& xml);
    void StreamHuge(QTcpSocket* socket);
    QString ServiceHost() const;
    QString Url(const QString& path) const;

    QTcpServer* m_http = nullptr;
    QTcpServer* m_offHostHttp = nullptr;
    QUdpSocket* m_discovery = nullptr;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QHash<QTcpSocket*, qint64> m_hugeLeft;
};
