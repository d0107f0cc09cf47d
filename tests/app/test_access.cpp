/*
 * Checks what assistive tools and the keyboard get from the main window and its status bar. Two
 * tests drive a bare status bar through its presenter, reading the panels over the accessibility
 * interface or recording value changes against a clock moved by hand. The others build the whole
 * window over a temporary folder and look at button names, shortcut clashes and the Space key. The
 * record and the clock are file-wide state, so init() resets them before each test and cleanup()
 * unhooks the handler.
 */
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenuBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include "app/CommandTable.h"
#include "app/StatusPresenter.h"
#include "app/TMainForm.h"
#include "app/TdfsStatusBar.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/ModalAnswers.h"

namespace {

// Shows the window and makes it the active one, as a click on it would.
bool ShowActive(QWidget& window)
{
    window.show();
    QApplication::setActiveWindow(&window);
    // Activation arrives through the event loop, so wait for it; false means it did not come in
    // time. Shortcuts are matched in the active window.
    return QTest::qWaitForWindowActive(&window);
}

// Returns void because a failing QVERIFY leaves with a bare return; that ends this helper, not the
// calling test, though the failure is recorded. The address is a loopback one, so a fetch stays on
// this machine.
void WriteCameraFile(const QString& folder, const QString& name, const QByteArray& title)
{
    QVERIFY(WriteFile(folder + u'/' + name, CameraFileBytes(title, "http://127.0.0.1:1/pic.jpg")));
}

// What a screen reader would have been told about the status-bar panels.
struct TAnnouncement
{
    QString Name;
    QAccessible::Role Role;
    QVariant Value;
    std::int64_t At;
};
// Global because QAccessible::installUpdateHandler takes a plain function pointer, which cannot
// carry a test object along.
std::vector<TAnnouncement> g_announced;
// The status bar's clock in milliseconds. It moves only when a test moves it, so five seconds of
// download need no real waiting.
std::int64_t g_now = 0;

void RecordPanelEvent(QAccessibleEvent* event)
{
    QAccessibleInterface* iface = event->accessibleInterface();
    // The cast below is valid only for ValueChanged events, so the type is checked first. Without
    // an interface there is no name to filter on.
    if (!iface || event->type() != QAccessible::ValueChanged)
        return;
    const QString name = iface->text(QAccessible::Name);
    if (name != QLatin1String("Countdown") && name != QLatin1String("Status"))
        return;
    g_announced.push_back(
        {name, iface->role(), static_cast<QAccessibleValueChangeEvent*>(event)->value(), g_now});
}

QAction* Action(const QObject& form, const char* name)
{
    return form.findChild<QAction*>(QLatin1String(name));
}

} // namespace

class TestAccess : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void statusPanelsAreAccessible();
    void oneFetchIsAnnouncedSparingly();
    void toolbarButtonsNamedByHint();
    void newKeysClashWithNothing();
    void spaceRunsStartStop_data();
    void spaceRunsStartStop();
    void spaceLeftToOpenMenuBar();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Only a path: the tests hand it to TMainForm, and the camera folder lies beside it. No file
    // of that name is made here.
    QString exe() const { return m_dir->filePath(QStringLiteral("orlumen")); }
    QString cams() const { return m_dir->filePath(QStringLiteral("cams")); }
};

void TestAccess::initTestCase()
{
    // Turns accessibility on for the whole process, so the tests do not depend on a screen reader
    // running on the machine.
    QAccessible::setActive(true);
}

void TestAccess::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QDir(m_dir->path()).mkdir(QStringLiteral("cams"));
    // Settings lie outside the temporary folder and outlast a test, so they are wiped before the
    // next window is built.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velmorak Software"),
              QStringLiteral("Orlumen"))
        .clear();
    QFile::remove(QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) +
                  QStringLiteral("/mimeapps.list"));
    g_announced.clear();
    g_now = 0;
}

void TestAccess::cleanup()
{
    // The handler is process-wide and would go on recording events of later tests.
    QAccessible::installUpdateHandler(nullptr);
}

