#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <memory>

#include "tests/support/PrivateSessionBus.h"
#include "desktop/TCameraHealth.h"
#include "desktop/TDesktopNotifier.h"
#include "desktop/TFullScreen.h"
#include "desktop/TScreenSaverInhibitor.h"

using namespace std::chrono_literals;

namespace {

const QString kConnection = QStringLiteral("test session bus");

QDBusConnection Bus()
{
    return QDBusConnection(kConnection);
}

QStringList Summaries(const QList<QJsonObject>& calls)
{
    QStringList summaries;
    for (const QJsonObject& call : calls)
        summaries << call.value(QStringLiteral("summary")).toString();
    return summaries;
}

uint Cookie(const QJsonObject& call)
{
    return uint(call.value(QStringLiteral("cookie")).toInteger());
}

// Health feeding notifications, as the program wires them: a real clock and a
// short minimum outage.
struct Watch
{
    explicit Watch(std::chrono::milliseconds minimumOutage = 300ms)
        : health(&TCameraHealth::SteadyClock, minimumOutage), notifier(Bus())
    {
        QObject::connect(&health, &TCameraHealth::WentOffline, &notifier,
                         [this](const QString&, const QString& title, const QString& failure) {
                             notifier.CameraOffline(title, failure);
                         });
        QObject::connect(
            &health, &TCameraHealth::CameBack, &notifier,
            [this](const QString&, const QString& title) { notifier.CameraBack(title); });
    }
    TCameraHealth health;
    TDesktopNotifier notifier;
};

} // namespace

class TestDesktopBus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void outageIsAnnouncedOnceAndItsEnd();
    void shortFaultsAndStopsAreQuiet();
    void bodyMarkupIsEscaped_data();
    void bodyMarkupIsEscaped();
    void notifierWaitsForNoAnswer();

    void inhibitHoldAndRelease();
    void inhibitAnswerComesLate_data();
    void inhibitAnswerComesLate();
    void fullScreenHoldsTheScreenSaverOff();

    void withoutServices_data();
    void withoutServices();

private:
    QString StartServices(const PrivateSessionBus::Services& services = {});
    // Lets the services answer what they held; how many answers that was.
    uint AnswerDeferred();

    PrivateSessionBus m_bus;
};

void TestDesktopBus::initTestCase()
{
    const QString error = m_bus.Start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QDBusConnection bus = QDBusConnection::connectToBus(m_bus.Address(), kConnection);
    QVERIFY2(bus.isConnected(), qPrintable(bus.lastError().message()));
}

void TestDesktopBus::cleanup()
{
    m_bus.StopServices();
}

void TestDesktopBus::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(kConnection);
    m_bus.Stop();
}

QString TestDesktopBus::StartServices(const PrivateSessionBus::Services& services)
{
    return m_bus.StartServices(services);
}

uint TestDesktopBus::AnswerDeferred()
{
    const QString service = QStringLiteral("org.orlumen.TestDesktop");
    const QDBusMessage reply =
        Bus().call(QDBusMessage::createMethodCall(service, QStringLiteral("/Control"), service,
                                                  QStringLiteral("AnswerDeferred")),
                   QDBus::Block, 10000);
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toUInt() : ~0u;
}

