// The stream grabber against real servers: GStreamer's RTSP server (H.264,
// H.265, Basic and Digest logins), nginx, and the faults cameras show: a
// server that dies, one that goes silent, answers that are no stream. (Live
// HLS is in test_streamhostile, which runs beside this one.)
#include <cmath>
#include <memory>
#include <optional>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "fetch/ESocketException.h"
#include "fetch/FailureWords.h"
#include "fetch/SplitAddress.h"
#include "stream/StreamAddress.h"
#include "stream/TStreamGrabber.h"
#include "stream/TStreamSession.h"
#include "tests/support/Process.h"
#include "tests/support/RealPeers.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TestCertificates.h"

using namespace std::chrono_literals;

namespace {

// Upper limit for one wait, not an expected duration: a wait returns as soon as its condition
// holds. It lies well above the timeouts under test (1500 ms in stalledServer, 2000 ms in
// keepOpen), so those run out first.
constexpr int kFetchBoundMs = 20000;
// A camera whose keyframes are far apart (100 s): a viewer waits until the
// test sends one (RtspPeer::keyframe).
const QStringList kRareKeyframes{QStringLiteral("--keyint"), QStringLiteral("1000")};

// How one fetch ended, with what was seen on the way.
struct Grab
{
    bool ended = false;
    // Counts calls of the callback, so that a second report for the same fetch shows as 2; ended
    // alone would hide it.
    int endings = 0;
    // Holds default values until ended is true.
    TFetchResult result;
    QByteArray jpeg;
    int connected = 0;
    // The received values in the order they arrived, from reports whose total was -1.
    QList<qint64> progress;
    // Set by a Progress signal of any total that arrives before the first Connected.
    bool progressBeforeConnected = false;
};

// Starts a fetch; the grab fills in as the grabber reports.
std::shared_ptr<Grab> StartFetch(TStreamGrabber& grabber, const QString& address)
{
    // Shared by the test and the callbacks, so either side may go first: destroyedDuringFetch
    // reads the grab after its grabber is gone.
    auto grab = std::make_shared<Grab>();
    auto body = std::make_shared<QByteArray>();
    // Context object of both connections. Deleting it cuts them, so a later fetch on the same
    // grabber does not add to this grab; keepOpen needs that to see connected at 1 for each of its
    // three fetches. As a child of the grabber it also goes when a fetch never ends.
    auto* watch = new QObject(&grabber);
    QObject::connect(&grabber, &TPictureSource::Connected, watch, [grab] { ++grab->connected; });
    QObject::connect(&grabber, &TPictureSource::Progress, watch,
                     [grab](qint64 received, qint64 total) {
                         if (grab->connected == 0)
                             grab->progressBeforeConnected = true;
                         // Reports with another total are left out, so a test that waits for this
                         // list to grow also checks that the total is given as -1.
                         if (total == -1)
                             grab->progress.append(received);
                     });
    // The signals are connected before this call, so nothing emitted from within Fetch() is
    // missed.
    grabber.Fetch(address, body, [grab, body, watch](const TFetchResult& result) {
        grab->ended = true;
        ++grab->endings;
        grab->result = result;
        // Taken at the moment of the ending; a later write to body would not change it.
        grab->jpeg = *body;
        watch->deleteLater();
    });
    return grab;
}

// Fetches one picture and waits, with a bound, for the end.
std::shared_ptr<Grab> Fetch(TStreamGrabber& grabber, const QString& address,
                            int boundMs = kFetchBoundMs)
{
    // A timeout is not reported from here. Callers have to check ended before they trust the
    // result, which otherwise still holds its defaults.
    const auto grab = StartFetch(grabber, address);
    (void)QTest::qWaitFor([&] { return grab->ended; }, boundMs);
    return grab;
}

// Text for a failed check. It copes with a grab that never ended, whose result would say nothing
// useful.
QString Describe(const Grab& grab)
{
    if (!grab.ended)
        return QStringLiteral("the fetch did not end");
    return QStringLiteral("failed %1, status %2, failure %3: %4")
        .arg(grab.result.Failed)
        .arg(grab.result.StatusCode)
        .arg(int(grab.result.Failure))
        .arg(grab.result.Reason);
}

// The picture as libjpeg's own djpeg decodes it, as RGB.
QImage Djpeg(const QByteArray& jpeg)
{
    // Without a file name djpeg reads the JPEG from its standard input and writes the picture to
    // its standard output.
    const ProcessRun run = RunProcess(QStringLiteral("djpeg"), {QStringLiteral("-ppm")}, {jpeg});
    // A JPEG that djpeg rejects gives a null image, which fails the callers' checks of size or
    // isNull().
    if (run.exitCode != 0)
        return {};
    // Psnr relies on this format: three bytes a pixel, in the order red, green, blue.
    return QImage::fromData(run.stdOut, "PPM").convertToFormat(QImage::Format_RGB888);
}

// Peak signal-to-noise ratio in decibels over all colour bytes; higher means closer. Both images
// must be RGB888. If every byte is off by 1, the mean square error is 1 and the result 48.1; if
// every byte is off by 10, it is 100 and the result 28.1.
double Psnr(const QImage& a, const QImage& b)
{
    // Pictures that cannot be compared score 0, below every threshold used here, and the loops
    // never read past the smaller one.
    if (a.size() != b.size() || a.isNull())
        return 0;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        // Rows are fetched one by one because QImage may pad each to a multiple of four bytes; the
        // inner loop stops at width * 3 and so leaves the padding out.
        const uchar* p = a.constScanLine(y);
        const uchar* q = b.constScanLine(y);
        for (int x = 0; x < a.width() * 3; ++x) {
            const double d = double(p[x]) - double(q[x]);
            sum += d * d;
        }
    }
    const double mse = sum / (double(a.width()) * a.height() * 3);
    // Identical pictures would divide by zero, so they get a fixed high score.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

// Qt Test calls initTestCase once and cleanup after every data row. A slot ending in _data fills
// the table for the slot of the same name, and the QFETCH names there must match its columns.
// Tests with a server declare it before the grabber, so the grabber is destroyed first, while its
// peer still exists.
class TestStreamGrabber : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void addressKinds_data();
    void addressKinds();
    void refusedAtOnce_data();
    void refusedAtOnce();

