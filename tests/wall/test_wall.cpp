#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include "tests/support/CameraFixtures.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ModalAnswers.h"
#include "app/TMainForm.h"
#include "catalogue/TCameraMenu.h"
#include "fetch/THttpCli.h"
#include "wall/TCameraWall.h"
#include "picture/TAgeBadge.h"
#include "picture/TDecodeService.h"
#include "wall/TDownloadSlots.h"
#include "wall/TWallTile.h"
#include "wall/WallGrid.h"

namespace {

TCamera Camera(const QString& title, const QString& group, const QString& address, int rate = 3600)
{
    return MakeCameraAt(title, address, group, rate);
}

QByteArray Jpeg(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// The picture with its start-of-frame header claiming another size.
QByteArray WithSize(QByteArray jpeg, int width, int height)
{
    const qsizetype sof = jpeg.indexOf("\xFF\xC0");
    if (sof < 0)
        return {};
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xFF);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xFF);
    return jpeg;
}

QByteArray Answer(const QByteArray& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A test's checks run as stages of a timer, each once the one before it held.
class Stages : public QObject
{
public:
    using Stage = std::function<bool()>;
    explicit Stages(QList<Stage> stages) : m_stages(std::move(stages))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            while (m_next < m_stages.size() && m_stages[m_next]())
                ++m_next;
        });
        m_timer.start(5);
    }
    bool Done() const { return m_next == m_stages.size(); }

private:
    QList<Stage> m_stages;
    qsizetype m_next = 0;
    QTimer m_timer;
};

// A tile on its own, without a wall, sized and shown.
std::unique_ptr<TWallTile> LoneTile(TDownloadSlots& slots, TDecodeService& decoder,
                                    const QString& title, const QString& address, int rate = 3600,
                                    QSize size = QSize(204, 154))
{
    auto tile = std::make_unique<TWallTile>(Camera(title, QStringLiteral("G"), address, rate), 0,
                                            slots, decoder, nullptr);
    tile->resize(size);
    tile->show();
    return tile;
}

struct Catalogue
{
    TCatalogue Cameras;
    TDecodeService Decoder;
};

} // namespace

class TestWall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void gridShapes_data();
    void gridShapes();
    void groupChangeAbortsDownloads();
    void atMostFourDownloads();
    void decodesScaledAndDropsLateResults();
    void pictureFittedWithAspectKept();
    void keyboardReachesEveryTile();
    void activationSelectsCameraInWindow();
    void haltedTileTriesAgainAfterItsInterval();
    void sameBytesAreNotDecodedAgain();
    void refusedPictureHasNoBadge();
    void addressWithoutHostFailsAlikeEachTry();
    void stateRemembered();
};

void TestWall::init()
{
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velmorak Software"),
              QStringLiteral("Orlumen"))
        .clear();
}

void TestWall::gridShapes_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QSize>("grid");
    QTest::newRow("none") << 0 << QSize(800, 600) << QSize(0, 0);
    QTest::newRow("1") << 1 << QSize(800, 600) << QSize(1, 1);
    QTest::newRow("2 wide") << 2 << QSize(1600, 600) << QSize(2, 1);
    QTest::newRow("2 tall") << 2 << QSize(600, 1000) << QSize(1, 2);
    QTest::newRow("5 wide") << 5 << QSize(1200, 600) << QSize(3, 2);
    QTest::newRow("5 tall") << 5 << QSize(600, 1200) << QSize(1, 5);
    QTest::newRow("16 square") << 16 << QSize(800, 600) << QSize(4, 4);
    QTest::newRow("16 strip") << 16 << QSize(1600, 300) << QSize(8, 2);
}

void TestWall::gridShapes()
{
    QFETCH(int, count);
    QFETCH(QSize, area);
    QFETCH(QSize, grid);
    QCOMPARE(BestGrid(count, area), grid);
}

