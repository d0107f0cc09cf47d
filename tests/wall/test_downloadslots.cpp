// The wall's download slots against real downloads: each camera here is the
// HTTP client fetching from a scripted loopback server, asking the slots
// first and telling them what arrives, as a wall tile does.

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fetch/THttpCli.h"
#include "tests/support/ScriptedServer.h"
#include "wall/TDownloadSlots.h"

namespace {

// Fetches the address again and again (or once), each time within a place
// the slots grant.
class TCameraDriver : public QObject
{
public:
    TCameraDriver(TDownloadSlots& slots, const QString& address, bool again = true)
        : m_slots(slots), m_address(address), m_host(TDownloadSlots::HostOf(address)),
          m_again(again)
    {
        connect(&m_http, &THttpCli::Progress, this,
                [this](qint64 received, qint64) { m_slots.Received(this, received); });
    }
    ~TCameraDriver() override { m_slots.Release(this); }

    void Start()
    {
        if (m_slots.Request(this, m_host, [this] { Go(); }))
            Go();
    }
    void Stop()
    {
        m_again = false;
        m_slots.Release(this);
        m_http.Abort();
    }
    // Fetches begun and ended.
    int Granted() const { return m_granted; }
    int Done() const { return m_done; }
    int Failures() const { return m_failures; }
    QString Host() const { return m_host; }
    // Runs whenever a fetch begins.
    std::function<void()> OnGranted;

private:
    void Go()
    {
        ++m_granted;
        if (OnGranted)
            OnGranted();
        m_http.Fetch(m_address, std::make_shared<QByteArray>(), [this](const TFetchResult& end) {
            m_slots.Release(this);
            ++m_done;
            m_failures += end.Failed ? 1 : 0;
            if (m_again)
                QTimer::singleShot(0, this, &TCameraDriver::Start);
        });
    }

    TDownloadSlots& m_slots;
    THttpCli m_http;
    QString m_address;
    QString m_host;
    bool m_again = true;
    int m_granted = 0;
    int m_done = 0;
    int m_failures = 0;
};

// A server that reads the request and never answers.
void MakeSilent(ScriptedServer& server)
{
    QVERIFY(server.listenLoopback());
    server.addScript({ScriptedServer::waitRequest(), ScriptedServer::hold()});
}

void MakeHealthy(ScriptedServer& server, qsizetype bodySize = 4000)
{
    QVERIFY(server.listenLoopback());
    server.addScript(ScriptedServer::answer(ScriptedServer::ok(QByteArray(bodySize, 'j'))));
}

int Connections(const std::vector<std::unique_ptr<ScriptedServer>>& servers)
{
    int count = 0;
    for (const auto& server : servers)
        count += server->connectionCount();
    return count;
}

} // namespace

class TestDownloadSlots : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void slowFirstBytesDoNotStarveOthers();
    void perHostBoundHolds();
    void socketBoundHolds();
    void socketBoundWithinFileLimit();
    void drippingCameraDelaysNoOneLong();
    void bytesInFlightHoldNewDownloads();
    void decodeQueueHoldsNewDownloads();
};

void TestDownloadSlots::slowFirstBytesDoNotStarveOthers()
{
    // Twelve cameras far away (their servers never answer), asked first, and
    // two healthy ones; two downloads may move bytes at once, and nothing
    // stops counting on its own for an hour.
    TDownloadSlots slots({.PerHost = 2, .Global = 2, .Quiet = std::chrono::hours(1)});
    std::vector<std::unique_ptr<ScriptedServer>> far, healthy;
    std::vector<std::unique_ptr<TCameraDriver>> cameras;
    for (int i = 0; i < 12; ++i) {
        far.push_back(std::make_unique<ScriptedServer>());
        MakeSilent(*far.back());
        cameras.push_back(std::make_unique<TCameraDriver>(slots, far.back()->base() + "/far.jpg"));
    }
    for (int i = 0; i < 2; ++i) {
        healthy.push_back(std::make_unique<ScriptedServer>());
        MakeHealthy(*healthy.back());
        cameras.push_back(
            std::make_unique<TCameraDriver>(slots, healthy.back()->base() + "/near.jpg"));
    }
    for (const auto& camera : cameras)
        camera->Start();

    // Every far camera waits on its own connection, and the healthy ones
    // fetch again and again beside them.
    QTRY_COMPARE(Connections(far), 12);
    QTRY_VERIFY(cameras[12]->Done() >= 5 && cameras[13]->Done() >= 5);
    for (int i = 0; i < 12; ++i)
        QCOMPARE(cameras[i]->Done(), 0);
    QCOMPARE(cameras[12]->Failures() + cameras[13]->Failures(), 0);
    QVERIFY(slots.Held() >= 12);
    // Waiting for a first byte never counted against the two.
    QVERIFY(slots.MostCounted() <= 2);
    for (const auto& camera : cameras)
        camera->Stop();
    QCOMPARE(slots.Held(), 0);
    QCOMPARE(slots.Waiting(), 0);
}