    void rtspPicture_data();
    void rtspPicture();
    void wrongPassword_data();
    void wrongPassword();
    void solidColour_data();
    void solidColour();
    void matchesFfmpegDecode_data();
    void matchesFfmpegDecode();

    void rtsps_data();
    void rtsps();

    void failures_data();
    void failures();
    void serverKilled();
    void stalledServer_data();
    void stalledServer();
    void abortEndsTheFetch();
    void destroyedDuringFetch();
    void keepOpen_data();
    void keepOpen();
    void progressWhileWaiting();

private:
    // A keyframe every keyint frames at 10 frames a second.
    bool startRtsp(RtspPeer& peer, QStringList arguments);
    // Returns the path of the clip, or an empty string if ffmpeg failed. An empty colorspace
    // leaves the colour matrix unstated.
    QString clip(const QString& codec, const QString& colorspace);

    // Holds the certificates and the encoded clips for the whole run and is removed together with
    // this object.
    QTemporaryDir m_dir;
    // Path without a trailing slash; users add their own.
    QString m_certificates;
};

void TestStreamGrabber::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_certificates = m_dir.filePath(QStringLiteral("certificates"));
    QVERIFY(QDir().mkpath(m_certificates));
    // An empty string means success. The rtsps test looks here for ca.crt and for the .crt and
    // .key files of localhost, self and other. A failure at this point keeps the other tests from
    // running.
    const QString error = MakeTestCertificates(m_certificates);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Runs when the test function has returned, so its grabber and servers are already destroyed and
// only threads that are winding down can remain.
void TestStreamGrabber::cleanup()
{
    // Whatever a test left running ends with the test: no session thread
    // outlives it for long.
    QVERIFY(TStreamSession::WaitForThreads(10s));
}