void TestWall::groupChangeAbortsDownloads()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    server.addScript({ScriptedServer::waitRequest(), ScriptedServer::hold()});
    const QString address = QStringLiteral("http://127.0.0.1:%1/pic.jpg").arg(server.port());
    Catalogue c;
    c.Cameras.AddCameraItem(Camera(QStringLiteral("A1"), QStringLiteral("Alpha"), address));
    c.Cameras.AddCameraItem(Camera(QStringLiteral("A2"), QStringLiteral("Alpha"), address));
    c.Cameras.AddCameraItem(Camera(QStringLiteral("B1"), QStringLiteral("Beta"), address));
    TCameraWall wall(c.Cameras, c.Decoder);
    QCOMPARE(wall.GroupChooser()->count(), 3);
    QCOMPARE(wall.GroupChooser()->itemText(0), QStringLiteral("All cameras"));
    QCOMPARE(wall.GroupChooser()->itemText(1), QStringLiteral("Alpha"));
    wall.ChooseGroup(1);
    QCOMPARE(wall.Tiles().size(), 2);
    QList<QPointer<TWallTile>> alpha;
    for (TWallTile* tile : wall.Tiles())
        alpha.append(tile);
    bool busyBefore = false;
    bool busyAfter = true;
    bool betaBusy = false;
    Stages stages({[&] { return server.connectionCount() == 2; },
                   [&] {
                       busyBefore = alpha[0]->Http().Busy() && alpha[1]->Http().Busy();
                       wall.ChooseGroup(2);
                       busyAfter = alpha[0]->Http().Busy() || alpha[1]->Http().Busy();
                       return true;
                   },
                   [&] { return server.connectionCount() == 3; },
                   [&] {
                       betaBusy = wall.Tiles().value(0)->Http().Busy();
                       wall.close();
                       return true;
                   }});
    wall.show();
    QTRY_VERIFY_WITH_TIMEOUT(stages.Done(), 20000);
    QVERIFY(busyBefore);
    QVERIFY(!busyAfter);
    QVERIFY(betaBusy);
    QCOMPARE(wall.Tiles().size(), 1);
    QVERIFY(!wall.Tiles().first()->Http().Busy());
    // The old tiles go once their steps have unwound.
    QTRY_VERIFY(alpha[0].isNull() && alpha[1].isNull());
    QTRY_COMPARE(wall.Slots().Held(), 0);
}

void TestWall::atMostFourDownloads()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    server.addScript({ScriptedServer::waitRequest(), ScriptedServer::hold(),
                      ScriptedServer::send(Answer(Jpeg(QSize(64, 48)))), ScriptedServer::close()});
    const QString address = QStringLiteral("http://127.0.0.1:%1/pic.jpg").arg(server.port());
    Catalogue c;
    for (int i = 0; i < 6; ++i)
        c.Cameras.AddCameraItem(
            Camera(QStringLiteral("Cam %1").arg(i), QStringLiteral("G"), address));
    TCameraWall wall(c.Cameras, c.Decoder);
    QCOMPARE(wall.Tiles().size(), 6);
    int held = 0;
    int waiting = 0;
    int connectionsAtLimit = 0;
    int heldAfter = 0;
    Stages stages({[&] { return server.connectionCount() >= 4 && wall.Slots().Waiting() == 2; },
                   [&] {
                       held = wall.Slots().Held();
                       waiting = wall.Slots().Waiting();
                       connectionsAtLimit = server.connectionCount();
                       // The first download ends while the later ones still wait on
                       // their servers; its slot goes at once to the first waiting tile.
                       server.resume(0);
                       return true;
                   },
                   [&] { return server.connectionCount() == 5; },
                   [&] {
                       heldAfter = wall.Slots().Held();
                       wall.close();
                       return true;
                   }});
    wall.show();
    QTRY_VERIFY_WITH_TIMEOUT(stages.Done(), 20000);
    QCOMPARE(held, 4);
    QCOMPARE(waiting, 2);
    QCOMPARE(connectionsAtLimit, 4);
    QCOMPARE(heldAfter, 4);
    QCOMPARE(wall.Slots().MostHeld(), 4);
    QTRY_COMPARE(wall.Slots().Held(), 0);
    QCOMPARE(wall.Slots().Waiting(), 0);
    QCOMPARE(server.connectionCount(), 5);
}