void TestAccess::statusPanelsAreAccessible()
{
    TdfsStatusBar bar;
    bar.resize(300, TdfsStatusBar::kHeight);
    bar.show();
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&bar);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::StatusBar);
    QCOMPARE(iface->childCount(), 2);
    // These two pointers are kept for the whole test while the panels change type and text, so
    // role and value have to be worked out at each question.
    QAccessibleInterface* countdown = iface->child(0);
    QAccessibleInterface* status = iface->child(1);
    QVERIFY(countdown && status);
    QCOMPARE(countdown->parent(), iface);
    QCOMPARE(iface->indexOfChild(status), 1);
    QCOMPARE(countdown->text(QAccessible::Name), QStringLiteral("Countdown"));
    QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Status"));
    QCOMPARE(countdown->role(), QAccessible::StaticText);

    TStatusPresenter presenter(bar);
    presenter.Countdown(25);
    QCOMPARE(countdown->text(QAccessible::Value), QStringLiteral("25 sec"));
    presenter.Connecting(QStringLiteral("cam.example"));
    QCOMPARE(status->role(), QAccessible::StaticText);
    QCOMPARE(status->text(QAccessible::Value), QStringLiteral("Connecting to cam.example  ..."));

    // The gauge is a progress bar whose value is its position.
    bar.Panels(1)->setPanelType(sptGauge);
    // With the text empty, the 40% expected below can only come from the position.
    bar.Panels(1)->setText(QString());
    bar.Panels(1)->setPosition(40);
    QCOMPARE(status->role(), QAccessible::ProgressBar);
    QCOMPARE(status->text(QAccessible::Value), QStringLiteral("40%"));
    QAccessibleValueInterface* value = status->valueInterface();
    QVERIFY(value);
    QCOMPARE(value->currentValue().toInt(), 40);
    QCOMPARE(value->minimumValue().toInt(), 0);
    QCOMPARE(value->maximumValue().toInt(), 100);
    // The panel's place is where it is drawn.
    QCOMPARE(status->rect(),
             QRect(bar.mapToGlobal(bar.PanelRect(1).topLeft()), bar.PanelRect(1).size()));

    presenter.Ready();
    QCOMPARE(status->role(), QAccessible::StaticText);
    QCOMPARE(status->text(QAccessible::Value), QStringLiteral("Ready"));
}

void TestAccess::oneFetchIsAnnouncedSparingly()
{
    TdfsStatusBar bar;
    bar.SetClock([] { return g_now; });
    TStatusPresenter presenter(bar);
    // Qt's update handler would also see these, but only with a live platform bridge.
    QAccessible::installUpdateHandler(RecordPanelEvent);
    bar.SetAnnounceObserver(RecordPanelEvent);

    // Timeline: "2 sec" at 0 ms, "1 sec" and "Connecting" at 1000, gauge steps from 1050 to 6000,
    // then "Ready" and "30 sec" at 6000.
    presenter.Countdown(2);
    g_now += 1000;
    presenter.Countdown(1);
    presenter.Connecting(QStringLiteral("cam.example"));
    presenter.Connected();
    // 100 steps of 50 ms: five seconds of download.
    for (int step = 1; step <= 100; ++step) {
        g_now += 50;
        // Each step is worth one percent: step 50 reports 50000 of 100000 bytes at 3500 ms.
        presenter.Progress(step * 1000, 100000);
    }
    presenter.Ready();
    presenter.Countdown(30);

    QStringList names;
    for (const TAnnouncement& a : g_announced)
        names << a.Name;
    QVERIFY2(!g_announced.empty(), "no change events");
    QCOMPARE(g_announced.front().Value.toString(), QStringLiteral("2 sec"));
    QCOMPARE(g_announced[1].Value.toString(), QStringLiteral("1 sec"));
    QCOMPARE(g_announced[2].Name, QStringLiteral("Status"));
    QCOMPARE(g_announced[2].Value.toString(), QStringLiteral("Connecting to cam.example  ..."));
    QCOMPARE(g_announced[g_announced.size() - 2].Value.toString(), QStringLiteral("Ready"));
    QCOMPARE(g_announced.back().Value.toString(), QStringLiteral("30 sec"));

    // Between "Connecting" and "Ready": gauge steps only, a second or more apart.
    std::vector<TAnnouncement> progress(g_announced.begin() + 3, g_announced.end() - 2);
    // Five seconds with at least a second between announcements leave room for about five, not for
    // the hundred steps made. The slice above relies on three leading and two trailing events.
    QVERIFY2(progress.size() >= 4 && progress.size() <= 6, qPrintable(names.join(u',')));
    // Counting starts from the "Connecting" announcement, so the first gauge step has to keep its
    // distance from it as well.
    std::int64_t last = g_announced[2].At;
    for (const TAnnouncement& a : progress) {
        QCOMPARE(a.Name, QStringLiteral("Status"));
        QCOMPARE(a.Role, QAccessible::ProgressBar);
        QVERIFY(a.At - last >= TdfsStatusBar::kGaugeAnnounceMs);
        last = a.At;
    }
    QVERIFY(progress.back().Value.toInt() >= 80);
}

void TestAccess::toolbarButtonsNamedByHint()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    auto* bar = form.findChild<QToolBar*>(QStringLiteral("SpeedBar"));
    QVERIFY(bar);
    const std::pair<const char*, QString> hints[] = {
        {"SpeedItem1", QStringLiteral("New")},
        {"SpeedItem2", QStringLiteral("Save as")},
        {"SpeedItem5", QStringLiteral("Start/Stop")},
        {"SpeedItem6", QStringLiteral("Stretch picture")},
        {"SpeedItem7", QStringLiteral("Homepage")},
        {"SpeedItem8", QStringLiteral("Zoom")},
    };
    for (const auto& [name, hint] : hints) {
        QAccessibleInterface* iface =
            QAccessible::queryAccessibleInterface(bar->widgetForAction(Action(form, name)));
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Name), hint);
        QVERIFY2(iface->role() == QAccessible::Button || iface->role() == QAccessible::ButtonMenu,
                 name);
    }
    // The tool tip adds the key in brackets, while the accessible name above is the bare hint:
    // "Start/Stop (Space)" against "Start/Stop".
    QCOMPARE(Action(form, "SpeedItem5")->toolTip(), QStringLiteral("Start/Stop (Space)"));
    QCOMPARE(Action(form, "SpeedItem6")->toolTip(), QStringLiteral("Stretch picture (Ctrl+E)"));
    QCOMPARE(Action(form, "SpeedItem8")->toolTip(), QStringLiteral("Zoom (Ctrl+M)"));
}