void TestDownloadSlots::perHostBoundHolds()
{
    // Five cameras of one server that answers only when told, and one of
    // another server.
    TDownloadSlots slots;
    ScriptedServer busy, other;
    QVERIFY(busy.listenLoopback());
    busy.addScript({ScriptedServer::waitRequest(), ScriptedServer::hold(),
                    ScriptedServer::send(ScriptedServer::ok(QByteArray(3000, 'b'))),
                    ScriptedServer::close()});
    MakeHealthy(other);
    std::vector<std::unique_ptr<TCameraDriver>> cameras;
    int mostOnBusy = 0;
    for (int i = 0; i < 5; ++i) {
        cameras.push_back(std::make_unique<TCameraDriver>(
            slots, busy.base() + QStringLiteral("/b%1.jpg").arg(i), false));
        cameras.back()->OnGranted = [&] {
            mostOnBusy = std::max(mostOnBusy, slots.HeldFor(cameras.front()->Host()));
        };
    }
    cameras.push_back(std::make_unique<TCameraDriver>(slots, other.base() + "/o.jpg"));
    for (const auto& camera : cameras)
        camera->Start();

    QTRY_COMPARE(busy.connectionCount(), 2);
    QTRY_VERIFY(cameras[5]->Done() >= 5);
    QCOMPARE(busy.connectionCount(), 2);
    QCOMPARE(slots.HeldFor(cameras[0]->Host()), 2);
    QCOMPARE(slots.Waiting(), 3);
    // Answered one by one, the server never sees more than two at once.
    for (int answered = 1; answered <= 5; ++answered) {
        QTRY_VERIFY(busy.connectionCount() >= answered);
        busy.resume(answered - 1);
        QTRY_COMPARE(cameras[0]->Done() + cameras[1]->Done() + cameras[2]->Done() +
                         cameras[3]->Done() + cameras[4]->Done(),
                     answered);
        if (answered < 4)
            QTRY_COMPARE(busy.connectionCount(), answered + 2);
    }
    QCOMPARE(busy.connectionCount(), 5);
    QCOMPARE(mostOnBusy, 2);
    cameras[5]->Stop();
    QCOMPARE(slots.Held(), 0);
}

void TestDownloadSlots::socketBoundHolds()
{
    // Ten silent servers, four sockets to hold them with.
    TDownloadSlots slots({.Sockets = 4});
    QCOMPARE(slots.SocketLimit(), 4);
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    std::vector<std::unique_ptr<TCameraDriver>> cameras;
    for (int i = 0; i < 10; ++i) {
        servers.push_back(std::make_unique<ScriptedServer>());
        QVERIFY(servers.back()->listenLoopback());
        servers.back()->addScript({ScriptedServer::waitRequest(), ScriptedServer::hold(),
                                   ScriptedServer::send(ScriptedServer::ok("x")),
                                   ScriptedServer::close()});
        cameras.push_back(
            std::make_unique<TCameraDriver>(slots, servers.back()->base() + "/s.jpg", false));
    }
    for (const auto& camera : cameras)
        camera->Start();
    QTRY_COMPARE(Connections(servers), 4);
    QCOMPARE(slots.Held(), 4);
    QCOMPARE(slots.Waiting(), 6);
    // The first two answer: two more connect, in the order they asked.
    for (int i = 0; i < 2; ++i) {
        QTRY_VERIFY(servers[i]->holding());
        servers[i]->release();
    }
    QTRY_COMPARE(Connections(servers), 6);
    QCOMPARE(servers[4]->connectionCount(), 1);
    QCOMPARE(servers[5]->connectionCount(), 1);
    QCOMPARE(servers[6]->connectionCount(), 0);
    QCOMPARE(cameras[0]->Done() + cameras[1]->Done(), 2);
    QCOMPARE(slots.MostHeld(), 4);
    for (const auto& camera : cameras)
        camera->Stop();
    QCOMPARE(slots.Held(), 0);
}

void TestDownloadSlots::socketBoundWithinFileLimit()
{
    // Slots without a bound of their own take one within the file limit,
    // which they raised to the hard limit when first made.
    TDownloadSlots slots;
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    QVERIFY(limit.rlim_cur == limit.rlim_max || limit.rlim_cur >= (rlim_t(1) << 20));
    QVERIFY(slots.SocketLimit() >= 16);
    QVERIFY(rlim_t(slots.SocketLimit()) + 256 <= std::max<rlim_t>(limit.rlim_cur, 272));

    // A lower soft limit set later gives a lower bound to slots made then.
    const rlimit before = limit;
    rlimit lowered = limit;
    lowered.rlim_cur = 1024;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int bound = TDownloadSlots(TDownloadSlots::TLimits()).SocketLimit();
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &before), 0);
    QVERIFY2(bound > 0 && bound <= 768, qPrintable(QString::number(bound)));
}

