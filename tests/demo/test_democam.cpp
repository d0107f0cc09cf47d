#include <csignal>
#include <memory>

#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"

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

struct Reply
{
    bool closed = false; // the server ended the connection after its answer
    int status = 0;
    QByteArray contentType;
    qsizetype contentLength = -1;
    QByteArray body;
};

Reply exchange(quint16 port, const QByteArray& request)
{
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return reply;
    socket.write(request);
    QByteArray bytes;
    while (socket.waitForReadyRead(10000))
        bytes += socket.readAll();
    bytes += socket.readAll();
    reply.closed = socket.state() == QAbstractSocket::UnconnectedState;

    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return reply;
    const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
    const QList<QByteArray> status = lines.first().trimmed().split(' ');
    if (status.size() >= 2 && status[0] == "HTTP/1.0")
        reply.status = status[1].toInt();
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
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
    djpeg.closeWriteChannel();
    djpeg.waitForFinished();
    const QImage image = QImage::fromData(djpeg.readAllStandardOutput(), "PPM");
    return djpeg.exitCode() == 0 ? image.size() : QSize();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

int modeOf(const QString& path)
{
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777)
                                                                     : -1;
}

TCamera loaded(const QString& cams, const QString& fileName)
{
    TCamera camera;
    LoadCamera(cams, fileName, camera);
    return camera;
}

} // namespace

class TestDemoCam : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void firstRunLaysOutDemoCatalogue();
    void picturesAreFreshJpegs();
    void answersByRequest_data();
    void answersByRequest();
    void laterRunUpdatesOnlyDemoFiles();
    void existingFolderWithoutDemoCamerasIsLeftAlone();
    void refusesBadArguments_data();
    void refusesBadArguments();

private:
    // Starts the demo camera and waits for the port it prints; 0 on failure.
    quint16 start(QProcess& process, const QStringList& arguments);
    void stop(QProcess& process, int signal);

    QTemporaryDir m_dir;
    QString m_cams;
    QProcess m_server;
    quint16 m_port = 0;
};

quint16 TestDemoCam::start(QProcess& process, const QStringList& arguments)
{
    process.setProgram(QStringLiteral(DEMOCAM_EXECUTABLE));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForStarted())
        return 0;
    while (!process.canReadLine() && process.waitForReadyRead(15000)) {
    }
    bool ok = false;
    const uint port = process.readLine().trimmed().toUInt(&ok);
    return ok && port > 0 && port < 65536 ? quint16(port) : 0;
}

void TestDemoCam::stop(QProcess& process, int signal)
{
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void TestDemoCam::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_cams = m_dir.filePath(QStringLiteral("cams"));
    m_port = start(m_server, {QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--cams"), m_cams});
    QVERIFY2(m_port != 0, "the demo camera printed no port");
}

void TestDemoCam::cleanupTestCase()
{
    if (m_server.state() != QProcess::NotRunning)
        stop(m_server, SIGTERM);
}

void TestDemoCam::firstRunLaysOutDemoCatalogue()
{
    // The folder the demo camera creates is private, like the viewer's.
    QCOMPARE(modeOf(m_cams), 0700);
    QStringList names = QDir(m_cams).entryList(QDir::Files | QDir::Hidden);
    names.sort();
    QCOMPARE(names, QStringList({QStringLiteral("Demo clock (slow).ovc"),
                                 QStringLiteral("Demo clock.ovc")}));
    for (const QString& name : names)
        QCOMPARE(QFileInfo(m_cams + u'/' + name).size(), 824);

    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(m_port);
    const TCamera fast = loaded(m_cams, QStringLiteral("Demo clock.ovc"));
    QCOMPARE(fast.CameraTitle.text(), QStringLiteral("Demo clock"));
    QCOMPARE(fast.ImageAddress.text(), base + QStringLiteral("clock.jpg"));
    QCOMPARE(fast.HomepageAddress.text(), base);
    QCOMPARE(fast.GroupName.text(), QStringLiteral("Demo"));
    QCOMPARE(fast.RefreshRate, 5);

    const TCamera slow = loaded(m_cams, QStringLiteral("Demo clock (slow).ovc"));
    QCOMPARE(slow.CameraTitle.text(), QStringLiteral("Demo clock (slow)"));
    QCOMPARE(slow.ImageAddress.text(), base + QStringLiteral("clock.jpg"));
    QCOMPARE(slow.GroupName.text(), QStringLiteral("Demo"));
    QCOMPARE(slow.RefreshRate, 30);
}

void TestDemoCam::picturesAreFreshJpegs()
{
    const TCamera camera = loaded(m_cams, QStringLiteral("Demo clock.ovc"));
    const QByteArray path = QUrl(camera.ImageAddress.text()).path().toLatin1();

    QList<QImage> pictures;
    for (int i = 0; i < 2; ++i) {
        const Reply reply = exchange(m_port, viewerRequest(path));
        QVERIFY(reply.closed);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.contentType, QByteArray("image/jpeg"));
        QCOMPARE(reply.contentLength, reply.body.size());
        QCOMPARE(djpegSize(reply.body), QSize(640, 480));
        const QImage picture = QImage::fromData(reply.body, "JPEG");
        QCOMPARE(picture.size(), QSize(640, 480));
        pictures.append(picture);
    }
    QVERIFY2(pictures[0] != pictures[1], "two requests gave the same picture");
}

void TestDemoCam::answersByRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("withBody");

    QTest::newRow("homepage") << viewerRequest("/") << 200 << QByteArray("text/html") << true;
    QTest::newRow("unknown path") << viewerRequest("/other.jpg") << 404 << QByteArray("text/plain")
                                  << true;
    QTest::newRow("query ignored")
        << viewerRequest("/clock.jpg?t=17") << 200 << QByteArray("image/jpeg") << true;
    QTest::newRow("absolute form")
        << viewerRequest("http://127.0.0.1/clock.jpg") << 200 << QByteArray("image/jpeg") << true;
    QTest::newRow("bare LF lines")
        << QByteArray("GET /clock.jpg HTTP/1.0\n\n") << 200 << QByteArray("image/jpeg") << true;
    QTest::newRow("head") << QByteArray("HEAD /clock.jpg HTTP/1.0\r\n\r\n") << 200
                          << QByteArray("image/jpeg") << false;
    QTest::newRow("post") << QByteArray("POST /clock.jpg HTTP/1.0\r\n\r\n") << 405
                          << QByteArray("text/plain") << true;
    QTest::newRow("garbage") << QByteArray("\x01\x02 hello\r\n\r\n") << 400
                             << QByteArray("text/plain") << true;
    QTest::newRow("endless head") << "GET / HTTP/1.0\r\nX-Filler: " + QByteArray(40000, 'x') << 431
                                  << QByteArray("text/plain") << true;
}

