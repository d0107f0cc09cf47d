#include <chrono>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QImageWriter>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/TMainForm.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCameraMenu.h"
#include "catalogue/TNew_webcam.h"
#include "desktop/TCameraHealth.h"
#include "desktop/TFullScreen.h"
#include "fetch/THttpCli.h"
#include "history/HistoryPaths.h"
#include "history/THistoryStore.h"
#include "history/TLookBackWindow.h"
#include "history/TTimeLine.h"
#include "picture/TAgeBadge.h"
#include "picture/TDecodeService.h"
#include "picture/TJPEGImage.h"
#include "tests/history/HistoryFixtures.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/Process.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Settings.h"
#include "tests/support/StepWait.h"
#include "wall/TCameraWall.h"
#include "wall/TDownloadSlots.h"
#include "wall/TWallTile.h"
#include "watch/TCameraWatch.h"
#include "watch/TWatchView.h"

using S = ScriptedServer;
using namespace std::chrono_literals;

namespace {

// A view that shows nothing: the watch's own outcomes are what counts.
class QuietView : public TWatchView
{
public:
    TPictureRequest PictureKind() const override { return TPictureRequest::Whole({}); }
    void ShowPicture(const TDecodeResult&) override {}
    void AgeChanged() override {}
    void Connecting(const QString&) override {}
    void Progress(qint64, qint64) override {}
    void DecodeFailed(const QString&) override {}
    void Ready() override {}
    void Failed(int, const QString&) override {}
    void Stopped() override {}
};

// A 3840 x 2160 picture of noise, which takes libjpeg a while to decode
// and quantise.
QByteArray LargeNoisyJpeg()
{
    QImage picture(3840, 2160, QImage::Format_RGB32);
    QRandomGenerator random(34);
    for (int y = 0; y < picture.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            line[x] = random.generate() | 0xFF000000u;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    return writer.write(picture) ? bytes : QByteArray();
}

} // namespace

// Watching cameras as a user who leaves the program running meets it: the
// pictures kept and exported, outages told once, the picture copied, an
// address dropped, another camera's picture never shown, the wall on a
// screen of its own.
class TestWatching : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void keptPicturesExportByteExact();
    void renameTakesHistoryAlong();
    void renameWhileFetchingCarriesTheWatch();
    void outageToldOnceWithItsEnd();
    void copyPutsTheWholePictureOnTheClipboard();
    void droppedAddressIsLookedAt();
    void anotherCameraNeverShowsThePicture();
    void cameraChangeDuringALargeDecode();
    void wallFullScreenByKeyboard();
    void storedWallGeometryFitsTheScreen();

private:
    QString Cams() const { return m_dir->filePath(QStringLiteral("cams")); }
    QString HistoryFolder() const { return m_dir->filePath(QStringLiteral("history")); }
    // Writes the cameras and builds the window on them.
    void Open(const QList<TCamera>& cameras);
    // Waits for one step of the window's own fetch cycle; false means it did not come, so callers
    // wrap it in QVERIFY.
    bool Step() const { return WaitForStep(m_form->FetchCycle()); }
    // Found by object name, so renaming the label in the form makes this null. The same label
    // carries both the hint to press Start and the fetching message.
    QLabel* QuietLine() const { return m_form->findChild<QLabel*>(QStringLiteral("FirstRunHint")); }
    TJPEGImage* Shown() const
    {
        return m_form->findChild<TJPEGImage*>(QStringLiteral("JPEGImage1"));
    }

    // Members are destroyed in reverse order: the window goes first, then the boxes, the server
    // and last the folder the window works in.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<ModalAnswers> m_boxes;
    std::unique_ptr<TMainForm> m_form;
};

void TestWatching::init()
{
    // The window has to be gone before m_dir is replaced, because replacing it deletes the old
    // folder.
    m_form.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<ScriptedServer>();
    QVERIFY(m_server->listenLoopback());
    m_boxes = std::make_unique<ModalAnswers>();
    // Settings outlive a window, so without this one test's would reach the next.
    ClearSettings();
}

void TestWatching::cleanup()
{
    // The window goes while the box answers still exist. Server and folder stay until the next
    // init replaces them.
    m_form.reset();
    m_boxes.reset();
}

