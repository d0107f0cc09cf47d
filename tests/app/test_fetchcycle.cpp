/*
 * Drives the main window's fetch cycle from outside, as a user would, against a scripted HTTP
 * server on the loopback address. A test queues the server's answers, calls Start to write cameras
 * and build the window, then presses Start/Stop or ticks the timer by hand and waits with Step for
 * the fetch to end. It then reads the result from the status panels, the two picture views, the
 * cycle's timer and the server's list of requests. Held answers keep a download open, so that
 * stopping, closing, selecting or a dialog can be made to fall in the middle of it. Answers to
 * dialogs must be queued before the call that opens them. Settings must be stored before Start,
 * since the window begins with what it finds there.
 */
#include <optional>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QCheckBox>
#include <QPushButton>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/TMainForm.h"
#include "prefs/TSettings.h"
#include "catalogue/TNew_webcam.h"
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCameraMenu.h"
#include "fetch/THttpCli.h"
#include "stream/TCameraSource.h"
#include "picture/TAgeBadge.h"
#include "picture/TJPEGImage.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Settings.h"
#include "tests/support/StepWait.h"

using S = ScriptedServer;

namespace {

// The group is fixed to "Test", which is the part before the colon in menu entries such as
// "Test:C". The rate is the number of ticks from one fetch to the next: 30 leaves room to watch
// the countdown, while small rates reach the next fetch after a few ticks.
TCamera Camera(const QString& title, const QString& address, int rate = 30)
{
    return MakeCameraAt(title, address, QStringLiteral("Test"), rate);
}

// Runs action once the server holds a download open, inside the client's wait.
void WhenHolding(ScriptedServer& server, std::function<void()> action)
{
    // A child of the server, so a poll that has not fired yet ends with it. It runs only while an
    // event loop does, which is why callers arm it first and start the download afterwards.
    auto* poll = new QTimer(&server);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, &server, [poll, &server, action] {
        if (!server.holding())
            return;
        // Stopped before action runs: action may open a dialog with an event loop of its own, and
        // a poll still ticking there would run action a second time.
        poll->stop();
        poll->deleteLater();
        action();
    });
    poll->start();
}

} // namespace

// Qt Test runs one object through all the tests and calls init and cleanup around each test
// function and each data row, so nothing in the members carries over. A function ending in _data
// fills the table of rows for the test it is named after.
class TestFetchCycle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void fullCycle();
    void identicalPictureNotDecodedAgain();
    void realTimerTicks();
    void nextAnswerAfterAPicture_data();
    void nextAnswerAfterAPicture();
    void notFoundOnceIsAskedAgain();
    void storedRetryOptionAfterRefusal_data();
    void storedRetryOptionAfterRefusal();
    void failureIsSaidOverThePictureArea_data();
    void failureIsSaidOverThePictureArea();
    void storedAgeOptionShowsBadge_data();
    void storedAgeOptionShowsBadge();
    void addressWithoutHostReachesErrorReport();
    void stopDuringDownload();
    void selectionDuringDownload();
    void closeDuringDownload();
    void adjustWindowAfterFetch();
    void currentCameraEditTakesEffectAtNextFetch();
    void saveAsWhileRunning();
    void saveWithoutPictureSaysSo();
    void failedSaveResumesFetching_data();
    void failedSaveResumesFetching();
    void pictureArrivesWhileDialogOpen_data();
    void pictureArrivesWhileDialogOpen();
    void lastSettingsDialogWins();
    void lastCameraEditWins();

private:
    // Waits, bounded, for the fetch under way to end.
    bool Step() const { return WaitForStep(m_form->FetchCycle()); }
    // One tick of the window's timer, and the fetch it may start to its end.
    void Tick()
    {
        // Most ticks just lower the countdown; the one after "1 sec" starts a fetch, and Step then
        // sees it through. A failed QVERIFY returns from this helper alone: the test is marked as
        // failed, but its caller carries on.
        m_form->TimerTimer();
        QVERIFY(Step());
    }
    // Writes the cameras, builds the window and selects the first camera.
    void Start(const QList<TCamera>& cameras, const QStringList& storedTrue = {});
    // Panel 0 shows the countdown, such as "29 sec", and panel 1 the state of the fetch: its text,
    // progress or failure.
    TdfsStatusPanel* Panel(int index) const
    {
        return m_form->findChild<TdfsStatusBar*>(QStringLiteral("Status"))->Panels(index);
    }
    // The action's data tells the state: 6 while the cycle is switched on, 5 when it is stopped.
    // It stays 6 when a failure has halted the cycle, so a halted cycle is told by 6 together with
    // an inactive timer.
    QAction* StartStop() const { return m_form->findChild<QAction*>(QStringLiteral("SpeedItem5")); }
    TJPEGImage* View(const char* name) const
    {
        return m_form->findChild<TJPEGImage*>(QLatin1String(name));
    }
    // The index is the place in the group's menu, which need not be the order in which Start was
    // given the cameras. A test with more than one camera has to look up the title first.
    void Select(int index)
    {
        m_form->CameraMenu().GroupMenus().first()->actions().at(index)->trigger();
    }

    // The window works with the folder, the answers and the server, so it has to go before them.
    // init and cleanup reset it first, and members are destroyed in reverse order, which gives the
    // same result.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ModalAnswers> m_boxes;
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<TMainForm> m_form;
};

// Settings are cleared before any window exists, so a test starts from the defaults and stores
// just what it needs ahead of Start. No window is built here, because the cameras and options
// differ from test to test.
void TestFetchCycle::init()
{
    m_form.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<ScriptedServer>();
    QVERIFY(m_server->listenLoopback());
    m_boxes = std::make_unique<ModalAnswers>();
    ClearSettings();
}

