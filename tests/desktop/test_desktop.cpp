/*
 * Tests for fitting stored windows to a screen, reporting cameras that stop delivering, the tray
 * icon and full-screen mode. The table tests feed plain rectangles or written scripts to the code
 * and compare the result with the row. Camera health runs on a clock that the test sets by hand,
 * so minutes of outage pass without waiting. The window tests drive real widgets through key
 * presses, mouse moves and direct calls: state flags are checked at once, while geometry is mostly
 * awaited, because the window system may apply it later. They need two screens, which is checked
 * before the first test runs.
 */
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <map>

#include "desktop/ScreenFit.h"
#include "desktop/TCameraHealth.h"
#include "desktop/TFullScreen.h"
#include "desktop/TScreenSaverInhibitor.h"
#include "desktop/TTrayIcon.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A connection to no bus: these tests must not reach a desktop's services.
QDBusConnection NoBus()
{
    // No connection was ever registered under this name, so the object is a disconnected one. The
    // full-screen tests therefore look at whether inhibiting is wanted, not at an answer from a
    // service.
    return QDBusConnection(QStringLiteral("no bus"));
}

// Runs a script of camera events against TCameraHealth on a clock of its own
// and writes down what it reports, with the moment (in seconds).
//
// A step is "<second> <verb> <key> [argument]":
//   start KEY INTERVAL [WATCHER]   fetching started (the title is the key)
//   stop KEY [WATCHER]             the user stopped
//   picture KEY                    a picture arrived
//   fail KEY TEXT                  a fetch failed with TEXT
//   end                            only lets the clock run to that second
// Before each step the clock stops at every moment the health asks to be
// checked, as its timer would.
class HealthScript
{
public:
    // The health object reads the time through this function, so setting m_now is all it takes to
    // move its clock. The function holds the address of this object, which must stay where it is.
    HealthScript() : m_health([this] { return m_now; })
    {
        QObject::connect(
            &m_health, &TCameraHealth::WentOffline, &m_health,
            [this](const QString& key, const QString& title, const QString& failure) {
                // FetchingStarted() gets the key as title too, so a title mixed up between two
                // cameras would show here.
                QCOMPARE(title, key);
                m_report << QStringLiteral("%1 offline %2 %3").arg(Second()).arg(key, failure);
            });
        QObject::connect(&m_health, &TCameraHealth::CameBack, &m_health,
                         [this](const QString& key, const QString&) {
                             m_report << QStringLiteral("%1 back %2").arg(Second()).arg(key);
                         });
        QObject::connect(&m_health, &TCameraHealth::OfflineCountChanged, &m_health,
                         [this](int count) {
                             // The count in the signal must match what a receiver reads back from
                             // within it, so the stored count has to be updated before the signal
                             // goes out.
                             QCOMPARE(count, m_health.OfflineCount());
                             m_counts << QString::number(count);
                         });
    }

    // False when the health asked for checks that report nothing, over and
    // over (its timer would spin).
    bool Run(const QString& script)
    {
        // Steps must be in order of time: the clock is set to the second of the step without a
        // check that it moves forward.
        const QStringList steps = script.split(u';', Qt::SkipEmptyParts);
        for (const QString& step : steps) {
            // Collapsing white space first lets a script be split over several string literals and
            // have a space after the semicolon, without producing empty words.
            const QStringList words = step.simplified().split(u' ');
            const milliseconds at = seconds(words.at(0).toInt());
            if (!RunClockTo(at))
                return false;
            // The checks may have stopped short of the step's second, or there may have been none,
            // so the clock is brought the rest of the way here.
            m_now = at;
            Apply(words.mid(1));
        }
        return true;
    }

    QString Report() const { return m_report.join(QStringLiteral("; ")); }
    QString Counts() const { return m_counts.join(u' '); }
    TCameraHealth& Health() { return m_health; }

private:
    qint64 Second() const { return std::chrono::duration_cast<seconds>(m_now).count(); }

