#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/CameraFixtures.h"
#include "tests/support/Process.h"
#include "tests/support/RealPeers.h"
#include "tests/support/ServerLauncher.h"
#include "tests/support/Settings.h"

namespace {

QByteArray Run(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
{
    const ProcessRun run = RunProcess(program, arguments, {.timeoutMs = 30000});
    if (exitCode)
        *exitCode = run.exitCode;
    return run.stdOut;
}

// The visible windows of a process, as X knows them: menus and dialogs too.
QStringList VisibleWindows(qint64 pid)
{
    return QString::fromUtf8(Run(QStringLiteral("xdotool"),
                                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                  QStringLiteral("--pid"), QString::number(pid)}))
        .split(u'\n', Qt::SkipEmptyParts);
}

// Distinct colours in a window's picture, taken from the X server.
int Colours(const QString& window)
{
    const QImage shot = QImage::fromData(
        Run(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("ppm:-")}),
        "PPM");
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 2) {
        for (int x = 0; x < shot.width(); x += 2)
            colours.insert(shot.pixel(x, y));
    }
    return int(colours.size());
}

// How many of a window's pixels (every other one each way, as the X server
// shows them) are near the colour.
int PixelsNear(const QString& window, const QColor& colour)
{
    const QImage shot = QImage::fromData(
        Run(QStringLiteral("import"), {QStringLiteral("-window"), window, QStringLiteral("ppm:-")}),
        "PPM");
    int near = 0;
    for (int y = 0; y < shot.height(); y += 2) {
        for (int x = 0; x < shot.width(); x += 2) {
            const QColor seen = shot.pixelColor(x, y);
            near += std::abs(seen.red() - colour.red()) <= 12 &&
                            std::abs(seen.green() - colour.green()) <= 12 &&
                            std::abs(seen.blue() - colour.blue()) <= 12
                        ? 1
                        : 0;
        }
    }
    return near;
}

// Decoded pixels of a JPEG file, through djpeg.
QImage Decoded(const QString& jpeg)
{
    return QImage::fromData(Run(QStringLiteral("djpeg"), {QStringLiteral("-ppm"), jpeg}), "PPM");
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void showsAndSavesTheCameraPicture();
    void wallFetchesEveryCamera();
    void fullScreenWallOnItsScreen();
    void watchesAnRtspCamera();

private:
    // Starts a copy of the program in root, whose cams folder the caller has
    // filled, with a config home of its own and automatic download off, so
    // nothing is fetched until a key asks for it. Finds its main window and
    // gives it the focus. Returns what went wrong, or an empty text.
    QString StartViewer(QProcess& viewer, const QString& root, QString* window,
                        const QStringList& arguments = {});
    QByteArray NginxUrl(const QByteArray& path) const;
    void Key(const QString& keys);
    QString WindowName();

    QTemporaryDir m_dir;
    LaunchedServer m_nginx;
    QProcess m_viewer;
    QString m_window;
    QProcess m_wallViewer;
    QProcess m_kioskViewer;
    QProcess m_streamViewer;
};

void TestEndToEnd::initTestCase()
{
    for (const char* tool : {"nginx", "xdotool", "djpeg", "cjpeg"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty() &&
            !QFile::exists(QStringLiteral("/usr/sbin/") + QLatin1String(tool)))
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (./test installs it)").arg(tool)));
    }
    QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));

    // nginx serves the test pictures on a loopback port; its access log
    // shows what the program asked for.
    const QString started = StartNginx(
        m_nginx, m_dir.filePath(QStringLiteral("nginx")), 1, [](const QList<quint16>& ports) {
            return QStringLiteral("    server { listen 127.0.0.1:%1; root %2; }")
                .arg(ports.at(0))
                .arg(QStringLiteral(TESTDATA_DIR));
        });
    QVERIFY2(started.isEmpty(), qPrintable(started));

    // The program with its own cams folder: one camera.
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("cams")));
    QVERIFY(WriteFile(m_dir.filePath(QStringLiteral("cams/Harbour.ovc")),
                      CameraFileBytes("Harbour", NginxUrl("/testorig.jpg"))));
    const QString viewer = StartViewer(m_viewer, m_dir.path(), &m_window);
    QVERIFY2(viewer.isEmpty(), qPrintable(viewer));
}

