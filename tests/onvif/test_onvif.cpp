// ONVIF against the tests' own responder on loopback: first onvif-util, a
// client no one here wrote, must find the responder by multicast and list its
// profiles; then discovery (multicast and a directed probe), the device query
// (login, clock retry, proposals, off-host addresses, hostile answers), PTZ,
// the safe XML reader, and orlumen --find-cameras run as a program.
//
// The whole test runs in a network namespace it makes for itself (unshare
// -rn, loopback only, multicast on): the probes it sends cannot leave it, and
// port 3702 is free there.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "fetch/MaskPassword.h"
#include "onvif/SafeXml.h"
#include "onvif/TDeviceQuery.h"
#include "onvif/TDiscovery.h"
#include "onvif/TPtzControl.h"
#include "tests/support/NetworkNamespace.h"
#include "tests/support/OnvifResponder.h"

using namespace std::chrono_literals;
using Mode = OnvifResponder::Mode;

namespace {

const QString kExecutable = QStringLiteral(ORLUMEN_BINARY_DIR "/orlumen");

// What a query ended with.
struct QueryEnd
{
    bool done = false;
    bool proposed = false;
    Onvif::TProposal proposal;
    QString failure;
};

void Watch(Onvif::TDeviceQuery& query, QueryEnd& end)
{
    QObject::connect(&query, &Onvif::TDeviceQuery::Proposed, &query,
                     [&end](const Onvif::TProposal& proposal) {
                         end.done = end.proposed = true;
                         end.proposal = proposal;
                     });
    QObject::connect(&query, &Onvif::TDeviceQuery::Failed, &query, [&end](const QString& text) {
        end.done = true;
        end.failure = text;
    });
}

// The device as a directed probe finds it.
Onvif::TDevice Discover(const OnvifResponder& responder)
{
    Onvif::TDiscovery discovery;
    discovery.SetMulticastEnabled(false);
    Onvif::TDevice found;
    bool any = false;
    QObject::connect(&discovery, &Onvif::TDiscovery::Found, &discovery,
                     [&](const Onvif::TDevice& device) {
                         found = device;
                         any = true;
                     });
    discovery.Start(QStringLiteral("127.0.0.1:%1").arg(responder.DiscoveryPort()), 10s);
    if (!QTest::qWaitFor([&] { return any; }, 10000))
        qWarning("the responder did not answer the directed probe");
    return found;
}

QString Login(const QString& address, const OnvifResponder& responder)
{
    return Onvif::TDeviceQuery::WithLogin(address, responder.user, responder.password);
}

} // namespace

class TestOnvif : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onvifUtilFindsTheResponder();
    void discovery_data();
    void discovery();
    void probeMatches_data();
    void probeMatches();
    void proposal_data();
    void proposal();
    void failure_data();
    void failure();
    void offHost_data();
    void offHost();
    void ptz_data();
    void ptz();
    void ptzCommandsDoNotQueue();
    void safeXml_data();
    void safeXml();
    void findCameras_data();
    void findCameras();
    void findCamerasRefused_data();
    void findCamerasRefused();
};

// The oracle: if onvif-util cannot find the responder and read its profiles,
// nothing below proves anything about ONVIF.
void TestOnvif::onvifUtilFindsTheResponder()
{
    OnvifResponder responder;
    QString error;
    QVERIFY2(responder.Start(&error, 3702, true), qPrintable(error));

    QProcess util;
    util.start(QStringLiteral("onvif-util"),
               {QStringLiteral("-u"), responder.user, QStringLiteral("-p"), responder.password,
                QStringLiteral("127.0.0.1")});
    QVERIFY2(util.waitForStarted(), qPrintable(util.errorString()));
    util.write("get profiles\nquit\n");
    util.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(util.state() == QProcess::NotRunning, 60000);
    const QString out = QString::fromLocal8Bit(util.readAllStandardOutput());
    QVERIFY2(out.contains(QStringLiteral("found host: 127.0.0.1")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("successfully connected")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("Token 0: profile_sub")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("Token 1: profile_main")), qPrintable(out));
    // It logged in: the responder took its digest.
    bool authenticated = false;
    for (const auto& request : responder.requests)
        authenticated |= request.operation == QLatin1String("GetProfiles") && request.authenticated;
    QVERIFY2(authenticated, qPrintable(responder.Operations().join(u' ')));
}

