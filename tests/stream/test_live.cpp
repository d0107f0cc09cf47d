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
#include "tests/support/StreamClips.h"
#include "tests/support/TestCertificates.h"

using namespace std::chrono_literals;

namespace {

// What a wait for something that must come may take at most. Sessions run
// nicer than the rest of the program, and the sanitized suite on two cores
// runs beside other tests' servers and sessions: a first frame has taken
// over 20 s there.
constexpr int kBoundMs = 60000;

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
    std::atomic<int> damaged{0};
    // Frames decoded when damage was first told.
    std::atomic<quint64> decodedAtDamage{0};
    std::mutex mutex;
    QString damage;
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
    events.Damaged = [told](const QString& why) {
        const std::lock_guard lock(told->mutex);
        told->damage = why;
        ++told->damaged;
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

// Software decoding of an HLS playlist written into the server's folder; no
// address when it could not be written.
TLiveOptions ServedPlaylist(const HlsPeer& server, const QString& name, const QByteArray& text)
{
    TLiveOptions options;
    options.HardwareDevice = QStringLiteral("none");
    options.Kind = TLiveKind::Hls;
    QFile playlist(server.dir() + u'/' + name);
    if (playlist.open(QIODevice::WriteOnly) && playlist.write(text) == text.size())
        options.Address = server.httpUrl(name);
    return options;
}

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
    void damagedParameterSetRecovers_data();
    void damagedParameterSetRecovers();
    void emptyPacketFloodEnds_data();
    void emptyPacketFloodEnds();
    void endlessFrameIsCut_data();
    void endlessFrameIsCut();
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
    // A server that offers no TCP (it answers 461): UDP, and said so.
    QTest::newRow("rtsp over udp") << "udp" << QSize(320, 240);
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
    const bool udp = kind == QLatin1String("udp");
    if (kind == QLatin1String("rtsp") || udp) {
        if (!RtspMissing().isEmpty())
            QSKIP(qPrintable(RtspMissing()));
        QStringList arguments{"--size",    "320x240", "--fps",    "25",
                              "--pattern", "blink",   "--keyint", "25"};
        if (udp)
            arguments << "--protocols"
                      << "udp";
        QVERIFY2(rtsp.start(arguments, &error), qPrintable(error));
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
    QCOMPARE(session->Via(), udp ? QStringLiteral("RTSP over UDP") : QString());
    // A healthy stream, joined wherever, is never told damaged.
    QCOMPARE(told->damaged.load(), 0);
    // Fitted into 200 x 200 with the aspect kept.
    QCOMPARE(frames.size, size.scaled(200, 200, Qt::KeepAspectRatio));
    QCOMPARE(frames.otherFormat, 0);
    QVERIFY2(frames.colours.size() >= 2, "the picture did not move");
    QVERIFY(session->DecodedFrames() >= quint64(frames.taken));
    if (options.Kind == TLiveKind::Hls) {
        // A segment comes whole; its frames are still shown one by one at
        // the stream's 10 a second, so a viewer that looks every 50 ms sees
        // most of them, not a burst's last.
        const quint64 decodedBefore = session->DecodedFrames();
        const int takenBefore = frames.taken;
        for (int look = 0; look < 40; ++look) {
            QTest::qWait(50);
            frames.Take(*session);
        }
        const quint64 decoded = session->DecodedFrames() - decodedBefore;
        const int seen = frames.taken - takenBefore;
        QVERIFY2(decoded >= 10 && seen * 2 >= int(decoded),
                 qPrintable(QStringLiteral("%1 of %2 frames seen").arg(seen).arg(decoded)));
    }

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
    QVERIFY(EncodeClip(QStringLiteral("libx264"), server.dir() + QStringLiteral("/small.ts"), 20,
                       QStringLiteral("160x120")));
    QVERIFY(EncodeClip(QStringLiteral("libx264"), server.dir() + QStringLiteral("/square.ts"), 60,
                       QStringLiteral("240x240")));
    const TLiveOptions options =
        ServedPlaylist(server, QStringLiteral("resize.m3u8"),
                       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n"
                       "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                       "#EXTINF:2.0,\nsmall.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:6.0,\nsquare.ts\n"
                       "#EXT-X-ENDLIST\n");
    QVERIFY(!options.Address.isEmpty());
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

void TestLive::damagedParameterSetRecovers_data()
{
    QTest::addColumn<QString>("codec");
    // The NAL header of the parameter set damaged, and how many of the
    // first clip's are.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("count");
    // Ended from the damage report, on the session's own thread.
    QTest::addColumn<bool>("abortWhenDamaged");
    QTest::newRow("H.264, first SPS") << "libx264" << QByteArray("\x67") << 1 << false;
    QTest::newRow("H.264, every SPS of the first clip")
        << "libx264" << QByteArray("\x67") << 4 << false;
    QTest::newRow("H.265, first VPS") << "libx265" << QByteArray("\x40\x01") << 1 << false;
    QTest::newRow("H.265, first SPS") << "libx265" << QByteArray("\x42\x01") << 1 << false;
    QTest::newRow("H.264, aborted while damaged") << "libx264" << QByteArray("\x67") << 4 << true;
    QTest::newRow("H.265, aborted while damaged")
        << "libx265" << QByteArray("\x42\x01") << 4 << true;
}

// A stream whose parameter set is damaged, then good keyframes: the damage is
// told in words, no damaged frame is handed on as a picture, the next
// keyframe plays, and Abort ends the session in either state.
void TestLive::damagedParameterSetRecovers()
{
    QFETCH(QString, codec);
    QFETCH(QByteArray, header);
    QFETCH(int, count);
    QFETCH(bool, abortWhenDamaged);
    HlsPeer server;
    QString error;
    QVERIFY2(server.startServer(m_certificates, &error), qPrintable(error));
    // Two clips of 40 frames, four keyframes each; the first one damaged.
    const QString damaged = server.dir() + QStringLiteral("/damaged.ts");
    QVERIFY(EncodeClip(codec, damaged, 40));
    QVERIFY(EncodeClip(codec, server.dir() + QStringLiteral("/good.ts"), 40));
    QCOMPARE(DamageNalUnits(damaged, header, count), count);
    const TLiveOptions options =
        ServedPlaylist(server, QStringLiteral("damaged.m3u8"),
                       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n"
                       "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                       "#EXTINF:4.0,\ndamaged.ts\n#EXTINF:4.0,\ngood.ts\n#EXT-X-ENDLIST\n");
    QVERIFY(!options.Address.isEmpty());

    const auto told = std::make_shared<Told>();
    TLiveEvents events = EventsFor(told);
    // The session is known to its events before they run.
    struct TGate
    {
        std::mutex Mutex;
        std::weak_ptr<TLiveSession> Session;
    };
    const auto gate = std::make_shared<TGate>();
    events.Damaged = [told, gate, abortWhenDamaged](const QString& why) {
        const std::lock_guard hold(gate->Mutex);
        std::shared_ptr<TLiveSession> session = gate->Session.lock();
        {
            const std::lock_guard lock(told->mutex);
            told->damage = why;
            if (session && told->damaged == 0)
                told->decodedAtDamage = session->DecodedFrames();
            ++told->damaged;
        }
        if (session && abortWhenDamaged)
            session->Abort();
    };
    std::unique_lock opening(gate->Mutex);
    std::shared_ptr<TLiveSession> session = TLiveSession::Start(options, events);
    gate->Session = session;
    opening.unlock();
    const std::weak_ptr<TLiveSession> running = session;

    QTRY_VERIFY_WITH_TIMEOUT(told->damaged.load() >= 1 || told->ended.load() >= 1, kBoundMs);
    QVERIFY2(told->damaged.load() >= 1, qPrintable(told->why.Reason));
    QCOMPARE(told->damage,
             QStringLiteral("Waiting for a keyframe: the stream's picture was damaged"));
    if (abortWhenDamaged) {
        QVERIFY(session->Aborted());
    } else {
        // The whole playlist is played: it ends as a VOD stream does.
        QTRY_COMPARE_WITH_TIMEOUT(told->ended.load(), 1, kBoundMs);
        // Nothing shown before the damage (the stream began with it), and
        // after it every good keyframe's run: all but the damaged ones.
        QCOMPARE(told->decodedAtDamage.load(), quint64(0));
        const quint64 good = 80 - 10 * quint64(count);
        QVERIFY2(session->DecodedFrames() >= good - 2 && session->DecodedFrames() <= good,
                 qPrintable(QString::number(session->DecodedFrames())));
        QVERIFY(session->Slot().Take().has_value());
    }
    // Its thread ends and lets the session go, told nothing more.
    const int ended = told->ended.load();
    session->Abort();
    session.reset();
    QTRY_VERIFY_WITH_TIMEOUT(running.expired(), kBoundMs);
    QCOMPARE(told->ended.load(), ended);
}

void TestLive::emptyPacketFloodEnds_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("as a stall") << false;
    QTest::newRow("by Abort") << true;
}

// GStreamer's RTSP server, given a file whose first SPS cannot be read,
// sends empty RTP packets without end, as fast as it can: libav reads them
// inside one call and never hands on a packet. The stall bound ends that
// call, and so does Abort.
void TestLive::emptyPacketFloodEnds()
{
    QFETCH(bool, abort);
    if (!RtspMissing().isEmpty())
        QSKIP(qPrintable(RtspMissing()));
    const QString clip = m_dir.filePath(QStringLiteral("flood.ts"));
    if (!QFile::exists(clip)) {
        QVERIFY(EncodeClip(QStringLiteral("libx264"), clip, 40));
        QCOMPARE(DamageNalUnits(clip, "\x67", 1), 1);
    }
    RtspPeer rtsp;
    QString error;
    QVERIFY2(rtsp.start({"--file", clip}, &error), qPrintable(error));
    const auto told = std::make_shared<Told>();
    TLiveOptions options;
    options.Address = rtsp.url();
    options.HardwareDevice = QStringLiteral("none");
    // Aborted, the stall bound is far beyond the test's.
    options.StallTimeout = abort ? 120s : 2s;
    std::shared_ptr<TLiveSession> session = TLiveSession::Start(options, EventsFor(told));
    const std::weak_ptr<TLiveSession> running = session;
    QTRY_VERIFY_WITH_TIMEOUT(told->opened.load() == 1 || told->ended.load() == 1, kBoundMs);
    QCOMPARE(told->opened.load(), 1);
    if (abort) {
        // Opened: PLAY was answered and the flood is on.
        session->Abort();
        session.reset();
        QTRY_VERIFY_WITH_TIMEOUT(running.expired(), kBoundMs);
        QCOMPARE(told->ended.load(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(told->ended.load(), 1, kBoundMs);
    {
        const std::lock_guard lock(told->mutex);
        QCOMPARE(told->why.StatusCode, StreamFailure::kNoPictureStatus);
        QCOMPARE(told->why.Reason, QStringLiteral("No picture from the stream for 2 seconds"));
    }
    QCOMPARE(session->DecodedFrames(), quint64(0));
    session.reset();
    QTRY_VERIFY_WITH_TIMEOUT(running.expired(), kBoundMs);
}

void TestLive::endlessFrameIsCut_data()
{
    QTest::addColumn<bool>("rtsp");
    QTest::newRow("rtsp, an FU-A frame without end") << true;
    QTest::newRow("motion jpeg, a part without its boundary") << false;
}

// One frame that never ends ends the session at the bound of one frame, not
// at libav's allocation cap: the server sent little more than the bound.
void TestLive::endlessFrameIsCut()
{
    QFETCH(bool, rtsp);
    ScriptedServer server;
    server.addScript(rtsp ? EndlessRtspFrame() : EndlessMjpegPart());
    QVERIFY(server.listenLoopback());
    TLiveOptions options;
    options.Address = rtsp ? QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(server.port())
                           : QStringLiteral("http://127.0.0.1:%1/cam.mjpg").arg(server.port());
    options.Kind = rtsp ? TLiveKind::Rtsp : TLiveKind::Mjpeg;
    options.HardwareDevice = QStringLiteral("none");
    const auto told = std::make_shared<Told>();
    const Playing session(options, told);
    QTRY_COMPARE_WITH_TIMEOUT(told->ended.load(), 1, kBoundMs);
    const qint64 sent = server.streamedBytes();
    qInfo("sent before the session gave up: %lld bytes", sent);
    const std::lock_guard lock(told->mutex);
    QCOMPARE(told->why.StatusCode, StreamFailure::kBadStreamStatus);
    QCOMPARE(told->why.Reason, QStringLiteral("The stream sent a frame larger than 32 MB"));
    // The bound, and what the sockets' buffers hold: a few megabytes.
    QVERIFY2(sent < qint64(48) << 20, qPrintable(QString::number(sent)));
    QCOMPARE(session->DecodedFrames(), quint64(0));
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
    QTRY_VERIFY_WITH_TIMEOUT(frames.Take(*session) >= 1 || told->ended.load() > 0, kBoundMs);
    {
        const std::lock_guard lock(told->mutex);
        QVERIFY2(frames.taken >= 1, qPrintable(told->why.Reason));
    }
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
