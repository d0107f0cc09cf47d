/*
 * Runs the demo camera program as a separate process and checks it from outside: the camera files
 * it writes, its answers over HTTP and its exit. Most tests create a DemoCamera, which starts the
 * program on a new folder and reads the port from its standard output; they then load camera
 * files, send requests with exchange() and end the process with stop(). Pictures are decoded by
 * djpeg as well as Qt, and video is read by ffprobe, so both tools must be installed. The tests of
 * how scenes look and move call the drawing code directly, without a server. The tests of later
 * runs start the program again on a folder that already holds files and compare those files before
 * and after.
 */
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include <signal.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "demo/DemoScenes.h"
#include "stream/StreamAddress.h"
#include "stream/TStreamGrabber.h"
#include "tests/support/CameraFixtures.h"

namespace {

// The request the viewer sends for a camera picture.
QByteArray viewerRequest(const QByteArray& path)
{
    return "GET " + path +
           " HTTP/1.0\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
           "User-Agent: Mozilla/3.0 (compatible)\r\n"
           "Host: 127.0.0.1\r\n\r\n";
}

// The defaults stand for an exchange that failed: status 0 and length -1 match no real answer, so
// a test that compares them fails without a separate error flag.
struct Reply
{
    bool closed = false; // the server ended the connection after its answer
    int status = 0;
    QByteArray contentType;
    qsizetype contentLength = -1;
    QByteArray body;
};

// Sends one request and reads until the server closes the connection. The answer's length is
// deliberately not used to stop reading, so that tests can compare Content-Length with the bytes
// that really came. An answer without a complete head comes back with status 0.
Reply exchange(quint16 port, const QByteArray& request)
{
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return reply;
    socket.write(request);
    QByteArray bytes;
    // The loop ends when the server disconnects or when 10 seconds pass without data. The socket
    // state below tells the two apart.
    while (socket.waitForReadyRead(10000))
        bytes += socket.readAll();
    bytes += socket.readAll();
    reply.closed = socket.state() == QAbstractSocket::UnconnectedState;

    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return reply;
    // Splitting at the line feed and trimming each piece handles the carriage return. "HTTP/1.0
    // 200 OK" then gives the three words of which the second is the status.
    const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    // Another protocol version leaves the status at 0, so the tests also hold the server to
    // HTTP/1.0 answers.
    if (status.size() >= 2 && status[0] == "HTTP/1.0")
        reply.status = status[1].toInt();
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        // Header names are case-insensitive in HTTP, so they are compared in lower case.
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-type")
            reply.contentType = value;
        else if (name == "content-length")
            reply.contentLength = value.toLongLong();
    }
    reply.body = bytes.mid(headEnd + 4);
    return reply;
}

// Decodes with djpeg, a decoder this program does not use.
QSize djpegSize(const QByteArray& jpeg)
{
    QProcess djpeg;
    djpeg.start(QStringLiteral("djpeg"), {QStringLiteral("-pnm")});
    if (!djpeg.waitForStarted())
        return {};
    djpeg.write(jpeg);
    // djpeg reads its input to the end, so the channel has to be closed before waiting for it to
    // finish.
    djpeg.closeWriteChannel();
    djpeg.waitForFinished();
    const QImage image = QImage::fromData(djpeg.readAllStandardOutput(), "PPM");
    // A size counts only if djpeg also reported success. A missing djpeg or a damaged picture
    // gives an invalid size, which never equals the expected 640 by 480.
    return djpeg.exitCode() == 0 ? image.size() : QSize();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // The placeholder keeps a file that cannot be opened from looking like an empty one in a
    // comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Returns the permission bits including set-user-ID, set-group-ID and sticky, or -1 when the path
// cannot be examined.
int modeOf(const QString& path)
{
    // The word struct is required here because the function stat() hides the type of the same
    // name.
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777)
                                                                     : -1;
}

// Starts from a new TCamera, so no field is left over from an earlier load. An exception from
// LoadCamera passes through to the test.
TCamera loaded(const QString& cams, const QString& fileName)
{
    TCamera camera;
    LoadCamera(cams, fileName, camera);
    return camera;
}

// The demo catalogue as a new user gets it.
struct DemoEntry
{
    // The title also gives the name of the camera file, through ovc().
    const char* title;
    const char* path;
    qint32 rate;
};
// Both clocks share one picture path and differ in title and rate. The three tables therefore
// describe seven camera files but six paths.
constexpr DemoEntry kClocks[] = {{"Demo clock", "/clock.jpg", 5},
                                 {"Demo clock (slow)", "/clock.jpg", 30}};
constexpr DemoEntry kScenes[] = {{"Demo harbour", "/harbour.jpg", 5},
                                 {"Demo valley road", "/road.jpg", 7},
                                 {"Demo ski lift", "/skilift.jpg", 10}};