void TestOnvif::discovery_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<bool>("multicast");
    QTest::newRow("one device, multicast") << 1 << true;
    QTest::newRow("two devices, multicast") << 2 << true;
    QTest::newRow("directed probe to a port") << 1 << false;
}

void TestOnvif::discovery()
{
    QFETCH(int, devices);
    QFETCH(bool, multicast);
    std::vector<std::unique_ptr<OnvifResponder>> responders;
    for (int i = 0; i < devices; ++i) {
        auto responder = std::make_unique<OnvifResponder>();
        responder->name = QStringLiteral("Harbour Dome %1").arg(i + 1);
        QString error;
        QVERIFY2(responder->Start(&error, multicast ? 3702 : 0, multicast), qPrintable(error));
        responders.push_back(std::move(responder));
    }

    Onvif::TDiscovery discovery;
    discovery.SetMulticastEnabled(multicast);
    QList<Onvif::TDevice> found;
    QStringList progress;
    bool finished = false;
    connect(&discovery, &Onvif::TDiscovery::Found, this,
            [&](const Onvif::TDevice& device) { found << device; });
    connect(&discovery, &Onvif::TDiscovery::Progress, this,
            [&](const QString& text) { progress << text; });
    connect(&discovery, &Onvif::TDiscovery::Finished, this, [&] { finished = true; });
    discovery.Start(multicast ? QString()
                              : QStringLiteral("127.0.0.1:%1").arg(responders[0]->DiscoveryPort()),
                    1500ms);
    QTRY_VERIFY_WITH_TIMEOUT(finished, 20000);
    QCOMPARE(found.size(), devices);
    QStringList names;
    for (const Onvif::TDevice& device : found) {
        names << device.name;
        QCOMPARE(device.hardware, QStringLiteral("HD-360"));
        QCOMPARE(device.from, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(device.xaddrs.size(), 1);
        QVERIFY(device.endpoint.startsWith(QLatin1String("urn:uuid:")));
    }
    names.sort();
    for (int i = 0; i < devices; ++i)
        QCOMPARE(names.at(i), QStringLiteral("Harbour Dome %1").arg(i + 1));
    QVERIFY2(progress.last().contains(QStringLiteral("answered")), qPrintable(progress.join(u'|')));
}

void TestOnvif::probeMatches_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("devices");
    QTest::addColumn<QString>("name");
    const QByteArray good =
        "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
        "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Header>"
        "<w:RelatesTo>urn:uuid:ours</w:RelatesTo></e:Header><e:Body><d:ProbeMatches>"
        "<d:ProbeMatch><w:EndpointReference><w:Address>urn:uuid:cam</w:Address>"
        "</w:EndpointReference><d:Scopes> onvif://www.onvif.org/name/Quay%20%C3%A9ast\n"
        "onvif://www.onvif.org/hardware/X1 </d:Scopes><d:XAddrs>http://192.0.2.7/onvif/"
        "device_service ftp://192.0.2.7/x</d:XAddrs></d:ProbeMatch><d:ProbeMatch>"
        "<w:EndpointReference><w:Address>urn:uuid:cam2</w:Address></w:EndpointReference>"
        "</d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";
    QTest::newRow("other prefixes, two matches, percent-encoded name")
        << good << 2 << QStringLiteral("Quay \u00e9ast");
    QByteArray other = good;
    other.replace("urn:uuid:ours", "urn:uuid:theirs");
    QTest::newRow("an answer to another probe") << other << -1 << QString();
    QByteArray wrongNs = good;
    wrongNs.replace("ws/2005/04/discovery", "ws/2005/04/discoverx");
    QTest::newRow("the right prefix in the wrong namespace") << wrongNs << -1 << QString();
    QTest::newRow("an entity bomb") << OnvifResponder::EntityBomb() << -1 << QString();
}

void TestOnvif::probeMatches()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, devices);
    QFETCH(QString, name);
    QList<Onvif::TDevice> found;
    const bool ok =
        Onvif::TDiscovery::ParseProbeMatches(datagram, QStringLiteral("urn:uuid:ours"), &found);
    QCOMPARE(ok ? int(found.size()) : -1, devices);
    if (devices > 0) {
        QCOMPARE(found.first().name, name);
        QCOMPARE(found.first().hardware, QStringLiteral("X1"));
        // Only the HTTP address is one to ask.
        QCOMPARE(found.first().xaddrs,
                 QList<QUrl>{QUrl(QStringLiteral("http://192.0.2.7/onvif/device_service"))});
    }
}

