// Live sessions against real servers: GStreamer's RTSP server, live HLS
// written by ffmpeg and served by nginx, an ffmpeg motion-JPEG stream. Frames
// keep coming and change, Abort ends the connection, a stalled or killed
// server ends the session with a failure, and decoding falls back to the
// processor when no VAAPI device opens.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <QDir>
#include <QHostAddress>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTest>

#include "core/Work.h"
#include "stream/StreamFailure.h"
#include "stream/TLiveSession.h"
#include "tests/support/RealPeers.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCertificates.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBoundMs = 20000;

// ffmpeg serving a moving test picture as motion JPEG, 10 frames a second.
class MjpegPeer : public RealPeer
{
public:
    bool start(QString* error)
    {
        return launch(
            FfmpegPeer::binary(),
            [](quint16 port) {
                return QStringList{QStringLiteral("-nostdin"),
                                   QStringLiteral("-loglevel"),
                                   QStringLiteral("error"),
                                   QStringLiteral("-re"),
                                   QStringLiteral("-f"),
                                   QStringLiteral("lavfi"),
                                   QStringLiteral("-i"),
                                   QStringLiteral("testsrc2=size=320x240:rate=10"),
                                   QStringLiteral("-c:v"),
                                   QStringLiteral("mjpeg"),
                                   QStringLiteral("-q:v"),
                                   QStringLiteral("5"),
                                   QStringLiteral("-f"),
                                   QStringLiteral("mpjpeg"),
                                   QStringLiteral("-content_type"),
                                   QStringLiteral("multipart/x-mixed-replace;boundary=ffmpeg"),
                                   QStringLiteral("-listen"),
                                   QStringLiteral("1"),
                                   QStringLiteral("http://127.0.0.1:%1/stream.mjpg").arg(port)};
            },
            error);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/stream.mjpg").arg(port()); }
};

// What a session told, from its thread.
struct Told
{
    std::atomic<int> opened{0};
    std::atomic<bool> hardware{false};
    std::atomic<int> ended{0};
    std::mutex mutex;
    TFetchResult why;
    QList<QByteArray> stills;

    int Stills()
    {
        const std::lock_guard lock(mutex);
        return int(stills.size());
    }
};

// Takes whatever frame the slot holds; counts it and the colours seen.
struct Frames
{
    int taken = 0;
    QSet<size_t> colours;
    QSize size;
    int otherFormat = 0;

    int Take(TLiveSession& session)
    {
        if (std::optional<TLiveFrame> frame = session.Slot().Take()) {
            ++taken;
            size = frame->Picture.size();
            if (frame->Picture.format() != QImage::Format_RGB32)
                ++otherFormat;
            // The picture in 64 coarse cells: a moving picture changes some.
            const QImage cells =
                frame->Picture.scaled(8, 8, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            QByteArray fingerprint;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    fingerprint += char(qGray(cells.pixel(x, y)) / 48);
            colours.insert(qHash(fingerprint));
        }
        return taken;
    }
};

// Events that hold what they tell: a session may outlive a failed check.
TLiveEvents EventsFor(const std::shared_ptr<Told>& told)
{
    TLiveEvents events;
    events.Opened = [told](bool onDevice) {
        told->hardware = onDevice;
        ++told->opened;
    };
    events.Still = [told](QByteArray jpeg) {
        const std::lock_guard lock(told->mutex);
        told->stills.append(jpeg);
    };
    events.Ended = [told](const TFetchResult& result) {
        const std::lock_guard lock(told->mutex);
        told->why = result;
        ++told->ended;
    };
    return events;
}

// A session that ends with the test function, whatever check failed.
class Playing
{
public:
    Playing(const TLiveOptions& options, const std::shared_ptr<Told>& told)
        : m_session(TLiveSession::Start(options, EventsFor(told)))
    {
    }
    ~Playing() { m_session->Abort(); }
    TLiveSession* operator->() const { return m_session.get(); }
    TLiveSession& operator*() const { return *m_session; }

private:
    std::shared_ptr<TLiveSession> m_session;
};

QString RtspMissing()
{
    return RtspPeer::missing();
}

} // namespace

class TestLive : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void framesKeepComing_data();
    void framesKeepComing();
    void rtspsChecksTheCertificate_data();
    void rtspsChecksTheCertificate();
    void newSizeMidStreamKeepsPlaying();
    void framesHaveTheStreamsColourToTheEdge_data();
    void framesHaveTheStreamsColourToTheEdge();
    void oversizedPlaylistIsRefused();
    void abortEndsTheConnection();
    void stalledServerEndsTheSession();
    void killedServerEndsTheSession();
    void softwareWhenNoDeviceOpens_data();
    void softwareWhenNoDeviceOpens();
    void mjpegStillIsTheStreamsOwnPart();
    void mjpegLoginStaysWithItsServer_data();
    void mjpegLoginStaysWithItsServer();

private:
    QString m_certificates;
    QTemporaryDir m_dir;
};