    bool RunClockTo(milliseconds at)
    {
        // The scripts lead to two offline reports at the most, so a hundred checks before one step
        // means that a check leaves its own request standing and would be asked for again without
        // end.
        for (int checks = 0; checks < 100; ++checks) {
            const std::optional<milliseconds> next = m_health.NextCheck();
            // A check due exactly at the step's second runs before the step, and a later one
            // waits. No checks follow the last step, so a script that expects something after its
            // last event needs an "end" step to get there.
            if (!next || *next > at)
                return true;
            // The moment asked for may have passed already, as when a failure arrives at 130 for a
            // threshold reached at 61. The clock then stays at 130 and does not run backwards.
            m_now = std::max(m_now, *next);
            m_health.Check();
        }
        return false;
    }

    void Apply(const QStringList& words)
    {
        // value() gives an empty string for a word that is not there, so the optional watcher can
        // be left out and "end" needs no key.
        const QString verb = words.value(0);
        const QString key = words.value(1);
        // Watchers are told apart by their address; a name stands for one.
        const auto watcher = [this](const QString& name) -> const void* {
            // Looking up a new name inserts it, and the entries of a std::map do not move when
            // others are added. One name thus keeps one address for the whole script. The int
            // itself is not used.
            return name.isEmpty() ? nullptr : &m_watchers[name];
        };
        if (verb == QLatin1String("start"))
            m_health.FetchingStarted(key, key, seconds(words.value(2).toInt()),
                                     watcher(words.value(3)));
        else if (verb == QLatin1String("stop"))
            m_health.FetchingStopped(key, watcher(words.value(2)));
        else if (verb == QLatin1String("picture"))
            m_health.PictureArrived(key);
        else if (verb == QLatin1String("fail"))
            m_health.FetchFailed(key, words.mid(2).join(u' '));
        else
            QVERIFY2(verb == QLatin1String("end"), qPrintable(verb));
    }

    // Declared before m_health, so that the time is set before the object that reads it is
    // constructed.
    milliseconds m_now{0};
    TCameraHealth m_health;
    std::map<QString, int> m_watchers;
    QStringList m_report;
    QStringList m_counts;
};

QScreen* Screen(int index)
{
    // Gives null for an index with no screen; initTestCase() makes sure that 0 and 1 exist.
    return QGuiApplication::screens().value(index);
}

// A top-level window that notes its geometry when it is closed, as the wall
// stores its place then.
class TestWindow : public QWidget
{
public:
    QRect geometryAtClose;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Taken before the base class handles the event, so it shows the geometry that a window's
        // own close handler would find and could store.
        geometryAtClose = geometry();
        QWidget::closeEvent(event);
    }
};

// A shown, active window with its full-screen helper.
struct FullScreenWindow
{
    FullScreenWindow()
    {
        // The normal geometry is set before the helper exists and before the window is first
        // shown, so the tests can expect exactly this rectangle after leaving full screen.
        window.setGeometry(kNormal);
        fullScreen = new TFullScreen(&window, NoBus());
    }
    // Key presses reach shortcuts only in an active window, so the tests wait for activation. The
    // result is returned for the caller to verify, because a failed QVERIFY in a helper would
    // leave just the helper.
    bool Show()
    {
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }

    static constexpr QRect kNormal{100, 120, 400, 300};
    TestWindow window;
    TFullScreen* fullScreen;
};

} // namespace

// Qt Test runs the private slots as tests in the order they are declared, with initTestCase()
// before them. A slot ending in _data fills the table for the test of the same name, which then
// runs once per row.
class TestDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void fitToScreen_data();
    void fitToScreen();
    void screenIndexFor_data();
    void screenIndexFor();

    void healthRules_data();
    void healthRules();
    void healthReceiverStopsCameras();

    void trayShowsWhenWanted_data();
    void trayShowsWhenWanted();
    void trayMenuAndClick();

    void fullScreenByKeys();
    void escapeOutsideFullScreenIsTheWindows();
    void fullScreenOnAnotherScreen();
    void closingLeavesFullScreenFirst();
    void maximizedStaysMaximized();
    void pointerHidesWhenStill();
    void enteringShowsAHiddenWindow();
};