void TestOnvif::proposal_data()
{
    QTest::addColumn<bool>("snapshot");
    QTest::addColumn<bool>("ptz");
    QTest::addColumn<int>("profiles");
    QTest::addColumn<int>("clockHours");
    QTest::addColumn<bool>("capabilities");
    QTest::newRow("snapshot, two profiles") << true << false << 2 << 0 << true;
    QTest::newRow("no snapshot: the main stream is the picture")
        << false << false << 2 << 0 << true;
    QTest::newRow("one profile: no small stream") << true << false << 1 << 0 << true;
    QTest::newRow("with PTZ") << true << true << 2 << 0 << true;
    QTest::newRow("device clock 2 h ahead") << true << false << 2 << 2 << true;
    QTest::newRow("device clock 2 h behind") << true << true << 2 << -2 << true;
    QTest::newRow("services only by GetServices") << true << true << 2 << 0 << false;
}

void TestOnvif::proposal()
{
    QFETCH(bool, snapshot);
    QFETCH(bool, ptz);
    QFETCH(int, profiles);
    QFETCH(int, clockHours);
    QFETCH(bool, capabilities);
    OnvifResponder responder;
    responder.capabilities = capabilities;
    responder.snapshot = snapshot;
    responder.ptz = ptz;
    responder.clockOffset = std::chrono::hours(clockHours);
    if (profiles == 1)
        responder.profiles.removeFirst();
    QString error;
    QVERIFY2(responder.Start(&error), qPrintable(error));
    const Onvif::TDevice device = Discover(responder);
    QCOMPARE(device.name, responder.name);

    Onvif::TDeviceQuery query;
    QueryEnd end;
    Watch(query, end);
    query.Ask(device, responder.user, responder.password);
    QTRY_VERIFY_WITH_TIMEOUT(end.done, 30000);
    QVERIFY2(end.proposed, qPrintable(end.failure));
    const Onvif::TProposal& p = end.proposal;
    const QString http = QStringLiteral("http://127.0.0.1:%1").arg(responder.HttpPort());
    QCOMPARE(p.title, QStringLiteral("Harbour Dome"));
    QCOMPARE(p.mainStream, Login(QStringLiteral("rtsp://127.0.0.1:8554/profile_main"), responder));
    QCOMPARE(p.smallStream,
             profiles == 1 ? QString()
                           : Login(QStringLiteral("rtsp://127.0.0.1:8554/profile_sub"), responder));
    QCOMPARE(p.hasSnapshot, snapshot);
    QCOMPARE(p.picture, snapshot
                            ? Login(http + QStringLiteral("/snapshot/profile_main.jpg"), responder)
                            : p.mainStream);
    QCOMPARE(p.ptzService,
             ptz ? Login(http + QStringLiteral("/onvif/ptz_service"), responder) : QString());
    QCOMPARE(p.ptzProfile, ptz ? QStringLiteral("profile_main") : QString());
    QVERIFY(p.offHost.isEmpty());
    QCOMPARE(p.profiles.size(), profiles);
    // The login as the camera file keeps it comes apart again, and is masked where shown.
    QCOMPARE(MaskPassword(p.mainStream),
             QStringLiteral("rtsp://admin:***@127.0.0.1:8554/profile_main"));

    const QStringList operations = responder.Operations();
    QCOMPARE(operations.count(QStringLiteral("GetSystemDateAndTime")), clockHours ? 1 : 0);
    QCOMPARE(operations.count(QStringLiteral("GetCapabilities")), clockHours ? 2 : 1);
    QCOMPARE(operations.count(QStringLiteral("GetServices")), capabilities ? 0 : 1);
    // Every call but the clock's carried the login, and none the password itself.
    for (const auto& request : responder.requests) {
        if (request.operation != QLatin1String("Probe") &&
            request.operation != QLatin1String("GetSystemDateAndTime"))
            QVERIFY2(request.body.contains("PasswordDigest"), qPrintable(request.operation));
        QVERIFY(!request.body.contains(responder.password.toUtf8()));
    }
    const QByteArray streamCall = [&] {
        for (const auto& request : responder.requests) {
            if (request.operation == QLatin1String("GetStreamUri"))
                return request.body;
        }
        return QByteArray();
    }();
    QVERIFY2(streamCall.contains(">RTP-Unicast<") && streamCall.contains(">RTSP<"),
             streamCall.constData());
}

