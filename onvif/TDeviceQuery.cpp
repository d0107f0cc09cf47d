/*
 * Asks one camera, step by step, what is needed to add it, and ends in a proposal or a failure.
 * Each answer starts the next request: capabilities (or the service list), device information,
 * profiles, then the snapshot and stream addresses, all gathered in m_proposal and a few members.
 * A generation number, raised by every start, stop and end, makes late answers harmless to a newer
 * query. Addresses on another host than the login host are listed apart and get no login unless
 * m_allowOffHost is set.
 */
#include "onvif/TDeviceQuery.h"

#include <QHostAddress>

#include "onvif/SafeXml.h"
#include "onvif/Soap.h"
#include "onvif/TSoapClient.h"

namespace Onvif {

namespace {

// Two literal addresses are compared as addresses, so an IPv4 address equals its IPv6-mapped form.
// Anything else is compared as text without regard to case; no name is looked up, so a host name
// never equals a numeric address.
bool SameHost(const QString& a, const QString& b)
{
    const QHostAddress first(a), second(b);
    if (!first.isNull() && !second.isNull())
        return first.isEqual(second, QHostAddress::TolerantConversion);
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The pointer leads into result's own envelope, so it may be used only while result lives. It is
// nullptr when there is no envelope, no body or another element than the one expected, which
// callers check along with the kind.
const TXmlNode* Response(const TSoapResult& result, const QString& ns, const QString& name)
{
    const TXmlNode* body = result.envelope ? SoapBody(*result.envelope) : nullptr;
    return body ? body->Child(ns, name) : nullptr;
}

} // namespace

TDeviceQuery::TDeviceQuery(QObject* parent) : QObject(parent), m_soap(new TSoapClient(this)) {}

TDeviceQuery::~TDeviceQuery() = default;

// Takes effect at the next Ask, which sets up a new client with it; a query already running keeps
// the old value.
void TDeviceQuery::SetTimeout(std::chrono::milliseconds timeout)
{
    m_timeout = timeout;
}

// Like the timeout, read only when Ask makes its client.
void TDeviceQuery::SetMaxAnswerBytes(qsizetype bytes)
{
    m_maxBytes = bytes;
}

// Puts the login between the scheme and the host, replacing one that is already there. An address
// comes back unchanged when both user and password are empty or when it has no "://". With a user
// alone, no colon is written.
QString TDeviceQuery::WithLogin(const QString& address, const QString& user,
                                const QString& password)
{
    if (user.isEmpty() && password.isEmpty())
        return address;
    const qsizetype scheme = address.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return address;
    // Skips the three characters of "://": for rtsp the index is 4, so the host part starts at 7.
    const qsizetype start = scheme + 3;
    qsizetype end = address.indexOf(u'/', start);
    if (end < 0)
        end = address.size();
    // Searching backwards from the end of the host part finds the last @ of an old login, even if
    // that login holds one itself, and leaves an @ in the path alone.
    const qsizetype at = address.lastIndexOf(u'@', end - 1);
    const qsizetype hostStart = at >= start ? at + 1 : start;
    const QString login = password.isEmpty() ? user : user + u':' + password;
    return address.left(start) + login + u'@' + address.mid(hostStart);
}

// Emits nothing itself. The generation is raised before the client is stopped, so a callback the
// client might still make is already stale.
void TDeviceQuery::Abort()
{
    ++m_generation;
    m_running = false;
    m_soap->Abort();
}

// Starts over for a device, dropping any query still running. The outcome arrives through Proposed
// or Failed, also when no request can be made at all.
void TDeviceQuery::Ask(const TDevice& device, QString user, QString password)
{
    Abort();
    // A fresh client each time: the device's clock offset and HTTP login are
    // this device's.
    m_soap->deleteLater();
    // The old client is left to deleteLater because Ask can be called from a slot of Proposed or
    // Failed, which may run inside one of that client's own callbacks.
    m_soap = new TSoapClient(this);
    m_soap->SetTimeout(m_timeout);
    m_soap->SetMaxBytes(m_maxBytes);
    m_running = true;
    m_device = device;
    m_user = user;
    m_password = password;
    m_proposal = {};
    // -1 means no profile chosen: AskUris then leaves out the small stream, and Propose the PTZ
    // fields.
    m_main = m_small = -1;
    m_snapshot.clear();
    m_mainUri.clear();
    m_smallUri.clear();
    m_manufacturerModel.clear();
    m_mediaService = m_ptzService = {};

    // The address the answer came from goes before anything the device says about itself. This
    // host decides which addresses may get the login.
    m_loginHost = !device.from.isNull()
                      ? device.from.toString()
                      : (device.xaddrs.isEmpty() ? QString() : device.xaddrs.first().host());
    m_label = !device.name.isEmpty() ? device.name : m_loginHost;
    m_deviceService = {};
    // The first address on the login host is taken, in the order the device listed them.
    for (const QUrl& xaddr : device.xaddrs) {
        if (SameHost(xaddr.host(), m_loginHost)) {
            m_deviceService = xaddr;
            break;
        }
    }
    if (!m_deviceService.isValid() && device.xaddrs.isEmpty() && !m_loginHost.isEmpty()) {
        // A device that named no address has its service where ONVIF puts it.
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(m_loginHost);
        url.setPath(QStringLiteral("/onvif/device_service"));
        m_deviceService = url;
    }
    // With off-host addresses allowed, the login host moves along with the chosen service, so
    // later addresses are judged against the new host.
    if (!m_deviceService.isValid() && m_allowOffHost && !device.xaddrs.isEmpty()) {
        m_deviceService = device.xaddrs.first();
        m_loginHost = m_deviceService.host();
    }
    if (!m_deviceService.isValid()) {
        if (device.xaddrs.isEmpty()) {
            // Queued so that the signal comes after Ask has returned, as it does with a real
            // answer. The captured generation drops it if Abort or another Ask comes first.
            const int generation = m_generation;
            QMetaObject::invokeMethod(
                this,
                [this, generation] {
                    if (generation == m_generation)
                        Fail(QStringLiteral("The camera named no address to ask."));
                },
                Qt::QueuedConnection);
            return;
        }
        // Its only addresses are elsewhere: shown, not called with the login.
        m_proposal.title = m_label;
        for (const QUrl& xaddr : device.xaddrs)
            m_proposal.offHost << xaddr.toString();
        // The proposal holds only the title and the foreign addresses here. It is queued and
        // guarded by the generation like the failure above, and the client has not been given the
        // login.
        const int generation = m_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                if (generation == m_generation) {
                    m_running = false;
                    Q_EMIT Proposed(m_proposal);
                }
            },
            Qt::QueuedConnection);
        return;
    }
    // Reached only with a device service that is on the login host or was allowed, so the login is
    // handed over no earlier than here.
    m_soap->SetLogin(user, password);
    m_soap->SetHttpLogin(m_loginHost, user, password);
    m_soap->SetClockService(m_deviceService);
    AskCapabilities();
}