void TestDesktop::initTestCase()
{
    // Later tests use the screens 0 and 1 without looking for null. A failure here keeps the other
    // tests from running, so the platform has to be set up with exactly two screens.
    QCOMPARE(QGuiApplication::screens().size(), 2);
}

void TestDesktop::fitToScreen_data()
{
    QTest::addColumn<QRect>("stored");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("fitted");

    const QRect fullHd(0, 0, 1920, 1080);
    QTest::newRow("fits: kept") << QRect(100, 100, 800, 600) << fullHd << QRect(100, 100, 800, 600);
    // 800 x 600 stored at a scale factor of 1, read back at 2.
    QTest::newRow("taller than the screen")
        << QRect(100, 50, 1600, 1200) << QRect(0, 0, 1920, 1000) << QRect(100, 0, 1600, 1000);
    QTest::newRow("wider than the screen")
        << QRect(-40, 10, 3000, 500) << fullHd << QRect(0, 10, 1920, 500);
    // The size is kept and the window moved: 1800 + 400 would end at 2200, so the left edge goes
    // back to 1920 - 400 = 1520.
    QTest::newRow("over the right edge")
        << QRect(1800, 100, 400, 300) << fullHd << QRect(1520, 100, 400, 300);
    // Too far out in both directions, it lands in the corner nearest to its old place: 1920 - 800
    // = 1120 and 1080 - 600 = 480.
    QTest::newRow("on a screen that is gone")
        << QRect(3000, 1200, 800, 600) << fullHd << QRect(1120, 480, 800, 600);
    // Negative coordinates are ordinary on such a screen. The left edge moves from -1400 to the
    // screen's own -1280, not to 0.
    QTest::newRow("screen left of the primary")
        << QRect(-1400, -50, 600, 400) << QRect(-1280, 0, 1280, 1024) << QRect(-1280, 0, 600, 400);
    QTest::newRow("below a top panel")
        << QRect(10, 0, 300, 200) << QRect(0, 32, 1920, 1048) << QRect(10, 32, 300, 200);
    // Shrinking and moving together: what is left is the available area itself, with its top at 32
    // below the panel.
    QTest::newRow("both larger: the whole area")
        << QRect(5, 5, 4000, 3000) << QRect(0, 32, 1920, 1048) << QRect(0, 32, 1920, 1048);
    // An invalid rectangle stays invalid, so a caller can still tell that there was nothing to
    // restore.
    QTest::newRow("nothing stored") << QRect() << fullHd << QRect();
    QTest::newRow("no screen known: kept")
        << QRect(3000, 0, 800, 600) << QRect() << QRect(3000, 0, 800, 600);
}

void TestDesktop::fitToScreen()
{
    QFETCH(QRect, stored);
    QFETCH(QRect, available);
    QFETCH(QRect, fitted);
    QCOMPARE(FitToScreen(stored, available), fitted);
    // The rows with nothing stored or no screen have no area to lie within, so they are left out
    // of this general rule.
    if (fitted.isValid() && available.isValid())
        QVERIFY(available.contains(fitted));
}