void TestFetchCycle::cleanup()
{
    // Answers never used fail the test they belong to.
    m_form.reset();
    // Reset here rather than left to the next init, which would already run under the next test's
    // name.
    m_boxes.reset();
}

// The order matters: camera files and settings first, the window last, as it takes both up when it
// is built. The names in storedTrue are stored as the text "True", the form in which the options
// are kept.
void TestFetchCycle::Start(const QList<TCamera>& cameras, const QStringList& storedTrue)
{
    QDir(m_dir->path()).mkdir(QStringLiteral("cams"));
    for (const TCamera& camera : cameras)
        SaveCamera(m_dir->filePath(QStringLiteral("cams")), camera);
    for (const QString& name : storedTrue)
        StoreSetting(name, QStringLiteral("True"));
    // Nothing is created at this path here; what counts is its place beside the cams folder
    // written above.
    m_form = std::make_unique<TMainForm>(m_dir->filePath(QStringLiteral("orlumen")));
    m_form->show();
}

// Follows one camera from the first press through download, picture and countdown to the second
// fetch, checking both panels at each stage.
void TestFetchCycle::fullCycle()
{
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg")});
    const QByteArray picture = TestPicture();
    m_server->addScript(S::answer(S::ok(picture)));

    // These texts are overwritten by the time Step returns, so they are recorded as the signals
    // arrive. The slots are connected after the window was built and so run after those it
    // connected for itself, when the panel has its new text.
    QStringList connecting, progress;
    connect(&m_form->Source(), &TPictureSource::Connected, this,
            [&] { connecting << Panel(1)->Text(); });
    connect(&m_form->Source(), &TPictureSource::Progress, this, [&] {
        progress << Panel(1)->Text();
        QCOMPARE(Panel(1)->PanelType(), sptGauge);
    });

    // Through the toolbar's action, as a click would.
    StartStop()->trigger();
    QVERIFY(Step());
    QCOMPARE(connecting, QStringList{QStringLiteral("Connecting to 127.0.0.1  ...")});
    QVERIFY(!progress.isEmpty());
    // The last progress must be the full size, since the answer is complete. An earlier step may
    // show any share, so just the last one is compared.
    QCOMPARE(progress.last(), QStringLiteral("100% (%1 bytes)").arg(picture.size()));
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    QCOMPARE(Panel(1)->PanelType(), sptNormal);
    QCOMPARE(Panel(1)->Alignment(), taLeftJustify);
    // The countdown panel stays empty until the first tick after a fetch.
    QCOMPARE(Panel(0)->Text(), QString());
    QCOMPARE(StartStop()->data().toInt(), 6);
    // 227 by 149 is the natural size of the default test picture; other tests use it to tell which
    // picture is shown.
    QCOMPARE(View("JPEGImage2")->size(), QSize(227, 149));
    QVERIFY(!View("JPEGImage1")->Picture().isNull());
    QCOMPARE(m_boxes->texts(), QStringList());

    // The countdown: 29 sec down to 1 sec, then the next fetch.
    QVERIFY(m_form->FetchCycle().Timer()->isActive());
    // Ticks are given by hand, so the test need not sit through 30 of them. With rate 30 the first
    // shows 29, the 28 in the loop bring it to 1, and the thirtieth fetches. The calls follow one
    // another without returning to the event loop, so the real timer adds none of its own.
    m_form->TimerTimer();
    QCOMPARE(Panel(0)->Text(), QStringLiteral("29 sec"));
    for (int i = 0; i < 28; ++i)
        m_form->TimerTimer();
    QCOMPARE(Panel(0)->Text(), QStringLiteral("1 sec"));
    QCOMPARE(m_server->requests().size(), 1);
    m_server->addScript(S::answer(S::ok(picture)));
    Tick();
    QCOMPARE(m_server->requests().size(), 2);
    // The fetch does not touch the countdown panel: "1 sec" stands until the next tick writes over
    // it.
    QCOMPARE(Panel(0)->Text(), QStringLiteral("1 sec"));
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
}

// Rate 5 keeps the three fetches few ticks apart: the first two answers carry the same bytes, the
// third a different picture.
void TestFetchCycle::identicalPictureNotDecodedAgain()
{
    Start({Camera(QStringLiteral("Harbour"), m_server->base() + "/pic.jpg", 5)});
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_server->addScript(S::answer(S::ok(TestPicture("testimgint.jpg"))));
    StartStop()->trigger();
    QVERIFY(Step());
    // A QImage's cache key belongs to its pixel data, not to its look: decoding the same bytes
    // again would give an equal picture with another key. An unchanged key therefore proves that
    // the picture was kept.
    const qint64 first = View("JPEGImage1")->Picture().cacheKey();
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    // A screen reader names the picture after its camera and hears its age.
    QCOMPARE(View("JPEGImage1")->accessibleName(), QStringLiteral("Harbour"));
    QVERIFY(View("JPEGImage1")->accessibleDescription().contains(QStringLiteral("ago")));

    // The same bytes again: the shown picture is kept, not decoded anew.
    for (int i = 0; i < 5; ++i)
        Tick();
    // Five ticks make one more request: four count down from 5 to 1, and the fifth fetches.
    QCOMPARE(m_server->requests().size(), 2);
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    QCOMPARE(View("JPEGImage1")->Picture().cacheKey(), first);

    // Other bytes are decoded.
    for (int i = 0; i < 5; ++i)
        Tick();
    QCOMPARE(m_server->requests().size(), 3);
    QVERIFY(View("JPEGImage1")->Picture().cacheKey() != first);
    m_form->FetchCycle().StopFetching();
}