void TestOnvif::failure_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    QTest::newRow("wrong password") << int(Mode::Normal) << QStringLiteral("wrong")
                                    << QStringLiteral("Harbour Dome did not accept the user name "
                                                      "or password.");
    QTest::newRow("entity bomb") << int(Mode::EntityBomb) << QString()
                                 << QStringLiteral("Harbour Dome sent an answer that could not be "
                                                   "read: the answer declares a document type, "
                                                   "which is refused.");
    QTest::newRow("50 MB answer") << int(Mode::Huge) << QString()
                                  << QStringLiteral("Harbour Dome sent an answer too large to "
                                                    "read.");
    QTest::newRow("a web server, not an ONVIF device")
        << int(Mode::WebPage) << QString()
        << QStringLiteral("Harbour Dome does not answer as an ONVIF camera does.");
    QTest::newRow("silent device")
        << int(Mode::Silent) << QString() << QStringLiteral("Harbour Dome did not answer in time.");
}

void TestOnvif::failure()
{
    QFETCH(int, mode);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    OnvifResponder responder;
    QString error;
    QVERIFY2(responder.Start(&error), qPrintable(error));
    const Onvif::TDevice device = Discover(responder);
    responder.mode = Mode(mode);

    auto query = std::make_unique<Onvif::TDeviceQuery>();
    // The silent device's bound, injected; the others answer at once.
    query->SetTimeout(Mode(mode) == Mode::Silent ? 300ms : 20s);
    QueryEnd end;
    Watch(*query, end);
    // A dialog closed on a failure deletes its query right there.
    connect(query.get(), &Onvif::TDeviceQuery::Failed, this, [&query] { query.reset(); });
    query->Ask(device, responder.user, password.isEmpty() ? responder.password : password);
    QTRY_VERIFY_WITH_TIMEOUT(end.done, 30000);
    QVERIFY(!query);
    QVERIFY(!end.proposed);
    QCOMPARE(end.failure, expected);
    if (Mode(mode) == Mode::Huge) {
        // The transfer was cut off near the bound, not read to its end.
        QTRY_VERIFY(responder.hugeBytesSent > 0);
        QVERIFY2(responder.hugeBytesSent < 20LL * 1024 * 1024,
                 qPrintable(QString::number(responder.hugeBytesSent)));
    }
    if (!password.isEmpty()) {
        // One retry with the device's clock, then no more.
        const QStringList operations = responder.Operations();
        QCOMPARE(operations.count(QStringLiteral("GetCapabilities")), 2);
        QCOMPARE(operations.count(QStringLiteral("GetSystemDateAndTime")), 1);
        QCOMPARE(operations.count(QStringLiteral("GetProfiles")), 0);
    }
}

void TestOnvif::offHost_data()
{
    QTest::addColumn<bool>("allow");
    QTest::newRow("not confirmed") << false;
    QTest::newRow("confirmed") << true;
}

void TestOnvif::offHost()
{
    QFETCH(bool, allow);
    OnvifResponder responder;
    responder.offHost = QHostAddress(QStringLiteral("127.0.0.2"));
    responder.ptz = true;
    QString error;
    QVERIFY2(responder.Start(&error), qPrintable(error));
    const Onvif::TDevice device = Discover(responder);

    Onvif::TDeviceQuery query;
    query.AllowOffHost(allow);
    QueryEnd end;
    Watch(query, end);
    query.Ask(device, responder.user, responder.password);
    QTRY_VERIFY_WITH_TIMEOUT(end.done, 30000);
    QVERIFY2(end.proposed, qPrintable(end.failure));
    const QString media =
        QStringLiteral("http://127.0.0.2:%1/onvif/media_service").arg(responder.HttpPort());
    if (!allow) {
        QCOMPARE(end.proposal.offHost, QStringList{media});
        QVERIFY(end.proposal.picture.isEmpty());
        QVERIFY(end.proposal.mainStream.isEmpty());
        QVERIFY(end.proposal.ptzService.isEmpty());
        // Nothing at all went to the other host, login or not.
        QCOMPARE(responder.offHostRequests.size(), 0);
        QVERIFY(responder.Operations().contains(QStringLiteral("GetDeviceInformation")));
    } else {
        QVERIFY(!responder.offHostRequests.isEmpty());
        QCOMPARE(responder.offHostRequests.first().operation, QStringLiteral("GetProfiles"));
        QCOMPARE(end.proposal.mainStream,
                 Login(QStringLiteral("rtsp://127.0.0.2:8554/profile_main"), responder));
        QVERIFY(end.proposal.offHost.isEmpty());
    }
}