constexpr DemoEntry kStreams[] = {{"Demo harbour (stream)", "/harbour.m3u8", 5},
                                  {"Demo harbour (live)", "/harbour.mjpg", 5}};

QString ovc(const char* title)
{
    return QLatin1String(title) + QStringLiteral(".ovc");
}

// How the camera files in cams differ from the demo cameras entries as the
// demo camera on port lays them out; empty when they do not.
QStringList mismatches(const QString& cams, std::span<const DemoEntry> entries, quint16 port)
{
    // Collects all differences instead of stopping at the first, so that a failed comparison with
    // an empty list prints each camera that is wrong.
    QStringList found;
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    for (const DemoEntry& entry : entries) {
        TCamera expected;
        expected.CameraTitle = RecordText(QLatin1String(entry.title));
        expected.ImageAddress = RecordText(base + QLatin1String(entry.path));
        expected.HomepageAddress = RecordText(base + u'/');
        expected.GroupName = RecordText(QStringLiteral("Demo"));
        expected.RefreshRate = entry.rate;
        TCamera camera;
        try {
            LoadCamera(cams, ovc(entry.title), camera);
        } catch (const std::exception& error) {
            // A file that is missing or cannot be read becomes an entry of its own, and the
            // remaining cameras are still compared.
            found.append(QString::fromUtf8(error.what()));
            continue;
        }
        if (!(camera == expected)) {
            found.append(QStringLiteral("%1: \"%2\" %3 %4 \"%5\" %6")
                             .arg(ovc(entry.title), camera.CameraTitle, camera.ImageAddress,
                                  camera.HomepageAddress, camera.GroupName)
                             .arg(camera.RefreshRate));
        }
    }
    return found;
}

// The scene drawn at path, at the given time.
QImage drawn(const char* path, const QDateTime& time, quint64 frame = 1)
{
    const DemoScene* scene = FindDemoScene(path);
    return scene ? scene->render(time, frame) : QImage();
}

// How far two pictures of one size are apart: the mean difference of their
// colour channels, 0 to 255, on a coarse grid.
double distance(const QImage& a, const QImage& b)
{
    double sum = 0;
    int count = 0;
    // Taking every fourth pixel in both directions leaves 160 by 120 points of a 640 by 480
    // picture, 57600 channel values. The second picture must be at least as large as the first,
    // since it is read at the same places.
    for (int y = 0; y < a.height(); y += 4) {
        for (int x = 0; x < a.width(); x += 4) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
            count += 3;
        }
    }
    // An empty picture has no samples; it gives 0 instead of a division by zero.
    return count ? sum / count : 0;
}

// Pixels that differ between two pictures above the caption lines, where
// only the scene itself is drawn.
int changedScenePixels(const QImage& a, const QImage& b)
{
    int changed = 0;
    // Rows 30 to 379 are compared, 350 rows or 224000 pixels at a width of 640. Both pictures must
    // be at least 380 rows high.
    for (int y = 30; y < 380; ++y) {
        for (int x = 0; x < a.width(); ++x)
            changed += a.pixel(x, y) != b.pixel(x, y);
    }
    return changed;
}

// Starts the demo camera and waits for the port it prints; 0 on failure.
quint16 start(QProcess& process, const QStringList& arguments)
{
    process.setProgram(QStringLiteral(DEMOCAM_EXECUTABLE));
    process.setArguments(arguments);
    // Error output goes straight to the test's own, where it helps to explain a failed start, and
    // leaves standard output for the port line.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted())
        return 0;
    // Output can arrive in pieces, so this waits for a complete line. It gives up when the process
    // ends or stays silent for 15 seconds; the line read below is then not a valid port.
    while (!process.canReadLine() && process.waitForReadyRead(15000)) {
    }
    bool ok = false;
    const uint port = process.readLine().trimmed().toUInt(&ok);
    // Accepts 1 to 65535. The range is checked before the cast, since 65537 would otherwise wrap
    // round to port 1.
    return ok && port > 0 && port < 65536 ? quint16(port) : 0;
}