QString TestEndToEnd::StartViewer(QProcess& viewer, const QString& root, QString* window,
                                  const QStringList& arguments)
{
    const QString exe = root + QStringLiteral("/orlumen");
    if (!QFile::copy(QStringLiteral(ORLUMEN_EXE), exe))
        return QStringLiteral("cannot copy the program to %1").arg(exe);
    const QString configHome = root + QStringLiteral("/config");
    if (!QDir().mkpath(SettingsFolder(configHome)) ||
        !WriteFile(SettingsFile(configHome), "[TSettings]\nAutomaticDownload_Checked=False\n"))
        return QStringLiteral("cannot write the settings in %1").arg(configHome);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    viewer.setProcessEnvironment(env);
    viewer.setProcessChannelMode(QProcess::ForwardedChannels);
    viewer.start(exe, arguments);
    if (!viewer.waitForStarted())
        return QStringLiteral("the program did not start: %1").arg(viewer.errorString());
    *window = QString::fromUtf8(Run(QStringLiteral("xdotool"),
                                    {QStringLiteral("search"), QStringLiteral("--all"),
                                     QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--pid"), QString::number(viewer.processId()),
                                     QStringLiteral("--name"), QStringLiteral("Velmorak")}))
                  .section(u'\n', 0, 0);
    if (window->isEmpty())
        return QStringLiteral("the main window did not show");
    Run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), *window});
    return {};
}

QByteArray TestEndToEnd::NginxUrl(const QByteArray& path) const
{
    return "http://127.0.0.1:" + QByteArray::number(m_nginx.port()) + path;
}

void TestEndToEnd::cleanupTestCase()
{
    for (QProcess* viewer : {&m_viewer, &m_wallViewer, &m_kioskViewer, &m_streamViewer}) {
        if (viewer->state() != QProcess::NotRunning) {
            viewer->terminate();
            if (!viewer->waitForFinished(5000))
                viewer->kill();
        }
    }
    m_nginx.stop();
}

void TestEndToEnd::Key(const QString& keys)
{
    Run(QStringLiteral("xdotool"), {QStringLiteral("key"), keys});
}

QString TestEndToEnd::WindowName()
{
    return QString::fromUtf8(
               Run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), m_window}))
        .trimmed();
}