void TestWatching::Open(const QList<TCamera>& cameras)
{
    // An empty list writes nothing and leaves the folder as it is, which lets a test open a second
    // window on the cameras of the first.
    for (const TCamera& camera : cameras)
        SaveCamera(Cams(), camera);
    // The new window is built before the assignment drops an old one, so a caller that reopens
    // resets m_form first.
    m_form = std::make_unique<TMainForm>(m_dir->filePath(QStringLiteral("orlumen")), Cams(),
                                         HistoryFolder());
    m_form->show();
}

void TestWatching::keptPicturesExportByteExact()
{
    // Three new pictures, then the third again: kept once each, in order.
    const QList<QByteArray> pictures{NumberedJpeg(1), NumberedJpeg(2), NumberedJpeg(3)};
    for (const QByteArray& picture : pictures)
        m_server->addScript(S::answer(S::ok(picture)));
    // The fourth answer repeats the third picture byte for byte; it has to be fetched but not kept
    // again.
    m_server->addScript(S::answer(S::ok(pictures.last())));
    Open({MakeCameraAt(QStringLiteral("Harbour"), m_server->base() + "/pic.jpg",
                       QStringLiteral("Sea"), 1)});
    // Listens before the first fetch, so that no Kept signal is missed.
    QSignalSpy kept(&m_form->History(), &THistoryStore::Kept);
    m_form->SpeedItem5Click();
    for (int fetch = 0; fetch < 4; ++fetch) {
        QVERIFY(Step());
        // Starts the next fetch by hand instead of waiting for the interval. Three calls follow
        // the first fetch, which makes four, one for each queued answer.
        if (fetch < 3)
            m_form->TimerTimer();
    }
    // Keeping a picture may finish after its fetch step, hence the wait. Four fetches have to end
    // in three kept pictures.
    QTRY_COMPARE(kept.size(), 3);
    m_form->FetchCycle().StopFetching();
    // The export runs in another process that reads the history from disk, so writes still pending
    // have to be finished first.
    bool pending = true;
    m_form->History().AfterPending(this, [&] { pending = false; });
    QTRY_VERIFY(!pending);

    // The real program exports them without a display, byte for byte.
    const QString out = m_dir->filePath(QStringLiteral("harbour.mkv"));
    ProcessOptions options;
    options.env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const ProcessRun run =
        RunProcess(QStringLiteral(ORLUMEN_BINARY_DIR "/orlumen"),
                   {QStringLiteral("--export-timelapse"), QStringLiteral("Harbour"), out,
                    QStringLiteral("--cams-folder"), Cams(), QStringLiteral("--history-folder"),
                    HistoryFolder()},
                   options);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QString error;
    // One hash for each distinct picture, in the order fetched. Comparing whole lists also catches
    // a missing frame, a swapped pair or a fourth frame made from the repeat.
    QStringList expected;
    for (const QByteArray& picture : pictures)
        expected << Md5(picture);
    QCOMPARE(FrameMd5s(out, &error), expected);
}

// Renaming a camera through its dialog has to move the kept pictures to a folder with the new
// title.
void TestWatching::renameTakesHistoryAlong()
{
    m_server->addScript(S::answer(S::ok(NumberedJpeg(7))));
    Open({MakeCameraAt(QStringLiteral("Harbour"), m_server->base() + "/pic.jpg",
                       QStringLiteral("Sea"), 30)});
    QSignalSpy kept(&m_form->History(), &THistoryStore::Kept);
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    // A picture has to be in the history before the rename, or there would be nothing to move.
    QTRY_COMPARE(kept.size(), 1);
    QSignalSpy renamed(&m_form->History(), &THistoryStore::Renamed);
    // Registered before the dialog opens, because a modal dialog holds up the click below until it
    // is closed. The answer types the new title and presses Ok.
    m_boxes->answer<TNew_webcam>([](TNew_webcam* dialog) {
        dialog->Title->setText(QStringLiteral("Quay"));
        dialog->Ok->click();
    });
    m_form->Editcurrentcam1Click();
    QTRY_COMPARE(renamed.size(), 1);
    QVERIFY(!QDir(HistoryFolder() + QStringLiteral("/Harbour")).exists());
    const QString quay = HistoryFolder() + QStringLiteral("/Quay");
    const QStringList files = EntriesUnder(quay);
    // One file with the bytes fetched under the old title: the picture was carried over, neither
    // lost nor doubled.
    QCOMPARE(files.size(), 1);
    QCOMPARE(ReadAll(quay + u'/' + files.first()), NumberedJpeg(7));
    m_form->FetchCycle().StopFetching();
}