bool TDeviceQuery::OnHost(const QUrl& url) const
{
    return SameHost(url.host(), m_loginHost);
}

// Every request of the query goes through here. The answer reaches next only if the query that
// sent it is still the current one and still running, so the callbacks can use the members without
// checking that themselves.
void TDeviceQuery::Call(const QUrl& url, const QString& ns, const QString& operation,
                        const QString& body, TNext next)
{
    const int generation = m_generation;
    Q_EMIT Progress(QStringLiteral("Asking %1 (%2) ...").arg(m_label, operation));
    m_soap->Call(url, ns, operation, body, true,
                 [this, generation, next = std::move(next)](const TSoapResult& result) {
                     if (generation == m_generation && m_running)
                         next(result);
                 });
}

// Ends the query before it emits, so that a slot can call Ask at once without its new state being
// overwritten afterwards. A callback has to return right after calling this.
void TDeviceQuery::Fail(const QString& text)
{
    ++m_generation;
    m_running = false;
    m_soap->Abort();
    Q_EMIT Failed(text);
}

void TDeviceQuery::AskCapabilities()
{
    const QString body = QStringLiteral("<tds:GetCapabilities xmlns:tds=\"%1\">"
                                        "<tds:Category>All</tds:Category></tds:GetCapabilities>")
                             .arg(Ns::kDevice);
    Call(m_deviceService, Ns::kDevice, QStringLiteral("GetCapabilities"), body,
         [this](const TSoapResult& result) {
             const TXmlNode* response =
                 Response(result, Ns::kDevice, QStringLiteral("GetCapabilitiesResponse"));
             // A refused login or a clock fault would not be cured by another operation, so those
             // two go on to the failure below; any other fault leads to GetServices.
             if (result.kind == TSoapResult::Kind::Fault && !result.fault.NotAuthorized() &&
                 !result.fault.TimeFault()) {
                 // Newer devices may name their services only through GetServices.
                 AskServices();
                 return;
             }
             if (result.kind != TSoapResult::Kind::Ok || !response) {
                 Fail(FailureText(result, m_label, QStringLiteral("GetCapabilities")));
                 return;
             }
             const TXmlNode* capabilities =
                 response->Child(Ns::kDevice, QStringLiteral("Capabilities"));
             // A missing capability or an address that strict parsing rejects gives an invalid
             // URL, which ServicesKnown sorts out.
             auto service = [capabilities](const char* name) {
                 const TXmlNode* node =
                     capabilities ? capabilities->Child(Ns::kSchema, QLatin1String(name)) : nullptr;
                 return node ? QUrl(node->TextAt(Ns::kSchema, {"XAddr"}), QUrl::StrictMode)
                             : QUrl();
             };
             m_mediaService = service("Media");
             m_ptzService = service("PTZ");
             ServicesKnown();
         });
}

