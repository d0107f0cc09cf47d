#include <memory>

#include <QAction>
#include <QTemporaryDir>
#include <QTest>

#include "app/StatusPresenter.h"
#include "app/TMainForm.h"
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraFiles.h"
#include "stream/TCameraSource.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/RealPeers.h"
#include "tests/support/Settings.h"
#include "tests/support/StepWait.h"

// What the status bar says of a stream camera: the transport when it is not
// the usual one, and the wait for a keyframe while the stream delivers.
class TestStreamStatus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void transportInTheWindow_data();
    void transportInTheWindow();
    void waitingForKeyframe();

private:
    QTemporaryDir m_dir;
};

void TestStreamStatus::transportInTheWindow_data()
{
    QTest::addColumn<QString>("protocols");
    QTest::addColumn<QString>("ready");
    QTest::newRow("server offering only udp") << "udp"
                                              << "Ready (RTSP over UDP)";
    QTest::newRow("server offering both") << "both"
                                          << "Ready";
}

void TestStreamStatus::transportInTheWindow()
{
    QFETCH(QString, protocols);
    QFETCH(QString, ready);
    const QString missing = RtspPeer::missing();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    RtspPeer server;
    QString error;
    QVERIFY2(server.start({"--size", "320x240", "--protocols", protocols}, &error),
             qPrintable(error));

    const TCamera camera = MakeCameraAt(QStringLiteral("Udp ") + protocols, server.url(),
                                        QStringLiteral("Streams"), 5);
    const QString cams = m_dir.filePath(QStringLiteral("cams-") + protocols);
    SaveCamera(cams, camera);
    // A keyframe per interval through the fetch cycle, whose status this is.
    StoreSetting(QStringLiteral("PlayLive_Checked"), QStringLiteral("False"));
    TMainForm form(m_dir.filePath(QStringLiteral("orlumen")), cams);
    form.show();
    form.findChild<QAction*>(QStringLiteral("SpeedItem5"))->trigger();
    QVERIFY(WaitForStep(form.FetchCycle(), 20000));
    TdfsStatusPanel* panel = form.findChild<TdfsStatusBar*>(QStringLiteral("Status"))->Panels(1);
    QCOMPARE(panel->Text(), ready);
    // The next picture, from the stream kept open, says the same.
    for (int tick = 0; tick < 5; ++tick)
        form.TimerTimer();
    QVERIFY(WaitForStep(form.FetchCycle(), 20000));
    QCOMPARE(panel->Text(), ready);
    form.FetchCycle().StopFetching();
}

void TestStreamStatus::waitingForKeyframe()
{
    // The byte count a stream keeps delivering does not cover the wait: it
    // stays said until the fetch ends, and the next fetch starts afresh.
    TdfsStatusBar bar;
    TStatusPresenter status(bar);
    status.Connecting(QStringLiteral("127.0.0.1"));
    status.Connected();
    status.Progress(1000, -1);
    const QString counted = bar.Panels(1)->Text();
    QVERIFY2(counted.contains(QLatin1String("bytes")), qPrintable(counted));
    status.WaitingForKeyframe();
    QCOMPARE(bar.Panels(1)->Text(), QStringLiteral("Waiting for a keyframe"));
    status.Progress(50000, -1);
    QCOMPARE(bar.Panels(1)->Text(), QStringLiteral("Waiting for a keyframe"));
    status.Ready();
    QCOMPARE(bar.Panels(1)->Text(), QStringLiteral("Ready"));
    status.Connecting(QStringLiteral("127.0.0.1"));
    status.Connected();
    status.Progress(1000, -1);
    QCOMPARE(bar.Panels(1)->Text(), counted);
    status.WaitingForKeyframe();
    status.Failed(504, QStringLiteral("No keyframe from the stream for 120 seconds"));
    QCOMPARE(bar.Panels(1)->Text(),
             QStringLiteral("Failed: 504 No keyframe from the stream for 120 seconds"));
}

QTEST_MAIN(TestStreamStatus)
#include "test_streamstatus.moc"