void TestLive::initTestCase()
{
    m_certificates = m_dir.filePath(QStringLiteral("certificates"));
    QVERIFY(QDir().mkpath(m_certificates));
    const QString error = MakeTestCertificates(m_certificates);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestLive::cleanupTestCase()
{
    // No session's thread outlives the test.
    QVERIFY(Work::Drain(10s));
}

void TestLive::framesKeepComing_data()
{
    QTest::addColumn<QString>("kind");
    // The stream's own picture size.
    QTest::addColumn<QSize>("size");
    QTest::newRow("rtsp") << "rtsp" << QSize(320, 240);
    QTest::newRow("hls") << "hls" << QSize(160, 120);
    QTest::newRow("hls over https") << "https" << QSize(160, 120);
    QTest::newRow("mjpeg") << "mjpeg" << QSize(320, 240);
}

// Many frames, decoded one after another, each made at the view's size, and
// the picture moves; a still of a whole frame comes when asked.
void TestLive::framesKeepComing()
{
    QFETCH(QString, kind);
    QFETCH(QSize, size);
    RtspPeer rtsp;
    HlsPeer hls;
    MjpegPeer mjpeg;
    QString error;
    TLiveOptions options;
    options.HardwareDevice = QStringLiteral("none");
    if (kind == QLatin1String("rtsp")) {
        if (!RtspMissing().isEmpty())
            QSKIP(qPrintable(RtspMissing()));
        QVERIFY2(
            rtsp.start({"--size", "320x240", "--fps", "25", "--pattern", "blink", "--keyint", "25"},
                       &error),
            qPrintable(error));
        options.Address = rtsp.url();
        options.Kind = TLiveKind::Rtsp;
    } else if (kind == QLatin1String("hls") || kind == QLatin1String("https")) {
        QVERIFY2(hls.start(m_certificates, &error), qPrintable(error));
        options.Address = kind == QLatin1String("hls") ? hls.httpUrl() : hls.httpsUrl();
        options.Kind = TLiveKind::Hls;
        options.CertificateAuthorities = m_certificates + QStringLiteral("/ca.crt");
    } else {
        QVERIFY2(mjpeg.start(&error), qPrintable(error));
        options.Address = mjpeg.url();
        options.Kind = TLiveKind::Mjpeg;
    }
    const auto told = std::make_shared<Told>();
    const Playing session(options, told);
    session->SetViewSize({200, 200});
    Frames frames;
    QTRY_VERIFY_WITH_TIMEOUT(frames.Take(*session) >= 20, kBoundMs);
    QCOMPARE(told->opened.load(), 1);
    QVERIFY2(told->ended.load() == 0, qPrintable(told->why.Reason));
    QVERIFY(!told->hardware);
    // Fitted into 200 x 200 with the aspect kept.
    QCOMPARE(frames.size, size.scaled(200, 200, Qt::KeepAspectRatio));
    QCOMPARE(frames.otherFormat, 0);
    QVERIFY2(frames.colours.size() >= 2, "the picture did not move");
    QVERIFY(session->DecodedFrames() >= quint64(frames.taken));

    session->RequestStill();
    QTRY_COMPARE_WITH_TIMEOUT(told->Stills(), 1, kBoundMs);
    const QImage still = QImage::fromData(told->stills.first(), "JPEG");
    QCOMPARE(still.size(), size);
    session->Abort();
}

void TestLive::rtspsChecksTheCertificate_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("plays");
    QTest::newRow("test authority") << "localhost" << true;
    QTest::newRow("self-signed") << "self" << false;
    QTest::newRow("another host's") << "other" << false;
}

