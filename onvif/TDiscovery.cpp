#include "onvif/TDiscovery.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include "onvif/SafeXml.h"
#include "onvif/Soap.h"

namespace Onvif {

namespace {

// A datagram is at most this long anyway; more is no discovery answer.
constexpr qsizetype kMaxDatagram = 65536;

// "host", "host:port", "[v6]:port", a bare IPv6 address.
bool SplitHostPort(const QString& text, QString* host, quint16* port)
{
    QString rest = text.trimmed();
    *port = 3702;
    if (rest.startsWith(u'[')) {
        const qsizetype close = rest.indexOf(u']');
        if (close < 0)
            return false;
        *host = rest.mid(1, close - 1);
        rest = rest.mid(close + 1);
        if (rest.isEmpty())
            return true;
        if (!rest.startsWith(u':'))
            return false;
        rest = rest.mid(1);
    } else if (rest.count(u':') == 1) {
        *host = rest.section(u':', 0, 0);
        rest = rest.section(u':', 1);
    } else {
        *host = rest;
        return !host->isEmpty();
    }
    bool ok = false;
    const uint number = rest.toUInt(&ok);
    if (!ok || number == 0 || number > 65535)
        return false;
    *port = quint16(number);
    return !host->isEmpty();
}

// Scope values are URIs; their last parts are percent-encoded words.
QString ScopeValue(const QStringList& scopes, const QString& prefix)
{
    for (const QString& scope : scopes) {
        if (scope.startsWith(prefix, Qt::CaseInsensitive)) {
            const QString value = scope.mid(prefix.size());
            return QUrl::fromPercentEncoding(value.toUtf8()).trimmed();
        }
    }
    return {};
}

} // namespace

TDiscovery::TDiscovery(QObject* parent) : QObject(parent)
{
    m_listen.setSingleShot(true);
    connect(&m_listen, &QTimer::timeout, this, [this] {
        End(m_found == 0   ? QStringLiteral("No camera answered.")
            : m_found == 1 ? QStringLiteral("1 camera answered.")
                           : QStringLiteral("%1 cameras answered.").arg(m_found));
    });
}

TDiscovery::~TDiscovery()
{
    if (m_lookup >= 0)
        QHostInfo::abortHostLookup(m_lookup);
}

void TDiscovery::SetMulticastTarget(const QHostAddress& group, quint16 port)
{
    m_group = group;
    m_groupPort = port;
}

QByteArray TDiscovery::ProbeMessage(const QString& messageId)
{
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<s:Envelope xmlns:s=\"%1\" xmlns:a=\"%2\" xmlns:d=\"%3\" xmlns:dn=\"%4\">"
               "<s:Header><a:Action s:mustUnderstand=\"1\">"
               "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
               "<a:MessageID>%5</a:MessageID>"
               "<a:ReplyTo><a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/"
               "anonymous</a:Address></a:ReplyTo>"
               "<a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
               "</s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types>"
               "</d:Probe></s:Body></s:Envelope>")
        .arg(Ns::kSoap, Ns::kAddressing, Ns::kDiscovery, Ns::kNetwork, messageId)
        .toUtf8();
}

void TDiscovery::Start(QString directedHost, std::chrono::milliseconds listenFor)
{
    Stop();
    m_seen.clear();
    m_found = 0;
    m_messageId = NewMessageId();
    m_running = true;
    m_multicastSent = false;

    QString host;
    quint16 port = 3702;
    if (!directedHost.trimmed().isEmpty() && !SplitHostPort(directedHost, &host, &port)) {
        // Reported from the event loop, as every other end is.
        QTimer::singleShot(0, this, [this, directedHost] {
            End(QStringLiteral("\"%1\" is not a host name or address.").arg(directedHost));
        });
        return;
    }

    m_socket = new QUdpSocket(this);
    // Answers come back to the port the probe left from, so one socket on a
    // port of the system's choosing serves both probes.
    if (!m_socket->bind(QHostAddress::AnyIPv4, 0)) {
        End(QStringLiteral("Could not open a network port for the search: %1")
                .arg(m_socket->errorString()));
        return;
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &TDiscovery::ReadAnswers);
    m_listen.start(listenFor);

    const QHostAddress address(host);
    if (host.isEmpty() || !address.isNull()) {
        SendProbes(address, port);
        return;
    }
    Q_EMIT Progress(QStringLiteral("Looking up %1 ...").arg(host));
    SendProbes({}, 0);
    m_lookup = QHostInfo::lookupHost(host, this, [this, host, port](const QHostInfo& info) {
        m_lookup = -1;
        if (!m_running)
            return;
        for (const QHostAddress& found : info.addresses()) {
            if (found.protocol() == QAbstractSocket::IPv4Protocol) {
                SendProbes(found, port);
                return;
            }
        }
        Q_EMIT Progress(QStringLiteral("%1 is not known: %2").arg(host, info.errorString()));
    });
}