// The other countdown tests call TimerTimer themselves, which would pass even if the timer were
// not connected. Here nothing but the event loop runs, so both ticks from 30 to 28 must come from
// the timer.
void TestFetchCycle::realTimerTicks()
{
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)});
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    QTRY_COMPARE_WITH_TIMEOUT(Panel(0)->Text(), QStringLiteral("28 sec"), 10000);
}

void TestFetchCycle::notFoundOnceIsAskedAgain()
{
    // A server that replaces its picture file answers 404 once: with retrying
    // on (the default) the camera is asked again after its interval, and the
    // countdown shows the wait.
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 3)});
    // The rest of the test rests on this default; nothing was stored for the option.
    QVERIFY(m_form->FetchCycle().RetryNetworkFailures());
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_server->addScript(S::answer("HTTP/1.0 404 Not Found\r\n\r\n"));
    m_server->addScript(S::answer(S::ok(TestPicture("testimgint.jpg"))));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    // Rate 3: two ticks show 2 and 1, and the third, given by Tick, makes the request that is
    // answered with 404.
    m_form->TimerTimer();
    m_form->TimerTimer();
    Tick();
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Failed: 404 Not Found"));
    QVERIFY(m_form->FetchCycle().Timer()->isActive());
    m_form->TimerTimer();
    QCOMPARE(Panel(0)->Text(), QStringLiteral("2 sec"));
    m_form->TimerTimer();
    QCOMPARE(Panel(0)->Text(), QStringLiteral("1 sec"));
    Tick();
    QCOMPARE(m_server->requests().size(), 3);
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    QCOMPARE(StartStop()->data().toInt(), 6);
    m_form->FetchCycle().StopFetching();
}

void TestFetchCycle::nextAnswerAfterAPicture_data()
{
    // Each row is the second answer, coming after a good picture. viewsKept tells whether that
    // picture is still shown, rearms whether the timer runs on for another fetch. In the row with
    // HTML in place of a picture, the message names the first two bytes, "<h", in hexadecimal: $3C
    // $68.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("retrying");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("panelType");
    QTest::addColumn<bool>("viewsKept");
    QTest::addColumn<bool>("rearms");
    // A failure's text keeps the look of its download: the progress bar once
    // bytes came, the elided line before.
    QTest::newRow("server error") << QByteArray("HTTP/1.1 500 Internal Server Error\r\n\r\n")
                                  << true << "Failed: 500 Internal Server Error"
                                  << int(sptEllipsisText) << true << true;
    // The decoder's message is drawn centred over the progress bar.
    QTest::newRow("not a JPEG") << S::ok("<html>no camera here</html>") << true
                                << "Not a JPEG file: starts with $3C $68" << int(sptGauge) << true
                                << true;
    // The natural size stays that of the last picture.
    QTest::newRow("empty body") << QByteArray("HTTP/1.0 204 No Content\r\n\r\n") << true << "Ready"
                                << int(sptNormal) << false << true;
    // With "Retry after network failures" off, as the settings store has it,
    // a 404 halts the cycle; on, it is asked again after the interval.
    QTest::newRow("not found, retrying off")
        << QByteArray("HTTP/1.0 404 Not Found\r\n\r\n<html>gone</html>") << false
        << "Failed: 404 Not Found" << int(sptGauge) << true << false;
    // Both 404 rows carry a body, so bytes came and the panel keeps its progress bar; the server
    // error above has none and keeps the elided line. Between these two rows just the option
    // differs, and with it the timer.
    QTest::newRow("not found, retrying on")
        << QByteArray("HTTP/1.0 404 Not Found\r\n\r\n<html>gone</html>") << true
        << "Failed: 404 Not Found" << int(sptGauge) << true << true;
}

// Fetches a good picture, then ticks to the row's answer and checks what it changed and what it
// left alone. The last part is reached just by the row that halts the cycle, and shows how the
// user gets it going again.
void TestFetchCycle::nextAnswerAfterAPicture()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, retrying);
    QFETCH(QString, status);
    QFETCH(int, panelType);
    QFETCH(bool, viewsKept);
    QFETCH(bool, rearms);
    StoreSetting(QStringLiteral("RetryAfterFailures_Checked"),
                 retrying ? QStringLiteral("True") : QStringLiteral("False"));
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 3)});
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    // The copy shares its pixels with the view's picture and keeps them if the view takes another,
    // so the two can be compared after the second answer.
    const QImage before = View("JPEGImage1")->Picture();
    QVERIFY(!before.isNull());
    m_form->TimerTimer();
    m_form->TimerTimer();
    QCOMPARE(Panel(0)->Text(), QStringLiteral("1 sec"));
    m_server->addScript(S::answer(answer));
    Tick();
    QCOMPARE(m_server->requests().size(), 2);

    QCOMPARE(Panel(1)->Text(), status);
    QCOMPARE(int(Panel(1)->PanelType()), panelType);
    // The text lies centred over a progress bar and starts at the left edge otherwise, so the
    // alignment follows from the panel type and needs no column.
    QCOMPARE(Panel(1)->Alignment(), panelType == sptGauge ? taCenter : taLeftJustify);
    QCOMPARE(Panel(0)->Text(), QStringLiteral("1 sec"));
    // Still 6 in the row that halts: the cycle is waiting for the user, not stopped.
    QCOMPARE(StartStop()->data().toInt(), 6);
    QCOMPARE(View("JPEGImage2")->size(), QSize(227, 149));
    if (viewsKept) {
        QCOMPARE(View("JPEGImage1")->Picture(), before);
    } else {
        QVERIFY(View("JPEGImage1")->Picture().isNull());
        QVERIFY(View("JPEGImage2")->Picture().isNull());
    }
    QCOMPARE(m_form->FetchCycle().Timer()->isActive(), rearms);
    if (rearms) {
        // The countdown is back at the full rate after a failure too, so the next try comes after
        // a whole interval.
        QCOMPARE(m_form->FetchCycle().Countdown(), 3);
        m_form->FetchCycle().StopFetching();
        return;
    }
    // Halted: the first press only stops, the second fetches again.
    m_form->SpeedItem5Click();
    QCOMPARE(StartStop()->data().toInt(), 5);
    QCOMPARE(Panel(0)->Text(), QString());
    QCOMPARE(m_server->requests().size(), 2);
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    QCOMPARE(m_server->requests().size(), 3);
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
}

