#include <functional>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <QColor>
#include <QProcess>
#include <QStandardPaths>

#include "app/TMainForm.h"
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCameraMenu.h"
#include "picture/TJPEGImage.h"
#include "stream/TCameraSource.h"
#include "stream/TStreamGrabber.h"
#include "wall/TCameraWall.h"
#include "wall/TWallTile.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/RealPeers.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Settings.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/StepWait.h"

namespace {

int Lines(const QByteArray& log, const QByteArray& ending)
{
    int count = 0;
    const QList<QByteArray> lines = log.split('\n');
    for (const QByteArray& line : lines)
        count += line.endsWith(ending) ? 1 : 0;
    return count;
}

const QString kPicture = QStringLiteral(TESTDATA_DIR "/photo-640x480.jpg");

// Whether a picture is the solid colour throughout: video and JPEG each
// round it through 8-bit YCbCr, and the window's picture has 256 colours.
QString NotSolid(const QImage& picture, const QColor& colour)
{
    if (picture.isNull())
        return QStringLiteral("no picture");
    for (const QPoint at :
         {QPoint(3, 3), picture.rect().center(), picture.rect().bottomRight() - QPoint(3, 3)}) {
        const QColor seen = picture.pixelColor(at);
        if (std::abs(seen.red() - colour.red()) > 10 ||
            std::abs(seen.green() - colour.green()) > 10 ||
            std::abs(seen.blue() - colour.blue()) > 10)
            return QStringLiteral("%1 at %2,%3, expected %4")
                .arg(seen.name())
                .arg(at.x())
                .arg(at.y())
                .arg(colour.name());
    }
    return {};
}

} // namespace

// The real program's window watching cameras as they are: one behind
// Apache's Digest login, one that is an ffmpeg motion-JPEG stream.
class TestRealCameras : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void digestCameraBehindApache();
    void mjpegCameraFromFfmpeg();
    void rtspCameraInWindowAndOnWall_data();
    void rtspCameraInWindowAndOnWall();
    void rtspLoginRefusedHalts();
    void playlistAnsweredForAPictureAddress();

private:
    // A window whose only camera is the given one, started through Start/Stop.
    // before runs once the window is made, before it starts fetching.
    std::unique_ptr<TMainForm> Watch(const TCamera& camera,
                                     const std::function<void(TMainForm&)>& before = {});
    static TdfsStatusPanel* Panel(TMainForm& form, int index)
    {
        return form.findChild<TdfsStatusBar*>(QStringLiteral("Status"))->Panels(index);
    }

    QTemporaryDir m_dir;
};

std::unique_ptr<TMainForm> TestRealCameras::Watch(const TCamera& camera,
                                                  const std::function<void(TMainForm&)>& before)
{
    const QString cams = m_dir.filePath(QStringLiteral("cams-") + camera.CameraTitle);
    SaveCamera(cams, camera);
    // Each picture through the fetch cycle, a keyframe per interval: the live
    // view has tests of its own (test_live).
    StoreSetting(QStringLiteral("PlayLive_Checked"), QStringLiteral("False"));
    auto form = std::make_unique<TMainForm>(m_dir.filePath(QStringLiteral("orlumen")), cams);
    form->show();
    if (before)
        before(*form);
    form->findChild<QAction*>(QStringLiteral("SpeedItem5"))->trigger();
    if (!WaitForStep(form->FetchCycle()))
        qWarning("the first fetch did not end in time");
    return form;
}

void TestRealCameras::digestCameraBehindApache()
{
    if (ApachePeer::binary().isEmpty())
        QSKIP("Apache httpd is not installed (tools/install-deps test installs apache2)");
    ApachePeer apache;
    QString error;
    QVERIFY2(apache.startDigestCamera(kPicture, "viewer", "s3cret", &error), qPrintable(error));

    const auto form = Watch(MakeCameraAt(
        QStringLiteral("Digest"),
        QStringLiteral("http://viewer:s3cret@127.0.0.1:%1/cam/pic.jpg").arg(apache.port()),
        QStringLiteral("Real"), 5));
    QCOMPARE(Panel(*form, 1)->Text(), QStringLiteral("Ready"));
    QCOMPARE(form->findChild<TJPEGImage*>(QStringLiteral("JPEGImage2"))->size(), QSize(640, 480));
    // The first fetch: Basic refused with a challenge, then the Digest answer.
    QTRY_COMPARE(Lines(apache.accessLog(), " 200"), 1);
    QCOMPARE(Lines(apache.accessLog(), " 401"), 1);

    // The next fetch sends Digest at once: one request more, no new 401.
    for (int tick = 0; tick < 5; ++tick)
        form->TimerTimer();
    QVERIFY(WaitForStep(form->FetchCycle()));
    QCOMPARE(Panel(*form, 1)->Text(), QStringLiteral("Ready"));
    QTRY_COMPARE(Lines(apache.accessLog(), " 200"), 2);
    QCOMPARE(Lines(apache.accessLog(), " 401"), 1);
    form->FetchCycle().StopFetching();
}