// Returns false after a warning with the cause, both when something the server needs is missing
// and when it does not start. Callers wrap it in QVERIFY, so a machine without the tools fails the
// test instead of skipping it.
bool TestStreamGrabber::startRtsp(RtspPeer& peer, QStringList arguments)
{
    const QString missing = RtspPeer::missing();
    if (!missing.isEmpty()) {
        qWarning("%s", qPrintable(missing));
        return false;
    }
    QString error;
    if (!peer.start(arguments, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

// A three-second test pattern clip with a keyframe every second, encoded once.
QString TestStreamGrabber::clip(const QString& codec, const QString& colorspace)
{
    // Both parameters are part of the name, so h264.ts and h264bt709.ts exist side by side and
    // neither is taken for the other.
    const QString path = m_dir.filePath(codec + colorspace + QStringLiteral(".ts"));
    if (QFile::exists(path))
        return path;
    // Every codec name other than h265 is encoded as H.264.
    const QString encoder =
        codec == QLatin1String("h265") ? QStringLiteral("libx265") : QStringLiteral("libx264");
    // The pattern without its colours: a 4:2:0 picture's sharp colour edges
    // come out differently from every decoder's chroma upsampling (ffmpeg's
    // and libjpeg's differ by far more than the JPEG's own loss); the colours
    // are checked by solidColour.
    QStringList arguments{"-nostdin",
                          "-loglevel",
                          "error",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=320x240:rate=10,hue=s=0",
                          "-t",
                          "3",
                          "-c:v",
                          encoder,
                          "-g",
                          "10",
                          "-pix_fmt",
                          "yuv420p",
                          "-x265-params",
                          "log-level=error"};
    // The arguments so far give 30 frames (3 s at 10 a second) with at most 10 from one keyframe
    // to the next, so there are at least three keyframes. matchesFfmpegDecode needs two or more.
    if (!colorspace.isEmpty())
        arguments << "-colorspace" << colorspace;
    arguments << "-f"
              << "mpegts" << path;
    const ProcessRun run = RunProcess(FfmpegPeer::binary(), arguments);
    return run.exitCode == 0 ? path : QString();
}

// The rows fix these rules: scheme and extension match in any letter case, .m3u8 counts only at
// the end of the path (not in query or host), and only under http or https. A query or fragment
// after the path does not disturb the match.
void TestStreamGrabber::addressKinds_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<TStreamKind>("kind");
    QTest::newRow("rtsp") << "rtsp://cam.example/live" << TStreamKind::Rtsp;
    QTest::newRow("rtsp with login") << "RTSP://u:p@cam.example:8554/x" << TStreamKind::Rtsp;
    QTest::newRow("rtsps") << "rtsps://cam.example/live" << TStreamKind::Rtsps;
    QTest::newRow("hls") << "http://cam.example/live/index.m3u8" << TStreamKind::Hls;
    QTest::newRow("hls https, query") << "https://cam.example/a.M3U8?token=1" << TStreamKind::Hls;
    QTest::newRow("hls with fragment") << "http://cam.example/a.m3u8#x" << TStreamKind::Hls;
    QTest::newRow("picture") << "http://cam.example/cam.jpg" << TStreamKind::None;
    QTest::newRow("m3u8 only in the query")
        << "http://cam.example/cam.jpg?x.m3u8" << TStreamKind::None;
    QTest::newRow("m3u8 as the host") << "http://cam.m3u8" << TStreamKind::None;
    QTest::newRow("no scheme") << "cam.example/live.m3u8" << TStreamKind::None;
    QTest::newRow("ftp playlist") << "ftp://cam.example/live.m3u8" << TStreamKind::None;
    QTest::newRow("file playlist") << "file:///tmp/live.m3u8" << TStreamKind::None;
}

void TestStreamGrabber::addressKinds()
{
    QFETCH(QString, address);
    QFETCH(TStreamKind, kind);
    QCOMPARE(StreamKindOf(address), kind);
    // The two functions must agree: an address is a stream exactly when it has a kind.
    QCOMPARE(IsStreamAddress(address), kind != TStreamKind::None);
}

// The socketError column says which exception is expected: ESocketException for true,
// EHttpException for false.
void TestStreamGrabber::refusedAtOnce_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("socketError");
    QTest::addColumn<QString>("reason");
    QTest::newRow("picture address")
        << "http://127.0.0.1/cam.jpg" << false << "This address is no stream";
    QTest::newRow("no host") << "rtsp:///stream" << true << "DNS lookup: invalid host name.";
    // RTSP requests are lines of text ended by CR LF, so this address would put a line of its own
    // into the request. Fetch() is expected to throw instead.
    QTest::newRow("control character") << "rtsp://127.0.0.1/a\r\nX-Injected: 1" << false
                                       << "Invalid address: it holds a control character";
}

// A refused address is reported by the exception alone: the callback must not run as well, and the
// grabber must stay free for another fetch.
void TestStreamGrabber::refusedAtOnce()
{
    QFETCH(QString, address);
    QFETCH(bool, socketError);
    QFETCH(QString, reason);
    TStreamGrabber grabber;
    bool called = false;
    try {
        grabber.Fetch(address, std::make_shared<QByteArray>(),
                      [&](const TFetchResult&) { called = true; });
        // Reached only if nothing was thrown.
        QFAIL("Fetch() took the address");
    } catch (const ESocketException& error) {
        // Which handler ran is itself part of the check, compared with the row's expectation.
        QVERIFY(socketError);
        QCOMPARE(error.message(), reason);
    } catch (const EHttpException& error) {
        QVERIFY(!socketError);
        QCOMPARE(error.message(), reason);
    }
    QVERIFY(!grabber.Busy());
    // Gives a callback that was queued before the throw the chance to run, so that the check after
    // it means something.
    QCoreApplication::processEvents();
    QVERIFY(!called);
}

// Builds six rows, each codec without a login, with Basic and with Digest. An empty auth shows as
// "no login" in the row's name.
void TestStreamGrabber::rtspPicture_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("auth");
    for (const char* codec : {"h264", "h265"}) {
        for (const char* auth : {"", "basic", "digest"}) {
            QTest::addRow("%s %s", codec, *auth ? auth : "no login")
                << QString::fromLatin1(codec) << QString::fromLatin1(auth);
        }
    }
}

void TestStreamGrabber::rtspPicture()
{
    QFETCH(QString, codec);
    QFETCH(QString, auth);
    QStringList arguments{"--codec", codec, "--size", "176x144"};
    QString login;
    if (!auth.isEmpty()) {
        arguments << "--user"
                  << "viewer"
                  << "--password"
                  << "s3cr:t pw"
                  << "--auth" << auth;
        // The password holds a colon and a space. The login therefore has to be split at its first
        // colon, into viewer and "s3cr:t pw", and the space has to survive the way through the
        // address.
        login = QStringLiteral("viewer:s3cr:t pw");
    }
    RtspPeer server;
    QVERIFY(startRtsp(server, arguments));
    TStreamGrabber grabber;
    const auto grab = Fetch(grabber, server.url(login));
    QVERIFY2(grab->ended && !grab->result.Failed, qPrintable(Describe(*grab) + server.output()));
    QCOMPARE(grab->endings, 1);
    // Success is reported as the HTTP status 200, although the stream is RTSP.
    QCOMPARE(grab->result.StatusCode, 200);
    QCOMPARE(grab->connected, 1);
    QVERIFY(!grab->progressBeforeConnected);
    QVERIFY(!grabber.Busy());
    const QImage picture = Djpeg(grab->jpeg);
    QCOMPARE(picture.size(), QSize(176, 144));
    // The server's stream runs before the client joins it, mid-GOP: the
    // picture is the keyframe's, colour bars, not a decoder's grey guess.
    // (The second bar is yellow, the last blue.)
    const QColor yellow = picture.pixelColor(176 * 3 / 14, 144 / 4);
    // There are seven bars of about 25 pixels (176 / 7). x = 176 * 3 / 14 = 37 is the middle of
    // the second bar, x = 176 * 13 / 14 = 163 that of the last, so blurred bar edges do not
    // matter. y = 36 lies in the upper part of the picture.
    const QColor blue = picture.pixelColor(176 * 13 / 14, 144 / 4);
    // The limits are loose because the video and the JPEG are both lossy, yet grey cannot pass:
    // its three channels are nearly equal, and here they must lie on both sides of the gap from 80
    // to 140.
    QVERIFY2(yellow.red() > 140 && yellow.green() > 140 && yellow.blue() < 80,
             qPrintable(yellow.name()));
    QVERIFY2(blue.blue() > 140 && blue.red() < 80, qPrintable(blue.name()));
}