void TestFetchCycle::storedRetryOptionAfterRefusal_data()
{
    QTest::addColumn<bool>("retrying");
    QTest::newRow("retrying on") << true;
    QTest::newRow("retrying off") << false;
}

void TestFetchCycle::storedRetryOptionAfterRefusal()
{
    // A camera whose server is away: nothing listens on its port. The option
    // as the settings dialog stores it decides whether the window asks again.
    QFETCH(bool, retrying);
    StoreSetting(QStringLiteral("RetryAfterFailures_Checked"),
                 retrying ? QStringLiteral("True") : QStringLiteral("False"));
    // Connections to this port are refused until ListenWith hands it to a server, so the camera's
    // address stays the same while its server comes back.
    RefusingPort away;
    const quint16 port = away.port();
    QVERIFY(port != 0);
    Start(
        {Camera(QStringLiteral("A"), QStringLiteral("http://127.0.0.1:%1/pic.jpg").arg(port), 2)});
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    // A refused connection is shown with the code 404 although no server answered. 10061 is the
    // number Winsock gives this error.
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Failed: 404 Connection refused (Error #10061)"));
    QCOMPARE(StartStop()->data().toInt(), 6);
    // This is where the two rows part: the texts and the button are the same, and only the timer
    // shows whether another try will come.
    QCOMPARE(m_form->FetchCycle().Timer()->isActive(), retrying);
    if (!retrying)
        return;
    QCOMPARE(m_form->FetchCycle().Countdown(), 2);

    // The server is back on its port: the next try brings the picture.
    ScriptedServer back;
    QVERIFY2(away.ListenWith(back), qPrintable(back.errorString()));
    back.addScript(S::answer(S::ok(TestPicture())));
    // No tick is given by hand: the window's own timer has to count down from 2 and make the next
    // try while this line waits.
    QTRY_COMPARE_WITH_TIMEOUT(Panel(1)->Text(), QStringLiteral("Ready"), 20000);
    QCOMPARE(back.requests().size(), 1);
    QVERIFY(!View("JPEGImage1")->Picture().isNull());
    QVERIFY(m_form->FetchCycle().Timer()->isActive());
    // The window lives until cleanup, but the server "back" ends with this function, so the cycle
    // is stopped while that server still stands.
    m_form->FetchCycle().StopFetching();
}

void TestFetchCycle::failureIsSaidOverThePictureArea_data()
{
    // "{port}": a port that refuses; "{server}": the scripted server's base.
    QTest::addColumn<QString>("address");
    // An empty answer marks a row whose address leads to the refusing port, so the scripted server
    // is never asked. The line expected over the picture is said, then ". ", then next.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("retrying");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("next");

    // Goes with rate 2, which the test gives to all rows but the one answered with 500.
    const QString again = QStringLiteral("Orlumen tries again in 2 s.");
    QTest::newRow("refused") << "http://127.0.0.1:{port}/pic.jpg" << QByteArray() << true
                             << "Failed: 404 Connection refused (Error #10061)"
                             << "Harbour is offline: the connection was refused" << again;
    QTest::newRow("server's 404") << "{server}/pic.jpg"
                                  << QByteArray("HTTP/1.0 404 Not Found\r\n\r\n") << true
                                  << "Failed: 404 Not Found"
                                  << "Harbour: the server has no picture at that address" << again;
    QTest::newRow("server's 500")
        << "{server}/pic.jpg" << QByteArray("HTTP/1.0 500 Internal Server Error\r\n\r\n") << true
        << "Failed: 500 Internal Server Error"
        << "Harbour: the server reported an error (500 Internal Server Error)"
        << "Orlumen tries again in 30 s.";
    QTest::newRow("refused, retrying off")
        << "http://127.0.0.1:{port}/pic.jpg" << QByteArray() << false
        << "Failed: 404 Connection refused (Error #10061)"
        << "Harbour is offline: the connection was refused"
        << "Orlumen has stopped trying: check the camera with File \u203A Edit Current Cam, then "
           "press Start/Stop (Space) twice.";
}

void TestFetchCycle::failureIsSaidOverThePictureArea()
{
    // Before the first picture the line over the picture area tells the
    // camera is being fetched; after a failure it says what happened and what
    // comes next, while the status bar keeps its own texts.
    QFETCH(QString, address);
    QFETCH(QByteArray, answer);
    QFETCH(bool, retrying);
    QFETCH(QString, status);
    QFETCH(QString, said);
    QFETCH(QString, next);
    StoreSetting(QStringLiteral("RetryAfterFailures_Checked"),
                 retrying ? QStringLiteral("True") : QStringLiteral("False"));
    RefusingPort away;
    QVERIFY(away.port() != 0);
    // Rows with a refused connection queue nothing, as their request does not reach this server.
    if (!answer.isEmpty())
        m_server->addScript(S::answer(answer));
    // The rate has to match the seconds named in the row's text: 30 for the row with status 500, 2
    // for the others. An empty answer does not start with the 500 status line and so gets 2.
    const int rate = answer.startsWith("HTTP/1.0 500") ? 30 : 2;
    // Each address holds one of the two placeholders, and the other replacement finds nothing to
    // do. The check below makes sure that a "{server}" row ends up on the loopback address.
    address.replace(QStringLiteral("{port}"), QString::number(away.port()))
        .replace(QStringLiteral("{server}"), m_server->base());
    QVERIFY2(address.startsWith(QLatin1String("http://127.0.0.1:")), qPrintable(address));
    Start({Camera(QStringLiteral("Harbour"), address, rate)});
    auto* line = m_form->findChild<QLabel*>(QStringLiteral("FirstRunHint"));
    QVERIFY(line);
    m_form->SpeedItem5Click();
    // Read before Step lets the event loop run on, while the fetch is still under way. Afterwards
    // the line holds the outcome.
    QCOMPARE(line->text(), QStringLiteral("Fetching Harbour \u2026"));
    QVERIFY(Step());
    QCOMPARE(Panel(1)->Text(), status);
    QVERIFY(line->isVisible());
    // For the refused row this gives "Harbour is offline: the connection was refused", a full
    // stop, and then the sentence about the next try in 2 s.
    QCOMPARE(line->text(), said + ". " + next);
    if (retrying) {
        // The wait counts down with the status bar's countdown.
        m_form->TimerTimer();
        // One tick takes 2 to 1 and 30 to 29, and the panel and the line must name the same
        // number.
        QCOMPARE(Panel(0)->Text(), QStringLiteral("%1 sec").arg(rate - 1));
        QCOMPARE(line->text(),
                 said + QStringLiteral(". Orlumen tries again in %1 s.").arg(rate - 1));
    }
    // Stopped, the failure still stands, and the line says how to go on.
    if (!retrying)
        m_form->SpeedItem5Click();
    else
        m_form->FetchCycle().StopFetching();
    // Both branches end up stopped. With retrying off the cycle was halted but still switched on,
    // so a press of Start/Stop stops it and fetches nothing.
    QCOMPARE(StartStop()->data().toInt(), 5);
    QCOMPARE(line->text(), said + ". Press Start/Stop (Space) to try again.");
}

void TestFetchCycle::storedAgeOptionShowsBadge_data()
{
    QTest::addColumn<bool>("showAge");
    QTest::newRow("age shown") << true;
    QTest::newRow("age not shown") << false;
}

void TestFetchCycle::storedAgeOptionShowsBadge()
{
    QFETCH(bool, showAge);
    StoreSetting(QStringLiteral("ShowAge_Checked"),
                 showAge ? QStringLiteral("True") : QStringLiteral("False"));
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)});
    auto* badge = m_form->findChild<TAgeBadge*>(QStringLiteral("AgeBadge"));
    QVERIFY(badge);
    // No picture yet: no age either way.
    QVERIFY(!badge->isVisible());
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    QVERIFY(!View("JPEGImage1")->Picture().isNull());
    // The text is there even when the badge is hidden: the option decides about its visibility,
    // not about whether the age is kept.
    QVERIFY(badge->ShownText().contains(QStringLiteral("ago")));
    QCOMPARE(badge->isVisible(), showAge);
    m_form->FetchCycle().StopFetching();
}