// Ends it by signal: it must leave normally.
void stop(QProcess& process, int signal)
{
    ::kill(pid_t(process.processId()), signal);
    // A failed check in this helper returns from the helper alone and marks the test as failed;
    // the calling test goes on with its next statement.
    QVERIFY(process.waitForFinished(10000));
    // A process killed by the signal itself would count as a crash exit. A normal exit with code 0
    // shows that the program caught the signal and shut down by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

// A demo camera of one test's own, with its own new folder and port: what
// one test changes there, or leaves running, no other test meets.
struct DemoCamera
{
    // The order of the members matters: cams is built from dir, so dir must come first. The
    // destructor ends the process before the members go, so the folder is removed only when
    // nothing is running in it.
    QTemporaryDir dir;
    // Only a path at this point. The folder does not exist until the program creates it, which is
    // what makes a start through this struct a first run.
    QString cams = dir.filePath(QStringLiteral("cams"));
    QProcess process;
    quint16 port = 0;

    bool start()
    {
        // The leading colons reach the free function, which this method's name would hide. Port 0
        // lets the program find a free port, and the number it prints is the one to use.
        port = ::start(process, {QStringLiteral("--port"), QStringLiteral("0"),
                                 QStringLiteral("--cams"), cams});
        return dir.isValid() && port != 0;
    }
    // A test that failed before stop() leaves none running.
    ~DemoCamera()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

} // namespace

class TestDemoCam : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstRunLaysOutDemoCatalogue();
    void picturesAreFreshJpegs();
    void servesEveryScene_data();
    void servesEveryScene();
    void scenesLookDifferent();
    void scenesMoveWithTime_data();
    void scenesMoveWithTime();
    void answersByRequest_data();
    void answersByRequest();
    void servesALiveStream();
    void servesAMotionJpegStream();
    void laterRunUpdatesOnlyDemoFiles();
    void existingFolderWithoutDemoCamerasIsLeftAlone();
    void earlierFolderGetsTheNewCameras();
    void refusesBadArguments_data();
    void refusesBadArguments();
};

void TestDemoCam::firstRunLaysOutDemoCatalogue()
{
    DemoCamera demo;
    QVERIFY2(demo.start(), "the demo camera printed no port");

    // The folder the demo camera creates is private, like the viewer's.
    QCOMPARE(modeOf(demo.cams), 0700);
    // Hidden files are listed too, so a temporary file left beside the cameras would make the
    // comparison fail.
    QStringList names = QDir(demo.cams).entryList(QDir::Files | QDir::Hidden);
    // Sorted by character code, which puts "Demo clock (slow).ovc" before "Demo clock.ovc": a
    // space is 0x20 and a full stop 0x2E.
    names.sort();
    QCOMPARE(names,
             QStringList({QStringLiteral("Demo clock (slow).ovc"), QStringLiteral("Demo clock.ovc"),
                          QStringLiteral("Demo harbour (live).ovc"),
                          QStringLiteral("Demo harbour (stream).ovc"),
                          QStringLiteral("Demo harbour.ovc"), QStringLiteral("Demo ski lift.ovc"),
                          QStringLiteral("Demo valley road.ovc")}));
    for (const QString& name : names)
        QCOMPARE(QFileInfo(demo.cams + u'/' + name).size(), 824);
    QCOMPARE(mismatches(demo.cams, kClocks, demo.port), QStringList());
    QCOMPARE(mismatches(demo.cams, kScenes, demo.port), QStringList());
    QCOMPARE(mismatches(demo.cams, kStreams, demo.port), QStringList());

    stop(demo.process, SIGTERM);
}

void TestDemoCam::picturesAreFreshJpegs()
{
    DemoCamera demo;
    QVERIFY2(demo.start(), "the demo camera printed no port");

    const TCamera camera = loaded(demo.cams, QStringLiteral("Demo clock.ovc"));
    // The path comes from the camera file and not from a constant, so this also shows that the
    // address written there leads to a picture.
    const QByteArray path = QUrl(camera.ImageAddress).path().toLatin1();

    QList<QImage> pictures;
    for (int i = 0; i < 2; ++i) {
        const Reply reply = exchange(demo.port, viewerRequest(path));
        QVERIFY(reply.closed);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.contentType, QByteArray("image/jpeg"));
        // The body was read until the connection closed, so equal numbers mean that nothing was
        // cut off and nothing followed the picture.
        QCOMPARE(reply.contentLength, reply.body.size());
        QCOMPARE(djpegSize(reply.body), QSize(640, 480));
        const QImage picture = QImage::fromData(reply.body, "JPEG");
        QCOMPARE(picture.size(), QSize(640, 480));
        pictures.append(picture);
    }
    // The requests follow each other directly, well within the camera's refresh time, and must
    // still give different pictures.
    QVERIFY2(pictures[0] != pictures[1], "two requests gave the same picture");

    stop(demo.process, SIGTERM);
}

void TestDemoCam::servesEveryScene_data()
{
    QTest::addColumn<QByteArray>("path");
    // The clock gets one row by hand, because going through kClocks would give two rows for the
    // same path.
    QTest::newRow("clock") << QByteArray("/clock.jpg");
    for (const DemoEntry& entry : kScenes)
        QTest::newRow(entry.path) << QByteArray(entry.path);
}