void TestStreamGrabber::wrongPassword_data()
{
    QTest::addColumn<QString>("auth");
    QTest::newRow("basic") << "basic";
    QTest::newRow("digest") << "digest";
}

void TestStreamGrabber::wrongPassword()
{
    QFETCH(QString, auth);
    RtspPeer server;
    QVERIFY(startRtsp(server, {"--user", "viewer", "--password", "right", "--auth", auth}));
    TStreamGrabber grabber;
    const QString password = QStringLiteral("wr0ngPassw0rd");
    // Two logins the server must refuse: a wrong password, and a user name with no password at
    // all. Both must end in the same result, and the same grabber serves both.
    for (const QString& login : {QStringLiteral("viewer:") + password, QStringLiteral("viewer")}) {
        const auto grab = Fetch(grabber, server.url(login));
        QVERIFY2(grab->ended, qPrintable(login));
        QCOMPARE(grab->result.Failed, true);
        // The status is 404, not 401; only the Failure field tells a refused login from a stream
        // that was not found.
        QCOMPARE(grab->result.StatusCode, 404);
        QCOMPARE(grab->result.Failure, THttpFailure::Login);
        // Compared as a whole, which also shows that neither the user name nor the password gets
        // into the message.
        QCOMPARE(grab->result.Reason, QStringLiteral("The stream refused the login"));
        QVERIFY(grab->jpeg.isEmpty());
    }
}

void TestStreamGrabber::solidColour_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("colorimetry");
    QTest::newRow("h264 orange") << "h264" << QColor(0xe0, 0x80, 0x20) << "";
    QTest::newRow("h264 teal") << "h264" << QColor(0x20, 0x90, 0x90) << "";
    QTest::newRow("h265 violet") << "h265" << QColor(0x70, 0x30, 0xc0) << "";
    // HD colours: the JPEG's YCbCr means BT.601, so the picture goes through RGB.
    QTest::newRow("h264 orange, BT.709") << "h264" << QColor(0xe0, 0x80, 0x20) << "bt709";
    QTest::newRow("h265 teal, BT.709") << "h265" << QColor(0x20, 0x90, 0x90) << "bt709";
}

void TestStreamGrabber::solidColour()
{
    QFETCH(QString, codec);
    QFETCH(QColor, colour);
    QFETCH(QString, colorimetry);
    // name() gives "#e08020"; mid(1) drops the hash sign, so the server gets e08020.
    QStringList arguments{"--codec", codec, "--colour", colour.name().mid(1)};
    if (!colorimetry.isEmpty())
        arguments << "--colorimetry" << colorimetry;
    RtspPeer server;
    QVERIFY(startRtsp(server, arguments));
    TStreamGrabber grabber;
    const auto grab = Fetch(grabber, server.url());
    QVERIFY2(grab->ended && !grab->result.Failed, qPrintable(Describe(*grab)));
    const QImage picture = Djpeg(grab->jpeg);
    // A null image has no pixels to read, so this comes before the loop.
    QVERIFY(!picture.isNull());
    // Video and JPEG each round the colour through 8-bit YCbCr.
    for (const QPoint at : {QPoint(5, 5), picture.rect().center(), QPoint(150, 110)}) {
        const QColor seen = picture.pixelColor(at);
        // Orange (red 224) passes with a red of 218 to 230. BT.709 values read with the BT.601
        // matrix would give a red of about 215, so the tolerance covers rounding but still tells
        // the two matrices apart.
        QVERIFY2(std::abs(seen.red() - colour.red()) <= 6 &&
                     std::abs(seen.green() - colour.green()) <= 6 &&
                     std::abs(seen.blue() - colour.blue()) <= 6,
                 qPrintable(QStringLiteral("%1 at %2,%3, expected %4")
                                .arg(seen.name())
                                .arg(at.x())
                                .arg(at.y())
                                .arg(colour.name())));
    }
}

void TestStreamGrabber::matchesFfmpegDecode_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("colorspace");
    QTest::newRow("h264") << "h264"
                          << "";
    QTest::newRow("h265") << "h265"
                          << "";
    QTest::newRow("h264, BT.709 through RGB") << "h264"
                                              << "bt709";
}

