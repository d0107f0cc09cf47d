// The client against cameras as real servers play them: Digest behind Apache
// httpd, a motion-JPEG stream from ffmpeg.
#include <memory>

#include <QDir>
#include <QFile>
#include <QTest>

#include "tests/support/RunGet.h"
#include "tests/support/RealPeers.h"

namespace {

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int Lines(const QByteArray& log, const QByteArray& ending)
{
    int count = 0;
    for (const QByteArray& line : log.split('\n'))
        count += line.endsWith(ending);
    return count;
}

} // namespace

class TestRealPeers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void digestBehindApache();
    void mjpegFromFfmpeg();
};

void TestRealPeers::digestBehindApache()
{
    if (ApachePeer::binary().isEmpty())
        QSKIP("Apache httpd is not installed (tools/install-deps test installs apache2)");
    ApachePeer apache;
    const QString picture = QString(TESTDATA_DIR "/") + "photo-640x480.jpg";
    QString error;
    QVERIFY2(apache.startDigestCamera(picture, "Mufasa", "Circle of Life", &error),
             qPrintable(error));
    const QString address =
        QString("http://Mufasa:Circle of Life@127.0.0.1:%1/cam/pic.jpg").arg(apache.port());
    THttpCli client;

    // First: Basic is refused with a challenge, the answer brings the picture.
    auto buffer = std::make_shared<QByteArray>();
    GetOutcome outcome = RunGet(client, address, buffer);
    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason + apache.output()));
    QCOMPARE(*buffer, ReadFile(picture));
    QTRY_COMPARE(Lines(apache.accessLog(), " 200"), 1);
    QCOMPARE(Lines(apache.accessLog(), " 401"), 1);

    // Second: Digest at once, one request.
    buffer = std::make_shared<QByteArray>();
    outcome = RunGet(client, address, buffer);
    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason));
    QCOMPARE(*buffer, ReadFile(picture));
    QTRY_COMPARE(Lines(apache.accessLog(), " 200"), 2);
    QCOMPARE(Lines(apache.accessLog(), " 401"), 1);

    // A wrong password: the server's 401, after one fresh answer at most.
    outcome =
        RunGet(client, QString("http://Mufasa:wrong@127.0.0.1:%1/cam/pic.jpg").arg(apache.port()),
               std::make_shared<QByteArray>());
    QVERIFY(!outcome.Ok);
    QCOMPARE(outcome.Code, 401);
    QCOMPARE(outcome.Reason, QString("Unauthorized"));
    QCOMPARE(outcome.Failure, THttpFailure::Server);
    QTRY_COMPARE(Lines(apache.accessLog(), " 401"), 3);
    QCOMPARE(Lines(apache.accessLog(), " 200"), 2);
}

void TestRealPeers::mjpegFromFfmpeg()
{
    if (FfmpegPeer::binary().isEmpty())
        QSKIP("ffmpeg is not installed (tools/install-deps test installs ffmpeg)");
    const QString picture = QString(TESTDATA_DIR "/") + "photo-640x480.jpg";
    FfmpegPeer ffmpeg;
    QString error;
    QVERIFY2(ffmpeg.start(picture, &error), qPrintable(error));

    THttpCli client;
    auto buffer = std::make_shared<QByteArray>();
    const GetOutcome outcome = RunGet(client, ffmpeg.url(), buffer);

    QVERIFY2(outcome.Ok, qPrintable(outcome.Reason + ffmpeg.output()));
    QCOMPARE(*buffer, ReadFile(picture));
    QCOMPARE(outcome.Received, qint64(buffer->size()));
    QCOMPARE(outcome.Total, qint64(buffer->size()));
    QCOMPARE(outcome.Result.StatusCode, 200);
}

QTEST_GUILESS_MAIN(TestRealPeers)
#include "test_realpeers.moc"
