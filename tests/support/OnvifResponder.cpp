#include "tests/support/OnvifResponder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QUrl>
#include <QUuid>
#include <QXmlStreamReader>

namespace {

const QString kSoap = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
const QString kSecurity = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");
const QString kUtility = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd");

// The namespaces every answer declares on its envelope, as devices do.
const char* const kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
    "xmlns:ter=\"http://www.onvif.org/ver10/error\">";

QByteArray Envelope(const QString& body, const QString& header = {})
{
    return QByteArray(kEnvelopeHead) +
           (header.isEmpty() ? QByteArray()
                             : "<SOAP-ENV:Header>" + header.toUtf8() + "</SOAP-ENV:Header>") +
           "<SOAP-ENV:Body>" + body.toUtf8() + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

// extraNs: a namespace declaration the subcode's prefix needs.
QByteArray Fault(const QString& code, const QString& subcode, const QString& reason,
                 const QString& extraNs = {})
{
    return Envelope(QStringLiteral("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:%1"
                                   "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value%4>%2"
                                   "</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
                                   "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">%3"
                                   "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>")
                        .arg(code, subcode, reason, extraNs));
}

// What the responder reads of a request: the operation (the first element
// in the body), the token, and the few arguments it answers by.
struct TParsed
{
    bool ok = false;
    QString operation, operationNs;
    QString username, password, passwordType, nonce, created;
    QString profileToken, presetToken;
    QString messageId; // discovery
};

TParsed Parse(const QByteArray& xml)
{
    TParsed parsed;
    QXmlStreamReader reader(xml);
    bool inBody = false;
    QString current;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::DTD)
            return parsed;
        if (token == QXmlStreamReader::StartElement) {
            current = reader.name().toString();
            const QString ns = reader.namespaceUri().toString();
            if (ns == kSoap && current == QLatin1String("Body"))
                inBody = true;
            else if (inBody && parsed.operation.isEmpty()) {
                parsed.operation = current;
                parsed.operationNs = ns;
            }
            if (ns == kSecurity && current == QLatin1String("Password"))
                parsed.passwordType = reader.attributes().value(QLatin1String("Type")).toString();
        } else if (token == QXmlStreamReader::Characters) {
            const QString text = reader.text().toString().trimmed();
            if (text.isEmpty())
                continue;
            const QString ns = reader.namespaceUri().toString();
            Q_UNUSED(ns);
            if (current == QLatin1String("Username"))
                parsed.username = text;
            else if (current == QLatin1String("Password"))
                parsed.password = text;
            else if (current == QLatin1String("Nonce"))
                parsed.nonce = text;
            else if (current == QLatin1String("Created"))
                parsed.created = text;
            else if (current == QLatin1String("ProfileToken"))
                parsed.profileToken = text;
            else if (current == QLatin1String("PresetToken"))
                parsed.presetToken = text;
            else if (current == QLatin1String("MessageID"))
                parsed.messageId = text;
        } else if (token == QXmlStreamReader::EndElement) {
            current.clear();
        }
    }
    parsed.ok = !reader.hasError() && !parsed.operation.isEmpty();
    return parsed;
}

} // namespace

OnvifResponder::OnvifResponder(QObject* parent)
    : QObject(parent),
      endpoint(QStringLiteral("urn:uuid:") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

OnvifResponder::~OnvifResponder() = default;

QDateTime OnvifResponder::Now() const
{
    return QDateTime::currentDateTimeUtc().addSecs(clockOffset.count());
}

bool OnvifResponder::Start(QString* error, quint16 discoveryPort, bool joinMulticast)
{
    m_http = new QTcpServer(this);
    if (!m_http->listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("HTTP listener: ") + m_http->errorString();
        return false;
    }
    connect(m_http, &QTcpServer::newConnection, this, [this] { Accept(m_http, false); });
    if (!offHost.isNull()) {
        m_offHostHttp = new QTcpServer(this);
        // The same port on the other host, so only the host tells them apart.
        if (!m_offHostHttp->listen(offHost, m_http->serverPort())) {
            *error = QStringLiteral("off-host listener: ") + m_offHostHttp->errorString();
            return false;
        }
        connect(m_offHostHttp, &QTcpServer::newConnection, this,
                [this] { Accept(m_offHostHttp, true); });
    }
    m_discovery = new QUdpSocket(this);
    const bool bound =
        joinMulticast ? m_discovery->bind(QHostAddress::AnyIPv4, discoveryPort,
                                          QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
                      : m_discovery->bind(QHostAddress::LocalHost, discoveryPort);
    if (!bound) {
        *error = QStringLiteral("discovery port: ") + m_discovery->errorString();
        return false;
    }
    if (joinMulticast) {
        QNetworkInterface loopback;
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface& candidate : interfaces) {
            if (candidate.flags() & QNetworkInterface::IsLoopBack)
                loopback = candidate;
        }
        if (!m_discovery->joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")),
                                             loopback)) {
            *error = QStringLiteral("multicast group: ") + m_discovery->errorString();
            return false;
        }
    }
    connect(m_discovery, &QUdpSocket::readyRead, this, &OnvifResponder::AnswerProbe);
    return true;
}