void TestStreamGrabber::matchesFfmpegDecode()
{
    QFETCH(QString, codec);
    QFETCH(QString, colorspace);
    const QString file = clip(codec, colorspace);
    QVERIFY(!file.isEmpty());
    // ffmpeg's own decode of every keyframe of the clip, as RGB.
    const ProcessRun keyframes =
        RunProcess(FfmpegPeer::binary(),
                   {"-nostdin", "-loglevel", "error", "-i", file, "-vf", "select=eq(pict_type\\,I)",
                    "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    QCOMPARE(keyframes.exitCode, 0);
    // 230400 bytes: raw rgb24 has no header and no row padding, so the frames follow each other at
    // this distance.
    const qsizetype frameSize = 320 * 240 * 3;
    // At least two whole frames, because psnr.at(1) is read at the end.
    QVERIFY(keyframes.stdOut.size() >= 2 * frameSize);

    RtspPeer server;
    QVERIFY(startRtsp(server, {"--codec", codec, "--file", file}));
    TStreamGrabber grabber;
    const auto grab = Fetch(grabber, server.url());
    QVERIFY2(grab->ended && !grab->result.Failed, qPrintable(Describe(*grab) + server.output()));
    const QImage picture = Djpeg(grab->jpeg);
    QCOMPARE(picture.size(), QSize(320, 240));

    // The picture is one of the keyframes, and that one closely: the clip's
    // pattern moves, so the others differ.
    QList<double> psnr;
    for (qsizetype at = 0; at + frameSize <= keyframes.stdOut.size(); at += frameSize) {
        // The image borrows the bytes from keyframes.stdOut without a copy, so that array must
        // outlive it. The row length of 960 bytes is given because the data is packed.
        const QImage reference(reinterpret_cast<const uchar*>(keyframes.stdOut.constData() + at),
                               320, 240, 320 * 3, QImage::Format_RGB888);
        psnr.append(Psnr(picture, reference));
    }
    // Best match first, so first() is the keyframe the picture came from and at(1) the runner-up.
    std::sort(psnr.begin(), psnr.end(), std::greater<>());
    qInfo("PSNR against ffmpeg's keyframes: %s", qPrintable([&] {
              QStringList list;
              for (double value : std::as_const(psnr))
                  list << QString::number(value, 'f', 1);
              return list.join(QStringLiteral(", "));
          }()));
    // 40 dB is a mean square error of about 6.5, or some 2.5 levels a byte.
    QVERIFY2(psnr.first() >= 40, qPrintable(QString::number(psnr.first())));
    // The runner-up must have a mean square error above 65. This shows that the measure really
    // tells the keyframes apart and the good score is not one that any frame would reach.
    QVERIFY(psnr.at(1) < 30);
}

// Only the localhost certificate together with the test's own authority is expected to show a
// picture. The other rows change one of the two and must fail in the handshake.
void TestStreamGrabber::rtsps_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("trustTestAuthority");
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("shows");
    QTest::newRow("test authority") << "localhost" << true << "" << true;
    QTest::newRow("test authority, Digest login") << "localhost" << true << "digest" << true;
    QTest::newRow("self-signed") << "self" << true << "" << false;
    QTest::newRow("another host's") << "other" << true << "" << false;
    QTest::newRow("test authority, but the system's store") << "localhost" << false << "" << false;
}

void TestStreamGrabber::rtsps()
{
    QFETCH(QString, certificate);
    QFETCH(bool, trustTestAuthority);
    QFETCH(QString, login);
    QFETCH(bool, shows);
    // The certificate column is a file name without its ending; the key lies beside the
    // certificate.
    const QString base = m_certificates + u'/' + certificate;
    QStringList arguments{"--cert", base + ".crt", "--key", base + ".key"};
    if (!login.isEmpty())
        arguments << "--user"
                  << "viewer"
                  << "--password"
                  << "pw"
                  << "--auth" << login;
    RtspPeer server;
    QVERIFY(startRtsp(server, arguments));
    TStreamGrabber grabber;
    // In the row without this call the grabber checks against the system's store, which does not
    // know the test authority.
    if (trustTestAuthority)
        grabber.setCertificateAuthorities(m_certificates + QStringLiteral("/ca.crt"));
    // The peer hands out an rtsp address; only the scheme is exchanged, while login, host, port
    // and path stay.
    const QString address = server.url(login.isEmpty() ? QString() : QStringLiteral("viewer:pw"))
                                .replace(QStringLiteral("rtsp://"), QStringLiteral("rtsps://"));
    const auto grab = Fetch(grabber, address);
    QVERIFY2(grab->ended, qPrintable(server.output()));
    if (shows) {
        QVERIFY2(!grab->result.Failed, qPrintable(Describe(*grab) + server.output()));
        // Shows that the server does log this word when it is asked for the stream. Without this,
        // its absence in the failing rows would prove nothing.
        QVERIFY(server.output().contains(QStringLiteral("describe")));
        // The size the server sends when no --size is given.
        QCOMPARE(Djpeg(grab->jpeg).size(), QSize(160, 120));
        return;
    }
    QCOMPARE(grab->result.Failed, true);
    QCOMPARE(grab->result.Failure, THttpFailure::Certificate);
    QCOMPARE(grab->result.StatusCode, 404);
    // Only the start is compared; what follows names the particular cause.
    QVERIFY2(grab->result.Reason.startsWith(QStringLiteral("TLS handshake failed: ")),
             qPrintable(grab->result.Reason));
    // Nothing was asked over the connection: the handshake ended it.
    QVERIFY(!server.output().contains(QStringLiteral("describe")));
}

// The peer column picks the server that failures() sets up, and path is what is asked of it. In
// these rows 404 stands for a stream that cannot be reached or found, and 502 for a server that
// answered with something unusable.
void TestStreamGrabber::failures_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<THttpFailure>("failure");
    QTest::addColumn<QString>("reason");
    // What the user is told: no status of the grabber's own, no error numbers.
    QTest::addColumn<QString>("words");
    QTest::newRow("refused") << "refused"
                             << "/stream" << 404 << THttpFailure::Network
                             << "Cannot connect to the stream: Connection refused"
                             << "the connection was refused";
    QTest::newRow("rtsp, no such stream")
        << "rtsp"
        << "/nothing" << 404 << THttpFailure::Server << "The stream was not found"
        << "the stream was not found";
    QTest::newRow("rtsp, audio only")
        << "audio"
        << "/stream" << 502 << THttpFailure::Server << "The stream has no video"
        << "the stream has no video";
    // The same web server as in the rows below, but addressed with the rtsp scheme, so it gets a
    // request in a protocol it does not speak.
    QTest::newRow("rtsp at a web server")
        << "nginx-rtsp"
        << "/stream" << 502 << THttpFailure::Server << "This address is no stream"
        << "this address is no stream";
    QTest::newRow("hls, no such playlist")
        << "nginx"
        << "/missing.m3u8" << 404 << THttpFailure::Server << "The stream was not found"
        << "the stream was not found";
    QTest::newRow("hls, a web page")
        << "nginx"
        << "/page.m3u8" << 502 << THttpFailure::Server << "This address is no stream"
        << "this address is no stream";
    QTest::newRow("hls, a picture")
        << "nginx"
        << "/picture.m3u8" << 502 << THttpFailure::Server << "This address is no stream"
        << "this address is no stream";
    QTest::newRow("hls, a huge playlist")
        << "nginx"
        << "/huge.m3u8" << 502 << THttpFailure::Server << "The stream's playlist is too large"
        << "the stream's playlist is too large";
}