void TestWall::decodesScaledAndDropsLateResults()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    const QByteArray jpeg = Jpeg(QSize(1920, 1080));
    QVERIFY(!jpeg.isEmpty());
    server.addScript(ScriptedServer::answer(Answer(jpeg)));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone = LoneTile(slots, decoder, QStringLiteral("Big"),
                               QStringLiteral("http://127.0.0.1:%1/big.jpg").arg(server.port()),
                               3600, QSize(404, 229));
    TWallTile& tile = *lone;
    QCOMPARE(tile.PictureArea().size(), QSize(400, 225));
    tile.Start();
    QTRY_VERIFY_WITH_TIMEOUT(!tile.Picture().isNull(), 20000);
    // 1/4 is the smallest DCT scale that still covers 400 x 225.
    QCOMPARE(tile.Picture().size(), QSize(480, 270));
    QVERIFY(tile.Picture().pixelColor(240, 135).blue() > 150);
    QCOMPARE(tile.FetchNumber(), quint64(1));
    QVERIFY(tile.FailureText().isEmpty());
    QCOMPARE(tile.accessibleName(), QStringLiteral("Big"));

    // A result of an older fetch arriving late is dropped.
    QImage stale(10, 10, QImage::Format_RGB888);
    stale.fill(Qt::red);
    QVERIFY(!tile.AcceptDecoded(0, stale, QString()));
    QCOMPARE(tile.Picture().size(), QSize(480, 270));
    QVERIFY(tile.AcceptDecoded(1, stale, QString()));
    QCOMPARE(tile.Picture().size(), QSize(10, 10));
    tile.Stop();
}

void TestWall::pictureFittedWithAspectKept()
{
    TDownloadSlots slots;
    TDecodeService decoder;
    TWallTile tile(Camera(QStringLiteral("Fit"), QStringLiteral("G"),
                          QStringLiteral("http://127.0.0.1:1/fit.jpg")),
                   0, slots, decoder, nullptr);
    // A 16:9 picture; the worker's copy was fitted for a tile of another size.
    QImage picture(160, 90, QImage::Format_RGB888);
    picture.fill(QColor(200, 40, 40));
    QImage fittedElsewhere(32, 18, QImage::Format_RGB32);
    fittedElsewhere.fill(QColor(200, 40, 40));
    const QColor background(24, 24, 24);
    const auto near = [](QColor a, QColor b) {
        return qAbs(a.red() - b.red()) < 12 && qAbs(a.green() - b.green()) < 12 &&
               qAbs(a.blue() - b.blue()) < 12;
    };

    // A square area: bands above and below, the picture 400 x 225 in the middle.
    tile.resize(404, 404);
    QVERIFY(tile.AcceptDecoded(0, picture, QString(), fittedElsewhere));
    QImage shot = tile.grab().toImage();
    QVERIFY(near(shot.pixelColor(202, 202), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(202, 92), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(202, 312), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(202, 60), background));
    QVERIFY(near(shot.pixelColor(202, 345), background));

    // Wider than 16:9: bands left and right instead, fitted again after the resize.
    tile.resize(804, 229);
    shot = tile.grab().toImage();
    QVERIFY(near(shot.pixelColor(402, 114), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(205, 114), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(599, 114), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(150, 114), background));
    QVERIFY(near(shot.pixelColor(650, 114), background));
}