void TestDesktop::screenIndexFor_data()
{
    QTest::addColumn<QRect>("stored");
    QTest::addColumn<QList<QRect>>("screens");
    QTest::addColumn<int>("index");

    const QList<QRect> two{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
    QTest::newRow("on the second") << QRect(2000, 100, 800, 600) << two << 1;
    // The window spans x from 1500 to 2300: 420 pixels lie on the first screen and 380 on the
    // second, so the larger share decides, not the order.
    QTest::newRow("across both, mostly the first") << QRect(1500, 100, 800, 600) << two << 0;
    // Here 120 pixels lie on the first screen and 680 on the second, although the left edge is
    // still on the first.
    QTest::newRow("across both, mostly the second") << QRect(1800, 100, 800, 600) << two << 1;
    // It overlaps neither screen, so the nearer one is expected: the second, which ends at 3200.
    QTest::newRow("right of both") << QRect(4000, 100, 800, 600) << two << 1;
    QTest::newRow("above the first") << QRect(100, -2000, 800, 600) << two << 0;
    QTest::newRow("no screens") << QRect(0, 0, 800, 600) << QList<QRect>() << -1;
}

void TestDesktop::screenIndexFor()
{
    QFETCH(QRect, stored);
    QFETCH(QList<QRect>, screens);
    QFETCH(int, index);
    QCOMPARE(ScreenIndexFor(stored, screens), index);
}

void TestDesktop::healthRules_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("counts");

    // The threshold is max(3 x interval, 60 s), counted from the last
    // picture (or the start).
    QTest::newRow("long outage: one offline, one back")
        << "0 start H 5; 1 picture H; 10 fail H timed out; 20 fail H timed out;"
           "70 fail H refused; 80 fail H refused; 90 picture H; 200 end"
        << "61 offline H timed out; 90 back H"
        << "1 0";
    // The picture at 60 comes one second before the threshold at 61. No picture follows up to 300,
    // yet nothing is reported: silence alone is no outage, a failure since the last picture is
    // needed.
    QTest::newRow("fault shorter than the threshold")
        << "0 start H 5; 1 picture H; 10 fail H x; 55 fail H x; 60 picture H; 300 end"
        << ""
        << "";
    // 3 x 30 s is 90 s, more than the minute, so the report is due at 1 + 90 = 91. It carries the
    // latest failure, y, not the first.
    QTest::newRow("three intervals when longer than a minute")
        << "0 start H 30; 1 picture H; 31 fail H x; 61 fail H y; 200 end"
        << "91 offline H y"
        << "1";
    QTest::newRow("back at the first picture, once")
        << "0 start H 5; 5 fail H x; 70 picture H; 71 picture H"
        << "60 offline H x; 70 back H"
        << "1 0";
    QTest::newRow("no picture since the start") << "0 start H 5; 3 fail H refused; 100 end"
                                                << "60 offline H refused"
                                                << "1";
    // At 100 the threshold of 61 is long past, but no fetch has failed yet. The failure at 130
    // then brings the report at once, without another minute's wait.
    QTest::newRow("a slow fetch counts once it fails")
        << "0 start H 5; 1 picture H; 100 end; 130 fail H silent; 200 end"
        << "130 offline H silent"
        << "1";
    // Stopping takes the camera out of the count, hence the 0, but sends no "back". The picture at
    // 80 comes from a camera no longer watched and changes nothing.
    QTest::newRow("stop during an outage ends it quietly")
        << "0 start H 5; 5 fail H x; 70 stop H; 80 picture H; 200 end"
        << "60 offline H x"
        << "1 0";
    QTest::newRow("stop before the threshold") << "0 start H 5; 5 fail H x; 30 stop H; 200 end"
                                               << ""
                                               << "";
    // The second start counts from its own moment, 40 + 60 = 100, and the earlier failure x is
    // forgotten.
    QTest::newRow("a restart watches afresh")
        << "0 start H 5; 5 fail H x; 30 stop H; 40 start H 5; 45 fail H y; 200 end"
        << "100 offline H y"
        << "1";
    // The picture at 70 ends the first outage and starts the next count: 70 + 60 = 130, with the
    // failure at 80 as its reason.
    QTest::newRow("two outages, two reports")
        << "0 start H 5; 1 fail H a; 70 picture H; 80 fail H b; 200 picture H"
        << "60 offline H a; 70 back H; 130 offline H b; 200 back H"
        << "1 0 1 0";
    // A start for a camera already watched changes the threshold to 3 x 40 = 120 s but not the
    // moment it is counted from, which stays 0.
    QTest::newRow("a longer interval puts it off")
        << "0 start H 5; 5 fail H x; 50 start H 40; 200 end"
        << "120 offline H x"
        << "1";
    // The other way round: the first threshold would be 120, and the start at 50 brings it down to
    // 60, still counted from 0.
    QTest::newRow("a shorter interval brings it near")
        << "0 start H 40; 5 fail H x; 50 start H 5; 200 end"
        << "60 offline H x"
        << "1";
    // A camera stays watched until its last watcher has stopped. The stop at 110 is the one that
    // ends the outage, so the picture at 120 reports nothing.
    QTest::newRow("two views: one stopping keeps it watched")
        << "0 start H 5 window; 0 start H 5 tile; 5 fail H x; 30 stop H window; 100 end;"
           "110 stop H tile; 120 picture H"
        << "60 offline H x"
        << "1 0";
    // Watchers are a set, not a number of starts: the same one starting twice is gone after a
    // single stop, so the failure at 21 finds no watched camera.
    QTest::newRow("a view started twice stops once")
        << "0 start H 5 tile; 10 start H 5 tile; 20 stop H tile; 21 fail H x; 200 end"
        << ""
        << "";
    // Each key has its own state. V failed at 2 as well, but its picture at 30 cleared that and no
    // failure followed.
    QTest::newRow("cameras apart")
        << "0 start H 5; 0 start V 10; 2 fail H x; 2 fail V y; 30 picture V; 100 end"
        << "60 offline H x"
        << "1";
    QTest::newRow("cameras not fetching are not watched")
        << "0 fail H x; 0 picture H; 100 end; 100 stop H"
        << ""
        << "";
}