void TestWatching::renameWhileFetchingCarriesTheWatch()
{
    m_server->addScript(S::answer(S::ok(NumberedJpeg(7))));
    m_server->addScript(S::answer(S::ok(NumberedJpeg(8))));
    Open({MakeCameraAt(QStringLiteral("Harbour"), m_server->base() + "/pic.jpg",
                       QStringLiteral("Sea"), 30)});
    QSignalSpy kept(&m_form->History(), &THistoryStore::Kept);
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    QTRY_COMPARE(kept.size(), 1);
    m_form->LookBack1Click();
    auto* lookBack = m_form->findChild<TLookBackWindow*>();
    QVERIFY(lookBack);
    QTRY_COMPARE(lookBack->TimeLine->Count(), 1);

    // Renamed in the editor while the camera goes on fetching.
    m_boxes->answer<TNew_webcam>([](TNew_webcam* dialog) {
        dialog->Title->setText(QStringLiteral("Quay"));
        dialog->Ok->click();
    });
    m_form->Editcurrentcam1Click();
    QVERIFY(m_form->FetchCycle().Running());
    QTRY_COMPARE(lookBack->Key(), QStringLiteral("Quay"));
    QVERIFY(m_form->Health().IsWatched(QStringLiteral("Quay")));
    QVERIFY(!m_form->Health().IsWatched(QStringLiteral("Harbour")));

    // The next picture of the same run goes into the new history, and the
    // open look-back shows it.
    for (int tick = 0; tick < 30 && !m_form->FetchCycle().StepPending(); ++tick)
        m_form->TimerTimer();
    QVERIFY(m_form->FetchCycle().StepPending());
    QVERIFY(Step());
    QCOMPARE(m_server->requests().size(), 2);
    QTRY_COMPARE(kept.size(), 2);
    QCOMPARE(kept.last().at(0).toString(), QStringLiteral("Quay"));
    QTRY_COMPARE(lookBack->TimeLine->Count(), 2);
    QVERIFY(!QDir(HistoryFolder() + QStringLiteral("/Harbour")).exists());
    const QString quay = HistoryFolder() + QStringLiteral("/Quay");
    QStringList files = EntriesUnder(quay);
    files.sort();
    QCOMPARE(files.size(), 2);
    QCOMPARE(ReadAll(quay + u'/' + files.last()), NumberedJpeg(8));
    m_form->FetchCycle().StopFetching();
}

void TestWatching::outageToldOnceWithItsEnd()
{
    // A cycle followed by the watch, and the health on a clock of the test's.
    std::chrono::milliseconds now{1000000};
    TCameraHealth health([&] { return now; }, 10s);
    THistoryStore history(HistoryFolder(), THistoryLimits());
    TDecodeService decoder;
    QuietView view;
    // Its cycle's timer is never followed: every fetch is the test's.
    TCameraWatch watch(
        view, decoder,
        TCameraEntry{MakeCameraAt(QStringLiteral("Harbour"), m_server->base() + "/pic.jpg",
                                  QStringLiteral("Sea"), 1),
                     QStringLiteral("Harbour.ovc")},
        [](const std::function<void()>& rest) { rest(); });
    watch.KeepIn(history, health);
    TFetchCycle& cycle = watch.Cycle();
    QSignalSpy offline(&health, &TCameraHealth::WentOffline);
    QSignalSpy back(&health, &TCameraHealth::CameBack);
    const auto fetch = [&](const QByteArray& answer) {
        m_server->addScript(S::answer(answer));
        cycle.StartFetching();
        QVERIFY(WaitForStep(cycle));
    };

    fetch(S::ok(NumberedJpeg(1)));
    QVERIFY(health.IsWatched(QStringLiteral("Harbour")));
    // A short fault: a failure, and a picture within the threshold.
    fetch("HTTP/1.0 500 Oops\r\n\r\n");
    now += 5s;
    health.Check();
    fetch(S::ok(NumberedJpeg(2)));
    QCOMPARE(offline.size(), 0);
    // A long one: told once, with the failure, and once when it is over.
    fetch("HTTP/1.0 500 Oops\r\n\r\n");
    now += 11s;
    health.Check();
    fetch("HTTP/1.0 500 Oops\r\n\r\n");
    now += 11s;
    health.Check();
    QCOMPARE(offline.size(), 1);
    QCOMPARE(offline.first().at(1).toString(), QStringLiteral("Harbour"));
    QCOMPARE(offline.first().at(2).toString(),
             QStringLiteral("The server reported an error (500 Oops)."));
    fetch(S::ok(NumberedJpeg(2)));
    QCOMPARE(back.size(), 1);
    // Stopped during a fault: nothing more is told.
    fetch("HTTP/1.0 500 Oops\r\n\r\n");
    cycle.StopFetching();
    now += 60s;
    health.Check();
    QCOMPARE(offline.size(), 1);
    QVERIFY(!health.IsWatched(QStringLiteral("Harbour")));
}