void TestEndToEnd::showsAndSavesTheCameraPicture()
{
    // Start-up selects the first camera without fetching.
    QTRY_COMPARE_WITH_TIMEOUT(WindowName(), QStringLiteral("Velmorak Orlumen 0.6 - [Harbour]"),
                              10000);
    const QString accessLog = m_dir.filePath(QStringLiteral("nginx/access.log"));
    QVERIFY2(!ReadAll(accessLog).contains("GET "), "start-up fetched a picture");
    const QString windowShown = m_window;
    const qsizetype windows = VisibleWindows(m_viewer.processId()).size();
    const int blankColours = Colours(windowShown);

    // Choose the camera through the keyboard: Alt+W, the group, the camera;
    // each menu is up before the next key goes to it.
    Key(QStringLiteral("alt+w"));
    QTRY_VERIFY2_WITH_TIMEOUT(VisibleWindows(m_viewer.processId()).size() > windows,
                              "Alt+W opened no menu", 10000);
    Key(QStringLiteral("Right"));
    QTRY_VERIFY2_WITH_TIMEOUT(VisibleWindows(m_viewer.processId()).size() > windows + 1,
                              "Right opened no group menu", 10000);
    Key(QStringLiteral("Return"));
    QTRY_VERIFY2_WITH_TIMEOUT(VisibleWindows(m_viewer.processId()).size() == windows,
                              "the menus did not close", 10000);
    QVERIFY2(!ReadAll(accessLog).contains("GET "),
             "choosing the camera fetched with automatic download off");
    // Space starts fetching, also right after a menu chose the camera.
    Key(QStringLiteral("space"));
    QTRY_VERIFY2_WITH_TIMEOUT(ReadAll(accessLog).contains("GET /testorig.jpg"),
                              "Space started no fetch: nginx logged no request", 10000);
    // The picture is on screen: the window shows far more colours than before.
    QTRY_VERIFY2_WITH_TIMEOUT(Colours(windowShown) > blankColours + 64,
                              "the camera picture did not show", 10000);
    const QString shots = qEnvironmentVariable("ORLUMEN_E2E_SHOTS");
    if (!shots.isEmpty())
        Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                       shots + QStringLiteral("/e2e-shown.png")});

    // Save As through the keyboard; the dialog asks before creating the file.
    const QString saved = m_dir.filePath(QStringLiteral("saved.jpg"));
    auto saveWindows = [] {
        return QString::fromUtf8(Run(QStringLiteral("xdotool"),
                                     {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                      QStringLiteral("--name"), QStringLiteral("Save picture")}))
            .split(u'\n', Qt::SkipEmptyParts);
    };
    Key(QStringLiteral("ctrl+s"));
    QTRY_VERIFY2_WITH_TIMEOUT(!saveWindows().isEmpty(), "Ctrl+S opened no save dialog", 10000);
    const QStringList dialogs = saveWindows();
    Run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialogs.first()});
    Run(QStringLiteral("xdotool"),
        {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), saved});
    Key(QStringLiteral("Return"));
    if (!shots.isEmpty())
        Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                       shots + QStringLiteral("/e2e-confirm.png")});
    // The create question is a window of its own: give it the focus (there is
    // no window manager to do that) and confirm with Return, its default.
    QStringList questions;
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
            questions = saveWindows();
            for (const QString& dialog : dialogs)
                questions.removeAll(dialog);
            return !questions.isEmpty();
        }(),
        "the create question did not open", 10000);
    Run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), questions.first()});
    Key(QStringLiteral("Return"));
    // Written whole: the save dialog and its question are gone once it is.
    QTRY_VERIFY2_WITH_TIMEOUT(saveWindows().isEmpty() && QFileInfo(saved).size() > 0,
                              "the picture was not saved", 10000);

    // The saved file is the shown picture: djpeg's 256-colour picture of the
    // camera's JPEG, encoded as cjpeg does at quality 75.
    const QString quantised = m_dir.filePath(QStringLiteral("quantised.bmp"));
    const QString reference = m_dir.filePath(QStringLiteral("reference.jpg"));
    QFile out(quantised);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(Run(QStringLiteral("djpeg"),
                  {QStringLiteral("-colors"), QStringLiteral("256"), QStringLiteral("-dither"),
                   QStringLiteral("fs"), QStringLiteral("-dct"), QStringLiteral("int"),
                   QStringLiteral("-bmp"), QStringLiteral(TESTDATA_DIR "/testorig.jpg")}));
    out.close();
    QFile ref(reference);
    QVERIFY(ref.open(QIODevice::WriteOnly));
    ref.write(Run(QStringLiteral("cjpeg"),
                  {QStringLiteral("-quality"), QStringLiteral("75"), QStringLiteral("-optimize"),
                   QStringLiteral("-dct"), QStringLiteral("int"), quantised}));
    ref.close();
    const QImage mine = Decoded(saved);
    const QImage theirs = Decoded(reference);
    QVERIFY(!mine.isNull());
    QCOMPARE(mine.size(), QSize(227, 149));
    QVERIFY(mine == theirs);

    // The caption still names the camera.
    QCOMPARE(WindowName(), QStringLiteral("Velmorak Orlumen 0.6 - [Harbour]"));
    // Without a window manager the focus does not come back by itself.
    Run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_window});

    // Saving restarted the cycle with a fetch. Space stops it; the next Space
    // starts it again with a fetch at once, and a third stops it.
    auto requests = [&] { return ReadAll(accessLog).count("GET /testorig.jpg"); };
    QTRY_VERIFY2_WITH_TIMEOUT(requests() >= 2, "saving did not restart the cycle", 10000);
    Key(QStringLiteral("space"));
    const qsizetype afterStop = requests();
    Key(QStringLiteral("space"));
    QTRY_VERIFY2_WITH_TIMEOUT(requests() == afterStop + 1, "Space after a stop fetched no picture",
                              10000);
    Key(QStringLiteral("space"));

    // Ctrl+X ends the program.
    Key(QStringLiteral("ctrl+x"));
    QVERIFY2(m_viewer.state() == QProcess::NotRunning || m_viewer.waitForFinished(10000),
             "Ctrl+X did not end the program");
    QCOMPARE(m_viewer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_viewer.exitCode(), 0);
}