void TDeviceQuery::AskServices()
{
    const QString body = QStringLiteral("<tds:GetServices xmlns:tds=\"%1\"><tds:IncludeCapability>"
                                        "false</tds:IncludeCapability></tds:GetServices>")
                             .arg(Ns::kDevice);
    Call(m_deviceService, Ns::kDevice, QStringLiteral("GetServices"), body,
         [this](const TSoapResult& result) {
             const TXmlNode* response =
                 Response(result, Ns::kDevice, QStringLiteral("GetServicesResponse"));
             if (result.kind != TSoapResult::Kind::Ok || !response) {
                 Fail(FailureText(result, m_label, QStringLiteral("GetServices")));
                 return;
             }
             // Services are told apart by namespace and others are passed over. If a namespace is
             // listed twice, the later entry wins.
             for (const TXmlNode* service :
                  response->Children(Ns::kDevice, QStringLiteral("Service"))) {
                 const QString ns = service->TextAt(Ns::kDevice, {"Namespace"});
                 const QUrl xaddr(service->TextAt(Ns::kDevice, {"XAddr"}), QUrl::StrictMode);
                 if (ns == Ns::kMedia)
                     m_mediaService = xaddr;
                 else if (ns == Ns::kPtz)
                     m_ptzService = xaddr;
             }
             ServicesKnown();
         });
}

// Both ways of finding the services meet here, so the rules for missing addresses are in one
// place.
void TDeviceQuery::ServicesKnown()
{
    // The media service of a device that names none is its device service.
    if (!m_mediaService.isValid() || m_mediaService.host().isEmpty())
        m_mediaService = m_deviceService;
    // Cleared rather than replaced: without a usable address the proposal simply has no PTZ
    // service.
    if (!m_ptzService.isValid() || m_ptzService.host().isEmpty())
        m_ptzService = {};
    AskInformation();
}