void TestWatching::copyPutsTheWholePictureOnTheClipboard()
{
    const QByteArray photo = TestPicture("photo-640x480.jpg");
    m_server->addScript(S::answer(S::ok(photo)));
    Open({MakeCameraAt(QStringLiteral("Harbour"), m_server->base() + "/pic.jpg",
                       QStringLiteral("Sea"), 30)});
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    // Emptied first, so that an image found afterwards must come from the key press.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(m_form.get(), Qt::Key_C, Qt::ControlModifier);
    QTRY_VERIFY(!QGuiApplication::clipboard()->image().isNull());
    // The picture as sent, in full colour, not the 256 colours shown.
    TJPEGSettings colour;
    // The reference is decoded here with the colour setting raised, whatever the window uses for
    // display.
    colour.NumOfColors = TNumOfColors::TrueColor;
    const QImage expected = DecodeJpeg(photo, colour, {}).picture;
    // Both sides are brought to one format, so the comparison is about pixels and not how they are
    // stored.
    QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32),
             expected.convertToFormat(QImage::Format_RGB32));
    m_form->FetchCycle().StopFetching();

    // A tile: the whole picture, not its scaled-down copy on the tile.
    TDownloadSlots slots;
    // The tile borrows the window's decoder and the slots, so both have to outlive it.
    TWallTile tile(MakeCameraAt(QStringLiteral("Harbour"), m_server->base() + "/pic.jpg"), 0, slots,
                   m_form->Decoder(), nullptr);
    tile.resize(160, 120);
    tile.show();
    m_server->addScript(S::answer(S::ok(photo)));
    tile.Start();
    QTRY_VERIFY(!tile.Picture().isNull());
    // Shows that the tile holds a reduced picture. The 640 by 480 found on the clipboard below
    // therefore cannot be the tile's own copy.
    QVERIFY(tile.Picture().width() < 640);
    QGuiApplication::clipboard()->clear();
    tile.setFocus();
    QTest::keyClick(&tile, Qt::Key_C, Qt::ControlModifier);
    QTRY_COMPARE(QGuiApplication::clipboard()->image().size(), QSize(640, 480));
    tile.Stop();
}