// An empty address fails within the click itself, before any connection, so there is no Step to
// wait for. The error comes as a message box, and the cycle is left switched on with its timer
// idle.
void TestFetchCycle::addressWithoutHostReachesErrorReport()
{
    Start({Camera(QStringLiteral("A"), QString())});
    m_form->SpeedItem5Click();
    QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("DNS lookup: invalid host name.")});
    // The text is "Connecting to ", the host, then two spaces and the dots. With an empty host
    // three spaces meet.
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Connecting to   ..."));
    QCOMPARE(StartStop()->data().toInt(), 6);
    QVERIFY(!m_form->FetchCycle().Timer()->isActive());
}

void TestFetchCycle::stopDuringDownload()
{
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)});
    const QByteArray picture = TestPicture();
    // The header promises the whole picture, but just the first 1000 bytes are sent until release.
    // The client therefore knows that it is waiting for more.
    m_server->addScript(
        S::answerHeld("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(picture.size()) +
                          "\r\n\r\n" + picture.left(1000),
                      picture.mid(1000)));
    // Armed before the press that starts the download. The second press then comes once the server
    // holds the answer open, and so acts as a stop.
    WhenHolding(*m_server, [this] { m_form->SpeedItem5Click(); });
    m_form->SpeedItem5Click();
    QTRY_COMPARE(Panel(1)->Text(), QStringLiteral("Failed: 404 Connection aborted on request"));
    QCOMPARE(Panel(0)->Text(), QString());
    QCOMPARE(StartStop()->data().toInt(), 5);
    QVERIFY(!m_form->FetchCycle().Timer()->isActive());
    // The 1000 bytes that came are dropped: a download cut short shows no partial picture.
    QVERIFY(View("JPEGImage1")->Picture().isNull());
    m_server->release();
    // A stopped cycle does nothing one could wait for, so wait on the fault
    // itself: a second request ends the wait at once, none lets it run out.
    QVERIFY(!QTest::qWaitFor([this] { return m_server->requests().size() > 1; }, 200));
    QCOMPARE(m_server->requests().size(), 1);
}