quint16 OnvifResponder::HttpPort() const
{
    return m_http ? m_http->serverPort() : 0;
}

quint16 OnvifResponder::DiscoveryPort() const
{
    return m_discovery ? m_discovery->localPort() : 0;
}

QString OnvifResponder::DeviceService() const
{
    return QStringLiteral("http://%1:%2/onvif/device_service").arg(Host()).arg(HttpPort());
}

QString OnvifResponder::ServiceHost() const
{
    return offHost.isNull() ? Host() : offHost.toString();
}

QString OnvifResponder::Url(const QString& path) const
{
    return QStringLiteral("http://%1:%2%3").arg(ServiceHost()).arg(HttpPort()).arg(path);
}

QStringList OnvifResponder::Operations() const
{
    QStringList out;
    for (const Request& request : requests)
        out << request.operation;
    return out;
}

QByteArray OnvifResponder::EntityBomb()
{
    QByteArray dtd = "<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        QByteArray value;
        for (int j = 0; j < 10; ++j)
            value += "&lol" + (i == 1 ? QByteArray() : QByteArray::number(i - 1)) + ";";
        dtd += "<!ENTITY lol" + QByteArray::number(i) + " \"" + value + "\">";
    }
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE SOAP-ENV:Envelope [" + dtd +
           "]>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
           "<SOAP-ENV:Body><tds:GetCapabilitiesResponse "
           "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">&lol9;"
           "</tds:GetCapabilitiesResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

void OnvifResponder::AnswerProbe()
{
    while (m_discovery->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_discovery->receiveDatagram(65536);
        const TParsed probe = Parse(datagram.data());
        requests.append({QStringLiteral("Probe"), datagram.data(),
                         datagram.destinationAddress().toString(), false});
        if (!probe.ok || probe.operation != QLatin1String("Probe"))
            continue;
        const QString scopes =
            QStringLiteral("onvif://www.onvif.org/type/video_encoder "
                           "onvif://www.onvif.org/Profile/Streaming "
                           "onvif://www.onvif.org/location/country/nowhere "
                           "onvif://www.onvif.org/name/%1 onvif://www.onvif.org/hardware/%2")
                .arg(QString::fromLatin1(QUrl::toPercentEncoding(name)),
                     QString::fromLatin1(QUrl::toPercentEncoding(hardware)));
        const QString header =
            QStringLiteral("<wsa:MessageID>urn:uuid:%1</wsa:MessageID>"
                           "<wsa:RelatesTo>%2</wsa:RelatesTo>"
                           "<wsa:To SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/"
                           "ws/2004/08/addressing/role/anonymous</wsa:To>"
                           "<wsa:Action SOAP-ENV:mustUnderstand=\"true\">http://"
                           "schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
                           "<wsdd:AppSequence MessageNumber=\"1\" InstanceId=\"1\"/>")
                .arg(QUuid::createUuid().toString(QUuid::WithoutBraces), probe.messageId);
        const QString body =
            QStringLiteral("<wsdd:ProbeMatches><wsdd:ProbeMatch><wsa:EndpointReference>"
                           "<wsa:Address>%1</wsa:Address></wsa:EndpointReference>"
                           "<wsdd:Types>dn:NetworkVideoTransmitter tds:Device</wsdd:Types>"
                           "<wsdd:Scopes>%2</wsdd:Scopes><wsdd:XAddrs>%3</wsdd:XAddrs>"
                           "<wsdd:MetadataVersion>1</wsdd:MetadataVersion></wsdd:ProbeMatch>"
                           "</wsdd:ProbeMatches>")
                .arg(endpoint, scopes, DeviceService());
        m_discovery->writeDatagram(Envelope(body, header), datagram.senderAddress(),
                                   quint16(datagram.senderPort()));
    }
}

void OnvifResponder::Accept(QTcpServer* server, bool offHostListener)
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this,
                [this, socket, offHostListener] { Read(socket, offHostListener); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            m_hugeLeft.remove(socket);
            socket->deleteLater();
        });
    }
}