void TestWall::keyboardReachesEveryTile()
{
    Catalogue c;
    // Nothing listens on port 1: every fetch fails at once and shows on its tile.
    for (int i = 0; i < 5; ++i)
        c.Cameras.AddCameraItem(Camera(QStringLiteral("Cam %1").arg(i), QStringLiteral("G"),
                                       QStringLiteral("http://127.0.0.1:1/p.jpg")));
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.resize(780, 416);
    wall.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wall));
    wall.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&wall));
    const QList<TWallTile*> tiles = wall.Tiles();
    QCOMPARE(wall.GridShape(), QSize(3, 2));
    for (int i = 0; i < tiles.size(); ++i)
        QCOMPARE(tiles[i]->accessibleName(), QStringLiteral("Cam %1").arg(i));
    QTRY_VERIFY_WITH_TIMEOUT(!tiles[4]->FailureText().isEmpty(), 20000);
    // A screen reader hears the failure as the tile's status.
    QVERIFY(tiles[4]->accessibleDescription().startsWith(QStringLiteral("Failed: ")));

    tiles[0]->setFocus();
    QTRY_VERIFY(tiles[0]->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QVERIFY(tiles[1]->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QVERIFY(tiles[4]->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QVERIFY(tiles[4]->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
    QVERIFY(tiles[3]->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    QVERIFY(tiles[0]->hasFocus());
    // Tab walks every tile in reading order.
    for (int i = 1; i < tiles.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY2(tiles[i]->hasFocus(), qPrintable(QString::number(i)));
    }
    wall.close();
}

void TestWall::activationSelectsCameraInWindow()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString cams = dir.filePath(QStringLiteral("cams"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("cams")));
    for (const QString& title : {QStringLiteral("First"), QStringLiteral("Second")}) {
        QVERIFY(!SaveCamera(cams, Camera(title, QStringLiteral("Europe"),
                                         QStringLiteral("http://127.0.0.1:1/p.jpg"), 30))
                     .isEmpty());
    }
    ModalAnswers boxes;
    TMainForm form(dir.filePath(QStringLiteral("orlumen")));
    form.show();
    QAction* item = form.findChild<QAction*>(QStringLiteral("CameraWall1"));
    QVERIFY(item);
    QCOMPARE(item->text(), QStringLiteral("Camera &Wall"));
    item->trigger();
    TCameraWall* wall = form.CameraWall();
    QVERIFY(wall);
    QVERIFY(wall->isVisible());
    QVERIFY(!wall->isModal());
    QCOMPARE(wall->Tiles().size(), 2);
    // Start-up selected one camera; activating the other's tile must switch.
    const QString startTitle = form.CurrentCamera().CameraTitle;
    const QString target =
        startTitle == QStringLiteral("Second") ? QStringLiteral("First") : QStringLiteral("Second");
    TWallTile* second = nullptr;
    for (TWallTile* tile : wall->Tiles())
        if (tile->Title() == target)
            second = tile;
    QVERIFY(second);
    wall->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(wall));
    second->setFocus();
    QTRY_VERIFY(second->hasFocus());
    QTest::keyClick(second, Qt::Key_Return);
    QCOMPARE(form.CurrentCamera().CameraTitle, target);
    QVERIFY(form.windowTitle().endsWith(QStringLiteral(" - [%1]").arg(target)));

    TWallTile* first =
        wall->Tiles().first() == second ? wall->Tiles().last() : wall->Tiles().first();
    QTest::mouseDClick(first, Qt::LeftButton);
    QCOMPARE(form.CurrentCamera().CameraTitle, startTitle);
    QVERIFY(form.windowTitle().endsWith(QStringLiteral(" - [%1]").arg(startTitle)));
    form.close();
    // The wall was open when the window closed: the next start opens it again.
    QVERIFY(TCameraWall::WasOpen());
    TMainForm again(dir.filePath(QStringLiteral("orlumen")));
    QVERIFY(again.CameraWall());
    QVERIFY(again.CameraWall()->isVisible());
    again.close();
}

void TestWall::stateRemembered()
{
    Catalogue c;
    c.Cameras.AddCameraItem(
        Camera(QStringLiteral("A"), QStringLiteral("Alpha"), QStringLiteral("x")));
    c.Cameras.AddCameraItem(
        Camera(QStringLiteral("B"), QStringLiteral("Beta"), QStringLiteral("x")));
    {
        TCameraWall wall(c.Cameras, c.Decoder);
        wall.ChooseGroup(2);
        wall.resize(700, 500);
        wall.SaveState(true);
    }
    QVERIFY(TCameraWall::WasOpen());
    TCameraWall wall(c.Cameras, c.Decoder);
    QVERIFY(wall.RestoreState());
    QCOMPARE(wall.ChosenGroup(), 2);
    QCOMPARE(wall.size(), QSize(700, 500));
    QCOMPARE(wall.Tiles().size(), 1);
    QCOMPARE(wall.Tiles().first()->Title(), QStringLiteral("B"));
    wall.SaveState(false);
    QVERIFY(!TCameraWall::WasOpen());
}

void TestWall::haltedTileTriesAgainAfterItsInterval()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    server.addScript(ScriptedServer::answer("HTTP/1.0 404 Not Found\r\n\r\n"));
    server.addScript(ScriptedServer::answer(Answer(Jpeg(QSize(64, 48)))));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("Gone"),
                 QStringLiteral("http://127.0.0.1:%1/gone.jpg").arg(server.port()), 2);
    TWallTile& tile = *lone;
    tile.Start();

    // A 404 halts the tile's cycle; the tile shows it and asks again only
    // after its interval, not at the next tick.
    QTRY_COMPARE(tile.FailureText(), QStringLiteral("404 Not Found"));
    QElapsedTimer halted;
    halted.start();
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 2, 10000);
    QVERIFY2(halted.elapsed() >= 1800, qPrintable(QString::number(halted.elapsed())));
    QTRY_VERIFY(!tile.Picture().isNull());
    QVERIFY(tile.FailureText().isEmpty());
    QCOMPARE(slots.Held(), 0);
    tile.Stop();
}