void TestOnvif::ptz_data()
{
    QTest::addColumn<int>("clockHours");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("loginInAddress");
    QTest::newRow("login given apart") << 0 << QString() << false;
    QTest::newRow("login in the service address") << 0 << QString() << true;
    QTest::newRow("device clock 2 h off") << 2 << QString() << false;
    QTest::newRow("wrong password") << 0 << QStringLiteral("wrong") << false;
}

void TestOnvif::ptz()
{
    QFETCH(int, clockHours);
    QFETCH(QString, password);
    QFETCH(bool, loginInAddress);
    OnvifResponder responder;
    responder.ptz = true;
    responder.clockOffset = std::chrono::hours(clockHours);
    QString error;
    QVERIFY2(responder.Start(&error), qPrintable(error));
    const QString service =
        QStringLiteral("http://127.0.0.1:%1/onvif/ptz_service").arg(responder.HttpPort());
    const QString secret = password.isEmpty() ? responder.password : password;
    std::unique_ptr<Onvif::TPtzControl> control =
        loginInAddress ? std::make_unique<Onvif::TPtzControl>(
                             Onvif::TDeviceQuery::WithLogin(service, responder.user, secret),
                             QStringLiteral("profile_main"), QString(), QString())
                       : std::make_unique<Onvif::TPtzControl>(
                             service, QStringLiteral("profile_main"), responder.user, secret);
    QStringList doing, failed;
    QList<QPair<QString, QString>> presets;
    connect(control.get(), &Onvif::TPtzControl::Doing, this,
            [&](const QString& text) { doing << text; });
    connect(control.get(), &Onvif::TPtzControl::Failed, this,
            [&](const QString& text) { failed << text; });
    connect(control.get(), &Onvif::TPtzControl::Presets, this,
            [&](const QList<QPair<QString, QString>>& list) { presets = list; });

    control->Move(0.5, -0.25, 0);
    QTRY_VERIFY_WITH_TIMEOUT(doing.size() + failed.size() == 1, 20000);
    if (!password.isEmpty()) {
        QCOMPARE(failed, QStringList{QStringLiteral("127.0.0.1 did not accept the user name or "
                                                    "password.")});
        QCOMPARE(responder.Operations().count(QStringLiteral("ContinuousMove")), 2);
        return;
    }
    QCOMPARE(doing, QStringList{QStringLiteral("Moving")});
    control->Stop();
    control->RequestPresets();
    QTRY_VERIFY_WITH_TIMEOUT(doing.size() == 2 && !presets.isEmpty(), 20000);
    control->GotoPreset(QStringLiteral("2"));
    QTRY_VERIFY_WITH_TIMEOUT(doing.size() == 3, 20000);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join(u'\n')));
    QCOMPARE(doing, (QStringList{QStringLiteral("Moving"), QStringLiteral("Stopped"),
                                 QStringLiteral("Going to Quay")}));
    QCOMPARE(presets,
             (QList<QPair<QString, QString>>{{QStringLiteral("1"), QStringLiteral("Harbour mouth")},
                                             {QStringLiteral("2"), QStringLiteral("Quay")}}));

    QByteArray move, stop, gotoPreset;
    for (const auto& request : responder.requests) {
        if (request.authenticated && request.operation == QLatin1String("ContinuousMove"))
            move = request.body;
        if (request.authenticated && request.operation == QLatin1String("Stop"))
            stop = request.body;
        if (request.authenticated && request.operation == QLatin1String("GotoPreset"))
            gotoPreset = request.body;
    }
    QVERIFY2(move.contains("x=\"0.500\" y=\"-0.250\"") && move.contains("profile_main"),
             move.constData());
    QVERIFY2(stop.contains(">true</tptz:PanTilt>") && stop.contains(">true</tptz:Zoom>"),
             stop.constData());
    QVERIFY2(gotoPreset.contains(">2</tptz:PresetToken>"), gotoPreset.constData());
    QCOMPARE(responder.Operations().count(QStringLiteral("GetSystemDateAndTime")),
             clockHours ? 1 : 0);
}