void OnvifResponder::Read(QTcpSocket* socket, bool offHostListener)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (buffer.size() > 1024 * 1024) {
        socket->abort();
        return;
    }
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    qsizetype length = 0;
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    for (const QByteArray& line : lines) {
        if (line.toLower().startsWith("content-length:"))
            length = line.mid(15).trimmed().toLongLong();
    }
    if (buffer.size() < headEnd + 4 + length)
        return;
    const QByteArray body = buffer.mid(headEnd + 4, length);
    buffer.remove(0, headEnd + 4 + length);
    Answer(socket, body, offHostListener);
}

void OnvifResponder::Send(QTcpSocket* socket, int status, const QByteArray& xml)
{
    const QByteArray reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Error";
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                  "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                  QByteArray::number(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml);
    socket->disconnectFromHost();
}

void OnvifResponder::StreamHuge(QTcpSocket* socket)
{
    // Made as it goes out, a piece at a time: the responder never holds the document.
    static const QByteArray piece =
        QByteArray("<tt:Filler>") + QByteArray(65536 - 25, 'x') + QByteArray("</tt:Filler>\n");
    qint64& left = m_hugeLeft[socket];
    while (left > 0 && socket->bytesToWrite() < 4 * piece.size()) {
        const qint64 n = qMin<qint64>(left, piece.size());
        socket->write(piece.constData(), n);
        left -= n;
        hugeBytesSent += n;
    }
    if (left <= 0) {
        m_hugeLeft.remove(socket);
        socket->disconnectFromHost();
    }
}