void TestStreamGrabber::failures()
{
    QFETCH(QString, peer);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(THttpFailure, failure);
    QFETCH(QString, reason);
    QFETCH(QString, words);

    // All three peers are declared out here, not in their branches, so that the chosen one lives
    // until the fetch has ended. Only the one that the row names is started.
    RefusingPort refusing;
    RtspPeer rtsp;
    HlsPeer web;
    QString address;
    if (peer == QLatin1String("refused")) {
        address = QStringLiteral("rtsp://127.0.0.1:%1%2").arg(refusing.port()).arg(path);
    } else if (peer == QLatin1String("rtsp") || peer == QLatin1String("audio")) {
        QVERIFY(startRtsp(rtsp, peer == QLatin1String("audio") ? QStringList{"--audio-only"}
                                                               : QStringList{}));
        address = QStringLiteral("rtsp://127.0.0.1:%1%2").arg(rtsp.port()).arg(path);
    } else {
        QString error;
        QVERIFY2(web.startServer(m_certificates, &error), qPrintable(error));
        // By its address this page is an HLS stream (StreamKindOf goes by the ending), so only the
        // content can give it away. The picture below works the same way.
        QFile page(web.dir() + QStringLiteral("/page.m3u8"));
        QVERIFY(page.open(QIODevice::WriteOnly));
        page.write("<!DOCTYPE html><html><body>Camera</body></html>\n");
        // Closing writes out what is still buffered, so the server sends the whole file.
        page.close();
        QVERIFY(QFile::copy(QStringLiteral(TESTDATA_DIR "/photo-640x480.jpg"),
                            web.dir() + QStringLiteral("/picture.m3u8")));
        // Six megabytes of entries: libav would keep them all.
        QFile huge(web.dir() + QStringLiteral("/huge.m3u8"));
        QVERIFY(huge.open(QIODevice::WriteOnly));
        huge.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n");
        // An entry is 22 bytes, so the division gives 285975 repeats, 6291450 bytes in all.
        const QByteArray entry = "#EXTINF:1,\nsegment.ts\n";
        huge.write(entry.repeated(6 * 1024 * 1024 / entry.size()));
        huge.close();
        // httpUrl() takes the name without the leading slash: "/page.m3u8" becomes "page.m3u8".
        address = web.httpUrl(path.mid(1));
        if (peer == QLatin1String("nginx-rtsp"))
            address.replace(QStringLiteral("http://"), QStringLiteral("rtsp://"));
    }

    TStreamGrabber grabber;
    const auto grab = Fetch(grabber, address);
    QVERIFY2(grab->ended, qPrintable(address));
    QVERIFY2(grab->result.Failed, qPrintable(Describe(*grab)));
    QCOMPARE(grab->result.Reason, reason);
    QCOMPARE(grab->result.StatusCode, status);
    QCOMPARE(grab->result.Failure, failure);
    QVERIFY(grab->result.Stream);
    // The same result in the user's words. The connection failure loses its technical beginning,
    // as in "the connection was refused".
    QCOMPARE(FailureWords(grab->result, SplitAddress(address).Host), words);
    QCOMPARE(grab->endings, 1);
    QVERIFY(grab->jpeg.isEmpty());
}