void TestDesktopBus::outageIsAnnouncedOnceAndItsEnd()
{
    QVERIFY2(StartServices().isEmpty(), "services");
    Watch watch;
    QSignalSpy failed(&watch.notifier, &TDesktopNotifier::Failed);
    TCameraHealth& health = watch.health;

    health.FetchingStarted(QStringLiteral("harbour"), QStringLiteral("Harbour"), 20ms);
    health.PictureArrived(QStringLiteral("harbour"));
    health.FetchFailed(QStringLiteral("harbour"), QStringLiteral("Connection refused"));
    // Told by the health's own timer: no event comes after the failure.
    QTRY_COMPARE_WITH_TIMEOUT(m_bus.Calls(QStringLiteral("Notify")).size(), 1, 10000);
    QVERIFY(health.IsOffline(QStringLiteral("harbour")));
    health.FetchFailed(QStringLiteral("harbour"), QStringLiteral("Connection timed out"));
    health.FetchFailed(QStringLiteral("harbour"), QStringLiteral("Connection refused"));
    health.PictureArrived(QStringLiteral("harbour"));
    health.PictureArrived(QStringLiteral("harbour"));
    // Anything sent before this arrives before it.
    watch.notifier.Notify(QStringLiteral("marker"), QString());
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("Notify")).size(), 3);

    const QList<QJsonObject> calls = m_bus.Calls(QStringLiteral("Notify"));
    QCOMPARE(Summaries(calls), QStringList({"Harbour is offline", "Harbour is back", "marker"}));
    const QJsonObject offline = calls.at(0);
    QCOMPARE(offline.value(QStringLiteral("body")).toString(), "Connection refused");
    QCOMPARE(offline.value(QStringLiteral("app_name")).toString(), "Orlumen");
    QCOMPARE(offline.value(QStringLiteral("app_icon")).toString(), "orlumen");
    QCOMPARE(offline.value(QStringLiteral("replaces_id")).toInt(), 0);
    QCOMPARE(offline.value(QStringLiteral("expire_timeout")).toInt(), -1);
    const QJsonObject hints = offline.value(QStringLiteral("hints")).toObject();
    QCOMPARE(hints.value(QStringLiteral("desktop-entry")).toString(), "orlumen");
    QCOMPARE(hints.value(QStringLiteral("category")).toString(), "network.disconnected");
    const QJsonObject back = calls.at(1);
    QCOMPARE(back.value(QStringLiteral("body")).toString(), QString());
    QCOMPARE(back.value(QStringLiteral("hints")).toObject().value(QStringLiteral("category")),
             "network.connected");
    // The service's capabilities are asked for once.
    QCOMPARE(m_bus.Calls(QStringLiteral("GetCapabilities")).size(), 1);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(health.OfflineCount(), 0);
}

void TestDesktopBus::shortFaultsAndStopsAreQuiet()
{
    QVERIFY2(StartServices().isEmpty(), "services");
    Watch watch;
    TCameraHealth& health = watch.health;
    const QStringList cameras{"Road", "Lift", "Valley"};
    for (const QString& camera : cameras)
        health.FetchingStarted(camera, camera, 20ms);
    for (const QString& camera : cameras)
        health.FetchFailed(camera, QStringLiteral("Connection refused"));
    // Road answers again before the threshold; Lift is stopped by the user.
    health.PictureArrived(QStringLiteral("Road"));
    health.FetchingStopped(QStringLiteral("Lift"));

    // Road's and Lift's outages would be due with Valley's, at one check.
    QTRY_COMPARE_WITH_TIMEOUT(m_bus.Calls(QStringLiteral("Notify")).size(), 1, 10000);
    // Stopped during its outage: no word of it coming back, nor of a later
    // picture from a fetch already under way.
    health.FetchingStopped(QStringLiteral("Valley"));
    health.PictureArrived(QStringLiteral("Valley"));
    QCOMPARE(health.OfflineCount(), 0);
    watch.notifier.Notify(QStringLiteral("marker"), QString());
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("Notify")).size(), 2);
    QCOMPARE(Summaries(m_bus.Calls(QStringLiteral("Notify"))),
             QStringList({"Valley is offline", "marker"}));
}

void TestDesktopBus::bodyMarkupIsEscaped_data()
{
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("body");

    const QString hostile =
        QStringLiteral("HTTP 500 <a href=\"file:///etc/passwd\">login</a> & <img src=x>");
    QTest::newRow("service reads markup") << true << hostile
                                          << "HTTP 500 &lt;a href=\"file:///etc/passwd\"&gt;"
                                             "login&lt;/a&gt; &amp; &lt;img src=x&gt;";
    QTest::newRow("plain-text service") << false << hostile << hostile;
    QTest::newRow("long text is cut")
        << false << QString(5000, u'x') << QString(TDesktopNotifier::kMaxBody, u'x');
    QTest::newRow("cut before escaping")
        << true << QString(5000, u'&')
        << QString(TDesktopNotifier::kMaxBody, u'&')
               .replace(QStringLiteral("&"), QStringLiteral("&amp;"));
}

void TestDesktopBus::bodyMarkupIsEscaped()
{
    QFETCH(bool, markup);
    QFETCH(QString, failure);
    QFETCH(QString, body);
    PrivateSessionBus::Services services;
    services.markup = markup;
    QVERIFY2(StartServices(services).isEmpty(), "services");
    TDesktopNotifier notifier(Bus());
    notifier.CameraOffline(QStringLiteral("Harbour"), failure);
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("Notify")).size(), 1);
    QCOMPARE(m_bus.Calls(QStringLiteral("Notify")).at(0).value(QStringLiteral("body")).toString(),
             body);
}