void TestDemoCam::servesEveryScene()
{
    QFETCH(QByteArray, path);

    DemoCamera demo;
    QVERIFY2(demo.start(), "the demo camera printed no port");

    const Reply reply = exchange(demo.port, viewerRequest(path));
    QVERIFY(reply.closed);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.contentType, QByteArray("image/jpeg"));
    QCOMPARE(reply.contentLength, reply.body.size());
    QCOMPARE(djpegSize(reply.body), QSize(640, 480));

    // The homepage shows it too.
    QVERIFY(exchange(demo.port, viewerRequest("/")).body.contains("src=\"" + path + '"'));

    stop(demo.process, SIGTERM);
}

void TestDemoCam::scenesLookDifferent()
{
    // On a small tile each camera must be told apart at a glance: every two
    // scenes, drawn at the same moment, differ across the whole picture.
    const QDateTime time(QDate(2024, 3, 9), QTime(14, 25, 37, 250));
    QList<QByteArray> paths{"/clock.jpg"};
    for (const DemoEntry& entry : kScenes)
        paths.append(entry.path);
    // Each pair is compared once: four paths give six pairs.
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QImage a = drawn(paths[i], time);
        QCOMPARE(a.size(), QSize(640, 480));
        for (qsizetype j = i + 1; j < paths.size(); ++j) {
            const double apart = distance(a, drawn(paths[j], time));
            // The limit of 25 on a scale of 0 to 255 asks for a mean difference of about a tenth
            // of the full range, more than a few moved objects on a shared background would give.
            QVERIFY2(apart > 25, qPrintable(QStringLiteral("%1 and %2 are only %3 apart")
                                                .arg(paths[i], paths[j])
                                                .arg(apart)));
        }
    }
}

void TestDemoCam::scenesMoveWithTime_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("seconds");
    // The longer steps are the refresh rates of the demo cameras in seconds: 5 for the clock and
    // the harbour, 7 for the road and 10 for the ski lift.
    QTest::newRow("clock, 5 s") << QByteArray("/clock.jpg") << 5;
    QTest::newRow("harbour, 5 s") << QByteArray("/harbour.jpg") << 5;
    QTest::newRow("road, 7 s") << QByteArray("/road.jpg") << 7;
    QTest::newRow("ski lift, 10 s") << QByteArray("/skilift.jpg") << 10;
    // A fetch late by a second still shows movement.
    QTest::newRow("harbour, 1 s") << QByteArray("/harbour.jpg") << 1;
    QTest::newRow("road, 1 s") << QByteArray("/road.jpg") << 1;
    QTest::newRow("ski lift, 1 s") << QByteArray("/skilift.jpg") << 1;
}

void TestDemoCam::scenesMoveWithTime()
{
    QFETCH(QByteArray, path);
    QFETCH(int, seconds);

    // One refresh apart, with the same frame number, the scene itself has
    // moved; drawn again at the same time it is the same picture, so what
    // moves is the time and nothing else.
    const QDateTime time(QDate(2024, 3, 9), QTime(14, 25, 37, 250));
    const QImage before = drawn(path, time);
    QVERIFY(!before.isNull());
    // If drawing used the real clock or random numbers, this would fail, and the count of changed
    // pixels below would prove nothing.
    QVERIFY(drawn(path, time) == before);
    const int changed = changedScenePixels(before, drawn(path, time.addSecs(seconds)));
    // 2000 of the 224000 compared pixels is a little under one percent. The caption rows lie
    // outside the count, so a changing time in the text cannot satisfy it.
    QVERIFY2(changed > 2000, qPrintable(QStringLiteral("only %1 pixels changed").arg(changed)));
}

void TestDemoCam::answersByRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    // False means that the answer must have an empty body although its head still gives a length.
    QTest::addColumn<bool>("withBody");

    QTest::newRow("homepage") << viewerRequest("/") << 200 << QByteArray("text/html") << true;
    QTest::newRow("unknown path") << viewerRequest("/other.jpg") << 404 << QByteArray("text/plain")
                                  << true;
    // The first of two near misses of a scene path, one with another extension and one with a
    // slash at the end. Both must give 404, so paths have to match as a whole.
    QTest::newRow("unknown picture beside the scenes")
        << viewerRequest("/harbour.jpeg") << 404 << QByteArray("text/plain") << true;
    QTest::newRow("scene path as a folder")
        << viewerRequest("/road.jpg/") << 404 << QByteArray("text/plain") << true;
    QTest::newRow("scene, query ignored")
        << viewerRequest("/skilift.jpg?t=17") << 200 << QByteArray("image/jpeg") << true;
    QTest::newRow("query ignored")
        << viewerRequest("/clock.jpg?t=17") << 200 << QByteArray("image/jpeg") << true;
    // The request line may carry a full address, as it does when sent to a proxy; the path inside
    // it is what counts.
    QTest::newRow("absolute form")
        << viewerRequest("http://127.0.0.1/clock.jpg") << 200 << QByteArray("image/jpeg") << true;
    QTest::newRow("bare LF lines")
        << QByteArray("GET /clock.jpg HTTP/1.0\n\n") << 200 << QByteArray("image/jpeg") << true;
    // HEAD asks for the same head as GET without the picture.
    QTest::newRow("head") << QByteArray("HEAD /clock.jpg HTTP/1.0\r\n\r\n") << 200
                          << QByteArray("image/jpeg") << false;
    QTest::newRow("post") << QByteArray("POST /clock.jpg HTTP/1.0\r\n\r\n") << 405
                          << QByteArray("text/plain") << true;
    QTest::newRow("garbage") << QByteArray("\x01\x02 hello\r\n\r\n") << 400
                             << QByteArray("text/plain") << true;
    // The head never reaches its blank line. The server has to give up at some size below these
    // 40000 filler bytes and answer, since waiting for the end would last until the client's
    // timeout.
    QTest::newRow("endless head") << "GET / HTTP/1.0\r\nX-Filler: " + QByteArray(40000, 'x') << 431
                                  << QByteArray("text/plain") << true;
}