void TestDesktop::healthRules()
{
    QFETCH(QString, script);
    QFETCH(QString, report);
    QFETCH(QString, counts);
    HealthScript run;
    // The run is checked first, as the reports of a script that was cut short would say little.
    QVERIFY2(run.Run(script), "checks that report nothing, over and over");
    QCOMPARE(run.Report(), report);
    QCOMPARE(run.Counts(), counts);
}

void TestDesktop::healthReceiverStopsCameras()
{
    // Told of an outage, a receiver may stop every camera at once (the user
    // closes the wall): the rest of that check must cope.
    milliseconds now{0};
    // The clock function refers to the local variable, so the test moves time by assigning to it.
    TCameraHealth health([&now] { return now; });
    QStringList offline;
    connect(&health, &TCameraHealth::WentOffline, &health,
            [&](const QString& key, const QString&, const QString&) {
                offline << key;
                for (const QString& camera : {"A", "B", "C"})
                    health.FetchingStopped(camera);
            });
    for (const QString& camera : {"A", "B", "C"}) {
        health.FetchingStarted(camera, camera, 5s);
        health.FetchFailed(camera, QStringLiteral("x"));
    }
    // Three intervals are just 15 s, so the minute applies. All three cameras become due in the
    // same check, at exactly 60 s, which already counts as reached.
    now = 60s;
    health.Check();
    // The first report stops all three cameras, so the other two must not be reported from the
    // same check, nor stay in the count or ask for another one.
    QCOMPARE(offline.size(), 1);
    QCOMPARE(health.OfflineCount(), 0);
    QVERIFY(!health.NextCheck());
    for (const QString& camera : {"A", "B", "C"})
        QVERIFY(!health.IsWatched(camera));
}

void TestDesktop::trayShowsWhenWanted_data()
{
    QTest::addColumn<bool>("wallOpen");
    QTest::addColumn<int>("offline");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("toolTip");

    // The icon is wanted when the wall is open or a camera is offline. The tooltip depends on the
    // number of cameras alone, with the singular for one.
    QTest::newRow("nothing to come back to") << false << 0 << false << "Orlumen: no camera offline";
    QTest::newRow("wall open") << true << 0 << true << "Orlumen: no camera offline";
    QTest::newRow("one offline") << false << 1 << true << "Orlumen: 1 camera offline";
    QTest::newRow("wall and three offline") << true << 3 << true << "Orlumen: 3 cameras offline";
}