// A drag sends movements faster than a camera answers: one waits at most,
// the newest, and a stop replaces a movement that has not gone out.
void TestOnvif::ptzCommandsDoNotQueue()
{
    OnvifResponder responder;
    responder.ptz = true;
    QString error;
    QVERIFY2(responder.Start(&error), qPrintable(error));
    Onvif::TPtzControl control(
        QStringLiteral("http://127.0.0.1:%1/onvif/ptz_service").arg(responder.HttpPort()),
        QStringLiteral("profile_main"), responder.user, responder.password);
    QStringList doing;
    connect(&control, &Onvif::TPtzControl::Doing, this,
            [&](const QString& text) { doing << text; });
    for (int i = 1; i <= 10; ++i)
        control.Move(i / 10.0, 0, 0);
    control.Move(0, 0, 0.5);
    QTRY_VERIFY_WITH_TIMEOUT(doing.size() == 2, 20000);
    QCOMPARE(doing, (QStringList{QStringLiteral("Moving"), QStringLiteral("Zooming in")}));
    for (int i = 1; i <= 10; ++i)
        control.Move(-i / 10.0, 0, 0);
    control.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(doing.size() == 4, 20000);
    QCOMPARE(doing.last(), QStringLiteral("Stopped"));
    QCOMPARE(responder.Operations(),
             (QStringList{QStringLiteral("ContinuousMove"), QStringLiteral("ContinuousMove"),
                          QStringLiteral("ContinuousMove"), QStringLiteral("Stop")}));
    QVERIFY(responder.requests.at(0).body.contains("x=\"0.100\""));
    QVERIFY(responder.requests.at(1).body.contains("<tt:Zoom x=\"0.500\"/>"));
    QVERIFY(responder.requests.at(2).body.contains("x=\"-0.100\""));
}

void TestOnvif::safeXml_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("error"); // empty: read
    const QByteArray deep = QByteArray("<a>").repeated(65) + QByteArray("</a>").repeated(65);
    const QByteArray deepEnough = QByteArray("<a>").repeated(64) + QByteArray("</a>").repeated(64);
    QTest::newRow("billion laughs") << OnvifResponder::EntityBomb()
                                    << QStringLiteral("the answer declares a document type, "
                                                      "which is refused");
    QTest::newRow("external entity")
        << QByteArray("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>")
        << QStringLiteral("the answer declares a document type, which is refused");
    QTest::newRow("undeclared entity") << QByteArray("<a>&x;</a>") << QStringLiteral("*");
    QTest::newRow("the five predefined entities")
        << QByteArray("<a>&lt;&gt;&amp;&quot;&apos;</a>") << QString();
    QTest::newRow("64 deep") << deepEnough << QString();
    QTest::newRow("65 deep") << deep << QStringLiteral("the answer nests deeper than 64");
    QTest::newRow("over 1 MiB") << QByteArray("<a>") + QByteArray(1024 * 1024, 'x') + "</a>"
                                << QStringLiteral("the answer is larger than 1048576 bytes");
    QTest::newRow("not well-formed") << QByteArray("<a><b></a>") << QStringLiteral("*");
}

void TestOnvif::safeXml()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, error);
    QString why;
    const std::unique_ptr<Onvif::TXmlNode> root = Onvif::ParseSafeXml(document, &why);
    if (error.isEmpty()) {
        QVERIFY2(root, qPrintable(why));
        if (QTest::currentDataTag() == QLatin1String("the five predefined entities"))
            QCOMPARE(root->text, QStringLiteral("<>&\"'"));
    } else {
        QVERIFY(!root);
        if (error != QLatin1String("*"))
            QCOMPARE(why, error);
        else
            QVERIFY(!why.isEmpty());
    }
}

void TestOnvif::findCameras_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<QString>("password"); // in the password file; empty: no login
    QTest::addColumn<bool>("directed");
    const QString right = QStringLiteral("s3cret:pass");
    QTest::newRow("two devices, no login") << 2 << QString() << false;
    QTest::newRow("one device, with login") << 1 << right << false;
    QTest::newRow("two devices, with login, directed") << 2 << right << true;
    QTest::newRow("wrong password") << 1 << QStringLiteral("wrong") << false;
    QTest::newRow("directed at the host") << 1 << QString() << true;
    QTest::newRow("nothing answers") << 0 << QString() << true;
}