void TDeviceQuery::AskInformation()
{
    const QString body =
        QStringLiteral("<tds:GetDeviceInformation xmlns:tds=\"%1\"/>").arg(Ns::kDevice);
    Call(m_deviceService, Ns::kDevice, QStringLiteral("GetDeviceInformation"), body,
         [this](const TSoapResult& result) {
             const TXmlNode* response =
                 Response(result, Ns::kDevice, QStringLiteral("GetDeviceInformationResponse"));
             if (result.kind == TSoapResult::Kind::Ok && response) {
                 // simplified removes the stray blank when one of the two is missing, and leaves
                 // an empty string when both are, so the title can fall through to the host.
                 m_manufacturerModel = (response->TextAt(Ns::kDevice, {"Manufacturer"}) + u' ' +
                                        response->TextAt(Ns::kDevice, {"Model"}))
                                           .simplified();
             } else if (result.kind != TSoapResult::Kind::Fault) {
                 // A device that cannot say its name still may have pictures;
                 // only a broken exchange ends here.
                 Fail(FailureText(result, m_label, QStringLiteral("GetDeviceInformation")));
                 return;
             }
             // The name from the probe comes first, then manufacturer and model, then the login
             // host, so the title has a value even if the device tells nothing.
             m_proposal.title = !m_device.name.isEmpty()         ? m_device.name
                                : !m_manufacturerModel.isEmpty() ? m_manufacturerModel
                                                                 : m_loginHost;
             // GetProfiles would have to go to another host with the login, so the query ends
             // early. The proposal then has a title and the foreign address, but no profiles or
             // streams.
             if (!OnHost(m_mediaService) && !m_allowOffHost) {
                 m_proposal.offHost << m_mediaService.toString();
                 Propose();
                 return;
             }
             AskProfiles();
         });
}

void TDeviceQuery::AskProfiles()
{
    const QString body = QStringLiteral("<trt:GetProfiles xmlns:trt=\"%1\"/>").arg(Ns::kMedia);
    Call(
        m_mediaService, Ns::kMedia, QStringLiteral("GetProfiles"), body,
        [this](const TSoapResult& result) {
            const TXmlNode* response =
                Response(result, Ns::kMedia, QStringLiteral("GetProfilesResponse"));
            if (result.kind != TSoapResult::Kind::Ok || !response) {
                Fail(FailureText(result, m_label, QStringLiteral("GetProfiles")));
                return;
            }
            for (const TXmlNode* node :
                 response->Children(Ns::kMedia, QStringLiteral("Profiles"))) {
                TProfile profile;
                profile.token = node->Attribute(QStringLiteral("token"));
                profile.name = node->TextAt(Ns::kSchema, {"Name"});
                // A profile without an encoder configuration keeps 0 x 0, as does one whose
                // numbers cannot be read, and so counts as the smallest in the choice below.
                if (const TXmlNode* encoder =
                        node->Child(Ns::kSchema, QStringLiteral("VideoEncoderConfiguration"))) {
                    profile.encoding = encoder->TextAt(Ns::kSchema, {"Encoding"});
                    profile.width = encoder->TextAt(Ns::kSchema, {"Resolution", "Width"}).toInt();
                    profile.height = encoder->TextAt(Ns::kSchema, {"Resolution", "Height"}).toInt();
                }
                // The token is what the address requests name a profile by, so one without it
                // could not be asked about.
                if (!profile.token.isEmpty())
                    m_proposal.profiles << profile;
            }
            if (m_proposal.profiles.isEmpty()) {
                Fail(QStringLiteral("%1 has no media profile to show.").arg(m_label));
                return;
            }
            // Widened to 64 bits before multiplying, since the device's numbers could overflow an
            // int.
            auto area = [](const TProfile& p) { return qint64(p.width) * p.height; };
            // Strict comparisons keep the earlier profile on a tie. With 1920 x 1080 (2073600) and
            // 640 x 360 (230400), m_main becomes 0 and m_small 1.
            m_main = m_small = 0;
            for (int i = 1; i < m_proposal.profiles.size(); ++i) {
                if (area(m_proposal.profiles.at(i)) > area(m_proposal.profiles.at(m_main)))
                    m_main = i;
                if (area(m_proposal.profiles.at(i)) < area(m_proposal.profiles.at(m_small)))
                    m_small = i;
            }
            // Both are the same only when all areas are equal. Then another profile is taken as
            // the small one, or -1 when there is just one.
            if (m_small == m_main)
                m_small = m_proposal.profiles.size() > 1 ? (m_main == 0 ? 1 : 0) : -1;
            AskUris(0);
        });
}