void OnvifResponder::Answer(QTcpSocket* socket, const QByteArray& body, bool offHostListener)
{
    const TParsed request = Parse(body);
    Request record{request.operation, body,
                   offHostListener ? offHost.toString() : QStringLiteral("127.0.0.1"),
                   !request.username.isEmpty()};
    (offHostListener ? offHostRequests : requests).append(record);
    if (!request.ok) {
        Send(socket, 400,
             Fault(QStringLiteral("Sender"), QStringLiteral("ter:WellFormed"),
                   QStringLiteral("Not a SOAP request")));
        return;
    }

    switch (mode) {
    case Mode::Silent:
        return;
    case Mode::WebPage: {
        const QByteArray page = "<!DOCTYPE html>\n<html><body><h1>It works!</h1></body></html>\n";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
        socket->disconnectFromHost();
        return;
    }
    case Mode::EntityBomb:
        Send(socket, 200, EntityBomb());
        return;
    case Mode::Huge:
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n" +
                      QByteArray(kEnvelopeHead) + "<SOAP-ENV:Body>");
        m_hugeLeft[socket] = 50LL * 1024 * 1024;
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (m_hugeLeft.contains(socket))
                StreamHuge(socket);
        });
        StreamHuge(socket);
        return;
    case Mode::Normal:
        break;
    }

    const QString& op = request.operation;
    const bool preAuth =
        op == QLatin1String("GetSystemDateAndTime") || op == QLatin1String("GetHostname");
    if (!preAuth) {
        if (request.username.isEmpty()) {
            Send(socket, 400,
                 Fault(QStringLiteral("Sender"), QStringLiteral("ter:NotAuthorized"),
                       QStringLiteral("Sender not Authorized")));
            return;
        }
        const QDateTime created = QDateTime::fromString(request.created, Qt::ISODateWithMs);
        if (!created.isValid() || qAbs(created.secsTo(Now())) > qint64(clockWindow.count())) {
            Send(socket, 400,
                 Fault(QStringLiteral("Sender"), QStringLiteral("wsse:MessageExpired"),
                       QStringLiteral("The message has expired"),
                       QStringLiteral(" xmlns:wsse=\"%1\"").arg(kSecurity)));
            return;
        }
        const QByteArray digest =
            QCryptographicHash::hash(QByteArray::fromBase64(request.nonce.toLatin1()) +
                                         request.created.toUtf8() + password.toUtf8(),
                                     QCryptographicHash::Sha1)
                .toBase64();
        if (request.username != user || request.password.toLatin1() != digest ||
            !request.passwordType.endsWith(QLatin1String("#PasswordDigest"))) {
            Send(socket, 400,
                 Fault(QStringLiteral("Sender"), QStringLiteral("ter:NotAuthorized"),
                       QStringLiteral("Sender not Authorized")));
            return;
        }
    }
    if (!requests.isEmpty() && !offHostListener)
        requests.last().authenticated = !preAuth;

    QString answer;
    if (op == QLatin1String("GetSystemDateAndTime")) {
        const QDateTime now = Now();
        answer =
            QStringLiteral("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                           "<tt:DateTimeType>Manual</tt:DateTimeType>"
                           "<tt:DaylightSavings>false</tt:DaylightSavings>"
                           "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone><tt:UTCDateTime>"
                           "<tt:Time><tt:Hour>%1</tt:Hour><tt:Minute>%2</tt:Minute>"
                           "<tt:Second>%3</tt:Second></tt:Time><tt:Date><tt:Year>%4</tt:Year>"
                           "<tt:Month>%5</tt:Month><tt:Day>%6</tt:Day></tt:Date></tt:UTCDateTime>"
                           "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>")
                .arg(now.time().hour())
                .arg(now.time().minute())
                .arg(now.time().second())
                .arg(now.date().year())
                .arg(now.date().month())
                .arg(now.date().day());
    } else if (op == QLatin1String("GetHostname")) {
        answer = QStringLiteral("<tds:GetHostnameResponse><tds:HostnameInformation>"
                                "<tt:FromDHCP>false</tt:FromDHCP><tt:Name>%1</tt:Name>"
                                "</tds:HostnameInformation></tds:GetHostnameResponse>")
                     .arg(model.toHtmlEscaped());
    } else if (op == QLatin1String("GetServices")) {
        auto service = [](const QString& ns, const QString& xaddr) {
            return QStringLiteral("<tds:Service><tds:Namespace>%1</tds:Namespace><tds:XAddr>%2"
                                  "</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>60"
                                  "</tt:Minor></tds:Version></tds:Service>")
                .arg(ns, xaddr);
        };
        answer =
            QStringLiteral("<tds:GetServicesResponse>") +
            service(QStringLiteral("http://www.onvif.org/ver10/device/wsdl"), DeviceService()) +
            service(QStringLiteral("http://www.onvif.org/ver10/media/wsdl"),
                    Url(QStringLiteral("/onvif/media_service"))) +
            (ptz ? service(QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl"),
                           Url(QStringLiteral("/onvif/ptz_service")))
                 : QString()) +
            QStringLiteral("</tds:GetServicesResponse>");
    } else if (op == QLatin1String("GetCapabilities") && capabilities) {
        const QString ptzPart = ptz ? QStringLiteral("<tt:PTZ><tt:XAddr>%1</tt:XAddr></tt:PTZ>")
                                          .arg(Url(QStringLiteral("/onvif/ptz_service")))
                                    : QString();
        answer =
            QStringLiteral("<tds:GetCapabilitiesResponse><tds:Capabilities>"
                           "<tt:Device><tt:XAddr>%1</tt:XAddr></tt:Device>"
                           "<tt:Events><tt:XAddr>%2</tt:XAddr><tt:WSSubscriptionPolicySupport>false"
                           "</tt:WSSubscriptionPolicySupport></tt:Events>"
                           "<tt:Imaging><tt:XAddr>%3</tt:XAddr></tt:Imaging>"
                           "<tt:Media><tt:XAddr>%4</tt:XAddr><tt:StreamingCapabilities>"
                           "<tt:RTPMulticast>false</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP>"
                           "<tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities>"
                           "</tt:Media>%5</tds:Capabilities></tds:GetCapabilitiesResponse>")
                .arg(DeviceService(), Url(QStringLiteral("/onvif/event_service")),
                     Url(QStringLiteral("/onvif/imaging_service")),
                     Url(QStringLiteral("/onvif/media_service")), ptzPart);
    } else if (op == QLatin1String("GetDeviceInformation")) {
        answer =
            QStringLiteral("<tds:GetDeviceInformationResponse>"
                           "<tds:Manufacturer>%1</tds:Manufacturer><tds:Model>%2</tds:Model>"
                           "<tds:FirmwareVersion>1.0.3</tds:FirmwareVersion>"
                           "<tds:SerialNumber>VK-000417</tds:SerialNumber>"
                           "<tds:HardwareId>%3</tds:HardwareId>"
                           "</tds:GetDeviceInformationResponse>")
                .arg(manufacturer.toHtmlEscaped(), model.toHtmlEscaped(), hardware.toHtmlEscaped());
    } else if (op == QLatin1String("GetProfiles") || op == QLatin1String("GetProfile")) {
        const bool one = op == QLatin1String("GetProfile");
        QString list;
        for (const Profile& profile : profiles) {
            if (one && profile.token != request.profileToken)
                continue;
            const QString element = one ? QStringLiteral("Profile") : QStringLiteral("Profiles");
            list += QStringLiteral(
                        "<trt:%1 token=\"%2\" fixed=\"true\"><tt:Name>%3</tt:Name>"
                        "<tt:VideoSourceConfiguration token=\"vsc\"><tt:Name>Source</tt:Name>"
                        "<tt:UseCount>%4</tt:UseCount><tt:SourceToken>video_source"
                        "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"1920\" "
                        "height=\"1080\"/></tt:VideoSourceConfiguration>"
                        "<tt:VideoEncoderConfiguration token=\"vec_%2\"><tt:Name>%3</tt:Name>"
                        "<tt:UseCount>1</tt:UseCount><tt:Encoding>%5</tt:Encoding>"
                        "<tt:Resolution><tt:Width>%6</tt:Width><tt:Height>%7</tt:Height>"
                        "</tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl>"
                        "<tt:FrameRateLimit>25</tt:FrameRateLimit><tt:EncodingInterval>1"
                        "</tt:EncodingInterval><tt:BitrateLimit>4096</tt:BitrateLimit>"
                        "</tt:RateControl><tt:H264><tt:GovLength>50</tt:GovLength>"
                        "<tt:H264Profile>Main</tt:H264Profile></tt:H264>"
                        "<tt:SessionTimeout>PT60S</tt:SessionTimeout>"
                        "</tt:VideoEncoderConfiguration>%8</trt:%1>")
                        .arg(element, profile.token, profile.name)
                        .arg(profiles.size())
                        .arg(profile.encoding)
                        .arg(profile.width)
                        .arg(profile.height)
                        .arg(ptz ? QStringLiteral("<tt:PTZConfiguration token=\"ptz0\">"
                                                  "<tt:Name>PTZ</tt:Name><tt:UseCount>1"
                                                  "</tt:UseCount><tt:NodeToken>ptz_node"
                                                  "</tt:NodeToken></tt:PTZConfiguration>")
                                 : QString());
        }
        answer = QStringLiteral("<trt:%1Response>%2</trt:%1Response>").arg(op, list);
    } else if (op == QLatin1String("GetSnapshotUri") && snapshot) {
        answer = QStringLiteral("<trt:GetSnapshotUriResponse><trt:MediaUri><tt:Uri>%1</tt:Uri>"
                                "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
                                "<tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>"
                                "</trt:GetSnapshotUriResponse>")
                     .arg(Url(QStringLiteral("/snapshot/%1.jpg").arg(request.profileToken)));
    } else if (op == QLatin1String("GetStreamUri")) {
        answer = QStringLiteral("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>"
                                "rtsp://%1:8554/%2</tt:Uri>"
                                "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot>"
                                "<tt:Timeout>PT60S</tt:Timeout></trt:MediaUri>"
                                "</trt:GetStreamUriResponse>")
                     .arg(ServiceHost(), request.profileToken);
    } else if (ptz && op == QLatin1String("ContinuousMove")) {
        answer = QStringLiteral("<tptz:ContinuousMoveResponse/>");
    } else if (ptz && op == QLatin1String("Stop")) {
        answer = QStringLiteral("<tptz:StopResponse/>");
    } else if (ptz && op == QLatin1String("GotoPreset")) {
        answer = QStringLiteral("<tptz:GotoPresetResponse/>");
    } else if (ptz && op == QLatin1String("GetPresets")) {
        answer = QStringLiteral("<tptz:GetPresetsResponse>"
                                "<tptz:Preset token=\"1\"><tt:Name>Harbour mouth</tt:Name>"
                                "</tptz:Preset><tptz:Preset token=\"2\"><tt:Name>Quay</tt:Name>"
                                "</tptz:Preset></tptz:GetPresetsResponse>");
    } else {
        Send(socket, 400,
             Fault(QStringLiteral("Receiver"), QStringLiteral("ter:ActionNotSupported"),
                   QStringLiteral("Optional Action Not Implemented")));
        return;
    }
    Send(socket, 200, Envelope(answer));
}