void TestOnvif::findCameras()
{
    QFETCH(int, devices);
    QFETCH(QString, password);
    QFETCH(bool, directed);
    std::vector<std::unique_ptr<OnvifResponder>> responders;
    for (int i = 0; i < devices; ++i) {
        auto responder = std::make_unique<OnvifResponder>();
        responder->name = QStringLiteral("Harbour Dome %1").arg(i + 1);
        QString error;
        QVERIFY2(responder->Start(&error, 3702, true), qPrintable(error));
        responders.push_back(std::move(responder));
    }
    QTemporaryDir dir;
    QStringList arguments{QStringLiteral("--find-cameras")};
    if (directed)
        arguments << QStringLiteral("127.0.0.1");
    const bool login = !password.isEmpty();
    const bool accepted = login && password == QLatin1String("s3cret:pass");
    if (login) {
        QFile file(dir.filePath(QStringLiteral("password")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(password.toUtf8() + "\n");
        file.close();
        arguments << QStringLiteral("--user") << QStringLiteral("admin")
                  << QStringLiteral("--password-file") << file.fileName();
    }

    // No display at all: the command line opens no window.
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QLatin1String(name));
    program.setProcessEnvironment(env);
    program.start(kExecutable, arguments);
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, 60000);
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), devices ? 0 : 1);
    QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
    lines.sort();
    QStringList expectedLines;
    for (int i = 0; i < devices; ++i) {
        const OnvifResponder& responder = *responders[size_t(i)];
        QStringList expected{responder.DeviceService(), responder.name, responder.hardware};
        if (accepted) {
            const QString http =
                QStringLiteral("http://admin:***@127.0.0.1:%1").arg(responder.HttpPort());
            expected << http + QStringLiteral("/snapshot/profile_main.jpg")
                     << QStringLiteral("rtsp://admin:***@127.0.0.1:8554/profile_main")
                     << QStringLiteral("rtsp://admin:***@127.0.0.1:8554/profile_sub");
        }
        expectedLines << expected.join(u'\t');
        QCOMPARE(responder.Operations().contains(QStringLiteral("GetStreamUri")), accepted);
        QCOMPARE(responder.Operations().contains(QStringLiteral("GetCapabilities")), login);
        if (login && !accepted)
            QVERIFY2(err.contains(responder.name +
                                  QStringLiteral(" did not accept the user name or password.")),
                     qPrintable(err));
    }
    expectedLines.sort();
    QCOMPARE(lines, expectedLines);
    QVERIFY2(!login || (!out.contains(password) && !err.contains(password)), qPrintable(out + err));
    if (!devices)
        QVERIFY2(err.contains(QStringLiteral("No camera answered.")), qPrintable(err));
}

void TestOnvif::findCamerasRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("--user without --find-cameras")
        << QStringList{QStringLiteral("--user"), QStringLiteral("admin"),
                       QStringLiteral("--password-file"), QStringLiteral("/dev/null")}
        << QStringLiteral("--user and --password-file go with --find-cameras.");
    QTest::newRow("--user without its password file")
        << QStringList{QStringLiteral("--find-cameras"), QStringLiteral("--user"),
                       QStringLiteral("admin")}
        << QStringLiteral("--user and --password-file go together");
    QTest::newRow("a password file that is not there")
        << QStringList{QStringLiteral("--find-cameras"), QStringLiteral("--user"),
                       QStringLiteral("admin"), QStringLiteral("--password-file"),
                       QStringLiteral("/nonexistent/password")}
        << QStringLiteral("cannot read the password file /nonexistent/password");
    QTest::newRow("two hosts") << QStringList{QStringLiteral("--find-cameras"),
                                              QStringLiteral("127.0.0.1"),
                                              QStringLiteral("127.0.0.2")}
                               << QStringLiteral("--find-cameras takes one host at most.");
    QTest::newRow("with --wall") << QStringList{QStringLiteral("--find-cameras"),
                                                QStringLiteral("--wall")}
                                 << QStringLiteral("--find-cameras cannot be used with");
    QTest::newRow("not a host") << QStringList{QStringLiteral("--find-cameras"),
                                               QStringLiteral("cam:99999")}
                                << QStringLiteral("\"cam:99999\" is not a host name or address.");
}

void TestOnvif::findCamerasRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QLatin1String(name));
    program.setProcessEnvironment(env);
    program.start(kExecutable, arguments);
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, 60000);
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(err.contains(message), qPrintable(err));
    QVERIFY(program.readAllStandardOutput().isEmpty());
}

int main(int argc, char** argv)
{
    RunInOwnNetworkNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestOnvif test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_onvif.moc"