// 0: the main profile's snapshot, 1: its stream, 2: the small profile's stream.
void TDeviceQuery::AskUris(int step)
{
    // With a single profile there is no small stream to ask for, so step 2 goes straight to the
    // proposal.
    if (step == 2 && m_small < 0)
        step = 3;
    if (step > 2) {
        Propose();
        return;
    }
    const QString token = m_proposal.profiles.at(step == 2 ? m_small : m_main).token;
    const QString operation =
        step == 0 ? QStringLiteral("GetSnapshotUri") : QStringLiteral("GetStreamUri");
    const QString setup =
        step == 0 ? QString()
                  : QStringLiteral("<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>"
                                   "<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport>"
                                   "</trt:StreamSetup>");
    // The token is the device's own text and has to be escaped before it goes into the body. The
    // marker %1 stands twice, for the start and the end tag.
    const QString body = QStringLiteral("<trt:%1 xmlns:trt=\"%2\" xmlns:tt=\"%3\">%4"
                                        "<trt:ProfileToken>%5</trt:ProfileToken></trt:%1>")
                             .arg(operation, Ns::kMedia, Ns::kSchema, setup, XmlEscape(token));
    Call(m_mediaService, Ns::kMedia, operation, body,
         [this, step, operation](const TSoapResult& result) {
             const TXmlNode* response =
                 Response(result, Ns::kMedia, operation + QStringLiteral("Response"));
             QString uri;
             if (const TXmlNode* media =
                     response ? response->Child(Ns::kMedia, QStringLiteral("MediaUri")) : nullptr)
                 uri = media->TextAt(Ns::kSchema, {"Uri"});
             if (step == 0) {
                 // No snapshot is no failure: the stream is the picture then.
                 if (result.kind == TSoapResult::Kind::Ok ||
                     result.kind == TSoapResult::Kind::Fault)
                     m_snapshot = uri;
                 else {
                     Fail(FailureText(result, m_label, operation));
                     return;
                 }
             } else {
                 // A stream address is required, so a fault or an empty one ends the whole query,
                 // for the small stream as well as the main one.
                 if (result.kind != TSoapResult::Kind::Ok || !response || uri.isEmpty()) {
                     Fail(FailureText(result, m_label, operation));
                     return;
                 }
                 (step == 1 ? m_mainUri : m_smallUri) = uri;
             }
             AskUris(step + 1);
         });
}

// Gives an address in the form it may be proposed in: empty if it is malformed or has no host, as
// it came and noted in offHost if it lies on a foreign host, otherwise with the login put in.
QString TDeviceQuery::Proposable(const QString& address)
{
    if (address.isEmpty())
        return {};
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    if (!OnHost(url) && !m_allowOffHost) {
        m_proposal.offHost << address;
        return address;
    }
    return WithLogin(address, m_user, m_password);
}

// Also reached without profiles, when the media service lies elsewhere. The addresses are then
// empty, Proposable returns them empty, and m_main is still -1.
void TDeviceQuery::Propose()
{
    m_proposal.mainStream = Proposable(m_mainUri);
    m_proposal.smallStream = Proposable(m_smallUri);
    const QString snapshot = Proposable(m_snapshot);
    // Judged after Proposable, so a malformed snapshot address counts as none and the main stream
    // becomes the picture.
    m_proposal.hasSnapshot = !snapshot.isEmpty();
    m_proposal.picture = snapshot.isEmpty() ? m_proposal.mainStream : snapshot;
    // Checking m_main keeps at() inside the list when no profiles were read. PTZ calls use the
    // main profile's token.
    if (m_ptzService.isValid() && m_main >= 0) {
        m_proposal.ptzService = Proposable(m_ptzService.toString());
        m_proposal.ptzProfile = m_proposal.profiles.at(m_main).token;
    }
    // The same foreign address can be noted more than once, for example when both streams share
    // it.
    m_proposal.offHost.removeDuplicates();
    // The query is closed before the signal goes out, so a slot may start the next Ask from there.
    ++m_generation;
    m_running = false;
    Q_EMIT Proposed(m_proposal);
}

} // namespace Onvif