// The camera starts with an address on port 1 of the local machine and is not fetched; the request
// that reaches the server has to be for the dropped address.
void TestWatching::droppedAddressIsLookedAt()
{
    Open({MakeCameraAt(QStringLiteral("Harbour"), QStringLiteral("http://127.0.0.1:1/a.jpg"),
                       QStringLiteral("Sea"), 30)});
    const QString address = m_server->base() + "/dropped.jpg";
    // Plays what Qt does for a real drag: the drop is sent only if the enter event was accepted.
    // The result tells whether it was.
    const auto drop = [&](QMimeData& data) {
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(m_form.get(), &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(m_form.get(), &dropped);
        return true;
    };
    // Text that is no picture address is refused.
    QMimeData words;
    words.setText(QStringLiteral("just some words"));
    QVERIFY(!drop(words));
    // A refused drop leaves the current camera as it was.
    QCOMPARE(m_form->CurrentCamera().CameraTitle, QStringLiteral("Harbour"));

    QMimeData link;
    link.setUrls({QUrl(address)});
    QVERIFY(drop(link));
    QCOMPARE(m_form->CurrentCamera().ImageAddress, address);
    QVERIFY(m_form->windowTitle().endsWith(QStringLiteral("[%1]").arg(address)));
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    // The blank after the path makes sure that the whole path matches and not just its beginning.
    QVERIFY(m_server->requests().last().startsWith("GET /dropped.jpg "));
    QVERIFY(!Shown()->Picture().isNull());
    m_form->FetchCycle().StopFetching();
}

// Guards the change from one camera to another: picture, age badge and hint have to follow the
// chosen camera even when both send identical bytes.
void TestWatching::anotherCameraNeverShowsThePicture()
{
    // Both cameras answer the same bytes: still, B's picture is not A's.
    const QByteArray picture = TestPicture();
    Open({MakeCameraAt(QStringLiteral("A"), m_server->base() + "/a.jpg", QStringLiteral("G"), 30),
          MakeCameraAt(QStringLiteral("B"), m_server->base() + "/b.jpg", QStringLiteral("G"), 30)});
    // The first window tells what to press.
    const QList<QAction*> items = m_form->CameraMenu().GroupMenus().first()->actions();
    // Taken from the menu rather than written out, because the hint names the camera as the menu
    // does.
    const QString first = items.first()->text();
    QVERIFY(QuietLine()->isVisible());
    QCOMPARE(QuietLine()->text(),
             QStringLiteral("Press Start/Stop (Space) to fetch %1").arg(first));

    m_server->addScript(S::answer(S::ok(picture)));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    QVERIFY(!Shown()->Picture().isNull());
    QVERIFY(!QuietLine()->isVisible());
    auto* badge = m_form->findChild<TAgeBadge*>(QStringLiteral("AgeBadge"));
    QVERIFY(badge->isVisible());

    // The other camera chosen: no picture, no age, until its own comes.
    items.at(1)->trigger();
    const QString second = items.at(1)->text();
    // Checked straight after the trigger, without waiting: the old picture has to go at once, not
    // when the new one arrives.
    QVERIFY(Shown()->Picture().isNull());
    QVERIFY(!badge->isVisible());
    QVERIFY(QuietLine()->isVisible());
    QCOMPARE(QuietLine()->text(),
             QStringLiteral("Press Start/Stop (Space) to fetch %1").arg(second));
    m_server->addScript(S::answer(S::ok(picture)));
    m_form->SpeedItem5Click();
    // Looked at before Step runs the event loop, while the answer is still outstanding.
    QCOMPARE(QuietLine()->text(), QStringLiteral("Fetching %1 \u2026").arg(second));
    QVERIFY(Step());
    // These are the bytes camera A showed. Skipping a picture as unchanged without regard to the
    // camera would leave B blank here.
    QVERIFY(!Shown()->Picture().isNull());
    QVERIFY(!QuietLine()->isVisible());
    QVERIFY(badge->isVisible());
    m_form->FetchCycle().StopFetching();
}

void TestWatching::cameraChangeDuringALargeDecode()
{
    const QByteArray large = LargeNoisyJpeg();
    QVERIFY(large.size() > 1000000);
    Open({MakeCameraAt(QStringLiteral("A"), m_server->base() + "/a.jpg", QStringLiteral("G"), 30),
          MakeCameraAt(QStringLiteral("B"), m_server->base() + "/b.jpg", QStringLiteral("G"), 30)});
    const QList<QAction*> items = m_form->CameraMenu().GroupMenus().first()->actions();
    QCOMPARE(items.first()->text(), QStringLiteral("A"));
    QSignalSpy kept(&m_form->History(), &THistoryStore::Kept);
    m_server->addScript(S::answer(S::ok(large)));
    m_form->SpeedItem5Click();
    // A's picture has come and is being decoded: B is chosen now.
    QTRY_VERIFY_WITH_TIMEOUT(m_form->Decoder().Pending() > 0, 20000);
    QVERIFY(Shown()->Picture().isNull());
    items.at(1)->trigger();
    QVERIFY(m_form->windowTitle().endsWith(QStringLiteral("[B]")));

    // The decode ends (or is cut short) and nothing of it reaches B's window:
    // no picture, no age, nothing kept, and A's step is over.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->Decoder().Pending(), 0, 20000);
    QVERIFY(Shown()->Picture().isNull());
    QVERIFY(!m_form->findChild<TAgeBadge*>(QStringLiteral("AgeBadge"))->isVisible());
    QCOMPARE(QuietLine()->text(), QStringLiteral("Press Start/Stop (Space) to fetch B"));
    QVERIFY(!m_form->FetchCycle().StepPending());
    bool pending = true;
    m_form->History().AfterPending(this, [&] { pending = false; });
    QTRY_VERIFY(!pending);
    QCOMPARE(kept.size(), 0);

    // B's own picture shows when it comes.
    m_server->addScript(S::answer(S::ok(TestPicture())));
    m_form->SpeedItem5Click();
    QVERIFY(Step());
    QVERIFY(m_server->requests().last().startsWith("GET /b.jpg "));
    QCOMPARE(Shown()->Picture().size(), QSize(227, 149));
    QTRY_COMPARE(kept.size(), 1);
    QCOMPARE(kept.first().at(0).toString(), QStringLiteral("B"));
    m_form->FetchCycle().StopFetching();
}

// Goes through the wall's keys one by one: F11, Esc in and out of full screen, Ctrl+Shift+W and
// Ctrl+W.
void TestWatching::wallFullScreenByKeyboard()
{
    Open({MakeCameraAt(QStringLiteral("A"), QStringLiteral("http://127.0.0.1:1/a.jpg"),
                       QStringLiteral("G"), 30)});
    m_form->CameraWall1Click();
    TCameraWall* wall = m_form->CameraWall();
    QVERIFY(QTest::qWaitForWindowExposed(wall));
    wall->activateWindow();
    // Window shortcuts need an active window, so the keys wait for activation.
    QVERIFY(QTest::qWaitForWindowActive(wall));
    QSignalSpy main(wall, &TCameraWall::MainWindowRequested);

    // F11: the tiles alone fill the screen; Esc leaves, a second Esc closes.
    QTest::keyClick(wall, Qt::Key_F11);
    QVERIFY(wall->FullScreen().IsFullScreen());
    // The state changes at once, but the window system may resize the window later, so only the
    // geometry is retried.
    QTRY_COMPARE(wall->geometry(), wall->screen()->geometry());
    QVERIFY(!wall->GroupChooser()->isVisible());
    QTest::keyClick(wall, Qt::Key_Escape);
    QVERIFY(!wall->FullScreen().IsFullScreen());
    QVERIFY(wall->GroupChooser()->isVisible());
    QVERIFY(wall->isVisible());
    QTest::keyClick(wall, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    // The request for the main window is sent once and leaves the wall open for the Esc that
    // follows.
    QCOMPARE(main.size(), 1);
    QTest::keyClick(wall, Qt::Key_Escape);
    QTRY_VERIFY(!wall->isVisible());

    // Ctrl+W closes it too, full screen or not.
    m_form->CameraWall1Click();
    // The same pointer is used again: closing hides the wall, and the menu entry shows it once
    // more.
    QVERIFY(QTest::qWaitForWindowActive(wall));
    wall->FullScreen().Enter();
    QTest::keyClick(wall, Qt::Key_W, Qt::ControlModifier);
    QTRY_VERIFY(!wall->isVisible());
}

// Closes an oversized wall, opens the window anew and expects the wall to come back inside the
// usable part of the screen.
void TestWatching::storedWallGeometryFitsTheScreen()
{
    Open({MakeCameraAt(QStringLiteral("A"), QStringLiteral("http://127.0.0.1:1/a.jpg"),
                       QStringLiteral("G"), 30)});
    // A wall stored larger than this screen (another monitor, another scale).
    m_form->CameraWall1Click();
    TCameraWall* wall = m_form->CameraWall();
    const QRect available = wall->screen()->availableGeometry();
    // Twice the available size, moved by 50 pixels: on 1920 by 1040 this is 3840 by 2080, too
    // large to be cured by moving alone.
    wall->setGeometry(QRect(available.topLeft() + QPoint(50, 50), available.size() * 2));
    wall->close();
    // Dropping the window and building another on the same folders stands for a restart. The
    // settings are not cleared in between, as they are between tests.
    m_form.reset();
    Open({});
    m_form->CameraWall1Click();
    wall = m_form->CameraWall();
    QVERIFY(QTest::qWaitForWindowExposed(wall));
    // frameGeometry includes the title bar and borders, so the frame has to fit as well as the
    // contents. The retry allows for a window system that places or frames the wall late.
    QTRY_VERIFY2(available.contains(wall->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6 at %7,%8")
                                .arg(wall->x())
                                .arg(wall->y())
                                .arg(wall->width())
                                .arg(wall->height())
                                .arg(available.width())
                                .arg(available.height())
                                .arg(available.x())
                                .arg(available.y())));
}

QTEST_MAIN(TestWatching)
#include "test_watching.moc"