void TDiscovery::SendProbes(const QHostAddress& directed, quint16 directedPort)
{
    const QByteArray probe = ProbeMessage(m_messageId);
    QStringList sentTo;
    if (m_multicast && !m_multicastSent) {
        m_multicastSent = true;
        if (m_socket->writeDatagram(probe, m_group, m_groupPort) == probe.size())
            sentTo << QStringLiteral("the local network");
        else
            Q_EMIT Progress(QStringLiteral("The search on the local network could not be sent: %1")
                                .arg(m_socket->errorString()));
    }
    if (!directed.isNull()) {
        if (directed.protocol() != QAbstractSocket::IPv4Protocol)
            Q_EMIT Progress(
                QStringLiteral("Only IPv4 addresses can be searched: %1").arg(directed.toString()));
        else if (m_socket->writeDatagram(probe, directed, directedPort) == probe.size())
            sentTo << directed.toString();
        else
            Q_EMIT Progress(QStringLiteral("The search could not be sent to %1: %2")
                                .arg(directed.toString(), m_socket->errorString()));
    }
    if (!sentTo.isEmpty())
        Q_EMIT Progress(
            QStringLiteral("Searching %1 ...").arg(sentTo.join(QStringLiteral(" and "))));
}

bool TDiscovery::ParseProbeMatches(const QByteArray& datagram, const QString& messageId,
                                   QList<TDevice>* devices, QString* error)
{
    QString why;
    const std::unique_ptr<TXmlNode> envelope =
        ParseSafeXml(datagram, &why, {.maxBytes = kMaxDatagram, .maxDepth = 32});
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!envelope)
        return fail(why);
    const TXmlNode* body = SoapBody(*envelope);
    const TXmlNode* header = envelope->Child(Ns::kSoap, QStringLiteral("Header"));
    if (!body || !header)
        return fail(QStringLiteral("not a SOAP envelope"));
    const TXmlNode* relates = header->Child(Ns::kAddressing, QStringLiteral("RelatesTo"));
    if (!relates || relates->text != messageId)
        return fail(QStringLiteral("an answer to another probe"));
    const TXmlNode* matches = body->Child(Ns::kDiscovery, QStringLiteral("ProbeMatches"));
    if (!matches)
        return fail(QStringLiteral("not a ProbeMatches answer"));
    for (const TXmlNode* match : matches->Children(Ns::kDiscovery, QStringLiteral("ProbeMatch"))) {
        TDevice device;
        if (const TXmlNode* reference =
                match->Child(Ns::kAddressing, QStringLiteral("EndpointReference")))
            device.endpoint = reference->TextAt(Ns::kAddressing, {"Address"});
        device.scopes =
            match->TextAt(Ns::kDiscovery, {"Scopes"}).simplified().split(u' ', Qt::SkipEmptyParts);
        const QStringList xaddrs =
            match->TextAt(Ns::kDiscovery, {"XAddrs"}).simplified().split(u' ', Qt::SkipEmptyParts);
        for (const QString& xaddr : xaddrs) {
            const QUrl url(xaddr, QUrl::StrictMode);
            if (url.isValid() &&
                (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
                !url.host().isEmpty())
                device.xaddrs << url;
        }
        device.name = ScopeValue(device.scopes, QStringLiteral("onvif://www.onvif.org/name/"));
        device.hardware =
            ScopeValue(device.scopes, QStringLiteral("onvif://www.onvif.org/hardware/"));
        if (device.endpoint.isEmpty() && !device.xaddrs.isEmpty())
            device.endpoint = device.xaddrs.first().toString();
        if (!device.endpoint.isEmpty())
            devices->append(device);
    }
    return true;
}

void TDiscovery::ReadAnswers()
{
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram(kMaxDatagram);
        if (!m_running)
            continue;
        QList<TDevice> devices;
        if (!ParseProbeMatches(datagram.data(), m_messageId, &devices))
            continue;
        for (TDevice& device : devices) {
            if (m_seen.contains(device.endpoint))
                continue;
            m_seen.insert(device.endpoint);
            QHostAddress from = datagram.senderAddress();
            // An IPv4 sender may come as its IPv6-mapped form.
            bool isV4 = false;
            const quint32 v4 = from.toIPv4Address(&isV4);
            if (isV4)
                from = QHostAddress(v4);
            device.from = from;
            ++m_found;
            Q_EMIT Found(device);
        }
    }
}

void TDiscovery::End(const QString& text)
{
    const bool wasRunning = m_running;
    m_running = false;
    m_listen.stop();
    if (m_lookup >= 0) {
        QHostInfo::abortHostLookup(m_lookup);
        m_lookup = -1;
    }
    if (m_socket) {
        m_socket->close();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    if (wasRunning) {
        if (!text.isEmpty())
            Q_EMIT Progress(text);
        Q_EMIT Finished();
    }
}

void TDiscovery::Stop()
{
    End({});
}

} // namespace Onvif