void TestDesktop::trayShowsWhenWanted()
{
    QFETCH(bool, wallOpen);
    QFETCH(int, offline);
    QFETCH(bool, shown);
    QFETCH(QString, toolTip);
    TTrayIcon tray;
    QVERIFY(!tray.Icon().isVisible());
    // Through a state that shows it, to see it hidden again.
    tray.SetOfflineCount(7);
    QVERIFY(tray.Icon().isVisible());
    tray.SetWallOpen(wallOpen);
    tray.SetOfflineCount(offline);
    QCOMPARE(tray.Icon().isVisible(), shown);
    QCOMPARE(tray.Icon().toolTip(), toolTip);

    // While pictures are not kept the tooltip says why, and no more after.
    const QString why =
        QStringLiteral("Pictures are no longer kept for looking back: the disk is full.");
    tray.SetKeepingStopped(why);
    QCOMPARE(tray.Icon().toolTip(), toolTip + u'\n' + why);
    // The notice changes the tooltip but is no reason of its own to show the icon.
    QCOMPARE(tray.Icon().isVisible(), shown);
    tray.SetKeepingStopped({});
    QCOMPARE(tray.Icon().toolTip(), toolTip);
}

void TestDesktop::trayMenuAndClick()
{
    TTrayIcon tray;
    // The program's own picture, built in: no theme here has it.
    QVERIFY(!tray.Icon().icon().isNull());
    QVERIFY(!tray.Icon().icon().pixmap(22, 22).isNull());
    QCOMPARE(tray.Icon().contextMenu(), &tray.Menu());

    QSignalSpy show(&tray, &TTrayIcon::ShowWindowRequested);
    QSignalSpy wall(&tray, &TTrayIcon::CameraWallRequested);
    QSignalSpy quit(&tray, &TTrayIcon::QuitRequested);
    QStringList texts;
    const QList<QAction*> actions = tray.Menu().actions();
    for (QAction* action : actions) {
        if (!action->isSeparator())
            texts << action->text();
    }
    QCOMPARE(texts, QStringList({"&Show window", "Camera &Wall", "&Quit"}));
    // The actions are found by object name, so these names must stay as they are even if the texts
    // change.
    tray.Menu().findChild<QAction*>(QStringLiteral("TrayCameraWall"))->trigger();
    QCOMPARE(wall.count(), 1);
    tray.Menu().findChild<QAction*>(QStringLiteral("TrayQuit"))->trigger();
    QCOMPARE(quit.count(), 1);
    tray.Menu().findChild<QAction*>(QStringLiteral("TrayShowWindow"))->trigger();
    QCOMPARE(show.count(), 1);
    // The signal is emitted by hand in place of a click, so the test needs no desktop with a tray.
    Q_EMIT tray.Icon().activated(QSystemTrayIcon::Trigger);
    QCOMPARE(show.count(), 2);
    // The context menu opens by itself; that is no request.
    Q_EMIT tray.Icon().activated(QSystemTrayIcon::Context);
    QCOMPARE(show.count(), 2);
    QCOMPARE(wall.count() + quit.count(), 2);
}

void TestDesktop::fullScreenByKeys()
{
    FullScreenWindow w;
    QVERIFY(w.Show());
    QSignalSpy changed(w.fullScreen, &TFullScreen::Changed);
    QAction* toggle = w.fullScreen->ToggleAction();
    QAction* leave = w.fullScreen->LeaveAction();
    // Esc must be free for the window outside full screen, so the action that leaves is disabled
    // until there is something to leave.
    QVERIFY(!leave->isEnabled());

    QTest::keyClick(&w.window, Qt::Key_F11);
    QVERIFY(w.fullScreen->IsFullScreen());
    QVERIFY(w.window.windowState() & Qt::WindowFullScreen);
    QTRY_COMPARE(w.window.geometry(), Screen(0)->geometry());
    QVERIFY(toggle->isChecked());
    QVERIFY(leave->isEnabled());
    QVERIFY(w.fullScreen->Inhibitor().Wanted());

    QTest::keyClick(&w.window, Qt::Key_Escape);
    QVERIFY(!w.fullScreen->IsFullScreen());
    QVERIFY(!(w.window.windowState() & Qt::WindowFullScreen));
    QTRY_COMPARE(w.window.geometry(), FullScreenWindow::kNormal);
    QVERIFY(!toggle->isChecked());
    QVERIFY(!leave->isEnabled());
    QVERIFY(!w.fullScreen->Inhibitor().Wanted());

    // F11 both ways.
    QTest::keyClick(&w.window, Qt::Key_F11);
    QVERIFY(w.fullScreen->IsFullScreen());
    QTest::keyClick(&w.window, Qt::Key_F11);
    QVERIFY(!w.fullScreen->IsFullScreen());
    QTRY_COMPARE(w.window.geometry(), FullScreenWindow::kNormal);
    // F11, Esc, F11 and F11 again make four changes, alternating between true and false.
    QCOMPARE(changed.count(), 4);
    QCOMPARE(changed.at(0).at(0).toBool(), true);
    QCOMPARE(changed.at(3).at(0).toBool(), false);
}

