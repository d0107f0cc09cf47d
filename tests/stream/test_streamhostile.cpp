// The stream grabber against servers as cameras and hostile hosts run them,
// and live HLS written by ffmpeg and served by nginx over HTTP and HTTPS:
// scripted RTSP and HTTP answers (redirects, refusals, connections cut short)
// and real servers in shapes the plain grabber tests do not take (UDP only,
// intra refresh, codecs no camera sends, damaged and huge pictures, keyframes
// far apart). Each row says what the user sees and checks what went where.
#include <memory>
#include <optional>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QBuffer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "fetch/EHttpException.h"
#include "fetch/TFetchCycle.h"
#include "stream/TCameraSource.h"
#include "stream/TStreamGrabber.h"
#include "stream/TStreamSession.h"
#include "tests/support/Process.h"
#include "tests/support/RealPeers.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/StreamClips.h"
#include "tests/support/TestCertificates.h"

using namespace std::chrono_literals;

namespace {

constexpr int kFetchBoundMs = 20000;

struct Grab
{
    int connected = 0;
    bool ended = false;
    TFetchResult result;
    QByteArray jpeg;
};

std::shared_ptr<Grab> StartFetch(TPictureSource& source, const QString& address)
{
    auto grab = std::make_shared<Grab>();
    auto body = std::make_shared<QByteArray>();
    auto* watch = new QObject(&source);
    QObject::connect(&source, &TPictureSource::Connected, watch, [grab] { ++grab->connected; });
    source.Fetch(address, body, [grab, body, watch](const TFetchResult& result) {
        grab->ended = true;
        grab->result = result;
        grab->jpeg = *body;
        watch->deleteLater();
    });
    return grab;
}

std::shared_ptr<Grab> Fetch(TPictureSource& source, const QString& address)
{
    const auto grab = StartFetch(source, address);
    (void)QTest::qWaitFor([&] { return grab->ended; }, kFetchBoundMs);
    return grab;
}

// The picture as libjpeg's own djpeg decodes it.
QImage Djpeg(const QByteArray& jpeg)
{
    const ProcessRun run = RunProcess(QStringLiteral("djpeg"), {QStringLiteral("-ppm")}, {jpeg});
    if (run.exitCode != 0)
        return {};
    return QImage::fromData(run.stdOut, "PPM");
}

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

// An RTSP exchange: the answer to each request of one connection in turn,
// then the connection stays open (or closes, when closing).
ScriptedServer::Script Rtsp(const QList<QByteArray>& answers, bool closing = false)
{
    ScriptedServer::Script script;
    for (int i = 0; i < answers.size(); ++i) {
        script.append(ScriptedServer::waitRequest(i + 1));
        script.append(ScriptedServer::send(answers.at(i)));
    }
    script.append(closing ? ScriptedServer::close() : ScriptedServer::hold());
    return script;
}

QByteArray Options()
{
    return "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
}

QByteArray Moved(const QString& location)
{
    return "RTSP/1.0 302 Moved Temporarily\r\nLocation: " + location.toUtf8() + "\r\n\r\n";
}

QByteArray Challenge()
{
    return "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
}

QByteArray Described()
{
    const QByteArray sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=control:track1\r\n";
    return "RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: " +
           QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp;
}

QByteArray SetUp()
{
    return "RTSP/1.0 200 OK\r\nSession: 12345678\r\nTransport: RTP/AVP/TCP;unicast;"
           "interleaved=0-1\r\n\r\n";
}

// The picture's size, from the JPEG's header alone.
QSize JpegSize(const QByteArray& jpeg)
{
    QBuffer buffer;
    buffer.setData(jpeg);
    QImageReader reader(&buffer, "jpeg");
    return reader.size();
}

// A SMPTE bar picture, not a grey one: error concealment and a decoder
// joined at the wrong place give grey or smeared pictures.
bool ShowsColourBars(const QByteArray& jpeg)
{
    const QImage picture = QImage::fromData(jpeg).convertToFormat(QImage::Format_RGB888);
    if (picture.isNull())
        return false;
    // The second bar is yellow, the sixth red, the seventh blue.
    const int y = picture.height() / 4;
    const QColor yellow = picture.pixelColor(picture.width() * 3 / 14, y);
    const QColor blue = picture.pixelColor(picture.width() * 13 / 14, y);
    return yellow.red() > 140 && yellow.green() > 140 && yellow.blue() < 80 && blue.blue() > 140 &&
           blue.red() < 80;
}

// A fetch cycle's host that writes down what it is told.
struct EventHost : TFetchHost
{
    QString Address;
    QStringList Events;
    QByteArray Shown;
    QString ImageAddress() const override { return Address; }
    int RefreshRate() const override { return 0; }
    void Connecting(const QString&) override {}
    void Progress(qint64, qint64) override {}
    void ShowPicture(const TArrivedPicture& picture, const TShowTicket& ticket) override
    {
        Events << QStringLiteral("show");
        Shown = picture.Bytes;
        ticket.Done(std::nullopt);
    }
    void DecodeFailed(const QString& message) override { Events << message; }
    void Ready() override { Events << QStringLiteral("ready"); }
    void WaitingForKeyframe() override { Events << QStringLiteral("waiting"); }
    void Failed(const TFetchResult& failure) override
    {
        Events << QStringLiteral("failed %1 %2").arg(failure.StatusCode).arg(failure.Reason);
    }
    void Stopped() override {}
};

} // namespace