void TestEndToEnd::wallFetchesEveryCamera()
{
    // Two cameras, each a picture of its own on nginx.
    const QString root = m_dir.filePath(QStringLiteral("wall"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/cams")));
    QVERIFY(WriteFile(root + QStringLiteral("/cams/Harbour.ovc"),
                      CameraFileBytes("Harbour", NginxUrl("/testorig.jpg"))));
    QVERIFY(WriteFile(root + QStringLiteral("/cams/Valley.ovc"),
                      CameraFileBytes("Valley", NginxUrl("/photo-640x480.jpg"))));
    // Only what nginx logs from here on is this program's.
    const QString accessLog = m_dir.filePath(QStringLiteral("nginx/access.log"));
    const qsizetype logStart = ReadAll(accessLog).size();
    auto logged = [&] { return ReadAll(accessLog).mid(logStart); };

    QString window;
    const QString started = StartViewer(m_wallViewer, root, &window);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const qint64 pid = m_wallViewer.processId();
    auto wallWindows = [pid] {
        return QString::fromUtf8(Run(QStringLiteral("xdotool"),
                                     {QStringLiteral("search"), QStringLiteral("--all"),
                                      QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                      QString::number(pid), QStringLiteral("--name"),
                                      QStringLiteral("Camera Wall")}))
            .split(u'\n', Qt::SkipEmptyParts);
    };
    // Start-up has chosen one of the cameras (the folder's order decides
    // which) without fetching.
    QTRY_VERIFY_WITH_TIMEOUT(
        QString::fromUtf8(Run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), window}))
            .startsWith(QStringLiteral("Velmorak Orlumen 0.6 - [")),
        10000);
    QVERIFY(wallWindows().isEmpty());
    QVERIFY2(!logged().contains("GET "), "start-up fetched a picture");

    // Ctrl+Shift+W opens the wall, whose tiles fetch each camera's picture.
    Key(QStringLiteral("ctrl+shift+w"));
    QTRY_VERIFY2_WITH_TIMEOUT(!wallWindows().isEmpty(), "Ctrl+Shift+W opened no wall", 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(logged().contains("GET /testorig.jpg") &&
                                  logged().contains("GET /photo-640x480.jpg"),
                              qPrintable(QStringLiteral("the wall did not fetch both cameras; "
                                                        "nginx logged:\n") +
                                         QString::fromUtf8(logged())),
                              10000);
    const QString shots = qEnvironmentVariable("ORLUMEN_E2E_SHOTS");
    if (!shots.isEmpty())
        Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                       shots + QStringLiteral("/e2e-wall.png")});

    // Ctrl+X in the main window ends the program, wall and all.
    Run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    Key(QStringLiteral("ctrl+x"));
    QVERIFY2(m_wallViewer.waitForFinished(10000), "Ctrl+X did not end the program");
    QCOMPARE(m_wallViewer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_wallViewer.exitCode(), 0);
}