void TestAccess::newKeysClashWithNothing()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    // Look Back's key among them; full screen (F11) and copy (Ctrl+C) are the
    // platform's own keys for just that.
    const QList<QKeySequence> added = {TCommandTable::StartStopKey(), TCommandTable::StretchKey(),
                                       TCommandTable::ZoomMenuKey(),
                                       Action(form, "LookBack1")->shortcut()};
    QCOMPARE(Action(form, "LookBack1")->shortcut(), QKeySequence(QStringLiteral("Ctrl+L")));
    QCOMPARE(Action(form, "FullScreen")->shortcut(), QKeySequence(QKeySequence::FullScreen));
    QCOMPARE(Action(form, "Copy1")->shortcut(), QKeySequence(QKeySequence::Copy));
    // Every key the window already answers: the other commands' shortcuts,
    // the menu bar's access keys, and the platform's standard keys.
    QMap<QKeySequence, QString> taken;
    for (QAction* action : form.findChildren<QAction*>()) {
        for (const QKeySequence& key : action->shortcuts())
            if (!added.contains(key))
                taken.insert(key, action->objectName());
    }
    // A menu title with &F in it answers to Alt+F. Mnemonics go in unfiltered, so an added key
    // equal to one of them is found below.
    for (QAction* menu : form.menuBar()->actions()) {
        const QKeySequence mnemonic = QKeySequence::mnemonic(menu->text());
        QVERIFY(!mnemonic.isEmpty());
        taken.insert(mnemonic, menu->objectName());
    }
    for (int k = QKeySequence::HelpContents; k <= QKeySequence::Cancel; ++k)
        for (const QKeySequence& key :
             QKeySequence::keyBindings(static_cast<QKeySequence::StandardKey>(k)))
            taken.insert(key, QStringLiteral("standard key %1").arg(k));
    // Two keys known to be in use show that the collecting loops really found something; an empty
    // map would let the checks below pass for nothing.
    QVERIFY(taken.contains(QKeySequence(QStringLiteral("Ctrl+S"))));
    QVERIFY(taken.contains(QKeySequence(QStringLiteral("Alt+F"))));
    for (const QKeySequence& key : added) {
        QVERIFY2(!taken.contains(key),
                 qPrintable(key.toString() + QStringLiteral(" is taken by ") + taken.value(key)));
        QCOMPARE(added.count(key), 1);
    }
}

void TestAccess::spaceRunsStartStop_data()
{
    QTest::addColumn<bool>("withCamera");
    QTest::newRow("camera chosen") << true;
    QTest::newRow("no camera") << false;
}

void TestAccess::spaceRunsStartStop()
{
    QFETCH(bool, withCamera);
    // The file has to exist before the window is built: without it the Start/Stop action comes up
    // disabled.
    if (withCamera)
        WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    QVERIFY(ShowActive(form));
    QAction* startStop = Action(form, "SpeedItem5");
    QCOMPARE(startStop->isEnabled(), withCamera);
    // The action's data tells its state: 5 while stopped, 6 while running.
    QCOMPARE(startStop->data().toInt(), 5);
    QSignalSpy triggered(startStop, &QAction::triggered);

    // A disabled action is not triggered by its shortcut, so without a camera the count stays 0
    // and the data stays 5 through both presses.
    QTest::keyClick(&form, Qt::Key_Space);
    QCOMPARE(triggered.count(), withCamera ? 1 : 0);
    QCOMPARE(startStop->data().toInt(), withCamera ? 6 : 5);
    QTest::keyClick(&form, Qt::Key_Space);
    QCOMPARE(triggered.count(), withCamera ? 2 : 0);
    QCOMPARE(startStop->data().toInt(), 5);
}

void TestAccess::spaceLeftToOpenMenuBar()
{
    WriteCameraFile(cams(), QStringLiteral("a.ovc"), "A");
    ModalAnswers boxes;
    TMainForm form(exe());
    QVERIFY(ShowActive(form));
    QSignalSpy triggered(Action(form, "SpeedItem5"), &QAction::triggered);
    // Alt alone puts the menu bar in keyboard mode; Space then belongs to it.
    QTest::keyClick(&form, Qt::Key_Alt);
    QTRY_VERIFY(form.menuBar()->hasFocus());
    // Sent to the menu bar, which now has the focus. The spy must see nothing although a camera is
    // there and the action could run.
    QTest::keyClick(form.menuBar(), Qt::Key_Space);
    QCOMPARE(triggered.count(), 0);
    QTest::keyClick(form.menuBar(), Qt::Key_Escape);
}

QTEST_MAIN(TestAccess)
#include "test_access.moc"