void TestStreamGrabber::serverKilled()
{
    // Keyframes far apart: a viewer waits until the test sends one.
    RtspPeer server;
    // With the next keyframe up to 100 s away, the fetch cannot finish before the server is
    // killed.
    QVERIFY(startRtsp(server, kRareKeyframes));
    TStreamGrabber grabber;
    const auto waiting = StartFetch(grabber, server.url());
    // Connected comes before there is a picture, so from here on the fetch is waiting in an open
    // stream. Killing the server earlier would test a failed connection instead.
    QTRY_COMPARE_WITH_TIMEOUT(waiting->connected, 1, kFetchBoundMs);
    server.kill();
    QTRY_VERIFY_WITH_TIMEOUT(waiting->ended, kFetchBoundMs);
    QCOMPARE(waiting->result.Failed, true);
    QCOMPARE(waiting->result.Failure, THttpFailure::Network);
    QCOMPARE(waiting->result.StatusCode, 404);
    QCOMPARE(waiting->result.Reason, QStringLiteral("The stream broke off"));

    // While it is away: a network failure, retried by the cycle.
    const auto away = Fetch(grabber, server.url());
    QCOMPARE(away->result.Failed, true);
    QCOMPARE(away->result.Failure, THttpFailure::Network);
    // Differs from the reason above: a stream lost in the middle "broke off", while a server that
    // is gone refuses the connection.
    QCOMPARE(away->result.Reason,
             QStringLiteral("Cannot connect to the stream: Connection refused"));

    QString error;
    QVERIFY2(server.restart(&error), qPrintable(error));
    const auto back = StartFetch(grabber, server.url());
    QTRY_COMPARE_WITH_TIMEOUT(back->connected, 1, kFetchBoundMs);
    // Sent only once the viewer is connected. A keyframe sent earlier could pass before it joined,
    // and the next regular one may come long after the 20 s bound.
    server.keyframe();
    QTRY_VERIFY_WITH_TIMEOUT(back->ended, kFetchBoundMs);
    QVERIFY2(!back->result.Failed, qPrintable(Describe(*back)));
    QVERIFY(!Djpeg(back->jpeg).isNull());
}

void TestStreamGrabber::stalledServer_data()
{
    QTest::addColumn<bool>("whileWaiting");
    QTest::newRow("before it answers") << false;
    QTest::newRow("while waiting for a keyframe") << true;
}

void TestStreamGrabber::stalledServer()
{
    QFETCH(bool, whileWaiting);
    RtspPeer server;
    QVERIFY(startRtsp(server, kRareKeyframes));
    // Wakes the server on every way out, including a failed check. Declared after the server, so
    // it runs before the server is destroyed.
    auto resume = qScopeGuard([&] { server.freeze(false); });
    TStreamGrabber grabber;
    // Far below kFetchBoundMs, so it is the grabber's own timeout that ends the fetch and not the
    // test's.
    grabber.setIdleTimeout(1500ms);
    if (!whileWaiting)
        server.freeze(true);
    const auto grab = StartFetch(grabber, server.url());
    if (whileWaiting) {
        QTRY_COMPARE_WITH_TIMEOUT(grab->connected, 1, kFetchBoundMs);
        server.freeze(true);
    }
    QTRY_VERIFY_WITH_TIMEOUT(grab->ended, kFetchBoundMs);
    QCOMPARE(grab->result.Failed, true);
    // Silence gets 504, unlike the 404 of a refused or broken connection in serverKilled, though
    // the Failure is Network in both.
    QCOMPARE(grab->result.StatusCode, 504);
    QCOMPARE(grab->result.Failure, THttpFailure::Network);
    QCOMPARE(grab->result.Reason, QStringLiteral("No picture from the stream for 1500 ms"));
    // A server frozen from the start must not count as connected; one frozen later has been
    // reported exactly once.
    QCOMPARE(grab->connected, whileWaiting ? 1 : 0);
}

void TestStreamGrabber::abortEndsTheFetch()
{
    RtspPeer server;
    QVERIFY(startRtsp(server, kRareKeyframes));
    TStreamGrabber grabber;
    const auto grab = StartFetch(grabber, server.url());
    QTRY_COMPARE_WITH_TIMEOUT(grab->connected, 1, kFetchBoundMs);
    grabber.Abort();
    // Abort() frees the grabber at once but does not call the callback itself. The ending arrives
    // later through the event loop, so callers must expect it after Abort() has returned.
    QVERIFY(!grab->ended);
    QVERIFY(!grabber.Busy());
    QTRY_VERIFY(grab->ended);
    QCOMPARE(grab->result.Failure, THttpFailure::Aborted);
    QCOMPARE(grab->result.Reason, QStringLiteral("Connection aborted on request"));
    QVERIFY(grab->jpeg.isEmpty());
    // The stream is really closed, and nothing more comes, even with a
    // keyframe on its way.
    QTRY_COMPARE_WITH_TIMEOUT(server.clientsClosed(), 1, kFetchBoundMs);
    server.keyframe();
    // Once the threads have finished, whatever they posted is in the queue. Processing it
    // afterwards would bring out a late second ending.
    QVERIFY(TStreamSession::WaitForThreads(10s));
    QCoreApplication::processEvents();
    QCOMPARE(grab->endings, 1);
    // An Abort() with no fetch running must leave the grabber usable, as the next fetch shows.
    grabber.Abort();

    // The grabber takes the next fetch at once.
    const auto next = StartFetch(grabber, server.url());
    QTRY_COMPARE_WITH_TIMEOUT(next->connected, 1, kFetchBoundMs);
    server.keyframe();
    QTRY_VERIFY_WITH_TIMEOUT(next->ended, kFetchBoundMs);
    QVERIFY2(!next->result.Failed, qPrintable(Describe(*next)));
}