void TestDesktopBus::notifierWaitsForNoAnswer()
{
    // The service answers only when the test says so, which it can only once
    // the notifier has returned.
    PrivateSessionBus::Services services;
    services.defer = true;
    services.markup = true;
    QVERIFY2(StartServices(services).isEmpty(), "services");
    TDesktopNotifier notifier(Bus());
    QSignalSpy failed(&notifier, &TDesktopNotifier::Failed);

    notifier.CameraOffline(QStringLiteral("Lift"), QStringLiteral("<refused>"));
    notifier.CameraBack(QStringLiteral("Lift"));
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("GetCapabilities")).size(), 1);
    // Both wait for the capabilities, and keep their order.
    QCOMPARE(AnswerDeferred(), 1u);
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("Notify")).size(), 2);
    const QList<QJsonObject> calls = m_bus.Calls(QStringLiteral("Notify"));
    QCOMPARE(Summaries(calls), QStringList({"Lift is offline", "Lift is back"}));
    QCOMPARE(calls.at(0).value(QStringLiteral("body")).toString(), "&lt;refused&gt;");
    // With the capabilities known, the next goes out at once.
    notifier.CameraOffline(QStringLiteral("Road"), QStringLiteral("x"));
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("Notify")).size(), 3);
    QCOMPARE(AnswerDeferred(), 3u);
    QCOMPARE(m_bus.Calls(QStringLiteral("GetCapabilities")).size(), 1);
    QCOMPARE(failed.count(), 0);
}

void TestDesktopBus::inhibitHoldAndRelease()
{
    QVERIFY2(StartServices().isEmpty(), "services");
    auto inhibitor = std::make_unique<TScreenSaverInhibitor>(
        QStringLiteral("Orlumen"), QStringLiteral("Showing the wall"), Bus());
    inhibitor->Hold();
    inhibitor->Hold();
    QTRY_VERIFY(inhibitor->Held());
    QList<QJsonObject> inhibits = m_bus.Calls(QStringLiteral("Inhibit"));
    QCOMPARE(inhibits.size(), 1);
    QCOMPARE(inhibits.at(0).value(QStringLiteral("application")).toString(), "Orlumen");
    QCOMPARE(inhibits.at(0).value(QStringLiteral("reason")).toString(), "Showing the wall");
    const uint first = Cookie(inhibits.at(0));
    QCOMPARE(inhibitor->Cookie(), first);

    inhibitor->Release();
    inhibitor->Release();
    QVERIFY(!inhibitor->Held());
    inhibitor->Hold();
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("Inhibit")).size(), 2);
    QTRY_VERIFY(inhibitor->Held());
    // One UnInhibit, sent before the second Inhibit.
    QList<QJsonObject> uninhibits = m_bus.Calls(QStringLiteral("UnInhibit"));
    QCOMPARE(uninhibits.size(), 1);
    QCOMPARE(Cookie(uninhibits.at(0)), first);

    const uint second = inhibitor->Cookie();
    QVERIFY(second != first);
    inhibitor.reset();
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("UnInhibit")).size(), 2);
    QCOMPARE(Cookie(m_bus.Calls(QStringLiteral("UnInhibit")).at(1)), second);
}

void TestDesktopBus::inhibitAnswerComesLate_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("held");
    QTest::addColumn<int>("uninhibits");

    QTest::newRow("hold") << "hold" << true << 0;
    QTest::newRow("release before the answer") << "hold release" << false << 1;
    QTest::newRow("held again before the answer") << "hold release hold" << true << 0;
    QTest::newRow("released twice before the answer") << "hold release hold release" << false << 1;
    QTest::newRow("gone before the answer") << "hold delete" << false << 1;
}