class TestStreamHostile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void defaults();
    void refusedSchemes_data();
    void refusedSchemes();
    void hostileServers_data();
    void hostileServers();
    void playlistForgotten();
    void keptStreamPaced();
    void endlessFrameIsCut();
    void cycleWaitsForALateKeyframe();
    void playlistAnswerGetsTheStreamsDeadline();
    void masterPlaylist_data();
    void masterPlaylist();
    void hls_data();
    void hls();
    void hlsCertificates_data();
    void hlsCertificates();

private:
    bool encode(const QString& path, const QStringList& arguments);

    QTemporaryDir m_dir;
    QString m_certificates;
};

void TestStreamHostile::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_certificates = m_dir.filePath(QStringLiteral("certificates"));
    QVERIFY(QDir().mkpath(m_certificates));
    const QString error = MakeTestCertificates(m_certificates);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestStreamHostile::cleanup()
{
    QVERIFY(TStreamSession::WaitForThreads(10s));
}

bool TestStreamHostile::encode(const QString& path, const QStringList& arguments)
{
    QStringList all{"-nostdin", "-loglevel", "error", "-y"};
    all << arguments << path;
    const ProcessRun run = RunProcess(FfmpegPeer::binary(), all);
    if (run.exitCode != 0)
        qWarning("%s", qPrintable(run.err));
    return run.exitCode == 0;
}

void TestStreamHostile::defaults()
{
    // What a camera waits for before it is given up, as the HTTP client's
    // idle time-out is pinned.
    TStreamGrabber grabber;
    QCOMPARE(grabber.IdleTimeout(), 30000ms);
    QCOMPARE(grabber.KeepOpen(), 6000ms);
    QCOMPARE(grabber.KeyframeWait(), 120000ms);
    QCOMPARE(TStreamSession::kMaxRedirects, 20);
}

void TestStreamHostile::refusedSchemes_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("rtspt") << "rtspt";
    QTest::newRow("rtmp") << "rtmp";
    QTest::newRow("ftp") << "ftp";
    QTest::newRow("file") << "file";
}

void TestStreamHostile::refusedSchemes()
{
    QFETCH(QString, scheme);
    ScriptedServer server;
    server.addScript(ScriptedServer::answer("HTTP/1.0 503 Service Unavailable\r\n\r\n"));
    QVERIFY(server.listenLoopback());
    TCameraSource source;
    const QString address = QStringLiteral("%1://127.0.0.1:%2/cam").arg(scheme).arg(server.port());
    try {
        source.Fetch(address, std::make_shared<QByteArray>(), [](const TFetchResult&) {});
        QFAIL("the address was taken");
    } catch (const EHttpException& error) {
        QCOMPARE(error.ErrorCode(), 404);
        QCOMPARE(error.message(),
                 QStringLiteral("Cannot fetch %1:// addresses; this program fetches http://, "
                                "https:// (pictures, MJPEG, HLS .m3u8), rtsp:// and rtsps://")
                     .arg(scheme));
    }
    QVERIFY(!source.Busy());
    QTest::qWait(50);
    QCOMPARE(server.connectionCount(), 0);
}