void TestRealCameras::mjpegCameraFromFfmpeg()
{
    if (FfmpegPeer::binary().isEmpty())
        QSKIP("ffmpeg is not installed (tools/install-deps test installs ffmpeg)");
    FfmpegPeer ffmpeg;
    QString error;
    QVERIFY2(ffmpeg.start(kPicture, &error), qPrintable(error));

    const auto form =
        Watch(MakeCameraAt(QStringLiteral("Stream"), ffmpeg.url(), QStringLiteral("Real"), 5));
    QVERIFY2(Panel(*form, 1)->Text() == QLatin1String("Ready"),
             qPrintable(Panel(*form, 1)->Text() + ffmpeg.output()));
    QCOMPARE(form->findChild<TJPEGImage*>(QStringLiteral("JPEGImage2"))->size(), QSize(640, 480));
    QVERIFY(!form->findChild<TJPEGImage*>(QStringLiteral("JPEGImage1"))->Picture().isNull());
    form->FetchCycle().StopFetching();
}

void TestRealCameras::rtspCameraInWindowAndOnWall_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("h264, Digest login") << "h264"
                                        << "digest" << QColor(0xe0, 0x80, 0x20);
    QTest::newRow("h265, no login") << "h265"
                                    << "" << QColor(0x20, 0x90, 0x90);
}

void TestRealCameras::rtspCameraInWindowAndOnWall()
{
    QFETCH(QString, codec);
    QFETCH(QString, auth);
    QFETCH(QColor, colour);
    const QString missing = RtspPeer::missing();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    QStringList arguments{"--codec", codec, "--colour", colour.name().mid(1), "--size", "320x240"};
    if (!auth.isEmpty())
        arguments << "--user"
                  << "viewer"
                  << "--password"
                  << "s3cret"
                  << "--auth" << auth;
    RtspPeer server;
    QString error;
    QVERIFY2(server.start(arguments, &error), qPrintable(error));
    const QString address =
        server.url(auth.isEmpty() ? QString() : QStringLiteral("viewer:s3cret"));

    // The window: a JPEG of the stream's keyframe, shown as any camera's picture.
    const TCamera camera =
        MakeCameraAt(QStringLiteral("Rtsp ") + codec, address, QStringLiteral("Streams"), 5);
    // What the status bar says while the stream is opened and its keyframe awaited.
    QStringList said;
    const auto form = Watch(camera, [&said](TMainForm& window) {
        connect(&window.Source(), &TPictureSource::Connected, &window,
                [&said, &window] { said << Panel(window, 1)->Text(); });
        connect(&window.Source(), &TPictureSource::Progress, &window,
                [&said, &window] { said << Panel(window, 1)->Text(); });
    });
    QVERIFY2(Panel(*form, 1)->Text() == QLatin1String("Ready"),
             qPrintable(Panel(*form, 1)->Text()));
    QVERIFY2(!said.isEmpty() && said.first().startsWith(QLatin1String("Connecting to 127.0.0.1")),
             qPrintable(said.join(QLatin1String(" | "))));
    QVERIFY2(said.size() >= 2 && said.last().contains(QLatin1String("bytes")),
             qPrintable(said.join(QLatin1String(" | "))));
    QVERIFY(form->Source().Grabber());
    QCOMPARE(form->findChild<TJPEGImage*>(QStringLiteral("JPEGImage2"))->size(), QSize(320, 240));
    const QImage shown = form->findChild<TJPEGImage*>(QStringLiteral("JPEGImage1"))->Picture();
    const QString notSolid = NotSolid(shown, colour);
    QVERIFY2(notSolid.isEmpty(), qPrintable(notSolid));
    // The next picture comes from the stream kept open.
    const int connected = server.clientsConnected();
    for (int tick = 0; tick < 5; ++tick)
        form->TimerTimer();
    QVERIFY(WaitForStep(form->FetchCycle()));
    QCOMPARE(Panel(*form, 1)->Text(), QStringLiteral("Ready"));
    QCOMPARE(server.clientsConnected(), connected);
    form->FetchCycle().StopFetching();
    QVERIFY(!form->Source().Busy());

    // The wall: the same camera on a tile, its picture scaled to the tile.
    form->CameraWall1Click();
    TCameraWall* wall = form->CameraWall();
    QVERIFY(wall);
    QTRY_COMPARE_WITH_TIMEOUT(wall->Tiles().size(), 1, 5000);
    TWallTile* tile = wall->Tiles().first();
    QTRY_VERIFY2_WITH_TIMEOUT(!tile->Picture().isNull(), qPrintable(tile->FailureText()), 20000);
    QVERIFY(tile->Picture().width() <= std::max(tile->width(), 320));
    const QString tileNotSolid = NotSolid(tile->Picture(), colour);
    QVERIFY2(tileNotSolid.isEmpty(), qPrintable(tileNotSolid));
    wall->close();
}