// RTSP over TLS through the relay: frames only from a server whose
// certificate holds; any other ends the session before anything is asked.
void TestLive::rtspsChecksTheCertificate()
{
    QFETCH(QString, certificate);
    QFETCH(bool, plays);
    if (!RtspMissing().isEmpty())
        QSKIP(qPrintable(RtspMissing()));
    const QString base = m_certificates + u'/' + certificate;
    RtspPeer rtsp;
    QString error;
    QVERIFY2(rtsp.start({"--fps", "25", "--cert", base + ".crt", "--key", base + ".key"}, &error),
             qPrintable(error));
    TLiveOptions options;
    options.Address = rtsp.url().replace(QStringLiteral("rtsp://"), QStringLiteral("rtsps://"));
    options.Kind = TLiveKind::Rtsps;
    options.CertificateAuthorities = m_certificates + QStringLiteral("/ca.crt");
    const auto told = std::make_shared<Told>();
    const Playing session(options, told);
    if (plays) {
        Frames frames;
        QTRY_VERIFY_WITH_TIMEOUT(frames.Take(*session) >= 5, kBoundMs);
        QCOMPARE(told->ended.load(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(told->ended.load(), 1, kBoundMs);
    const std::lock_guard lock(told->mutex);
    QCOMPARE(told->why.Failure, THttpFailure::Certificate);
    QVERIFY2(told->why.Reason.startsWith(QStringLiteral("TLS handshake failed: ")),
             qPrintable(told->why.Reason));
    QCOMPARE(told->opened.load(), 0);
    QVERIFY(!rtsp.output().contains(QStringLiteral("describe")));
}

// A playlist that never ends (libav would keep every entry) ends the session
// once it passes its bound, instead of taking memory without end.
// A stream whose picture size changes between two segments goes on playing
// at the new size: the decoder and the scaler follow the stream.
void TestLive::newSizeMidStreamKeepsPlaying()
{
    HlsPeer server;
    QString error;
    QVERIFY2(server.startServer(m_certificates, &error), qPrintable(error));
    const auto clip = [&](const char* name, const char* size, int frames) {
        QProcess ffmpeg;
        ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
        ffmpeg.start(FfmpegPeer::binary(),
                     {"-nostdin",
                      "-loglevel",
                      "error",
                      "-f",
                      "lavfi",
                      "-i",
                      QStringLiteral("testsrc2=size=%1:rate=10").arg(QLatin1String(size)),
                      "-frames:v",
                      QString::number(frames),
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-g",
                      "10",
                      "-pix_fmt",
                      "yuv420p",
                      "-f",
                      "mpegts",
                      server.dir() + u'/' + QLatin1String(name)});
        return ffmpeg.waitForFinished(30000) && ffmpeg.exitCode() == 0;
    };
    QVERIFY(clip("small.ts", "160x120", 20));
    QVERIFY(clip("square.ts", "240x240", 60));
    QFile playlist(server.dir() + QStringLiteral("/resize.m3u8"));
    QVERIFY(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n"
                   "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                   "#EXTINF:2.0,\nsmall.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:6.0,\nsquare.ts\n"
                   "#EXT-X-ENDLIST\n");
    playlist.close();
    TLiveOptions options;
    options.HardwareDevice = QStringLiteral("none");
    options.Address = server.httpUrl(QStringLiteral("resize.m3u8"));
    options.Kind = TLiveKind::Hls;
    const auto told = std::make_shared<Told>();
    const Playing session(options, told);
    session->SetViewSize({480, 480});
    Frames frames;
    // Most of the second clip's frames are decoded, and what shows is square.
    QTRY_VERIFY_WITH_TIMEOUT(
        (frames.Take(*session), session->DecodedFrames() >= 60 && frames.size == QSize(480, 480)),
        kBoundMs);
    const std::lock_guard lock(told->mutex);
    QVERIFY2(told->ended.load() == 0 || told->why.StatusCode != StreamFailure::kBadStreamStatus,
             qPrintable(told->why.Reason));
}

void TestLive::framesHaveTheStreamsColourToTheEdge_data()
{
    QTest::addColumn<QString>("size");
    QTest::addColumn<QString>("colorimetry");
    // Empty: the stream's own size.
    QTest::addColumn<QSize>("view");
    QTest::addColumn<QSize>("made");
    // libswscale's converter writes rows 8 pixels at a time: at 178 (2 past
    // a multiple of 16) a tight row keeps its last pixels unwritten.
    QTest::newRow("own size, 178 wide") << "178x100"
                                        << "bt601" << QSize() << QSize(178, 100);
    QTest::newRow("own size, full range") << "178x100"
                                          << "1:4:0:0" << QSize() << QSize(178, 100);
    // Fitted to 157 x 88, made a pixel narrower: an odd width costs thrice.
    QTest::newRow("scaled down, odd fit") << "320x180"
                                          << "bt601" << QSize(157, 100) << QSize(156, 88);
    QTest::newRow("scaled down, bt709") << "320x180"
                                        << "bt709" << QSize(157, 100) << QSize(156, 88);
    QTest::newRow("scaled down, full range") << "320x180"
                                             << "1:4:0:0" << QSize(160, 90) << QSize(160, 90);
}

// A frame is made in the stream's colours, as its colorimetry declares them,
// in every pixel up to the last column and row, whether made at the stream's
// own size or scaled down.
void TestLive::framesHaveTheStreamsColourToTheEdge()
{
    QFETCH(QString, size);
    QFETCH(QString, colorimetry);
    QFETCH(QSize, view);
    QFETCH(QSize, made);
    if (!RtspMissing().isEmpty())
        QSKIP(qPrintable(RtspMissing()));
    RtspPeer rtsp;
    QString error;
    QVERIFY2(rtsp.start({"--size", size, "--fps", "25", "--keyint", "10", "--colour", "3070c0",
                         "--colorimetry", colorimetry},
                        &error),
             qPrintable(error));
    // The colour as ffmpeg decodes the same stream: what the encoder made of
    // 30 70 C0 in these colours.
    QProcess ffmpeg;
    ffmpeg.start(FfmpegPeer::binary(),
                 {"-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", rtsp.url(),
                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    QVERIFY(ffmpeg.waitForFinished(kBoundMs));
    const QByteArray rgb = ffmpeg.readAllStandardOutput();
    QVERIFY2(rgb.size() >= 3, ffmpeg.readAllStandardError().constData());
    const QColor colour{int(quint8(rgb[0])), int(quint8(rgb[1])), int(quint8(rgb[2]))};
    TLiveOptions options;
    options.HardwareDevice = QStringLiteral("none");
    options.Address = rtsp.url();
    options.Kind = TLiveKind::Rtsp;
    const auto told = std::make_shared<Told>();
    const Playing session(options, told);
    session->SetViewSize(view);
    int frames = 0;
    QImage picture;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (std::optional<TLiveFrame> frame = session->Slot().Take()) {
                picture = frame->Picture;
                ++frames;
            }
            return frames >= 5;
        }(),
        kBoundMs);
    QCOMPARE(picture.size(), made);
    QCOMPARE(picture.format(), QImage::Format_RGB32);
    int worst = 0;
    QPoint where;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb pixel = picture.pixel(x, y);
            const int off = std::max({std::abs(qRed(pixel) - colour.red()),
                                      std::abs(qGreen(pixel) - colour.green()),
                                      std::abs(qBlue(pixel) - colour.blue())});
            if (off > worst) {
                worst = off;
                where = QPoint(x, y);
            }
        }
    }
    // Rounding apart. For this colour the wrong matrix is 6 off in a
    // channel, the wrong range 9, a pixel left unwritten most of 192.
    QVERIFY2(worst <= 4, qPrintable(QStringLiteral("%1 off at %2,%3: %4")
                                        .arg(worst)
                                        .arg(where.x())
                                        .arg(where.y())
                                        .arg(picture.pixel(where), 8, 16)));
}

void TestLive::oversizedPlaylistIsRefused()
{
    HlsPeer server;
    QString error;
    QVERIFY2(server.startServer(m_certificates, &error), qPrintable(error));
    QFile playlist(server.dir() + QStringLiteral("/endless.m3u8"));
    QVERIFY(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n");
    const QByteArray entry = "#EXTINF:1.0,\nsegment-with-a-long-name-0000000000.ts\n";
    for (qint64 written = 0; written < (6 << 20); written += entry.size())
        playlist.write(entry);
    playlist.close();
    TLiveOptions options;
    options.Address = server.httpUrl(QStringLiteral("endless.m3u8"));
    options.Kind = TLiveKind::Hls;
    const auto told = std::make_shared<Told>();
    const Playing session(options, told);
    QTRY_COMPARE_WITH_TIMEOUT(told->ended.load(), 1, kBoundMs);
    const std::lock_guard lock(told->mutex);
    QCOMPARE(told->why.StatusCode, StreamFailure::kBadStreamStatus);
    QCOMPARE(told->why.Reason, QStringLiteral("The stream's playlist is too large"));
}

void TestLive::abortEndsTheConnection()
{
    if (!RtspMissing().isEmpty())
        QSKIP(qPrintable(RtspMissing()));
    RtspPeer rtsp;
    QString error;
    QVERIFY2(rtsp.start({"--fps", "25"}, &error), qPrintable(error));
    const auto told = std::make_shared<Told>();
    TLiveOptions options;
    options.Address = rtsp.url();
    const Playing session(options, told);
    Frames frames;
    QTRY_VERIFY_WITH_TIMEOUT(frames.Take(*session) >= 1, kBoundMs);
    QCOMPARE(rtsp.clientsClosed(), 0);
    session->Abort();
    QTRY_COMPARE_WITH_TIMEOUT(rtsp.clientsClosed(), 1, kBoundMs);
    // Aborted, it tells nothing more.
    QCOMPARE(told->ended.load(), 0);
}

void TestLive::stalledServerEndsTheSession()
{
    if (!RtspMissing().isEmpty())
        QSKIP(qPrintable(RtspMissing()));
    RtspPeer rtsp;
    QString error;
    QVERIFY2(rtsp.start({"--fps", "25"}, &error), qPrintable(error));
    const auto told = std::make_shared<Told>();
    TLiveOptions options;
    options.Address = rtsp.url();
    options.StallTimeout = 1s;
    const Playing session(options, told);
    Frames frames;
    QTRY_VERIFY_WITH_TIMEOUT(frames.Take(*session) >= 1, kBoundMs);
    rtsp.freeze(true);
    QTRY_COMPARE_WITH_TIMEOUT(told->ended.load(), 1, kBoundMs);
    rtsp.freeze(false);
    const std::lock_guard lock(told->mutex);
    QCOMPARE(told->why.StatusCode, StreamFailure::kNoPictureStatus);
    QCOMPARE(told->why.Failure, THttpFailure::Network);
}

void TestLive::killedServerEndsTheSession()
{
    MjpegPeer mjpeg;
    QString error;
    QVERIFY2(mjpeg.start(&error), qPrintable(error));
    const auto told = std::make_shared<Told>();
    TLiveOptions options;
    options.Address = mjpeg.url();
    options.Kind = TLiveKind::Mjpeg;
    const Playing session(options, told);
    Frames frames;
    QTRY_VERIFY_WITH_TIMEOUT(frames.Take(*session) >= 1, kBoundMs);
    mjpeg.kill();
    QTRY_COMPARE_WITH_TIMEOUT(told->ended.load(), 1, kBoundMs);
    const std::lock_guard lock(told->mutex);
    QVERIFY2(told->why.Failed, qPrintable(told->why.Reason));
}

void TestLive::softwareWhenNoDeviceOpens_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("fromEnvironment");
    QTest::newRow("missing render node") << m_dir.filePath(QStringLiteral("renderD128")) << false;
    // A file that is there but no device: libva itself refuses it.
    QTest::newRow("not a device") << QStringLiteral("/dev/null") << false;
    QTest::newRow("named by the environment") << QStringLiteral("/dev/null") << true;
}

// The device is tried and does not open: the stream plays all the same,
// decoded by the processor, and nothing failed.
void TestLive::softwareWhenNoDeviceOpens()
{
    QFETCH(QString, device);
    QFETCH(bool, fromEnvironment);
    if (!RtspMissing().isEmpty())
        QSKIP(qPrintable(RtspMissing()));
    RtspPeer rtsp;
    QString error;
    QVERIFY2(rtsp.start({"--fps", "25"}, &error), qPrintable(error));
    TLiveOptions options;
    options.Address = rtsp.url();
    if (fromEnvironment)
        qputenv("ORLUMEN_VAAPI_DEVICE", device.toLocal8Bit());
    else
        options.HardwareDevice = device;
    QCOMPARE(TLiveSession::HardwareDeviceFor(options.HardwareDevice), device);
    const auto told = std::make_shared<Told>();
    const Playing session(options, told);
    qunsetenv("ORLUMEN_VAAPI_DEVICE");
    Frames frames;
    QTRY_VERIFY_WITH_TIMEOUT(frames.Take(*session) >= 5, kBoundMs);
    QCOMPARE(told->opened.load(), 1);
    QVERIFY(!told->hardware);
    QVERIFY(!session->Hardware());
    QCOMPARE(told->ended.load(), 0);
    session->Abort();
}

// A motion JPEG camera's still is the part it sent, byte for byte: kept
// pictures are the camera's own.
void TestLive::mjpegStillIsTheStreamsOwnPart()
{
    MjpegPeer mjpeg;
    QString error;
    QVERIFY2(mjpeg.start(&error), qPrintable(error));
    const auto told = std::make_shared<Told>();
    TLiveOptions options;
    options.Address = mjpeg.url();
    options.Kind = TLiveKind::Mjpeg;
    const Playing session(options, told);
    session->SetViewSize({160, 120});
    QByteArray part;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (std::optional<TLiveFrame> frame = session->Slot().Take())
                part = frame->Jpeg;
            return !part.isEmpty();
        }(),
        kBoundMs);
    QVERIFY(part.startsWith("\xFF\xD8"));
    QCOMPARE(QImage::fromData(part, "JPEG").size(), QSize(320, 240));
    session->RequestStill();
    QTRY_COMPARE_WITH_TIMEOUT(told->Stills(), 1, kBoundMs);
    QVERIFY(told->stills.first().startsWith("\xFF\xD8"));
    QCOMPARE(QImage::fromData(told->stills.first(), "JPEG").size(), QSize(320, 240));
    session->Abort();
}