// Automatic download makes a selection fetch at once, so choosing the second camera replaces a
// download still under way. The two cameras differ in path, picture size and rate, so each check
// tells whose result is shown.
void TestFetchCycle::selectionDuringDownload()
{
    Start({Camera(QStringLiteral("Slow"), m_server->base() + "/slow.jpg", 30),
           Camera(QStringLiteral("Fast"), m_server->base() + "/fast.jpg", 45)},
          {QStringLiteral("AutomaticDownload_Checked")});
    const QByteArray slow = TestPicture("photo-640x480.jpg");
    m_server->addScript(S::answerHeld("HTTP/1.0 200 OK\r\n\r\n" + slow.left(2000), slow.mid(2000)));
    m_server->addScript(S::answer(S::ok(TestPicture())));
    // The menu decides the order of the cameras, so the index of "Slow" is read from the first
    // entry's title; the other camera is then 1 minus that index.
    QString firstTitle = m_form->CameraMenu().GroupMenus().first()->actions().at(0)->text();
    const int slowIndex = firstTitle == QLatin1String("Slow") ? 0 : 1;
    WhenHolding(*m_server, [this, slowIndex] { Select(1 - slowIndex); });
    Select(slowIndex);
    // The newer fetch's outcome stands; nothing of the older one shows.
    QTRY_COMPARE(m_server->requests().size(), 2);
    QVERIFY(Step());
    QVERIFY(m_server->requests().at(1).startsWith("GET /fast.jpg "));
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    QCOMPARE(View("JPEGImage2")->size(), QSize(227, 149));
    QCOMPARE(View("JPEGImage1")->Picture().size(), QSize(227, 149));
    // 45 is the rate of "Fast"; 30 would mean that the older fetch had set the countdown after the
    // newer one.
    QCOMPARE(m_form->FetchCycle().Countdown(), 45);
    QVERIFY(m_form->FetchCycle().Timer()->isActive());
    QCOMPARE(m_boxes->texts(), QStringList());
    m_server->release();
}

void TestFetchCycle::closeDuringDownload()
{
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)});
    // A server that never finishes its answer.
    m_server->addScript(S::answerHeld("HTTP/1.0 200 OK\r\n\r\n" + TestPicture().left(500)));
    // The window is closed from inside the wait for a server that will not finish, so the close
    // has to abort the download itself.
    WhenHolding(*m_server, [this] { m_form->ExitClick(); });
    m_form->SpeedItem5Click();
    // The close ended the download instead of waiting on the server.
    QTRY_VERIFY(!m_form->isVisible());
    QVERIFY(!m_form->Source().Busy());
    // Waited for, since the abort may be reported a little after the window is hidden.
    QTRY_COMPARE(Panel(1)->Text(), QStringLiteral("Failed: 404 Connection aborted on request"));
    QVERIFY(!m_form->FetchCycle().Timer()->isActive());
    m_server->release();
}

void TestFetchCycle::adjustWindowAfterFetch()
{
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)},
          {QStringLiteral("AdjustWindow_Checked")});
    QVERIFY(m_form->Flags().AdjustWindow);
    m_form->N2001Click();
    // Any width unlike the picture's would do: it makes the change to 227 below visible as the
    // work of the fetch.
    QCOMPARE(m_form->frameGeometry().width(), 802);
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    QCOMPARE(m_form->frameGeometry().width(), 227);
    QCOMPARE(View("JPEGImage1")->height(), 149);

    // After a 404 that halts the window is left as it is.
    m_form->FetchCycle().setRetryNetworkFailures(false);
    m_form->N2001Click();
    m_server->addScript(S::answer("HTTP/1.0 404 Not Found\r\n\r\n"));
    // Fetches at once, without ticking through the 30 of the countdown.
    m_form->FetchCycle().StartFetching();
    QVERIFY(Step());
    // 454 is twice 227, the width set just before the 404. Adjusting to the picture would have
    // brought it back to 227.
    QCOMPARE(m_form->frameGeometry().width(), 454);
}

// The editor changes address and rate while the cycle is counting down. The running countdown must
// keep its old value, and the next fetch must use the new ones.
void TestFetchCycle::currentCameraEditTakesEffectAtNextFetch()
{
    Start({Camera(QStringLiteral("A"), m_server->base() + "/old.jpg", 30)});
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    m_form->TimerTimer();
    QCOMPARE(Panel(0)->Text(), QStringLiteral("29 sec"));

    // Edit the current camera through the editor: new address and rate.
    m_boxes->answer([this](QWidget* dialog) {
        auto* address = dialog->findChild<QLineEdit*>(QStringLiteral("Imageaddr"));
        address->setText(m_server->base() + "/new.jpg");
        auto* rate = dialog->findChild<QWidget*>(QStringLiteral("Refresh_rate"));
        rate->setFocus();
        // One step up adds 5 to the rate, so 30 becomes the 35 checked at the end. The field needs
        // the focus first, as a user's key press would.
        QTest::keyClick(rate, Qt::Key_Up);
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    m_form->Editcurrentcam1Click();
    // The countdown goes on untouched.
    m_form->TimerTimer();
    QCOMPARE(Panel(0)->Text(), QStringLiteral("28 sec"));
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->FetchCycle().StartFetching();
    QVERIFY(Step());
    QVERIFY(m_server->requests().last().startsWith("GET /new.jpg "));
    // The new rate takes hold with the countdown set after this fetch, not with the edit.
    QCOMPARE(m_form->FetchCycle().Countdown(), 35);
}

void TestFetchCycle::saveAsWhileRunning()
{
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)});
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    const QString target = m_dir->filePath(QStringLiteral("saved"));
    // Leaves an empty file, so the picture read back at the end can only come from the save. Its
    // presence also brings up the question whether to replace it.
    QFile(target + QStringLiteral(".jpg")).open(QIODevice::WriteOnly); // exists: no create prompt

    // Accepting and cancelling must leave the cycle alike: stopped while the dialog is open and
    // started again afterwards.
    for (bool accept : {true, false}) {
        bool stoppedWhileOpen = false;
        m_boxes->answer<QFileDialog>([&](QFileDialog* dialog) {
            // Noted in a variable and checked after the call, which also proves that the dialog
            // was opened: otherwise the value stays false.
            stoppedWhileOpen =
                StartStop()->data().toInt() == 5 && !m_form->FetchCycle().Timer()->isActive();
            if (!accept) {
                dialog->reject();
                return;
            }
            // The name is given without its ending; the picture is looked for at the same name
            // with ".jpg".
            dialog->selectFile(target);

            // QFileDialog makes accept protected while QDialog has it public. Through the base
            // class the call is allowed, and being virtual it still runs the file dialog's own
            // version.
            static_cast<QDialog*>(dialog)->accept();
        });
        // Queued before the save, because the cycle fetches as soon as the dialog is closed.
        m_server->addScript(S::answer(S::ok(TestPicture())));
        const qsizetype before = m_server->requests().size();
        m_form->SaveAsClick();
        QVERIFY(stoppedWhileOpen);
        // Started again with an immediate fetch.
        QVERIFY(Step());
        QCOMPARE(m_server->requests().size(), before + 1);
        QCOMPARE(StartStop()->data().toInt(), 6);
    }
    QImage saved(target + QStringLiteral(".jpg"));
    QCOMPARE(saved.size(), QSize(227, 149));
    // The replace confirmation was answered Yes.
    QVERIFY(!m_boxes->texts().isEmpty());
}