void TestDemoCam::answersByRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, withBody);

    DemoCamera demo;
    QVERIFY2(demo.start(), "the demo camera printed no port");

    const Reply reply = exchange(demo.port, request);
    QVERIFY(reply.closed);
    QCOMPARE(reply.status, status);
    // Compares only the beginning, so that a text type may be followed by a parameter such as a
    // character set.
    QVERIFY2(reply.contentType.startsWith(contentType), reply.contentType.constData());
    QVERIFY(reply.contentLength > 0);
    // For HEAD the length stays positive, as checked above, while the body must be empty. In the
    // other rows both must agree.
    QCOMPARE(reply.body.size(), withBody ? reply.contentLength : 0);
    if (contentType == "image/jpeg" && withBody)
        QVERIFY(!QImage::fromData(reply.body, "JPEG").isNull());

    // Whatever came before, the camera still serves pictures.
    QCOMPARE(exchange(demo.port, viewerRequest("/clock.jpg")).status, 200);

    stop(demo.process, SIGTERM);
}

void TestDemoCam::servesALiveStream()
{
    DemoCamera demo;
    QVERIFY2(demo.start(), "the demo camera printed no port");

    const TCamera camera = loaded(demo.cams, QStringLiteral("Demo harbour (stream).ovc"));
    QVERIFY(IsStreamAddress(camera.ImageAddress));

    // The stream as the viewer takes it: a keyframe of the newest segment.
    TStreamGrabber grabber;
    // Shared with the grabber, which fills it while this test waits. The optional below stays
    // empty until the callback runs, which tells "not finished" from "failed".
    auto body = std::make_shared<QByteArray>();
    std::optional<TFetchResult> ended;
    grabber.Fetch(camera.ImageAddress, body, [&](const TFetchResult& result) { ended = result; });
    // Fetch() returns before the picture is there, so the event loop has to run until the callback
    // has set the result.
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 20000);
    QVERIFY2(!ended->Failed, qPrintable(ended->Reason));
    // djpeg can read the body, so the grabber delivers a JPEG picture and not the video data it
    // was taken from.
    QCOMPARE(djpegSize(*body), QSize(640, 480));

    // A playlist as HLS says: live (no end), segments of the target duration
    // that ffprobe reads as H.264 of the scene's size.
    const QByteArray path = QUrl(camera.ImageAddress).path().toLatin1();
    const Reply playlist = exchange(demo.port, viewerRequest(path));
    QCOMPARE(playlist.status, 200);
    QCOMPARE(playlist.contentType, QByteArray("application/vnd.apple.mpegurl"));
    QVERIFY(playlist.body.startsWith("#EXTM3U\n"));
    QVERIFY(playlist.body.contains("#EXT-X-TARGETDURATION:2\n"));
    QVERIFY(!playlist.body.contains("#EXT-X-ENDLIST"));
    QByteArray segment;
    // A playlist lists its segments from oldest to newest, so the last line ending in .ts is the
    // newest one.
    for (const QByteArray& line : playlist.body.split('\n')) {
        if (line.endsWith(".ts"))
            segment = line;
    }
    QVERIFY(!segment.isEmpty());
    // The playlist names segments relative to its own address, without a leading slash, so one is
    // added to make a request path.
    const Reply newest = exchange(demo.port, viewerRequest('/' + segment));
    QCOMPARE(newest.status, 200);
    QCOMPARE(newest.contentType, QByteArray("video/mp2t"));
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries",
                                              "stream=codec_name,width,height", "-of", "csv", "-"});
    QVERIFY(ffprobe.waitForStarted());
    ffprobe.write(newest.body);
    // ffprobe reads the segment from standard input, named by the dash, and needs the end of input
    // to finish.
    ffprobe.closeWriteChannel();
    QVERIFY(ffprobe.waitForFinished(20000));
    const QByteArray streams = ffprobe.readAllStandardOutput();
    // The csv output starts with the section name, followed by the requested fields: codec, width
    // and height.
    QVERIFY2(streams.contains("stream,h264,640,480"), streams.constData());

    // Segments long gone, or never made, are not found.
    QCOMPARE(exchange(demo.port, viewerRequest("/harbour-999999.ts")).status, 404);
    QCOMPARE(exchange(demo.port, viewerRequest("/harbour-x.ts")).status, 404);

    stop(demo.process, SIGTERM);
}