void TestStreamHostile::hostileServers_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("status");
    QTest::addColumn<THttpFailure>("failure");
    QTest::addColumn<QString>("reason");

    const auto network = THttpFailure::Network;
    const auto server = THttpFailure::Server;
    const auto login = THttpFailure::Login;
    QTest::newRow("redirect to another host: no login there")
        << "redirect other host" << 404 << login << "The stream refused the login";
    QTest::newRow("redirect on the same server keeps the login")
        << "redirect same server" << 404 << login << "The stream refused the login";
    QTest::newRow("rtsps redirected to plain rtsp")
        << "redirect out of tls" << 302 << server
        << "Redirect refused: the stream moved from rtsps:// to unencrypted rtsp://";
    QTest::newRow("redirect to itself without end")
        << "redirect loop" << 302 << server << "Too many redirects";
    QTest::newRow("server closes at once")
        << "closes" << 404 << network << "The stream's server closed the connection";
    QTest::newRow("server cuts the wait for PLAY")
        << "play cut" << 404 << network << "The stream's server closed the connection";
    QTest::newRow("rtsp refusal phrase with the login")
        << "rtsp phrase" << 403 << server
        << "The stream's server answered 403 Denied for viewer:***";
    QTest::newRow("hls refusal phrase with the login")
        << "hls phrase" << 403 << server
        << "The stream's server answered 403 Denied for viewer:***";
    QTest::newRow("rtsp server offering only udp")
        << "udp only" << 200 << server << "OK (RTSP over UDP)";
    QTest::newRow("intra refresh, no keyframe after the first")
        << "intra refresh" << 200 << server << "OK";
    QTest::newRow("keyframe later than the idle time-out")
        << "late keyframe" << 200 << server << "OK";
    QTest::newRow("delivering, but no keyframe at all")
        << "no keyframe" << 504 << network << "No keyframe from the stream for 3 seconds";
    QTest::newRow("hls in mpeg-2")
        << "mpeg2" << 502 << server << "The stream's video format (mpeg2video) is not supported";
    QTest::newRow("hls with damaged keyframes")
        << "damaged" << 502 << server << "The stream's picture was damaged";
    QTest::newRow("hls of 10000x10000") << "huge picture" << 200 << server << "OK";
}