void TestFetchCycle::saveWithoutPictureSaysSo()
{
    // Running, but the last fetch brought an empty body: there is no picture.
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)});
    m_server->addScript(S::answer("HTTP/1.0 200 OK\r\n\r\n"));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    QCOMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    const qsizetype before = m_server->requests().size();
    // Said plainly, with no file dialog: nothing could be written.
    m_form->SaveAsClick();
    QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("There is no picture to save yet.")});
    QCOMPARE(m_boxes->titles(), QStringList{QStringLiteral("Velmorak Webcams")});
    QVERIFY(!m_boxes->unexpected.contains(QStringLiteral("SaveDialog")));
    // Fetching goes on as before.
    QVERIFY(Step());
    // No answer is scripted for this second request: that it was made is what shows the cycle
    // going on.
    QCOMPARE(m_server->requests().size(), before + 1);
    QCOMPARE(StartStop()->data().toInt(), 6);
}

void TestFetchCycle::failedSaveResumesFetching_data()
{
    // A relative target is placed in the test's own folder, an absolute one is used as it is. A
    // sizeLimit of 0 means no limit, and %1 in a message stands for the full path.
    QTest::addColumn<QString>("target");
    QTest::addColumn<qint64>("sizeLimit");
    QTest::addColumn<QString>("message");
    // A folder in which no one can make files, root included.
    QTest::newRow("read-only folder")
        << "/sys/kernel/orlumen-save-test.jpg" << qint64(0) << "Cannot create file %1.";
    QTest::newRow("full disk") << "full.jpg" << qint64(2000)
                               << "Output file write error --- out of disk space?.";
}

void TestFetchCycle::failedSaveResumesFetching()
{
    QFETCH(QString, target);
    QFETCH(qint64, sizeLimit);
    QFETCH(QString, message);
    if (QFileInfo(target).isRelative())
        target = m_dir->filePath(target);
    // The disk is full for the picture to save, not for the pictures kept.
    StoreSetting(QStringLiteral("KeepPictures_Checked"), QStringLiteral("False"));
    message.replace(QStringLiteral("%1"), target);
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)});
    m_server->addScript(S::answer(S::ok(TestPicture("photo-640x480.jpg"))));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    m_boxes->answer<QFileDialog>([&](QFileDialog* dialog) {
        dialog->selectFile(target);
        static_cast<QDialog*>(dialog)->accept();
    });
    // Taken before the save, as the cycle asks again right after it fails.
    const qsizetype before = m_server->requests().size();
    {
        // The limit must cover the save and nothing else: leaving the block destroys it, so later
        // writes are not cut off. It stays empty for the row without a limit.
        std::optional<FileSizeLimit> limit;
        if (sizeLimit > 0)
            limit.emplace(rlim_t(sizeLimit));
        m_form->SaveAsClick();
    }
    QVERIFY(m_boxes->allAnswered());
    QVERIFY(!m_boxes->texts().isEmpty());
    QCOMPARE(m_boxes->texts().last(), message);
    // Holds for the full disk too, where writing had begun: a save that breaks off leaves no
    // partial file behind.
    QVERIFY(!QFile::exists(target));
    // The cycle went on as it was: started again with an immediate fetch.
    QVERIFY(Step());
    QCOMPARE(m_server->requests().size(), before + 1);
    QCOMPARE(StartStop()->data().toInt(), 6);
    QVERIFY(m_form->FetchCycle().Timer()->isActive());
    // And the keys go to the window again.
    QTRY_COMPARE(QApplication::activeWindow(), m_form.get());
}

void TestFetchCycle::pictureArrivesWhileDialogOpen_data()
{
    // Holds the object name of the menu action that opens the dialog.
    QTest::addColumn<QString>("command");
    QTest::newRow("settings") << QStringLiteral("Settings1");
    QTest::newRow("about") << QStringLiteral("About");
}

