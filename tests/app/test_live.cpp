// Stream cameras played live in the real window: GStreamer's RTSP server,
// ffmpeg's HLS behind nginx and an ffmpeg motion-JPEG stream. Frames keep
// coming and Stop ends the connection; a killed server is reconnected, a
// stalled one turns the badge stale and is asked again; Save takes the frame
// shown; one picture per refresh interval is kept.
#include <chrono>
#include <functional>
#include <memory>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "watch/TLiveWatch.h"
#include "app/TMainForm.h"
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TNew_webcam.h"
#include "core/Work.h"
#include "desktop/TCameraHealth.h"
#include "history/THistoryStore.h"
#include "picture/TAgeBadge.h"
#include "stream/TCameraSource.h"
#include "watch/TCameraWatch.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/RealPeers.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Settings.h"
#include "tests/support/TestCertificates.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBoundMs = 20000;

// The demo camera, serving its live harbour as motion JPEG to any number of
// viewers (ffmpeg's own server serves one).
struct DemoCamera
{
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;

    bool start()
    {
        process.setProgram(QStringLiteral(DEMOCAM_EXECUTABLE));
        process.setArguments({QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--cams"), dir.filePath(QStringLiteral("cams"))});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForStarted())
            return false;
        while (!process.canReadLine() && process.waitForReadyRead(15000)) {
        }
        port = quint16(process.readLine().trimmed().toUInt());
        return port != 0;
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/harbour.mjpg").arg(port); }
    ~DemoCamera()
    {
        process.kill();
        process.waitForFinished(10000);
    }
};

// The mean colour of a picture, for comparing two that went through JPEG.
QColor Mean(const QImage& picture)
{
    const QImage small = picture.scaled(8, 8, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_RGB32);
    qint64 r = 0, g = 0, b = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const QRgb pixel = small.pixel(x, y);
            r += qRed(pixel);
            g += qGreen(pixel);
            b += qBlue(pixel);
        }
    return QColor(int(r / 64), int(g / 64), int(b / 64));
}

int Distance(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

} // namespace

class TestLiveWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void playsLiveUntilStopped_data();
    void playsLiveUntilStopped();
    void killedServerIsReconnected();
    void refusedStreamIsSaidInWords();
    void stalledStreamTurnsStaleAndIsRetried();
    void savedPictureIsTheFrameShown();
    void keepsOnePicturePerInterval();
    void settingOffFetchesKeyframes();
    void anotherCameraEndsTheSession_data();
    void anotherCameraEndsTheSession();
    void renameWhileLiveCarriesTheSession();

private:
    // A window whose only camera is the given one, not yet started.
    std::unique_ptr<TMainForm> Window(const TCamera& camera);
    bool StartRtsp(RtspPeer& peer, const QStringList& arguments);
    static TdfsStatusPanel* Panel(TMainForm& form, int index)
    {
        return form.findChild<TdfsStatusBar*>(QStringLiteral("Status"))->Panels(index);
    }
    static void StartStop(TMainForm& form)
    {
        form.findChild<QAction*>(QStringLiteral("SpeedItem5"))->trigger();
    }

    QTemporaryDir m_dir;
    QString m_certificates;
    int m_windows = 0;
};

void TestLiveWindow::initTestCase()
{
    m_certificates = m_dir.filePath(QStringLiteral("certificates"));
    QVERIFY(QDir().mkpath(m_certificates));
    const QString error = MakeTestCertificates(m_certificates);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestLiveWindow::init()
{
    ClearSettings();
}

void TestLiveWindow::cleanupTestCase()
{
    QVERIFY(Work::Drain(10s));
}

std::unique_ptr<TMainForm> TestLiveWindow::Window(const TCamera& camera)
{
    const QString run = m_dir.filePath(QStringLiteral("run-%1").arg(++m_windows));
    const QString cams = run + QStringLiteral("/cams");
    SaveCamera(cams, camera);
    auto form = std::make_unique<TMainForm>(run + QStringLiteral("/orlumen"), cams,
                                            run + QStringLiteral("/history"));
    form->show();
    return form;
}

bool TestLiveWindow::StartRtsp(RtspPeer& peer, const QStringList& arguments)
{
    QString error;
    if (!peer.start(arguments, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

void TestLiveWindow::playsLiveUntilStopped_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("rtsp") << "rtsp";
    // A server that offers no TCP: the status says how the stream comes.
    QTest::newRow("rtsp over udp") << "udp";
    QTest::newRow("hls") << "hls";
    // Known by its answer: the first picture through the fetch cycle.
    QTest::newRow("mjpeg") << "mjpeg";
}

// Start plays the camera: frames one after another, in full colour, the
// status bar saying "Live" with the frame rate where the countdown stands.
// Stop ends the stream's connection at once and leaves the last frame.
void TestLiveWindow::playsLiveUntilStopped()
{
    QFETCH(QString, kind);
    RtspPeer rtsp;
    HlsPeer hls;
    DemoCamera mjpeg;
    QString address;
    QString error;
    const bool udp = kind == QLatin1String("udp");
    if (kind == QLatin1String("rtsp") || udp) {
        if (!RtspPeer::missing().isEmpty())
            QSKIP(qPrintable(RtspPeer::missing()));
        QStringList arguments{"--size", "320x240", "--fps", "25", "--pattern", "blink"};
        if (udp)
            arguments << "--protocols"
                      << "udp";
        QVERIFY(StartRtsp(rtsp, arguments));
        address = rtsp.url();
    } else if (kind == QLatin1String("hls")) {
        QVERIFY2(hls.start(m_certificates, &error), qPrintable(error));
        address = hls.httpUrl();
    } else {
        QVERIFY2(mjpeg.start(), "the demo camera printed no port");
        address = mjpeg.url();
    }
    const auto form =
        Window(MakeCameraAt(QStringLiteral("Live"), address, QStringLiteral("Live"), 5));
    TLiveWatch& live = form->Live();
    QSignalSpy painted(&live, &TLiveWatch::FramePainted);
    StartStop(*form);
    QTRY_VERIFY_WITH_TIMEOUT(live.FramesShown() >= 20, kBoundMs);
    QVERIFY(live.Running());
    auto* view = form->findChild<QWidget*>(QStringLiteral("LiveView"));
    QVERIFY(view && view->isVisible());
    // The frame is made for the view: the size it is painted at.
    const QImage frame = live.Frame();
    QVERIFY(frame.width() == view->width() || frame.height() == view->height());
    QCOMPARE(frame.format(), QImage::Format_RGB32);
    // Each painted frame is a newer one of the stream.
    for (qsizetype i = 1; i < painted.size(); ++i)
        QVERIFY(painted.at(i).at(0).toULongLong() > painted.at(i - 1).at(0).toULongLong());
    QTRY_VERIFY_WITH_TIMEOUT(Panel(*form, 0)->Text().startsWith(QLatin1String("Live ")), kBoundMs);
    QVERIFY2(Panel(*form, 0)->Text().endsWith(udp ? QLatin1String(" fps (RTSP over UDP)")
                                                  : QLatin1String(" fps")),
             qPrintable(Panel(*form, 0)->Text()));
    QCOMPARE(Panel(*form, 1)->Text(),
             udp ? QStringLiteral("Ready (RTSP over UDP)") : QStringLiteral("Ready"));
    // The fetch cycle is not fetching meanwhile.
    QVERIFY(!form->FetchCycle().Running());
    QVERIFY(!form->FetchCycle().Timer()->isActive());
    QCOMPARE(form->findChild<QAction*>(QStringLiteral("SpeedItem5"))->data().toInt(), 6);

    StartStop(*form);
    QVERIFY(!live.Running());
    const quint64 shown = live.FramesShown();
    QCOMPARE(form->findChild<QAction*>(QStringLiteral("SpeedItem5"))->data().toInt(), 5);
    if (kind == QLatin1String("rtsp") || udp)
        QTRY_COMPARE_WITH_TIMEOUT(rtsp.clientsClosed(), 1, kBoundMs);
    QTest::qWait(300);
    QCOMPARE(live.FramesShown(), shown);
    QVERIFY(!live.Frame().isNull());
}

// The server dies while playing: the stream ended is told, retried, and
// plays again once the server is back.
void TestLiveWindow::killedServerIsReconnected()
{
    if (!RtspPeer::missing().isEmpty())
        QSKIP(qPrintable(RtspPeer::missing()));
    RtspPeer rtsp;
    QVERIFY(StartRtsp(rtsp, {"--fps", "25"}));
    const auto form =
        Window(MakeCameraAt(QStringLiteral("Killed"), rtsp.url(), QStringLiteral("Live"), 5));
    TLiveWatch& live = form->Live();
    live.SetFirstRetry(200ms);
    StartStop(*form);
    QTRY_VERIFY_WITH_TIMEOUT(live.FramesShown() >= 5, kBoundMs);
    // A loaded machine may have made the session reconnect once already;
    // what counts is the reconnection after the kill.
    const int opened = live.SessionsOpened();
    QVERIFY(opened >= 1);
    rtsp.kill();
    QTRY_VERIFY_WITH_TIMEOUT(Panel(*form, 1)->Text().startsWith(QLatin1String("Failed: ")),
                             kBoundMs);
    QVERIFY(live.Running());
    QString error;
    QVERIFY2(rtsp.restart(&error), qPrintable(error));
    const quint64 before = live.FramesShown();
    QTRY_VERIFY_WITH_TIMEOUT(live.FramesShown() >= before + 5, 30000);
    QVERIFY(live.SessionsOpened() > opened);
    StartStop(*form);
}

// A stream camera whose server is away: the status bar and the picture area
// say so in words (a stream has no status of its own to show), and the
// picture area tells when it is tried again.
void TestLiveWindow::refusedStreamIsSaidInWords()
{
    RefusingPort away;
    QVERIFY(away.port() != 0);
    const auto form = Window(MakeCameraAt(
        QStringLiteral("Quay"), QStringLiteral("rtsp://127.0.0.1:%1/stream").arg(away.port()),
        QStringLiteral("Live"), 5));
    auto* line = form->findChild<QLabel*>(QStringLiteral("FirstRunHint"));
    QVERIFY(line);
    form->Live().SetFirstRetry(20s);
    StartStop(*form);
    QTRY_COMPARE_WITH_TIMEOUT(Panel(*form, 1)->Text(),
                              QStringLiteral("Failed: the connection was refused"), kBoundMs);
    QVERIFY(form->Live().Running());
    static const QRegularExpression said(QStringLiteral(
        "^Quay is offline: the connection was refused\\. Orlumen tries again in 20 s\\.$"));
    QVERIFY2(said.match(line->text()).hasMatch(), qPrintable(line->text()));
    QVERIFY(line->isVisible());
    StartStop(*form);
    QCOMPARE(line->text(), QStringLiteral("Quay is offline: the connection was refused. Press "
                                          "Start/Stop (Space) to try again."));
}

// A server that stops sending: after 3 s without a frame the badge says the
// picture is stale; the stalled stream is ended, asked again, and plays on
// once the server sends again.
void TestLiveWindow::stalledStreamTurnsStaleAndIsRetried()
{
    if (!RtspPeer::missing().isEmpty())
        QSKIP(qPrintable(RtspPeer::missing()));
    RtspPeer rtsp;
    QVERIFY(StartRtsp(rtsp, {"--fps", "25", "--keyint", "5"}));
    const auto form =
        Window(MakeCameraAt(QStringLiteral("Stalled"), rtsp.url(), QStringLiteral("Live"), 5));
    TLiveWatch& live = form->Live();
    live.SetStaleAfter(500ms);
    live.SetStallTimeout(1500ms);
    live.SetFirstRetry(200ms);
    StartStop(*form);
    QTRY_VERIFY_WITH_TIMEOUT(live.FramesShown() >= 5, kBoundMs);
    auto* badge = form->findChild<TAgeBadge*>(QStringLiteral("AgeBadge"));
    QVERIFY(badge);
    QTRY_VERIFY_WITH_TIMEOUT(badge->isVisible(), kBoundMs);
    QVERIFY2(!badge->ShownText().contains(QLatin1String("no new picture")),
             qPrintable(badge->ShownText()));

    rtsp.freeze(true);
    QTRY_VERIFY2_WITH_TIMEOUT(badge->ShownText().contains(QLatin1String("no new picture")),
                              qPrintable(badge->ShownText()), kBoundMs);
    // The stall ends the session: said, and asked again.
    QTRY_VERIFY_WITH_TIMEOUT(
        Panel(*form, 1)->Text().startsWith(QLatin1String("Failed: no picture from the stream")),
        kBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(live.SessionsOpened() >= 1, kBoundMs);
    rtsp.freeze(false);
    const quint64 before = live.FramesShown();
    QTRY_VERIFY_WITH_TIMEOUT(live.FramesShown() >= before + 5, 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(!badge->ShownText().contains(QLatin1String("no new picture")),
                              qPrintable(badge->ShownText()), kBoundMs);
    StartStop(*form);
}

// Save while playing writes the frame on screen, not an older picture and
// not the 256-colour one.
void TestLiveWindow::savedPictureIsTheFrameShown()
{
    if (!RtspPeer::missing().isEmpty())
        QSKIP(qPrintable(RtspPeer::missing()));
    RtspPeer rtsp;
    // A solid colour no 256-colour palette holds exactly.
    QVERIFY(StartRtsp(rtsp, {"--fps", "25", "--colour", "3c8ad2"}));
    const auto form =
        Window(MakeCameraAt(QStringLiteral("Saved"), rtsp.url(), QStringLiteral("Live"), 5));
    TLiveWatch& live = form->Live();
    StartStop(*form);
    QTRY_VERIFY_WITH_TIMEOUT(live.FramesShown() >= 3, kBoundMs);
    const QString target = m_dir.filePath(QStringLiteral("saved.jpg"));
    QImage onScreen;
    ModalAnswers boxes;
    boxes.answer<QFileDialog>([&](QFileDialog* dialog) {
        onScreen = live.Frame();
        dialog->selectFile(target);
        static_cast<QDialog*>(dialog)->accept();
    });
    form->SaveAsClick();
    QVERIFY(boxes.allAnswered());
    const QImage saved(target);
    QVERIFY(!saved.isNull());
    QCOMPARE(saved.size(), onScreen.size());
    QVERIFY2(Distance(Mean(saved), Mean(onScreen)) <= 9,
             qPrintable(Mean(saved).name() + QLatin1Char(' ') + Mean(onScreen).name()));
    QVERIFY2(Distance(Mean(saved), QColor(0x3c, 0x8a, 0xd2)) <= 24, qPrintable(Mean(saved).name()));
    // Saving did not stop the stream.
    QVERIFY(live.Running());
    StartStop(*form);
}

// A camera with an interval of one second keeps one picture a second while
// it plays at 25 frames a second, each a JPEG of a whole frame.
void TestLiveWindow::keepsOnePicturePerInterval()
{
    if (!RtspPeer::missing().isEmpty())
        QSKIP(qPrintable(RtspPeer::missing()));
    RtspPeer rtsp;
    QVERIFY(StartRtsp(rtsp, {"--fps", "25", "--size", "320x240"}));
    const auto form =
        Window(MakeCameraAt(QStringLiteral("Kept"), rtsp.url(), QStringLiteral("Live"), 1));
    TLiveWatch& live = form->Live();
    QSignalSpy kept(&form->History(), &THistoryStore::Kept);
    QElapsedTimer playing;
    StartStop(*form);
    playing.start();
    QTRY_VERIFY_WITH_TIMEOUT(kept.size() >= 3, kBoundMs);
    StartStop(*form);
    const qint64 seconds = playing.elapsed() / 1000;
    // One at the first frame, then one per interval: never one per frame.
    QVERIFY2(kept.size() <= seconds + 2,
             qPrintable(QStringLiteral("%1 kept in %2 s").arg(kept.size()).arg(seconds)));
    QVERIFY(live.FramesShown() > quint64(kept.size()) * 5);
    const QDir folder(form->History().Folder());
    QStringList pictures;
    for (const QFileInfo& file : folder.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, {}))
        pictures << file.filePath();
    std::function<void(const QDir&)> walk = [&](const QDir& dir) {
        for (const QFileInfo& entry :
             dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (entry.isDir())
                walk(QDir(entry.filePath()));
            else if (entry.suffix() == QLatin1String("jpg"))
                pictures << entry.filePath();
        }
    };
    pictures.clear();
    walk(folder);
    QTRY_VERIFY_WITH_TIMEOUT((pictures.clear(), walk(folder), pictures.size() >= 3), kBoundMs);
    // A picture of the stream's own size, not the view's.
    QCOMPARE(QImage(pictures.first()).size(), QSize(320, 240));
}

// With the setting off a stream camera is fetched as before: a keyframe per
// interval through the fetch cycle, no live view.
void TestLiveWindow::settingOffFetchesKeyframes()
{
    if (!RtspPeer::missing().isEmpty())
        QSKIP(qPrintable(RtspPeer::missing()));
    RtspPeer rtsp;
    QVERIFY(StartRtsp(rtsp, {"--fps", "25"}));
    StoreSetting(QStringLiteral("PlayLive_Checked"), QStringLiteral("False"));
    const auto form =
        Window(MakeCameraAt(QStringLiteral("Keyframes"), rtsp.url(), QStringLiteral("Live"), 5));
    QVERIFY(!form->Flags().PlayLive);
    StartStop(*form);
    QVERIFY(form->FetchCycle().Running());
    QVERIFY(!form->Live().Running());
    QTRY_COMPARE_WITH_TIMEOUT(Panel(*form, 1)->Text(), QStringLiteral("Ready"), kBoundMs);
    QVERIFY(form->Source().Grabber());
    QCOMPARE(form->Live().FramesShown(), quint64(0));
    auto* view = form->findChild<QWidget*>(QStringLiteral("LiveView"));
    QVERIFY(view && !view->isVisible());
    StartStop(*form);
}

QTEST_MAIN(TestLiveWindow)
void TestLiveWindow::anotherCameraEndsTheSession_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("rtsp") << "rtsp";
    QTest::newRow("mjpeg") << "mjpeg";
}

// Choosing another camera while one plays live ends its session there and
// then: no frame of it is painted after, its last frame goes with it, and
// its health is no longer watched.
void TestLiveWindow::anotherCameraEndsTheSession()
{
    QFETCH(QString, kind);
    RtspPeer rtsp;
    DemoCamera mjpeg;
    QString address;
    if (kind == QLatin1String("rtsp")) {
        if (!RtspPeer::missing().isEmpty())
            QSKIP(qPrintable(RtspPeer::missing()));
        QVERIFY(StartRtsp(rtsp, {"--size", "320x240", "--fps", "25"}));
        address = rtsp.url();
    } else {
        QVERIFY2(mjpeg.start(), "the demo camera printed no port");
        address = mjpeg.url();
    }
    const auto form =
        Window(MakeCameraAt(QStringLiteral("Live"), address, QStringLiteral("Live"), 5));
    TLiveWatch& live = form->Live();
    StartStop(*form);
    QTRY_VERIFY_WITH_TIMEOUT(live.FramesShown() >= 5, kBoundMs);
    const QString key =
        TCameraWatch::KeyOf({form->CurrentCamera(), form->Catalogue().CurrentFile()});
    QVERIFY(form->Health().IsWatched(key));
    QSignalSpy painted(&live, &TLiveWatch::FramePainted);

    ScriptedServer other;
    QVERIFY(other.listenLoopback());
    form->ViewAddress(other.base() + QStringLiteral("/picture.jpg"));
    QVERIFY(!live.Running());
    QVERIFY(!live.HasFrame());
    QVERIFY(!form->findChild<QWidget*>(QStringLiteral("LiveView"))->isVisible());
    QVERIFY(!form->Health().IsWatched(key));
    if (kind == QLatin1String("rtsp"))
        QTRY_COMPARE_WITH_TIMEOUT(rtsp.clientsClosed(), 1, kBoundMs);
    // Frames the session had made before it ended are dropped.
    const int before = int(painted.size());
    QTest::qWait(300);
    QCOMPARE(int(painted.size()), before);
    QCOMPARE(before, 0);
}

// The camera playing live is renamed in the editor: it goes on playing, is
// watched for its health under its new name, and what it keeps from then on
// goes into the new name's history.
void TestLiveWindow::renameWhileLiveCarriesTheSession()
{
    DemoCamera mjpeg;
    QVERIFY2(mjpeg.start(), "the demo camera printed no port");
    const auto form =
        Window(MakeCameraAt(QStringLiteral("Harbour"), mjpeg.url(), QStringLiteral("Live"), 1));
    TLiveWatch& live = form->Live();
    QSignalSpy kept(&form->History(), &THistoryStore::Kept);
    StartStop(*form);
    QTRY_VERIFY_WITH_TIMEOUT(live.Running() && live.FramesShown() >= 3, kBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(!kept.isEmpty(), kBoundMs);
    QCOMPARE(kept.last().at(0).toString(), QStringLiteral("Harbour"));
    QVERIFY(form->Health().IsWatched(QStringLiteral("Harbour")));

    ModalAnswers boxes;
    boxes.answer<TNew_webcam>([](TNew_webcam* dialog) {
        dialog->Title->setText(QStringLiteral("Quay"));
        dialog->Ok->click();
    });
    form->Editcurrentcam1Click();
    QVERIFY(boxes.allAnswered());
    QVERIFY(live.Running());
    QVERIFY(form->Health().IsWatched(QStringLiteral("Quay")));
    QVERIFY(!form->Health().IsWatched(QStringLiteral("Harbour")));
    const qsizetype before = kept.size();
    QTRY_VERIFY_WITH_TIMEOUT(kept.size() >= before + 2, kBoundMs);
    for (qsizetype i = before; i < kept.size(); ++i)
        QCOMPARE(kept.at(i).at(0).toString(), QStringLiteral("Quay"));
    StartStop(*form);
}

#include "test_live.moc"