void TestWall::sameBytesAreNotDecodedAgain()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    const QByteArray jpeg = Jpeg(QSize(64, 48));
    server.addScript(ScriptedServer::answer(Answer(jpeg)));
    server.addScript(ScriptedServer::answer("HTTP/1.0 500 Oops\r\n\r\n"));
    server.addScript(ScriptedServer::answer(Answer(jpeg)));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("Still"),
                 QStringLiteral("http://127.0.0.1:%1/still.jpg").arg(server.port()), 1);
    TWallTile& tile = *lone;
    tile.Start();
    QTRY_VERIFY(!tile.Picture().isNull());
    const QImage first = tile.Picture();
    QTRY_COMPARE_WITH_TIMEOUT(tile.FailureText(), QStringLiteral("500 Oops"), 10000);

    // The same bytes after a failure: the failure goes, the picture stays
    // and is not decoded again.
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 3, 10000);
    QTRY_VERIFY(tile.FailureText().isEmpty());
    QCOMPARE(tile.FetchNumber(), quint64(1));
    QCOMPARE(tile.Picture().cacheKey(), first.cacheKey());
    tile.Stop();
}

void TestWall::refusedPictureHasNoBadge()
{
    // A picture the decoder refuses is no picture: the tile says why and
    // shows no age until a picture comes.
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    const QByteArray huge = WithSize(Jpeg(QSize(64, 48)), 20000, 20000);
    QVERIFY(!huge.isEmpty());
    server.addScript(ScriptedServer::answer(Answer(huge)));
    server.addScript(ScriptedServer::answer(Answer(Jpeg(QSize(64, 48)))));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("Huge"),
                 QStringLiteral("http://127.0.0.1:%1/huge.jpg").arg(server.port()), 1);
    TWallTile& tile = *lone;
    auto* badge = tile.findChild<TAgeBadge*>();
    QVERIFY(badge);
    tile.Start();
    QTRY_VERIFY(tile.FailureText().startsWith(QStringLiteral("Picture too large")));
    QVERIFY(tile.Picture().isNull());
    QVERIFY(!badge->isVisible());
    QVERIFY(badge->ShownText().isEmpty());
    // The next picture brings the badge.
    QTRY_VERIFY_WITH_TIMEOUT(!tile.Picture().isNull(), 10000);
    QTRY_VERIFY(badge->isVisible());
    QVERIFY(badge->ShownText().contains(QStringLiteral("ago")));
    tile.Stop();
}

void TestWall::addressWithoutHostFailsAlikeEachTry()
{
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("No host"), QStringLiteral("http:///pic.jpg"), 1);
    TWallTile& tile = *lone;
    const QString error = QStringLiteral("DNS lookup: invalid host name.");
    QSignalSpy retried(&tile.RetryTimer(), &QTimer::timeout);
    tile.Start();
    QTRY_VERIFY(tile.FailureText().contains(error));
    QVERIFY(tile.accessibleDescription().startsWith(QStringLiteral("Failed: ")));
    // The try an interval later meets the same error, not a client still busy.
    QTRY_COMPARE_WITH_TIMEOUT(retried.count(), 2, 10000);
    QVERIFY2(tile.FailureText().contains(error), qPrintable(tile.FailureText()));
    QCOMPARE(slots.Held(), 0);
    tile.Stop();
}

QTEST_MAIN(TestWall)
#include "test_wall.moc"
