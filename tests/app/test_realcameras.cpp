#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include "app/TMainForm.h"
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCameraMenu.h"
#include "picture/TJPEGImage.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/RealPeers.h"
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

} // namespace

// The real program's window watching cameras as they are: one behind
// Apache's Digest login, one that is an ffmpeg motion-JPEG stream.
class TestRealCameras : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void digestCameraBehindApache();
    void mjpegCameraFromFfmpeg();

private:
    // A window whose only camera is the given one, started through Start/Stop.
    std::unique_ptr<TMainForm> Watch(const TCamera& camera);
    static TdfsStatusPanel* Panel(TMainForm& form, int index)
    {
        return form.findChild<TdfsStatusBar*>(QStringLiteral("Status"))->Panels(index);
    }

    QTemporaryDir m_dir;
};

std::unique_ptr<TMainForm> TestRealCameras::Watch(const TCamera& camera)
{
    const QString cams = m_dir.filePath(QStringLiteral("cams-") + camera.CameraTitle);
    SaveCamera(cams, camera);
    auto form = std::make_unique<TMainForm>(m_dir.filePath(QStringLiteral("orlumen")), cams);
    form->show();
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

QTEST_MAIN(TestRealCameras)
#include "test_realcameras.moc"