// The live camera: one answer of multipart/x-mixed-replace JPEG parts that
// keeps coming, each a fresh picture of the scene that djpeg decodes.
void TestDemoCam::servesAMotionJpegStream()
{
    DemoCamera demo;
    QVERIFY2(demo.start(), "the demo camera printed no port");
    const TCamera camera = loaded(demo.cams, QStringLiteral("Demo harbour (live).ovc"));
    // The viewer tells the two kinds of moving picture apart by address: an .m3u8 address is a
    // stream, while this one is fetched like a picture.
    QVERIFY(!IsStreamAddress(camera.ImageAddress));

    // Uses a socket of its own because exchange() reads until the server closes, which this answer
    // does not do.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, demo.port);
    QVERIFY(socket.waitForConnected(10000));
    socket.write(viewerRequest(QUrl(camera.ImageAddress).path().toLatin1()));
    QByteArray bytes;
    QList<QByteArray> parts;
    QByteArray boundary;
    // Parts are taken by their Content-Length, as a camera viewer does.
    while (parts.size() < 5 && socket.waitForReadyRead(10000)) {
        bytes += socket.readAll();
        // The boundary is empty until the head of the whole answer has been read. An incomplete
        // head stays in the buffer and the loop waits for more.
        if (boundary.isEmpty()) {
            const qsizetype end = bytes.indexOf("\r\n\r\n");
            if (end < 0)
                continue;
            const QByteArray head = bytes.left(end);
            QVERIFY2(head.startsWith("HTTP/1.0 200 OK\r\n"), head.constData());
            const qsizetype type =
                head.indexOf("Content-Type: multipart/x-mixed-replace;boundary=");
            QVERIFY2(type >= 0, head.constData());
            // 49 is the length of the text searched for above, so the boundary runs from just
            // behind the equals sign to the end of the line.
            boundary = head.mid(type + 49).split('\r').first();
            // The answer has no end known in advance, so its own head must give no length. Each
            // part gives one instead.
            QVERIFY(!head.contains("Content-Length"));
            bytes.remove(0, end + 4);
        }
        // One read can bring several parts or a fraction of one. The inner loop takes out all
        // complete parts and leaves the rest in the buffer for the next read.
        while (true) {
            const QByteArray start = "--" + boundary + "\r\n";
            if (!bytes.startsWith(start))
                break;
            const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
            if (headEnd < 0)
                break;
            const QByteArray partHead = bytes.mid(start.size(), headEnd - start.size());
            QVERIFY2(partHead.contains("Content-Type: image/jpeg"), partHead.constData());
            const qsizetype at = partHead.indexOf("Content-Length: ");
            QVERIFY(at >= 0);
            // 16 is the length of "Content-Length: " with its space.
            const qsizetype length = partHead.mid(at + 16).split('\r').first().toLongLong();
            // A part is taken only when its picture and the line break behind it are complete.
            // With a head ending at 60 and a length of 1000, that needs 60 + 4 + 1000 + 2 = 1066
            // bytes.
            if (bytes.size() < headEnd + 4 + length + 2)
                break;
            parts.append(bytes.mid(headEnd + 4, length));
            QCOMPARE(bytes.mid(headEnd + 4 + length, 2), QByteArray("\r\n"));
            // Removes exactly one part, so the next boundary line stands at the start of the
            // buffer, where the check above expects it.
            bytes.remove(0, headEnd + 4 + length + 2);
        }
    }
    QCOMPARE(parts.size(), 5);
    // Still streaming: the connection stays open for the next part.
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    for (const QByteArray& part : parts)
        QCOMPARE(djpegSize(part), QSize(640, 480));
    // Each part is drawn afresh: the frame number in its corner differs.
    QVERIFY(parts.first() != parts.last());
    // The client has to end this connection, since the server keeps sending.
    socket.abort();

    stop(demo.process, SIGTERM);
}