void TestFetchCycle::pictureArrivesWhileDialogOpen()
{
    QFETCH(QString, command);
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 30)});
    const QByteArray picture = TestPicture();
    m_server->addScript(
        S::answerHeld("HTTP/1.0 200 OK\r\n\r\n" + picture.left(1000), picture.mid(1000)));
    // The dialog opens while the download runs; the server then finishes.
    bool shownBehindDialog = false;
    // Runs while the dialog is open. It lets the server finish and then keeps the event loop
    // going, so the download can end behind the dialog. The wait is bounded, so a picture that
    // does not come still lets the dialog close, and the flag fails the test afterwards.
    m_boxes->answer([&](QWidget* dialog) {
        m_server->release();
        shownBehindDialog = QTest::qWaitFor(
            [&] {
                return Panel(1)->Text() == QLatin1String("Ready") &&
                       !View("JPEGImage1")->Picture().isNull();
            },
            5000);
        static_cast<QDialog*>(dialog)->reject();
    });
    WhenHolding(*m_server, [this, command] { m_form->findChild<QAction*>(command)->trigger(); });
    StartStop()->trigger();
    QTRY_VERIFY(m_boxes->allAnswered());
    QVERIFY(shownBehindDialog);
    // The fetch that ended behind the dialog must also have set up the next one, with the full
    // countdown of 30.
    QTRY_VERIFY(m_form->FetchCycle().Timer()->isActive());
    QCOMPARE(m_form->FetchCycle().Countdown(), 30);
}

void TestFetchCycle::lastSettingsDialogWins()
{
    // Rate 1: a tick starts a download while the first dialog is open.
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 1)});
    const QByteArray picture = TestPicture();
    m_server->addScript(S::answer(S::ok(picture)));
    // The second answer is held, so the fetch started by the first tick stays open across both
    // dialogs.
    m_server->addScript(
        S::answerHeld("HTTP/1.0 200 OK\r\n\r\n" + picture.left(1000), picture.mid(1000)));
    StartStop()->trigger();
    QTRY_COMPARE(Panel(1)->Text(), QStringLiteral("Ready"));

    // Accepted once a tick's download runs behind it; the user comes back to
    // the settings at once and changes their mind.
    m_boxes->answer<TSettings>([this](TSettings* dialog) {
        // The first dialog stays open until the held download is running; accepting it earlier
        // would miss the overlap this test is about.
        WhenHolding(*m_server, [this, dialog] {
            dialog->AutomaticDownload->setChecked(true);
            // Queued rather than called, so that the second dialog opens after the click on Ok has
            // returned and not inside it.
            QTimer::singleShot(0, m_form.get(), [this] { m_form->Settings1Click(); });
            dialog->Ok->click();
        });
    });
    m_boxes->answer<TSettings>([this](TSettings* dialog) {
        // The second dialog must already show the first one's choice, or unticking it would change
        // nothing and prove nothing.
        QVERIFY(dialog->AutomaticDownload->isChecked());
        dialog->AutomaticDownload->setChecked(false);
        dialog->Ok->click();
        m_server->release();
    });
    m_form->Settings1Click();
    QTRY_VERIFY(m_boxes->allAnswered());
    QTRY_COMPARE(m_server->requests().size(), 2);
    QTRY_COMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    // Checked in the running window and in the store: a late effect of the first dialog would
    // leave either of them true.
    QCOMPARE(m_form->Flags().AutomaticDownload, false);
    QCOMPARE(SettingsStore()->value(QStringLiteral("TSettings/AutomaticDownload_Checked")),
             QVariant(QStringLiteral("False")));
    m_form->FetchCycle().StopFetching();
}

void TestFetchCycle::lastCameraEditWins()
{
    Start({Camera(QStringLiteral("A"), m_server->base() + "/pic.jpg", 1)});
    const QByteArray picture = TestPicture();
    m_server->addScript(S::answer(S::ok(picture)));
    m_server->addScript(
        S::answerHeld("HTTP/1.0 200 OK\r\n\r\n" + picture.left(1000), picture.mid(1000)));
    StartStop()->trigger();
    QTRY_COMPARE(Panel(1)->Text(), QStringLiteral("Ready"));

    // Builds the answer for one opening of the editor. With again set, it keeps the editor open
    // until a download is held, then queues another edit and accepts. Without it, it releases the
    // server and accepts at once.
    auto retitle = [this](const QString& title, bool again) {
        return [this, title, again](TNew_webcam* dialog) {
            dialog->Title->setText(title);
            if (!again) {
                m_server->release();
                dialog->Ok->click();
                return;
            }
            // Accepted once a tick's download runs behind it, and edited again at once.
            WhenHolding(*m_server, [this, dialog] {
                QTimer::singleShot(0, m_form.get(), [this] { m_form->Editcurrentcam1Click(); });
                dialog->Ok->click();
            });
        };
    };
    // Answers are used in the order queued: the first edit renames A to B, the second renames B to
    // C.
    m_boxes->answer<TNew_webcam>(retitle(QStringLiteral("B"), true));
    m_boxes->answer<TNew_webcam>(retitle(QStringLiteral("C"), false));
    m_form->Editcurrentcam1Click();
    QTRY_VERIFY(m_boxes->allAnswered());
    QTRY_COMPARE(m_server->requests().size(), 2);
    QTRY_COMPARE(Panel(1)->Text(), QStringLiteral("Ready"));
    const QDir cams(m_dir->filePath(QStringLiteral("cams")));
    // Camera files are named after their title, so a leftover A.ovc or B.ovc would show up in this
    // list. One file means that both renames took the old file away.
    QCOMPARE(cams.entryList({QStringLiteral("*.ovc")}), QStringList{QStringLiteral("C.ovc")});
    QCOMPARE(m_form->CurrentCamera().CameraTitle, QStringLiteral("C"));
    QCOMPARE(MenuContents(m_form->CameraMenu()), QStringList{QStringLiteral("Test:C")});
    // An edit leaves the caption to the next selection.
    QVERIFY(m_form->windowTitle().endsWith(QStringLiteral("[A]")));
    m_form->FetchCycle().StopFetching();
}

// Supplies main with the application object that widgets need. The class with Q_OBJECT is defined
// in this source and not in a header, so its moc output has to be included below it.
QTEST_MAIN(TestFetchCycle)
#include "test_fetchcycle.moc"