QTEST_GUILESS_MAIN(TestLive)
void TestLive::mjpegLoginStaysWithItsServer_data()
{
    QTest::addColumn<bool>("challengeFirst");
    QTest::addColumn<bool>("targetChallenges");
    // Redirected before and after the login was asked for; the other server
    // asking for a login too, or sending its stream at once.
    QTest::newRow("redirect at once") << false << true;
    QTest::newRow("redirect after the login") << true << true;
    QTest::newRow("redirect after the login, target streams") << true << false;
}

void TestLive::mjpegLoginStaysWithItsServer()
{
    QFETCH(bool, challengeFirst);
    QFETCH(bool, targetChallenges);
    // The other server: another host of the loopback net, another port.
    ScriptedServer other;
    QVERIFY(other.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const QByteArray challenge = "HTTP/1.1 401 Unauthorized\r\n"
                                 "WWW-Authenticate: Basic realm=\"cam\"\r\n"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (targetChallenges) {
        other.addScript(ScriptedServer::answer(challenge));
    } else {
        QFile picture(QStringLiteral(TESTDATA_DIR "/photo-640x480.jpg"));
        QVERIFY(picture.open(QIODevice::ReadOnly));
        const QByteArray jpeg = picture.readAll();
        other.addScript(
            {ScriptedServer::waitRequest(),
             ScriptedServer::send("HTTP/1.1 200 OK\r\n"
                                  "Content-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n"),
             ScriptedServer::stream("--frame\r\nContent-Type: image/jpeg\r\n"
                                    "Content-Length: " +
                                    QByteArray::number(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n")});
    }
    ScriptedServer camera;
    QVERIFY(camera.listenLoopback());
    const QByteArray redirect =
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:" + QByteArray::number(other.port()) +
        "/stream.mjpg\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (challengeFirst)
        camera.addScript(ScriptedServer::answer(challenge));
    camera.addScript(ScriptedServer::answer(redirect));

    const auto told = std::make_shared<Told>();
    TLiveOptions options;
    options.Address =
        QStringLiteral("http://viewer:secret@127.0.0.1:%1/stream.mjpg").arg(camera.port());
    options.Kind = TLiveKind::Mjpeg;
    options.StallTimeout = 2s;
    {
        const Playing session(options, told);
        // Ended by the refused redirect, the other server's challenge or
        // its stream's stall; or frames from the other server.
        Frames frames;
        QTRY_VERIFY_WITH_TIMEOUT(told->ended.load() >= 1 || frames.Take(*session) >= 1, kBoundMs);
    }
    const QList<QByteArray> asked = camera.requests();
    QVERIFY(!asked.isEmpty());
    // libav follows the redirect itself: the other server is asked.
    QTRY_VERIFY_WITH_TIMEOUT(!other.requests().isEmpty(), kBoundMs);
    // The login is the camera's: it went there once asked for.
    if (challengeFirst)
        QTRY_VERIFY_WITH_TIMEOUT(camera.requests().size() >= 2 &&
                                     camera.requests().at(1).contains("Authorization: Basic"),
                                 kBoundMs);
    for (int i = 0; i < other.connectionCount(); ++i)
        QVERIFY2(!other.received(i).toLower().contains("authorization"),
                 other.received(i).constData());
    QVERIFY(!other.requests().join().contains("c2VjcmV0"));
}

#include "test_live.moc"