void TestDemoCam::laterRunUpdatesOnlyDemoFiles()
{
    DemoCamera demo;
    QVERIFY2(demo.start(), "the demo camera printed no port");

    // The user has changed one demo camera's rate and pointed the other one
    // elsewhere, and has a camera of their own.
    TCamera fast = loaded(demo.cams, QStringLiteral("Demo clock.ovc"));
    fast.RefreshRate = 10;
    SaveCamera(demo.cams, fast);
    TCamera slow = loaded(demo.cams, QStringLiteral("Demo clock (slow).ovc"));
    slow.ImageAddress = RecordText(QStringLiteral("http://127.0.0.1:8/elsewhere.jpg"));
    SaveCamera(demo.cams, slow);
    TCamera own;
    own.CameraTitle = RecordText(QStringLiteral("Harbour"));
    // This camera uses the running demo server's address and the group "Demo", yet belongs to the
    // user. It must stay unchanged, so neither the address nor the group is enough to make a file
    // a demo camera.
    own.ImageAddress = RecordText(QStringLiteral("http://127.0.0.1:%1/clock.jpg").arg(demo.port));
    own.GroupName = RecordText(QStringLiteral("Demo"));
    own.RefreshRate = 60;
    SaveCamera(demo.cams, own);
    QFile notes(demo.cams + QStringLiteral("/notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("keep me\n");
    notes.close();

    // Taken after the user's changes and before the second start, so what differs later is the
    // work of the second run.
    const QStringList namesBefore = QDir(demo.cams).entryList(QDir::Files | QDir::Hidden);
    const QByteArray slowBefore = fileBytes(demo.cams + QStringLiteral("/Demo clock (slow).ovc"));
    const QByteArray ownBefore = fileBytes(demo.cams + QStringLiteral("/Harbour.ovc"));

    // The first camera still holds its port, so this one gets another.
    QProcess second;
    const quint16 port = start(second, {QStringLiteral("--port"), QStringLiteral("0"),
                                        QStringLiteral("--cams"), demo.cams});
    QVERIFY(port != 0);
    QVERIFY(port != demo.port);

    const TCamera updated = loaded(demo.cams, QStringLiteral("Demo clock.ovc"));
    // The address and the homepage move to the new port while the rate stays at the user's 10, not
    // the 5 of the first layout.
    QCOMPARE(updated.ImageAddress, QStringLiteral("http://127.0.0.1:%1/clock.jpg").arg(port));
    QCOMPARE(updated.HomepageAddress, QStringLiteral("http://127.0.0.1:%1/").arg(port));
    QCOMPARE(updated.RefreshRate, 10);
    QCOMPARE(updated.CameraTitle, QStringLiteral("Demo clock"));
    QCOMPARE(exchange(port, viewerRequest("/clock.jpg")).status, 200);

    // The whole file is compared byte by byte, so even rewriting it with the same address but
    // another detail would be noticed.
    QCOMPARE(fileBytes(demo.cams + QStringLiteral("/Demo clock (slow).ovc")), slowBefore);
    QCOMPARE(fileBytes(demo.cams + QStringLiteral("/Harbour.ovc")), ownBefore);
    QCOMPARE(fileBytes(notes.fileName()), QByteArray("keep me\n"));
    // The second run neither adds nor removes a file, and leaves no temporary one behind.
    QCOMPARE(QDir(demo.cams).entryList(QDir::Files | QDir::Hidden), namesBefore);

    // The second process is ended by SIGINT and the first by SIGTERM, so both signals are shown to
    // give a normal exit.
    stop(second, SIGINT);
    stop(demo.process, SIGTERM);
}

void TestDemoCam::existingFolderWithoutDemoCamerasIsLeftAlone()
{
    QTemporaryDir dir;
    const QString cams = dir.filePath(QStringLiteral("cams"));
    // The folder exists before the program starts, and that alone separates this case from a first
    // run: an empty folder is not filled.
    QVERIFY(QDir().mkpath(cams));

    QProcess process;
    QVERIFY(start(process, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cams"),
                            cams}) != 0);
    QCOMPARE(QDir(cams).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    stop(process, SIGTERM);
}

void TestDemoCam::earlierFolderGetsTheNewCameras()
{
    // A folder as an earlier version laid it out, with only the two clocks
    // of a demo server on a port long gone, since changed by the user: a new
    // rate on one clock, the other pointed elsewhere, a camera of their own,
    // and one of theirs that happens to bear a new demo camera's name.
    QTemporaryDir dir;
    const QString cams = dir.filePath(QStringLiteral("cams"));
    QVERIFY(QDir().mkpath(cams));
    const QByteArray old = "http://127.0.0.1:8765";
    // Keeps the exact bytes of each file by name, both to write them and to compare them after
    // each run.
    const QMap<QString, QByteArray> before{
        {QStringLiteral("Demo clock.ovc"),
         CameraFileBytes("Demo clock", old + "/clock.jpg", old + "/", "Demo", 10)},
        {QStringLiteral("Demo clock (slow).ovc"),
         CameraFileBytes("Demo clock (slow)", "http://cam.example/slow.jpg", old + "/", "Demo",
                         30)},
        {QStringLiteral("Lighthouse.ovc"),
         CameraFileBytes("Lighthouse", old + "/clock.jpg", {}, "Coast", 60)},
        {QStringLiteral("Demo ski lift.ovc"),
         CameraFileBytes("Demo ski lift", "http://alps.example/lift.jpg", {}, "Alps", 120)},
    };
    for (auto it = before.begin(); it != before.end(); ++it)
        QVERIFY(WriteFile(cams + u'/' + it.key(), it.value()));

    QProcess process;
    const quint16 port = start(
        process, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cams"), cams});
    QVERIFY(port != 0);
    // The files are checked after the process has ended, so nothing can still be writing to them.
    // The same QProcess object can then be started again further down.
    stop(process, SIGTERM);

    // The clock still on a demo server follows it to the new port and keeps
    // the user's rate; the new scenes are added; the user's files are theirs.
    const TCamera clock = loaded(cams, QStringLiteral("Demo clock.ovc"));
    QCOMPARE(clock.ImageAddress, QStringLiteral("http://127.0.0.1:%1/clock.jpg").arg(port));
    QCOMPARE(clock.HomepageAddress, QStringLiteral("http://127.0.0.1:%1/").arg(port));
    QCOMPARE(clock.RefreshRate, 10);
    // Only the harbour and the valley road are expected. The third scene is the ski lift, whose
    // file name is already taken by a camera of the user's.
    QCOMPARE(mismatches(cams, std::span(kScenes).first(2), port), QStringList());
    for (const QString& name :
         {QStringLiteral("Demo clock (slow).ovc"), QStringLiteral("Lighthouse.ovc"),
          QStringLiteral("Demo ski lift.ovc")})
        QCOMPARE(fileBytes(cams + u'/' + name), before[name]);
    QCOMPARE(mismatches(cams, kStreams, port), QStringList());
    // Four files from before, two added scenes and two added streams make eight.
    QCOMPARE(QDir(cams).entryList(QDir::Files | QDir::Hidden).size(), 8);

    // A demo camera the user then deletes stays deleted on the next run, and
    // the ones left get that run's port.
    QVERIFY(QFile::remove(cams + QStringLiteral("/Demo harbour.ovc")));
    const quint16 next = start(
        process, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cams"), cams});
    QVERIFY(next != 0);
    stop(process, SIGTERM);
    QVERIFY(!QFileInfo::exists(cams + QStringLiteral("/Demo harbour.ovc")));
    // From the three scenes this picks the second alone: the harbour has been deleted and the ski
    // lift is the user's own.
    QCOMPARE(mismatches(cams, std::span(kScenes).subspan(1, 1), next), QStringList());
    QCOMPARE(fileBytes(cams + QStringLiteral("/Demo ski lift.ovc")),
             before[QStringLiteral("Demo ski lift.ovc")]);
}

void TestDemoCam::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The folder the arguments name, relative to the working directory, which must not exist after
    // the refusal.
    QTest::addColumn<QString>("created");

    // The port is valid here, so the folder's name is the one thing that can be refused.
    QTest::newRow("folder not named cams")
        << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cams"),
                       QStringLiteral("webcams")}
        << QStringLiteral("webcams");
    QTest::newRow("port out of range")
        << QStringList{QStringLiteral("--port"), QStringLiteral("70000"), QStringLiteral("--cams"),
                       QStringLiteral("cams")}
        << QStringLiteral("cams");
    QTest::newRow("port not a number")
        << QStringList{QStringLiteral("--port"), QStringLiteral("eighty"), QStringLiteral("--cams"),
                       QStringLiteral("cams")}
        << QStringLiteral("cams");
}

void TestDemoCam::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, created);

    QTemporaryDir dir;
    QProcess process;
    // The arguments use relative folder names; with this working directory a folder created by
    // mistake would land in the temporary one.
    process.setWorkingDirectory(dir.path());
    // Started directly, because start() waits for a port line and these runs must end without one.
    process.start(QStringLiteral(DEMOCAM_EXECUTABLE), arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    // A caller reads the port from standard output, so a refusal must print nothing there and give
    // its message on standard error.
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QVERIFY(process.readAllStandardError().contains("orlumen-democam: "));
    // The arguments have to be checked before the folder is created, so a refused start leaves
    // nothing behind.
    QVERIFY(!QFileInfo::exists(dir.filePath(created)));
}

// The scenes are drawn with fonts, which need a GUI application.
QTEST_MAIN(TestDemoCam)
#include "test_democam.moc"