void TestEndToEnd::fullScreenWallOnItsScreen()
{
    // A spare screen left to the wall: started straight into it, full screen,
    // on a bare X server (no window manager to help).
    const QString root = m_dir.filePath(QStringLiteral("kiosk"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/cams")));
    QVERIFY(WriteFile(root + QStringLiteral("/cams/Pier.ovc"),
                      CameraFileBytes("Pier", NginxUrl("/testimgint.jpg"), {}, "Sea")));
    QVERIFY(WriteFile(root + QStringLiteral("/cams/Tower.ovc"),
                      CameraFileBytes("Tower", NginxUrl("/grey.jpg"), {}, "Town")));
    const QString accessLog = m_dir.filePath(QStringLiteral("nginx/access.log"));
    const qsizetype logStart = ReadAll(accessLog).size();
    auto logged = [&] { return ReadAll(accessLog).mid(logStart); };

    QString window;
    const QString started = StartViewer(
        m_kioskViewer, root, &window,
        {QStringLiteral("--wall"), QStringLiteral("sea"), QStringLiteral("--fullscreen")});
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const qint64 pid = m_kioskViewer.processId();
    auto wall = [pid] {
        return QString::fromUtf8(Run(QStringLiteral("xdotool"),
                                     {QStringLiteral("search"), QStringLiteral("--all"),
                                      QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                      QString::number(pid), QStringLiteral("--name"),
                                      QStringLiteral("Camera Wall")}))
            .section(u'\n', 0, 0);
    };
    auto size = [](const QString& id) {
        const QString text = QString::fromUtf8(
            Run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), id}));
        return text.section(QStringLiteral("Geometry: "), 1).section(u'\n', 0, 0).trimmed();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(!wall().isEmpty(), "--wall opened no wall", 10000);
    const QString id = wall();
    // The screen of xvfb-run, whole; the group's camera fetched, the other not.
    QTRY_COMPARE_WITH_TIMEOUT(size(id), QStringLiteral("1280x1024"), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(logged().contains("GET /testimgint.jpg"),
                              "the full-screen wall fetched nothing", 10000);
    QVERIFY(!logged().contains("GET /grey.jpg"));
    const QString shots = qEnvironmentVariable("ORLUMEN_E2E_SHOTS");
    if (!shots.isEmpty())
        Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                       shots + QStringLiteral("/e2e-kiosk.png")});

    // F11 gives the window its own size back; Esc then closes the wall.
    Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    Key(QStringLiteral("F11"));
    QTRY_VERIFY2_WITH_TIMEOUT(size(id) != QLatin1String("1280x1024"),
                              "F11 did not leave full screen", 10000);
    Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    Key(QStringLiteral("Escape"));
    QTRY_VERIFY2_WITH_TIMEOUT(wall().isEmpty(), "Esc did not close the wall", 10000);

    Run(QStringLiteral("xdotool"),
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    Key(QStringLiteral("ctrl+x"));
    QVERIFY2(m_kioskViewer.waitForFinished(10000), "Ctrl+X did not end the program");
    QCOMPARE(m_kioskViewer.exitCode(), 0);
}

void TestEndToEnd::watchesAnRtspCamera()
{
    const QString missing = RtspPeer::missing();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    // A live H.264 stream of one colour behind a Digest login.
    const QColor colour(0xe0, 0x80, 0x20);
    RtspPeer server;
    QString error;
    QVERIFY2(server.start({"--colour", colour.name().mid(1), "--size", "320x240", "--user",
                           "viewer", "--password", "s3cret", "--auth", "digest"},
                          &error),
             qPrintable(error));
    const QString root = m_dir.filePath(QStringLiteral("stream"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/cams")));
    QVERIFY(
        WriteFile(root + QStringLiteral("/cams/Quay.ovc"),
                  CameraFileBytes("Quay", server.url(QStringLiteral("viewer:s3cret")).toLatin1())));
    QString window;
    const QString started = StartViewer(m_streamViewer, root, &window);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QTRY_VERIFY_WITH_TIMEOUT(
        QString::fromUtf8(Run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), window}))
                .trimmed() == QLatin1String("Velmorak Orlumen 0.6 - [Quay]"),
        10000);
    QCOMPARE(server.clientsConnected(), 0);
    QVERIFY(PixelsNear(window, colour) < 100);

    // Space starts watching: the stream's picture fills the window.
    Key(QStringLiteral("space"));
    QTRY_VERIFY2_WITH_TIMEOUT(PixelsNear(window, colour) > 160 * 120 / 2,
                              "the stream's picture did not show", 20000);
    QVERIFY(server.clientsConnected() >= 1);
    const QString shots = qEnvironmentVariable("ORLUMEN_E2E_SHOTS");
    if (!shots.isEmpty())
        Run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                       shots + QStringLiteral("/e2e-stream.png")});

    // Space stops it, and Ctrl+X ends the program, stream and all, at once.
    Key(QStringLiteral("space"));
    Key(QStringLiteral("ctrl+x"));
    QVERIFY2(m_streamViewer.waitForFinished(10000), "Ctrl+X did not end the program");
    QCOMPARE(m_streamViewer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_streamViewer.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_e2e.moc"