void TestDemoCam::answersByRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, withBody);

    const Reply reply = exchange(m_port, request);
    QVERIFY(reply.closed);
    QCOMPARE(reply.status, status);
    QVERIFY2(reply.contentType.startsWith(contentType), reply.contentType.constData());
    QVERIFY(reply.contentLength > 0);
    QCOMPARE(reply.body.size(), withBody ? reply.contentLength : 0);
    if (contentType == "image/jpeg" && withBody)
        QVERIFY(!QImage::fromData(reply.body, "JPEG").isNull());

    // Whatever came before, the camera still serves pictures.
    QCOMPARE(exchange(m_port, viewerRequest("/clock.jpg")).status, 200);
}

void TestDemoCam::laterRunUpdatesOnlyDemoFiles()
{
    // The user has changed one demo camera's rate and pointed the other one
    // elsewhere, and has a camera of their own.
    TCamera fast = loaded(m_cams, QStringLiteral("Demo clock.ovc"));
    fast.RefreshRate = 10;
    SaveCamera(m_cams, fast);
    TCamera slow = loaded(m_cams, QStringLiteral("Demo clock (slow).ovc"));
    slow.ImageAddress.setText(QStringLiteral("http://127.0.0.1:8/elsewhere.jpg"));
    SaveCamera(m_cams, slow);
    TCamera own;
    own.CameraTitle.setText(QStringLiteral("Harbour"));
    own.ImageAddress.setText(QStringLiteral("http://127.0.0.1:%1/clock.jpg").arg(m_port));
    own.GroupName.setText(QStringLiteral("Demo"));
    own.RefreshRate = 60;
    SaveCamera(m_cams, own);
    QFile notes(m_cams + QStringLiteral("/notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("keep me\n");
    notes.close();

    const QStringList namesBefore = QDir(m_cams).entryList(QDir::Files | QDir::Hidden);
    const QByteArray slowBefore = fileBytes(m_cams + QStringLiteral("/Demo clock (slow).ovc"));
    const QByteArray ownBefore = fileBytes(m_cams + QStringLiteral("/Harbour.ovc"));

    // The first camera still holds its port, so this one gets another.
    QProcess second;
    const quint16 port = start(
        second, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cams"), m_cams});
    QVERIFY(port != 0);
    QVERIFY(port != m_port);

    const TCamera updated = loaded(m_cams, QStringLiteral("Demo clock.ovc"));
    QCOMPARE(updated.ImageAddress.text(),
             QStringLiteral("http://127.0.0.1:%1/clock.jpg").arg(port));
    QCOMPARE(updated.HomepageAddress.text(), QStringLiteral("http://127.0.0.1:%1/").arg(port));
    QCOMPARE(updated.RefreshRate, 10);
    QCOMPARE(updated.CameraTitle.text(), QStringLiteral("Demo clock"));
    QCOMPARE(exchange(port, viewerRequest("/clock.jpg")).status, 200);

    QCOMPARE(fileBytes(m_cams + QStringLiteral("/Demo clock (slow).ovc")), slowBefore);
    QCOMPARE(fileBytes(m_cams + QStringLiteral("/Harbour.ovc")), ownBefore);
    QCOMPARE(fileBytes(notes.fileName()), QByteArray("keep me\n"));
    QCOMPARE(QDir(m_cams).entryList(QDir::Files | QDir::Hidden), namesBefore);

    stop(second, SIGINT);
}

void TestDemoCam::existingFolderWithoutDemoCamerasIsLeftAlone()
{
    QTemporaryDir dir;
    const QString cams = dir.filePath(QStringLiteral("cams"));
    QVERIFY(QDir().mkpath(cams));

    QProcess process;
    QVERIFY(start(process, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--cams"),
                            cams}) != 0);
    QCOMPARE(QDir(cams).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    stop(process, SIGTERM);
}

void TestDemoCam::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("created");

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
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral(DEMOCAM_EXECUTABLE), arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY(process.exitCode() != 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QVERIFY(process.readAllStandardError().contains("orlumen-democam: "));
    QVERIFY(!QFileInfo::exists(dir.filePath(created)));
}

QTEST_GUILESS_MAIN(TestDemoCam)
#include "test_democam.moc"