void TestStreamGrabber::destroyedDuringFetch()
{
    RtspPeer server;
    QVERIFY(startRtsp(server, kRareKeyframes));
    // On the heap so that the test can destroy it in the middle of a fetch.
    auto grabber = std::make_unique<TStreamGrabber>();
    const auto grab = StartFetch(*grabber, server.url());
    QTRY_COMPARE_WITH_TIMEOUT(grab->connected, 1, kFetchBoundMs);
    grabber.reset();
    QTRY_COMPARE_WITH_TIMEOUT(server.clientsClosed(), 1, kFetchBoundMs);
    QVERIFY(TStreamSession::WaitForThreads(10s));
    // Delivers anything still queued for the destroyed grabber before the last check.
    QCoreApplication::processEvents();
    // Destroying the grabber drops the callback, unlike Abort(), which still reports an ending.
    QVERIFY(!grab->ended);
}

// The sessions column is the number of connections the server should see for three pictures: one
// each with a keep time of 0, a single shared one otherwise.
void TestStreamGrabber::keepOpen_data()
{
    QTest::addColumn<int>("keepMs");
    QTest::addColumn<int>("sessions");
    QTest::addColumn<bool>("lingerEnds");
    QTest::newRow("a stream per picture") << 0 << 3 << false;
    QTest::newRow("kept open") << 60000 << 1 << false;
    QTest::newRow("kept open, closed when the linger runs out") << 2000 << 1 << true;
}

void TestStreamGrabber::keepOpen()
{
    QFETCH(int, keepMs);
    QFETCH(int, sessions);
    QFETCH(bool, lingerEnds);
    RtspPeer server;
    // Five frames at 10 a second make a keyframe every half second, so the next picture comes well
    // within the 2000 ms linger and the kept stream is not closed between fetches.
    QVERIFY(startRtsp(server, {"--keyint", "5"}));
    TStreamGrabber grabber;
    grabber.setKeepOpen(std::chrono::milliseconds(keepMs));
    QList<QByteArray> pictures;
    for (int i = 0; i < 3; ++i) {
        const auto grab = Fetch(grabber, server.url());
        QVERIFY2(grab->ended && !grab->result.Failed, qPrintable(Describe(*grab)));
        // Connected is reported once for every fetch, also when the picture comes from a stream
        // that was already open.
        QCOMPARE(grab->connected, 1);
        QVERIFY(!Djpeg(grab->jpeg).isNull());
        pictures.append(grab->jpeg);
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.clientsConnected(), sessions, kFetchBoundMs);
    if (lingerEnds) {
        // Nobody asks again: the stream closes by itself.
        QTRY_COMPARE_WITH_TIMEOUT(server.clientsClosed(), sessions, kFetchBoundMs);
        QVERIFY(TStreamSession::WaitForThreads(10s));
        return;
    }
    // A kept stream closes when the grabber is told to stop.
    grabber.Abort();
    // Counts all sessions of the row, so for a stream per picture this also checks that none of
    // the three stays open.
    QTRY_COMPARE_WITH_TIMEOUT(server.clientsClosed(), sessions, kFetchBoundMs);
}

void TestStreamGrabber::progressWhileWaiting()
{
    RtspPeer server;
    QVERIFY(startRtsp(server, kRareKeyframes));
    TStreamGrabber grabber;
    const auto grab = StartFetch(grabber, server.url());
    // Two reports must come before any keyframe was sent on request: data that yields no picture
    // yet still counts as progress.
    QTRY_VERIFY_WITH_TIMEOUT(grab->progress.size() >= 2, kFetchBoundMs);
    QVERIFY(!grab->ended);
    server.keyframe();
    QTRY_VERIFY_WITH_TIMEOUT(grab->ended, kFetchBoundMs);
    QVERIFY2(!grab->result.Failed, qPrintable(Describe(*grab)));
    QVERIFY(!grab->progressBeforeConnected);
    // The values are a running total and not the size of each step, so they may repeat but never
    // fall. With the next check, all of them are above zero.
    QVERIFY(std::is_sorted(grab->progress.cbegin(), grab->progress.cend()));
    QVERIFY(grab->progress.first() > 0);
}

// Runs with a QCoreApplication, so no display is needed; QImage and QColor work without one. The
// moc output is included below because a class with Q_OBJECT is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestStreamGrabber)
#include "test_streamgrabber.moc"