void TestStreamHostile::hostileServers()
{
    QFETCH(QString, scenario);
    QFETCH(int, status);
    QFETCH(THttpFailure, failure);
    QFETCH(QString, reason);

    ScriptedServer first;
    ScriptedServer second;
    RtspPeer rtsp;
    HlsPeer web;
    TStreamGrabber grabber;
    QString address;
    QString error;
    // Checked once the fetch has ended: what went where.
    std::function<void()> check = [] {};
    const QString secret = QStringLiteral("s3cret");

    if (scenario.startsWith(QLatin1String("redirect"))) {
        const bool tls = scenario == QLatin1String("redirect out of tls");
        if (tls) {
            QFile certificate(m_certificates + QStringLiteral("/localhost.crt"));
            QFile key(m_certificates + QStringLiteral("/localhost.key"));
            QVERIFY(certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
            first.setTls(QSslCertificate(certificate.readAll()), QSslKey(key.readAll(), QSsl::Ec));
            grabber.setCertificateAuthorities(m_certificates + QStringLiteral("/ca.crt"));
        }
        QVERIFY(first.listenLoopback());
        const quint16 port = first.port();
        // The other host on the same port: only the host differs.
        QVERIFY(second.listen(QHostAddress(QStringLiteral("127.0.0.2")), port));
        second.addScript(Rtsp({Challenge(), Challenge(), Challenge()}, true));
        const QString own = QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(port);
        const QString other = QStringLiteral("rtsp://127.0.0.2:%1/cam").arg(port);
        address = QStringLiteral("%1://viewer:%2@127.0.0.1:%3/cam")
                      .arg(tls ? "rtsps" : "rtsp")
                      .arg(secret)
                      .arg(port);
        if (scenario == QLatin1String("redirect other host") || tls) {
            first.addScript(Rtsp({Options(), Moved(other)}));
            check = [&first, &second, tls] {
                QCOMPARE(first.connectionCount(), 1);
                if (tls) {
                    // Nothing went out of TLS, not even a connection.
                    QCOMPARE(second.connectionCount(), 0);
                    return;
                }
                // Asked there, and without the login.
                QVERIFY(!second.requests().isEmpty());
                for (const QByteArray& request : second.requests())
                    QVERIFY2(!request.contains("Authorization"), request);
            };
        } else if (scenario == QLatin1String("redirect same server")) {
            first.addScript(Rtsp({Options(), Moved(own + QStringLiteral("2"))}));
            first.addScript(Rtsp({Challenge(), Challenge(), Challenge()}, true));
            check = [&first, &second] {
                const QList<QByteArray> requests = first.requests();
                QVERIFY(requests.size() >= 2);
                QVERIFY2(!requests.first().contains("Authorization"), requests.first());
                QVERIFY2(requests.last().contains("Authorization: Basic dmlld2VyOnMzY3JldA=="),
                         requests.last());
                QCOMPARE(second.connectionCount(), 0);
            };
        } else {
            grabber.setIdleTimeout(5s);
            first.addScript(Rtsp({Options(), Moved(own)}));
            check = [&first] {
                // The first request and twenty redirects, then no more.
                QCOMPARE(first.connectionCount(), 1 + TStreamSession::kMaxRedirects);
                QCOMPARE(first.requests().size(), 1 + TStreamSession::kMaxRedirects);
            };
        }
    } else if (scenario == QLatin1String("closes")) {
        first.addScript({ScriptedServer::waitRequest(), ScriptedServer::close()});
        QVERIFY(first.listenLoopback());
        address = QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(first.port());
    } else if (scenario == QLatin1String("play cut")) {
        // PLAY is asked, and the server closes instead of answering.
        first.addScript({ScriptedServer::waitRequest(1), ScriptedServer::send(Options()),
                         ScriptedServer::waitRequest(2), ScriptedServer::send(Described()),
                         ScriptedServer::waitRequest(3), ScriptedServer::send(SetUp()),
                         ScriptedServer::waitRequest(4), ScriptedServer::close()});
        QVERIFY(first.listenLoopback());
        address = QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(first.port());
        check = [&first] {
            QCOMPARE(first.connectionCount(), 1);
            QVERIFY2(first.received(0).contains("PLAY "), first.received(0));
        };
    } else if (scenario == QLatin1String("rtsp phrase")) {
        first.addScript(Rtsp(
            {Options(), "RTSP/1.0 403 Denied for viewer:" + secret.toUtf8() + "\r\n\r\n"}, true));
        QVERIFY(first.listenLoopback());
        address = QStringLiteral("rtsp://viewer:%1@127.0.0.1:%2/cam").arg(secret).arg(first.port());
    } else if (scenario == QLatin1String("hls phrase")) {
        first.addScript(ScriptedServer::answer("HTTP/1.1 403 Denied for viewer:" + secret.toUtf8() +
                                               "\r\nContent-Length: 0\r\n\r\n"));
        QVERIFY(first.listenLoopback());
        address =
            QStringLiteral("http://viewer:%1@127.0.0.1:%2/live.m3u8").arg(secret).arg(first.port());
    } else if (scenario == QLatin1String("udp only") ||
               scenario == QLatin1String("intra refresh") ||
               scenario.endsWith(QLatin1String("keyframe"))) {
        QStringList arguments{"--size", "320x240"};
        if (scenario == QLatin1String("udp only"))
            arguments << "--protocols"
                      << "udp";
        if (scenario == QLatin1String("intra refresh"))
            arguments << "--intra-refresh"
                      << "--keyint"
                      << "20";
        if (scenario.endsWith(QLatin1String("keyframe")))
            arguments << "--keyint"
                      << "1000";
        const QString missing = RtspPeer::missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY2(rtsp.start(arguments, &error), qPrintable(error));
        address = rtsp.url();
        grabber.setIdleTimeout(1500ms);
        grabber.setKeyframeWait(3s);
        if (scenario != QLatin1String("no keyframe"))
            grabber.setKeyframeWait(20s);
        if (scenario.endsWith(QLatin1String("keyframe")))
            grabber.setKeyframeNotice(500ms);
    } else {
        QVERIFY2(web.startServer(m_certificates, &error), qPrintable(error));
        const QString dir = web.dir();
        QStringList arguments{"-f", "lavfi"};
        if (scenario == QLatin1String("mpeg2"))
            arguments << "-i"
                      << "testsrc2=size=160x120:rate=10"
                      << "-t"
                      << "2"
                      << "-c:v"
                      << "mpeg2video";
        else if (scenario == QLatin1String("damaged")) {
            // Each keyframe's slice cut in half, as a lossy link leaves it.
            const QString raw = dir + QStringLiteral("/raw.h264");
            QVERIFY(encode(raw, {"-f", "lavfi", "-i", "smptebars=size=320x240:rate=10", "-t", "2",
                                 "-c:v", "libx264", "-g", "10", "-f", "h264"}));
            QFile file(raw);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray whole = file.readAll();
            file.close();
            QByteArray cut;
            qsizetype at = whole.indexOf(QByteArray("\0\0\1", 3));
            int damaged = 0;
            while (at >= 0) {
                const qsizetype next = whole.indexOf(QByteArray("\0\0\1", 3), at + 3);
                QByteArray unit = whole.mid(at, next < 0 ? -1 : next - at);
                if (unit.size() > 4 && (unit.at(3) & 0x1f) == 5) {
                    unit.truncate(unit.size() / 2);
                    ++damaged;
                }
                cut += unit;
                at = next;
            }
            QCOMPARE(damaged, 2);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(cut);
            file.close();
            // The raw stream has no times; the muxer wants them.
            arguments = QStringList{
                "-f", "h264", "-framerate", "10",     "-i",
                raw,  "-c:v", "copy",       "-bsf:v", "setts=pts=N/(10*TB):dts=N/(10*TB)"};
        } else
            arguments << "-i"
                      << "smptebars=size=10000x10000:rate=1"
                      << "-frames:v"
                      << "3"
                      << "-g"
                      << "1"
                      << "-c:v"
                      << "libx264"
                      << "-preset"
                      << "ultrafast";
        arguments << "-f"
                  << "hls"
                  << "-hls_time"
                  << "1"
                  << "-hls_list_size"
                  << "0"
                  << "-hls_playlist_type"
                  << "vod";
        QVERIFY(encode(dir + QStringLiteral("/video.m3u8"), arguments));
        address = web.httpUrl(QStringLiteral("video.m3u8"));
        grabber.setIdleTimeout(10s);
    }

    QSignalSpy waiting(&grabber, &TPictureSource::WaitingForKeyframe);
    const auto grab = StartFetch(grabber, address);
    if (scenario == QLatin1String("late keyframe")) {
        // Past the idle time-out with the stream delivering, then the keyframe;
        // told as waiting for one meanwhile, once.
        QTest::qWait(3000);
        QVERIFY(!grab->ended);
        QCOMPARE(waiting.size(), 1);
        rtsp.keyframe();
    }
    QTRY_VERIFY_WITH_TIMEOUT(grab->ended, kFetchBoundMs);
    QCOMPARE(grab->result.Reason, reason);
    QCOMPARE(grab->result.StatusCode, status);
    QCOMPARE(grab->result.Failed, status != 200);
    QCOMPARE(grab->result.Via, reason == QLatin1String("OK (RTSP over UDP)")
                                   ? QStringLiteral("RTSP over UDP")
                                   : QString());
    if (scenario == QLatin1String("no keyframe"))
        QCOMPARE(waiting.size(), 1);
    else if (scenario != QLatin1String("late keyframe"))
        QCOMPARE(waiting.size(), 0);
    if (status != 200) {
        QCOMPARE(grab->result.Failure, failure);
        QVERIFY(grab->jpeg.isEmpty());
        QVERIFY(!grab->result.Reason.contains(secret));
    } else if (scenario == QLatin1String("huge picture")) {
        QCOMPARE(JpegSize(grab->jpeg), QSize(10000, 10000));
    } else {
        QVERIFY(ShowsColourBars(grab->jpeg));
    }
    check();
}

void TestStreamHostile::playlistForgotten()
{
    // An address that once answered with a playlist is a picture's again:
    // fetched as one after the stream found none there, and after a stop.
    QFile file(QStringLiteral(TESTDATA_DIR "/photo-640x480.jpg"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray picture = file.readAll();
    const QByteArray playlist = "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl"
                                "\r\n\r\n#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    ScriptedServer server;
    server.addScript(ScriptedServer::answer(playlist)); // the HTTP client's fetch
    server.addScript(ScriptedServer::answer(ScriptedServer::ok(picture)));     // the grabber's
    server.addScript(ScriptedServer::answer(ScriptedServer::ok(picture)));     // the HTTP client's
    server.addScript(ScriptedServer::answer(playlist));                        // the HTTP client's
    server.addScript({ScriptedServer::waitRequest(), ScriptedServer::hold()}); // the grabber's
    server.addScript(ScriptedServer::answer(ScriptedServer::ok(picture)));     // after the stop
    QVERIFY(server.listenLoopback());
    const QString address = server.base() + QStringLiteral("/cam");
    TCameraSource source;

    const auto noStream = StartFetch(source, address);
    QTRY_VERIFY_WITH_TIMEOUT(noStream->ended, kFetchBoundMs);
    QCOMPARE(noStream->result.Reason, QStringLiteral("This address is no stream"));
    QCOMPARE(server.connectionCount(), 2);
    const auto again = StartFetch(source, address);
    QTRY_VERIFY_WITH_TIMEOUT(again->ended, kFetchBoundMs);
    QVERIFY2(!again->result.Failed, qPrintable(Describe(*again)));
    QCOMPARE(again->jpeg, picture);
    QVERIFY(server.received(2).startsWith("GET /cam HTTP/1.0"));

    const auto stopped = StartFetch(source, address);
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 5, kFetchBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(server.holding(), kFetchBoundMs);
    source.Abort();
    QTRY_VERIFY_WITH_TIMEOUT(stopped->ended, kFetchBoundMs);
    const auto restarted = StartFetch(source, address);
    QTRY_VERIFY_WITH_TIMEOUT(restarted->ended, kFetchBoundMs);
    QVERIFY2(!restarted->result.Failed, qPrintable(Describe(*restarted)));
    QCOMPARE(restarted->jpeg, picture);
    QVERIFY(server.received(5).startsWith("GET /cam HTTP/1.0"));
}

void TestStreamHostile::keptStreamPaced()
{
    // A live playlist whose one segment never ends, sent as fast as the
    // grabber reads: once the picture is there, the kept stream is read at
    // the stream's own pace, not the server's.
    const QString clip = m_dir.filePath(QStringLiteral("clip.ts"));
    QVERIFY(encode(clip, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "1", "-c:v",
                          "libx264", "-g", "1", "-f", "mpegts"}));
    QFile file(clip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray segment = file.readAll();
    ScriptedServer server;
    server.addScript(ScriptedServer::answer(
        "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n\r\n#EXTM3U\n"
        "#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10,\nsegment.ts\n"));
    server.addScript({ScriptedServer::waitRequest(),
                      ScriptedServer::send("HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n"),
                      ScriptedServer::stream(segment)});
    QVERIFY(server.listenLoopback());
    TStreamGrabber grabber;
    grabber.setKeepOpen(60s);
    const auto grab = StartFetch(grabber, server.base() + QStringLiteral("/live.m3u8"));
    QTRY_VERIFY_WITH_TIMEOUT(grab->ended, kFetchBoundMs);
    QVERIFY2(!grab->result.Failed, qPrintable(Describe(*grab)));
    const qint64 atPicture = server.streamedBytes();
    // Three seconds of a 10-frame-a-second stream of about this segment's
    // size a second, and what the sockets' buffers hold: a few megabytes at
    // most. Read as fast as it comes it is hundreds.
    QTest::qWait(3000);
    const qint64 read = server.streamedBytes() - atPicture;
    qInfo("read while kept: %lld bytes (a second of stream: %lld)", read, qint64(segment.size()));
    QVERIFY2(read < 32 * 1024 * 1024, qPrintable(QString::number(read)));
    grabber.Abort();
}

// A frame that never ends is cut at the bound of one frame, with a text that
// says so: what the server could send before the grabber gave up is that
// bound and what the sockets hold, not libav's allocation cap (256 MB, which
// libav meets again and again while the stream goes on).
void TestStreamHostile::endlessFrameIsCut()
{
    ScriptedServer server;
    server.addScript(EndlessRtspFrame());
    QVERIFY(server.listenLoopback());
    TStreamGrabber grabber;
    const auto grab = Fetch(grabber, QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(server.port()));
    const qint64 sent = server.streamedBytes();
    qInfo("sent before the grabber gave up: %lld bytes", sent);
    QVERIFY2(grab->ended, qPrintable(QStringLiteral("%1 bytes sent").arg(sent)));
    QCOMPARE(grab->result.StatusCode, 502);
    QCOMPARE(grab->result.Reason, QStringLiteral("The stream sent a frame larger than 32 MB"));
    // The bound, and what the sockets' buffers hold: a few megabytes.
    QVERIFY2(sent < qint64(48) << 20, qPrintable(QString::number(sent)));
}

void TestStreamHostile::hls_data()
{
    QTest::addColumn<bool>("https");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

void TestStreamHostile::hls()
{
    QFETCH(bool, https);
    HlsPeer server;
    QString error;
    QVERIFY2(server.start(m_certificates, &error), qPrintable(error));
    TStreamGrabber grabber;
    grabber.setCertificateAuthorities(m_certificates + QStringLiteral("/ca.crt"));
    grabber.setKeepOpen(60s);
    // The second picture comes from the stream kept open for it, the live
    // playlist reloaded and newer segments read meanwhile.
    QByteArray first;
    for (int i = 0; i < 2; ++i) {
        const auto grab = Fetch(grabber, https ? server.httpsUrl() : server.httpUrl());
        QVERIFY2(grab->ended && !grab->result.Failed, qPrintable(Describe(*grab)));
        QCOMPARE(grab->connected, 1);
        QCOMPARE(Djpeg(grab->jpeg).size(), QSize(160, 120));
        if (i == 0)
            first = grab->jpeg;
        else
            QVERIFY2(grab->jpeg != first, "the kept stream gave the same picture again");
    }
}

void TestStreamHostile::hlsCertificates_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("self-signed playlist") << "self-signed";
    QTest::newRow("trusted playlist, self-signed segments") << "segments";
    QTest::newRow("test authority, but the system's store") << "system";
}

void TestStreamHostile::hlsCertificates()
{
    QFETCH(QString, where);
    HlsPeer server;
    QString error;
    const bool segments = where == QLatin1String("segments");
    QVERIFY2(server.start(m_certificates, &error,
                          segments ? QStringLiteral("https://127.0.0.1:%1/") : QString()),
             qPrintable(error));
    TStreamGrabber grabber;
    if (where != QLatin1String("system"))
        grabber.setCertificateAuthorities(m_certificates + QStringLiteral("/ca.crt"));
    const QString address =
        where == QLatin1String("self-signed") ? server.selfSignedUrl() : server.httpsUrl();
    const auto grab = Fetch(grabber, address);
    QVERIFY2(grab->ended, qPrintable(Describe(*grab)));
    QCOMPARE(grab->result.Failed, true);
    QCOMPARE(grab->result.Failure, THttpFailure::Certificate);
    QCOMPARE(grab->result.StatusCode, 404);
    QVERIFY2(grab->result.Reason.startsWith(QStringLiteral("TLS handshake failed: ")),
             qPrintable(grab->result.Reason));
}

void TestStreamHostile::cycleWaitsForALateKeyframe()
{
    // The fetch cycle's own deadline (here 1 s) is shorter than the wait for
    // a keyframe sent over 2 s on: the camera's source says its fetch may take longer,
    // and the picture comes, the status having said it waits for it.
    const QString missing = RtspPeer::missing();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    RtspPeer rtsp;
    QString error;
    QVERIFY2(rtsp.start({"--size", "320x240", "--keyint", "1000"}, &error), qPrintable(error));

    EventHost host;
    host.Address = rtsp.url();
    TCameraSource source;
    TStreamGrabber& grabber = source.MakeGrabber();
    grabber.setIdleTimeout(1500ms);
    grabber.setKeyframeWait(20s);
    grabber.setKeyframeNotice(500ms);
    TFetchCycle cycle(host, source, [](const std::function<void()>& rest) { rest(); });
    cycle.setDeadlineFloor(1s);
    cycle.StartFetching();
    QTRY_VERIFY_WITH_TIMEOUT(host.Events.contains(QStringLiteral("waiting")), kFetchBoundMs);
    // Past the cycle's own deadline and the idle time-out, the stream delivering.
    QTest::qWait(2000);
    QVERIFY2(cycle.StepPending(), qPrintable(host.Events.join(u'|')));
    rtsp.keyframe();
    QTRY_VERIFY_WITH_TIMEOUT(!cycle.StepPending(), kFetchBoundMs);
    cycle.StopFetching();
    QCOMPARE(host.Events, (QStringList{"waiting", "show", "ready"}));
    QVERIFY(ShowsColourBars(host.Shown));
}

// A picture's address that answers with a playlist: from that answer on the
// fetch has the stream's bounds, not the fetch cycle's own deadline (here
// 1 s). The segment's server sends nothing: the stream's idle time-out (3 s)
// is what ends the fetch.
void TestStreamHostile::playlistAnswerGetsTheStreamsDeadline()
{
    const QByteArray playlist = "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                                "\r\n#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                "#EXTINF:10,\nsegment.ts\n";
    ScriptedServer server;
    // The client's answer, the grabber's own reading, then the segment.
    server.addScript(ScriptedServer::answer(playlist));
    server.addScript(ScriptedServer::answer(playlist));
    server.addScript({ScriptedServer::waitRequest(),
                      ScriptedServer::send("HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n"),
                      ScriptedServer::hold()});
    QVERIFY(server.listenLoopback());
    EventHost host;
    host.Address = server.base() + QStringLiteral("/cam.jpg");
    TCameraSource source;
    source.MakeGrabber().setIdleTimeout(3s);
    TFetchCycle cycle(host, source, [](const std::function<void()>& rest) { rest(); });
    cycle.setDeadlineFloor(1s);
    cycle.StartFetching();
    QTRY_VERIFY_WITH_TIMEOUT(!cycle.StepPending(), kFetchBoundMs);
    cycle.StopFetching();
    QCOMPARE(host.Events, QStringList{"failed 504 No picture from the stream for 3 seconds"});
    QVERIFY(server.received(2).startsWith("GET /segment.ts"));
}

void TestStreamHostile::masterPlaylist_data()
{
    QTest::addColumn<QSize>("shown");
    QTest::addColumn<QSize>("picture");
    QTest::newRow("main window: the largest") << QSize() << QSize(640, 360);
    QTest::newRow("a tile: the smallest that covers it") << QSize(200, 150) << QSize(320, 240);
    QTest::newRow("a tile larger than any: the largest") << QSize(1920, 1080) << QSize(640, 360);
}

void TestStreamHostile::masterPlaylist()
{
    QFETCH(QSize, shown);
    QFETCH(QSize, picture);
    HlsPeer web;
    QString error;
    QVERIFY2(web.startServer(m_certificates, &error), qPrintable(error));
    const QString dir = web.dir();
    QByteArray master = "#EXTM3U\n";
    // The smallest first, as many servers list them.
    for (const QSize size : {QSize(160, 120), QSize(320, 240), QSize(640, 360)}) {
        const QString name = QStringLiteral("v%1").arg(size.width());
        QVERIFY(QDir(dir).mkpath(name));
        QVERIFY(encode(
            dir + u'/' + name + QStringLiteral("/index.m3u8"),
            {"-f", "lavfi", "-i",
             QStringLiteral("smptebars=size=%1x%2:rate=10").arg(size.width()).arg(size.height()),
             "-t", "1", "-c:v", "libx264", "-g", "10", "-f", "hls", "-hls_time", "1",
             "-hls_list_size", "0", "-hls_playlist_type", "vod"}));
        master += QStringLiteral("#EXT-X-STREAM-INF:BANDWIDTH=%1,RESOLUTION=%2x%3\n%4/index.m3u8\n")
                      .arg(size.width() * 1000)
                      .arg(size.width())
                      .arg(size.height())
                      .arg(name)
                      .toUtf8();
    }
    QFile file(dir + QStringLiteral("/master.m3u8"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(master);
    file.close();

    TStreamGrabber grabber;
    grabber.setWantedSize(shown);
    const auto grab = StartFetch(grabber, web.httpUrl(QStringLiteral("master.m3u8")));
    QTRY_VERIFY_WITH_TIMEOUT(grab->ended, kFetchBoundMs);
    QVERIFY2(!grab->result.Failed, qPrintable(Describe(*grab)));
    QCOMPARE(JpegSize(grab->jpeg), picture);
    // Only the variant shown was asked for.
    QFile log(dir + QStringLiteral("/../nginx/access.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray requests = log.readAll();
    const QByteArray taken = "/v" + QByteArray::number(picture.width()) + '/';
    QVERIFY2(requests.contains(taken + "index"), requests);
    for (const char* other : {"/v160/", "/v320/", "/v640/"}) {
        if (taken != other)
            QVERIFY2(!requests.contains(other), requests);
    }

    // The camera's source asked for the same size picks the same variant,
    // for a grabber it makes only now.
    TCameraSource source;
    source.SetWantedSize(shown);
    const auto viaSource = Fetch(source, web.httpUrl(QStringLiteral("master.m3u8")));
    QVERIFY2(!viaSource->result.Failed, qPrintable(Describe(*viaSource)));
    QCOMPARE(JpegSize(viaSource->jpeg), picture);
}

QTEST_GUILESS_MAIN(TestStreamHostile)
#include "test_streamhostile.moc"