void TestDesktop::escapeOutsideFullScreenIsTheWindows()
{
    // The wall closes on Esc when it is not full screen: its own action,
    // disabled while full screen as TFullScreen asks.
    FullScreenWindow w;
    auto* close = new QAction(&w.window);
    close->setShortcut(Qt::Key_Escape);
    w.window.addAction(close);
    QSignalSpy closed(close, &QAction::triggered);
    // Two enabled actions with the same shortcut in one window are ambiguous to Qt, which then
    // triggers neither. Switching this one with Changed leaves one owner of Esc at a time.
    connect(w.fullScreen, &TFullScreen::Changed, close,
            [close](bool full) { close->setEnabled(!full); });
    QVERIFY(w.Show());

    QTest::keyClick(&w.window, Qt::Key_Escape);
    QCOMPARE(closed.count(), 1);
    w.fullScreen->Enter();
    QTest::keyClick(&w.window, Qt::Key_Escape);
    QVERIFY(!w.fullScreen->IsFullScreen());
    // Leaving enables the close action again while the key press is still being handled, but that
    // same press must not go on to close the window. It takes the next one.
    QCOMPARE(closed.count(), 1);
    QTest::keyClick(&w.window, Qt::Key_Escape);
    QCOMPARE(closed.count(), 2);
}

void TestDesktop::fullScreenOnAnotherScreen()
{
    FullScreenWindow w;
    QVERIFY(w.Show());
    QCOMPARE(w.window.screen(), Screen(0));

    QSignalSpy changed(w.fullScreen, &TFullScreen::Changed);
    w.fullScreen->Enter(1);
    QCOMPARE(w.window.screen(), Screen(1));
    QTRY_COMPARE(w.window.geometry(), Screen(1)->geometry());
    // From one screen to the other while full screen.
    w.fullScreen->Enter(0);
    QCOMPARE(w.window.screen(), Screen(0));
    QTRY_COMPARE(w.window.geometry(), Screen(0)->geometry());
    w.fullScreen->Enter(1);
    QTRY_COMPARE(w.window.geometry(), Screen(1)->geometry());
    QCOMPARE(w.fullScreen->NormalGeometry(), FullScreenWindow::kNormal);
    // Of the three calls to Enter() the first alone changed the state; moving between screens is
    // not reported. Nor does it replace the normal geometry, which still dates from before the
    // first call.
    QCOMPARE(changed.count(), 1);

    // Back to its size, on the screen it was full screen on.
    w.fullScreen->Leave();
    const QRect expected = FitToScreen(FullScreenWindow::kNormal, Screen(1)->availableGeometry());
    // Makes sure that the second screen has room for the whole window, so that the next comparison
    // is about a window moved there and not one shrunk to fit.
    QCOMPARE(expected.size(), FullScreenWindow::kNormal.size());
    QTRY_COMPARE(w.window.geometry(), expected);
    QCOMPARE(w.window.screen(), Screen(1));

    // A number with no screen: the window's own.
    w.fullScreen->Enter(7);
    QCOMPARE(w.window.screen(), Screen(1));
    QTRY_COMPARE(w.window.geometry(), Screen(1)->geometry());
}