void TestDownloadSlots::drippingCameraDelaysNoOneLong()
{
    // One download may move bytes at once, with the spans as shipped. The
    // dripping camera sends its head and a burst (so it counts), then a byte
    // every 50 ms; the healthy camera asks once the dripper counts and must
    // have its turn long before 20 drips (a second) have gone by.
    TDownloadSlots::TLimits limits;
    limits.Global = 1;
    TDownloadSlots slots(limits);
    ScriptedServer dripping, healthy;
    QVERIFY(dripping.listenLoopback());
    ScriptedServer::Script drip = {ScriptedServer::waitRequest(),
                                   ScriptedServer::send("HTTP/1.0 200 OK\r\nContent-Length: "
                                                        "100000\r\n\r\n" +
                                                        QByteArray(2 * limits.QuietBytes, 'd'))};
    for (int i = 0; i < 400; ++i)
        drip << ScriptedServer::hold() << ScriptedServer::send("d");
    dripping.addScript(drip);
    MakeHealthy(healthy, 8000);
    int drips = 0;
    QTimer dripTimer;
    connect(&dripTimer, &QTimer::timeout, &dripTimer, [&] {
        if (dripping.holding()) {
            dripping.release();
            ++drips;
        }
    });

    TCameraDriver dripper(slots, dripping.base() + "/drip.jpg");
    TCameraDriver camera(slots, healthy.base() + "/healthy.jpg");
    int dripsAtGrant = -1;
    camera.OnGranted = [&] {
        if (dripsAtGrant < 0)
            dripsAtGrant = drips;
    };
    dripper.Start();
    QTRY_COMPARE(slots.Counted(), 1);
    dripTimer.start(50);
    camera.Start();
    QCOMPARE(camera.Granted(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(camera.Done() >= 3, 20000);
    QVERIFY2(dripsAtGrant >= 0 && dripsAtGrant < 20, qPrintable(QString::number(dripsAtGrant)));
    // The dripper still holds its place, and counts no more.
    QCOMPARE(dripper.Done(), 0);
    QVERIFY(drips > 0);
    QCOMPARE(slots.HeldFor(dripper.Host()), 1);
    dripTimer.stop();
    dripper.Stop();
    camera.Stop();
    QCOMPARE(slots.Counted(), 0);
    QCOMPARE(slots.InFlight(), 0);
}

void TestDownloadSlots::bytesInFlightHoldNewDownloads()
{
    // A download that received more than the bytes allowed in flight, and
    // stalls: no other starts until it ends (nothing stops counting on its
    // own for an hour).
    TDownloadSlots slots({.Global = 16, .Quiet = std::chrono::hours(1), .InFlightBytes = 10000});
    ScriptedServer big, small;
    QVERIFY(big.listenLoopback());
    big.addScript(ScriptedServer::answerHeld("HTTP/1.0 200 OK\r\nContent-Length: 30000\r\n\r\n" +
                                                 QByteArray(20000, 'B'),
                                             QByteArray(10000, 'B')));
    MakeHealthy(small, 100);
    TCameraDriver large(slots, big.base() + "/big.jpg", false);
    TCameraDriver other(slots, small.base() + "/small.jpg", false);
    large.Start();
    QTRY_COMPARE(slots.InFlight(), qint64(20000));
    QCOMPARE(slots.Counted(), 1);
    other.Start();
    QCOMPARE(other.Granted(), 0);
    QCOMPARE(slots.Waiting(), 1);
    QTest::qWait(100);
    QCOMPARE(small.connectionCount(), 0);
    big.release();
    QTRY_COMPARE(large.Done(), 1);
    QTRY_COMPARE(other.Done(), 1);
    QCOMPARE(large.Failures() + other.Failures(), 0);
    QCOMPARE(slots.InFlight(), 0);
    QCOMPARE(slots.Held(), 0);
}

void TestDownloadSlots::decodeQueueHoldsNewDownloads()
{
    TDownloadSlots slots({.Decodes = 2});
    int queued = 2;
    slots.SetDecodeQueue([&] { return queued; });
    ScriptedServer server;
    MakeHealthy(server);
    TCameraDriver camera(slots, server.base() + "/a.jpg", false);
    camera.Start();
    QCOMPARE(camera.Granted(), 0);
    QCOMPARE(slots.Waiting(), 1);
    QTest::qWait(100);
    QCOMPARE(server.connectionCount(), 0);
    // The decoder catches up: the download goes without anything else
    // happening in the slots.
    queued = 1;
    QTRY_COMPARE(camera.Done(), 1);
    QCOMPARE(camera.Failures(), 0);
    QCOMPARE(slots.Held(), 0);
}

QTEST_GUILESS_MAIN(TestDownloadSlots)
#include "test_downloadslots.moc"
