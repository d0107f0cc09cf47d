#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstdio>

#include "desktop/TFullScreen.h"

// Full screen as kiosk machines see it: a bare X server with no window
// manager, where asking for the full-screen state changes nothing by itself.
// The test starts its own Xvfb with two X screens of different sizes and runs
// on Qt's xcb platform.

namespace {

QScreen* Screen(int index)
{
    return QGuiApplication::screens().value(index);
}

struct Window
{
    Window()
    {
        window.setGeometry(kNormal);
        fullScreen = new TFullScreen(&window, QDBusConnection(QStringLiteral("no bus")));
        window.show();
    }
    static constexpr QRect kNormal{50, 60, 320, 240};
    QWidget window;
    TFullScreen* fullScreen;
};

} // namespace

class TestFullScreenX11 : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void takesTheScreenAndGivesItBack();
    void onTheOtherScreen();
    void pointerHidesOverChildren();
};

void TestFullScreenX11::initTestCase()
{
    QCOMPARE(QGuiApplication::platformName(), "xcb");
    QCOMPARE(QGuiApplication::screens().size(), 2);
    QCOMPARE(Screen(0)->geometry(), QRect(0, 0, 1024, 768));
    QCOMPARE(Screen(1)->geometry(), QRect(0, 0, 800, 600));
}

void TestFullScreenX11::takesTheScreenAndGivesItBack()
{
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTRY_COMPARE(w.window.geometry(), Window::kNormal);

    w.fullScreen->Enter();
    QTRY_COMPARE(w.window.geometry(), Screen(0)->geometry());
    QVERIFY(w.window.isFullScreen());
    w.fullScreen->Leave();
    QTRY_COMPARE(w.window.geometry(), Window::kNormal);
    QVERIFY(!w.window.isFullScreen());

    // Again, by key.
    w.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    QTest::keyClick(&w.window, Qt::Key_F11);
    QTRY_COMPARE(w.window.geometry(), Screen(0)->geometry());
    QTest::keyClick(&w.window, Qt::Key_Escape);
    QTRY_COMPARE(w.window.geometry(), Window::kNormal);
}

void TestFullScreenX11::onTheOtherScreen()
{
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    w.fullScreen->Enter(1);
    QTRY_COMPARE(w.window.screen(), Screen(1));
    QTRY_COMPARE(w.window.geometry(), Screen(1)->geometry());
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    w.fullScreen->Leave();
    QTRY_COMPARE(w.window.geometry(), Window::kNormal);
    QCOMPARE(w.window.screen(), Screen(1));
    QVERIFY(w.window.isVisible());

    // Across while full screen, and back to its size there.
    w.fullScreen->Enter(1);
    QTRY_COMPARE(w.window.geometry(), Screen(1)->geometry());
    w.fullScreen->Enter(0);
    QTRY_COMPARE(w.window.screen(), Screen(0));
    QTRY_COMPARE(w.window.geometry(), Screen(0)->geometry());
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QVERIFY(w.fullScreen->IsFullScreen());
    w.fullScreen->Leave();
    QTRY_COMPARE(w.window.geometry(), Window::kNormal);
    QVERIFY(w.window.isVisible());
}

void TestFullScreenX11::pointerHidesOverChildren()
{
    // The wall's tiles cover the window and track no mouse.
    Window w;
    auto* tile = new QWidget(&w.window);
    auto* layout = new QHBoxLayout(&w.window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tile);
    QVERIFY(!tile->hasMouseTracking());
    w.fullScreen->SetPointerIdleTime(std::chrono::milliseconds(50));
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    w.fullScreen->Enter();
    QTRY_COMPARE(w.window.geometry(), Screen(0)->geometry());
    QTRY_VERIFY(w.fullScreen->PointerHidden());

    // The X server moves the pointer, as a mouse would.
    QCursor::setPos(Screen(0), QPoint(400, 300));
    QTRY_VERIFY(!w.fullScreen->PointerHidden());
    QTRY_VERIFY(w.fullScreen->PointerHidden());
    QCursor::setPos(Screen(0), QPoint(420, 310));
    QTRY_VERIFY(!w.fullScreen->PointerHidden());
    w.fullScreen->Leave();
    QVERIFY(!w.fullScreen->PointerHidden());
}

namespace {

// Xvfb on a display number it picks itself; stopped when this goes.
class VirtualScreen
{
public:
    ~VirtualScreen()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }

    // The display's name (":3"), or empty with the reason in error.
    QString Start(QString* error)
    {
        m_server.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1024x768x24"), QStringLiteral("-screen"),
                        QStringLiteral("1"), QStringLiteral("800x600x24")});
        const QDeadlineTimer deadline(20000);
        while (!m_server.canReadLine() && !deadline.hasExpired() &&
               m_server.state() != QProcess::NotRunning)
            m_server.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        const QByteArray number = m_server.readLine().trimmed();
        if (number.isEmpty()) {
            *error = QStringLiteral("Xvfb did not start (tools/install-deps test installs "
                                    "xvfb): %1 %2")
                         .arg(m_server.errorString(),
                              QString::fromLocal8Bit(m_server.readAllStandardError()));
            return {};
        }
        return QStringLiteral(":") + QString::fromLatin1(number);
    }

private:
    QProcess m_server;
};

} // namespace

int main(int argc, char* argv[])
{
    VirtualScreen screen;
    QString error;
    const QString display = screen.Start(&error);
    if (display.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    qputenv("DISPLAY", display.toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestFullScreenX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_fullscreen_x11.moc"