void TestDesktop::closingLeavesFullScreenFirst()
{
    FullScreenWindow w;
    QVERIFY(w.Show());
    w.fullScreen->Enter();
    QTRY_COMPARE(w.window.geometry(), Screen(0)->geometry());
    QVERIFY(w.window.close());
    // Full screen has to be left before the window's own close handler runs, otherwise the window
    // would note the size of the screen as its place. No waiting here: the value was taken during
    // close().
    QCOMPARE(w.window.geometryAtClose, FullScreenWindow::kNormal);
    QVERIFY(!w.fullScreen->IsFullScreen());
    QVERIFY(!w.fullScreen->Inhibitor().Wanted());

    // Hidden by the program, the same.
    QVERIFY(w.Show());
    w.fullScreen->Enter();
    w.window.hide();
    QVERIFY(!w.fullScreen->IsFullScreen());
    QCOMPARE(w.window.geometry(), FullScreenWindow::kNormal);
}

void TestDesktop::maximizedStaysMaximized()
{
    FullScreenWindow w;
    w.window.showMaximized();
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    // The available area less the window's frame.
    QTRY_VERIFY(w.window.geometry().width() > FullScreenWindow::kNormal.width());
    const QRect maximized = w.window.geometry();
    w.fullScreen->Enter();
    QTRY_COMPARE(w.window.geometry(), Screen(0)->geometry());
    w.fullScreen->Leave();
    QVERIFY(w.window.isMaximized());
    QTRY_COMPARE(w.window.geometry(), maximized);
    // Its own normal size is still there to go back to.
    w.window.showNormal();
    // Going through maximized and full screen must not overwrite the normal geometry with either
    // of the larger ones.
    QTRY_COMPARE(w.window.geometry(), FullScreenWindow::kNormal);
}

void TestDesktop::pointerHidesWhenStill()
{
    FullScreenWindow w;
    w.window.setCursor(Qt::CrossCursor);
    // Short, so that the pointer hides soon after entering; the waits below allow far more time
    // than this.
    w.fullScreen->SetPointerIdleTime(30ms);
    QVERIFY(w.Show());
    // The native window exists once the widget has been shown, so it is fetched after Show().
    // Moves sent to it pass through Qt's ordinary delivery of mouse events.
    QWindow* window = w.window.windowHandle();

    w.fullScreen->Enter();
    QTRY_VERIFY(w.fullScreen->PointerHidden());
    QCOMPARE(w.window.cursor().shape(), Qt::BlankCursor);
    // A move over a child that tracks no mouse still counts.
    QTest::mouseMove(window, QPoint(200, 150));
    QVERIFY(!w.fullScreen->PointerHidden());
    QCOMPARE(w.window.cursor().shape(), Qt::CrossCursor);
    // The move starts the idle time again, so the pointer hides a second time without another
    // call.
    QTRY_VERIFY(w.fullScreen->PointerHidden());

    w.fullScreen->Leave();
    QVERIFY(!w.fullScreen->PointerHidden());
    QCOMPARE(w.window.cursor().shape(), Qt::CrossCursor);

    // A window without a cursor of its own gets the ordinary one back.
    w.window.unsetCursor();
    w.fullScreen->Enter();
    QTRY_VERIFY(w.fullScreen->PointerHidden());
    w.fullScreen->Leave();
    QCOMPARE(w.window.cursor().shape(), Qt::ArrowCursor);
}

void TestDesktop::enteringShowsAHiddenWindow()
{
    // --fullscreen at start: the window is made full screen before it shows.
    FullScreenWindow w;
    w.fullScreen->Enter(1);
    QVERIFY(w.window.isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QCOMPARE(w.window.screen(), Screen(1));
    QTRY_COMPARE(w.window.geometry(), Screen(1)->geometry());
    w.fullScreen->Leave();
    // The size alone is compared, as the position depends on where the second screen lies.
    QTRY_COMPARE(w.window.geometry().size(), FullScreenWindow::kNormal.size());
}

// Makes the QApplication that the widgets need and runs the slots. The generated file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