void TestRealCameras::rtspLoginRefusedHalts()
{
    const QString missing = RtspPeer::missing();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    RtspPeer server;
    QString error;
    QVERIFY2(server.start({"--user", "viewer", "--password", "right", "--auth", "digest"}, &error),
             qPrintable(error));
    const QString password = QStringLiteral("wr0ngPassw0rd");
    const auto form = Watch(MakeCameraAt(QStringLiteral("Refused"),
                                         server.url(QStringLiteral("viewer:") + password),
                                         QStringLiteral("Streams"), 5));
    // A stream has no status of its own to show: the status bar says it in words.
    QCOMPARE(Panel(*form, 1)->Text(), QStringLiteral("Failed: the server refused the login"));
    // Asking again cannot help: the cycle halts as on a missing picture, and
    // the password shows nowhere.
    QVERIFY(!form->FetchCycle().Timer()->isActive());
    QString said = form->windowTitle();
    const auto* bar = form->findChild<TdfsStatusBar*>(QStringLiteral("Status"));
    for (int panel = 0; panel < bar->PanelCount(); ++panel)
        said += QLatin1Char(' ') + bar->Panels(panel)->Text();
    QVERIFY(!said.contains(password));
}

void TestRealCameras::playlistAnsweredForAPictureAddress()
{
    // A camera whose picture address answers with an HLS playlist (told by
    // its type, not its name) is fetched as the stream the playlist lists.
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        QSKIP("ffmpeg is not installed (tools/install-deps test installs ffmpeg)");
    HlsPeer segments;
    const QString certificates = m_dir.filePath(QStringLiteral("certificates"));
    QVERIFY(QDir().mkpath(certificates));
    QString error = MakeTestCertificates(certificates);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(segments.startServer(certificates, &error), qPrintable(error));
    QProcess encode;
    encode.start(ffmpeg, {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                          "color=c=0x2080e0:size=320x240:rate=10", "-t", "2", "-c:v", "libx264",
                          "-g", "10", "-pix_fmt", "yuv420p", "-f", "mpegts", "-y",
                          segments.dir() + QStringLiteral("/segment0.ts")});
    QVERIFY(encode.waitForFinished(60000));
    QCOMPARE(encode.exitCode(), 0);

    ScriptedServer playlist;
    QVERIFY(playlist.listenLoopback());
    const QByteArray body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" +
                            segments.httpUrl(QStringLiteral("segment0.ts")).toLatin1() +
                            "\n#EXT-X-ENDLIST\n";
    playlist.addScript(ScriptedServer::answer(
        "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
        QByteArray::number(body.size()) + "\r\n\r\n" + body));
    const auto form =
        Watch(MakeCameraAt(QStringLiteral("Playlist"), playlist.base() + QStringLiteral("/camera"),
                           QStringLiteral("Streams"), 5));
    QVERIFY2(Panel(*form, 1)->Text() == QLatin1String("Ready"),
             qPrintable(Panel(*form, 0)->Text() + QLatin1Char(' ') + Panel(*form, 1)->Text()));
    QCOMPARE(form->findChild<TJPEGImage*>(QStringLiteral("JPEGImage2"))->size(), QSize(320, 240));
    const QString notSolid =
        NotSolid(form->findChild<TJPEGImage*>(QStringLiteral("JPEGImage1"))->Picture(),
                 QColor(0x20, 0x80, 0xe0));
    QVERIFY2(notSolid.isEmpty(), qPrintable(notSolid));
    form->FetchCycle().StopFetching();
}

QTEST_MAIN(TestRealCameras)
#include "test_realcameras.moc"