void TestDesktopBus::inhibitAnswerComesLate()
{
    QFETCH(QString, steps);
    QFETCH(bool, held);
    QFETCH(int, uninhibits);
    PrivateSessionBus::Services services;
    services.defer = true;
    QVERIFY2(StartServices(services).isEmpty(), "services");
    auto inhibitor = std::make_unique<TScreenSaverInhibitor>(QStringLiteral("Orlumen"),
                                                             QStringLiteral("test"), Bus());
    QSignalSpy failed(inhibitor.get(), &TScreenSaverInhibitor::Failed);
    const QStringList words = steps.split(u' ');
    for (const QString& step : words) {
        if (step == QLatin1String("hold"))
            inhibitor->Hold();
        else if (step == QLatin1String("release"))
            inhibitor->Release();
        else if (step == QLatin1String("delete"))
            inhibitor.reset();
    }
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("Inhibit")).size(), 1);
    // Not held before the answer, and no failure: nothing waited for it.
    if (inhibitor)
        QVERIFY(!inhibitor->Held());
    QCOMPARE(failed.count(), 0);
    QCOMPARE(AnswerDeferred(), 1u);
    const uint cookie = Cookie(m_bus.Calls(QStringLiteral("Inhibit")).at(0));
    // The answer has been taken in once either shows.
    if (uninhibits > 0)
        QTRY_COMPARE(m_bus.Calls(QStringLiteral("UnInhibit")).size(), uninhibits);
    if (held)
        QTRY_VERIFY(inhibitor->Held());
    if (inhibitor) {
        QCOMPARE(inhibitor->Held(), held);
        QCOMPARE(inhibitor->Cookie() == cookie, held);
        QCOMPARE(failed.count(), 0);
    }

    // Whatever the answer set off arrives before a later Inhibit: no
    // UnInhibit too many.
    TScreenSaverInhibitor later(QStringLiteral("Orlumen"), QStringLiteral("later"), Bus());
    later.Hold();
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("Inhibit")).size(), 2);
    const QList<QJsonObject> calls = m_bus.Calls(QStringLiteral("UnInhibit"));
    QCOMPARE(calls.size(), uninhibits);
    if (uninhibits > 0)
        QCOMPARE(Cookie(calls.at(0)), cookie);
}

void TestDesktopBus::fullScreenHoldsTheScreenSaverOff()
{
    QVERIFY2(StartServices().isEmpty(), "services");
    QWidget window;
    window.resize(300, 200);
    auto* fullScreen = new TFullScreen(&window, Bus());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    fullScreen->Enter();
    fullScreen->Enter();
    QTRY_VERIFY(fullScreen->Inhibitor().Held());
    fullScreen->Leave();
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("UnInhibit")).size(), 1);
    QList<QJsonObject> inhibits = m_bus.Calls(QStringLiteral("Inhibit"));
    QCOMPARE(inhibits.size(), 1);
    QCOMPARE(inhibits.at(0).value(QStringLiteral("application")).toString(), "Orlumen");
    QCOMPARE(Cookie(m_bus.Calls(QStringLiteral("UnInhibit")).at(0)), Cookie(inhibits.at(0)));

    // By key, and released by closing the window.
    QTest::keyClick(&window, Qt::Key_F11);
    QTRY_VERIFY(fullScreen->Inhibitor().Held());
    window.close();
    QTRY_COMPARE(m_bus.Calls(QStringLiteral("UnInhibit")).size(), 2);
    inhibits = m_bus.Calls(QStringLiteral("Inhibit"));
    QCOMPARE(inhibits.size(), 2);
    QCOMPARE(Cookie(m_bus.Calls(QStringLiteral("UnInhibit")).at(1)), Cookie(inhibits.at(1)));
}

void TestDesktopBus::withoutServices_data()
{
    QTest::addColumn<bool>("bus");
    QTest::newRow("no service on the bus") << true;
    QTest::newRow("no bus") << false;
}

void TestDesktopBus::withoutServices()
{
    QFETCH(bool, bus);
    m_bus.StopServices();
    const QDBusConnection connection = bus ? Bus() : QDBusConnection(QStringLiteral("none"));
    QCOMPARE(connection.isConnected(), bus);
    QWidget window;
    auto* fullScreen = new TFullScreen(&window, connection);
    TDesktopNotifier notifier(connection);
    QSignalSpy notifyFailed(&notifier, &TDesktopNotifier::Failed);
    QSignalSpy inhibitFailed(&fullScreen->Inhibitor(), &TScreenSaverInhibitor::Failed);

    notifier.CameraOffline(QStringLiteral("Harbour"), QStringLiteral("refused"));
    fullScreen->Enter();
    // On a bus, the answer that no one is there comes later, like any answer.
    QCOMPARE(notifyFailed.count(), bus ? 0 : 1);
    QCOMPARE(inhibitFailed.count(), bus ? 0 : 1);
    QTRY_COMPARE(notifyFailed.count(), 1);
    QTRY_COMPARE(inhibitFailed.count(), 1);
    QVERIFY(!notifyFailed.at(0).at(0).toString().isEmpty());
    QVERIFY(!fullScreen->Inhibitor().Held());
    // Full screen all the same.
    QVERIFY(fullScreen->IsFullScreen());
    fullScreen->Leave();
    QVERIFY(!fullScreen->IsFullScreen());
}

QTEST_MAIN(TestDesktopBus)
#include "test_desktopbus.moc"
