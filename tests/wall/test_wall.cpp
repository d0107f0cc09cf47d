/*
 * Tests the wall of live camera tiles: its grid, the shared download places, and how a tile
 * fetches, decodes, paints, fails and recovers. A camera goes into a catalogue, the wall makes a
 * tile for it, the tile asks the slots for a place and fetches from a scripted loopback server,
 * and the decode service turns the bytes into the picture the tile paints. Some tests drive a
 * whole wall, others a single tile or the slots alone. The work runs on the event loop, so tests
 * wait for a state with the QTRY macros, and hook up spies and filters before they start the tile.
 * Settings are stored between walls, so they are cleared before each test.
 */
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QPaintEvent>
#include <QSettings>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/CameraFixtures.h"
#include "tests/support/Files.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/ModalAnswers.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TestCertificates.h"
#include "app/TMainForm.h"
#include "catalogue/TCameraMenu.h"
#include "fetch/THttpCli.h"
#include "wall/TCameraWall.h"
#include "picture/JpegCodec.h"
#include "picture/TAgeBadge.h"
#include "picture/TDecodeService.h"
#include "wall/TDownloadSlots.h"
#include "stream/TCameraSource.h"
#include "wall/TWallTile.h"
#include "wall/WallGrid.h"

namespace {

// The rate is the refresh interval in seconds. The default of an hour means that a tile fetches
// once within a test, so connection counts stay exact; tests about repeated fetches pass 1 or 2.
TCamera Camera(const QString& title, const QString& group, const QString& address, int rate = 3600)
{
    return MakeCameraAt(title, address, group, rate);
}

// A plain JPEG in one fixed colour. Its blue of 200 is what decodesScaledAndDropsLateResults looks
// for after decoding, so a change of colour here must keep that check in mind.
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
    // FF C0 opens a baseline frame header. After the two marker bytes come two of length and one
    // of precision, so the height starts at offset 5 and the width at offset 7.
    const qsizetype sof = jpeg.indexOf("\xFF\xC0");
    // Without such a header the result is empty, which refusedPictureHasNoBadge catches before it
    // serves the bytes.
    if (sof < 0)
        return {};
    // Both sizes are stored high byte first: 20000 is 0x4E20 and becomes 4E 20. The compressed
    // data is left alone, so a small file claims a huge picture.
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xFF);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xFF);
    return jpeg;
}

// A whole HTTP answer with the length taken from the body, so that the client can tell a complete
// picture from one cut short.
QByteArray Answer(const QByteArray& body)
{
    return "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The server shows this certificate of MakeTestCertificates' from its next connection on.
bool UseCertificate(ScriptedServer& server, const QTemporaryDir& certs, const QString& name)
{
    QFile key(certs.filePath(name + QStringLiteral(".key")));
    // fromPath gives a list; value(0) turns an empty one, as for a missing file, into a null
    // certificate, which the check below reports as failure.
    const QSslCertificate certificate =
        QSslCertificate::fromPath(certs.filePath(name + QStringLiteral(".crt"))).value(0);
    if (!key.open(QIODevice::ReadOnly) || certificate.isNull())
        return false;
    // The key is read from the open file here, which is why the file is opened first. The
    // algorithm has to be named and match the key, an elliptic curve one.
    server.setTls(certificate, QSslKey(&key, QSsl::Ec));
    return true;
}

// A test's checks run as stages of a timer, each once the one before it held.
class Stages : public QObject
{
public:
    using Stage = std::function<bool()>;
    // Stages are plain functions returning bool because QVERIFY and QCOMPARE leave the function
    // they stand in with an empty return. A stage therefore notes what it saw in variables, and
    // the test checks them once Done() holds.
    explicit Stages(QList<Stage> stages) : m_stages(std::move(stages))
    {
        // One tick runs as many stages as hold in a row and stops at the first that does not; that
        // one is called again on the next tick. A stage that changes something must therefore
        // return true, or it would do it again 5 ms later.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            while (m_next < m_stages.size() && m_stages[m_next]())
                ++m_next;
        });
        m_timer.start(5);
    }
    // True once the last stage has held; with an empty list it is true from the start.
    bool Done() const { return m_next == m_stages.size(); }

private:
    QList<Stage> m_stages;
    // Index of the first stage that has not held yet. It only moves forward, so a condition that
    // held once is not looked at again.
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
    // The size is set before the tile is shown and started, so the first picture is already fitted
    // for it.
    tile->resize(size);
    tile->show();
    // The tile is shown but not started: the caller connects its spies and filters first and then
    // calls Start(). Callers declare the slots and the decoder before the tile, so the tile is
    // destroyed before what it was given by reference.
    return tile;
}

// Records the rectangles of the paint events of the widgets it watches.
class PaintRecorder : public QObject
{
public:
    // Keyed by widget, with rectangles in that widget's own coordinates. Reading with value()
    // gives an empty list for a widget that was not painted.
    QHash<QObject*, QList<QRect>> Painted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // rect() is the bounding box of the painted region: two small areas painted in one event
        // are recorded as one larger rectangle that covers both.
        if (event->type() == QEvent::Paint)
            Painted[watched].append(static_cast<QPaintEvent*>(event)->rect());
        // The base class returns false, so the event still reaches the widget and it paints as
        // usual.
        return QObject::eventFilter(watched, event);
    }
};

// Like Jpeg(), but with a colour of the caller's choice: a different colour gives different bytes,
// which the tile takes for a new picture instead of the one it already shows.
QByteArray JpegOf(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// The camera list and the decoder a wall is built on. The wall takes both by reference, so tests
// declare this before the wall and it outlives it.
struct Catalogue
{
    TCatalogue Cameras;
    TDecodeService Decoder;
};

} // namespace

// Qt Test runs the private slots as tests in the order declared. init() goes before each of them,
// and a slot ending in _data supplies the rows for the test of the same name. Checks made in a
// lambda need care, as a failed QVERIFY returns from the lambda and not from the test.
class TestWall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void gridShapes_data();
    void gridShapes();
    void groupChangeAbortsDownloads();
    void hostsToldApart_data();
    void hostsToldApart();
    void placesGoInAskingOrder();
    void quietDownloadLeavesTheGlobalLimit();
    void perHostLimitKeepsAskingOrder();
    void streamCamerasOfOneServerAllFetch();
    void slowHostsDoNotStarveHealthyOnes_data();
    void slowHostsDoNotStarveHealthyOnes();
    void decodesScaledAndDropsLateResults();
    void pictureFittedWithAspectKept();
    void tileHoldsOnlyWhatItShows_data();
    void tileHoldsOnlyWhatItShows();
    void newPictureRepaintsItsTileOnly();
    void copyGivesTheWholePicture();
    void keyboardReachesEveryTile();
    void activationSelectsCameraInWindow();
    void notFoundTileAsksAgainAfterItsInterval();
    void haltedTileTriesAgainAfterItsInterval();
    void refusedTileRecoversWhenServerIsBack();
    void sameBytesAreNotDecodedAgain();
    void sameBytesRepaintNoMoreThanTheBottomStrip();
    void countdownKeepsTheWholeInterval();
    void editedCameraCarriesItsTile();
    void refusedPictureHasNoBadge_data();
    void refusedPictureHasNoBadge();
    void addressWithoutHostFailsAlikeEachTry();
    void stateRemembered();
};

// Runs before each test and each data row. The wall keeps its group, size and open state in this
// store, so without the clearing a wall left open or resized by one test would change the next.
// The two names must stay those the application stores under.
void TestWall::init()
{
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velmorak Software"),
              QStringLiteral("Orlumen"))
        .clear();
}

// Area is the space to fill; grid is columns by rows. Measured with a 16:9 picture, each expected
// grid shows it larger than the alternatives do. Five cameras in 1200 x 600 get 3 x 2 cells of 400
// x 300, room for 400 x 225; 2 x 3 would give cells of 600 x 200, room for about 356 x 200.
void TestWall::gridShapes_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QSize>("grid");
    // No cameras means an empty grid, not one blank cell.
    QTest::newRow("none") << 0 << QSize(800, 600) << QSize(0, 0);
    QTest::newRow("1") << 1 << QSize(800, 600) << QSize(1, 1);
    QTest::newRow("2 wide") << 2 << QSize(1600, 600) << QSize(2, 1);
    QTest::newRow("2 tall") << 2 << QSize(600, 1000) << QSize(1, 2);
    QTest::newRow("5 wide") << 5 << QSize(1200, 600) << QSize(3, 2);
    // Five in a tall area: 1 x 5 gives cells of 600 x 240 and a picture of about 427 x 240, where
    // 2 x 3 cells of 300 x 400 would hold it at 300 x 169 only.
    QTest::newRow("5 tall") << 5 << QSize(600, 1200) << QSize(1, 5);
    QTest::newRow("16 square") << 16 << QSize(800, 600) << QSize(4, 4);
    // A flat strip takes two rows: 8 x 2 cells are 200 x 150, while a single row of 16 would make
    // them 100 pixels wide.
    QTest::newRow("16 strip") << 16 << QSize(1600, 300) << QSize(8, 2);
}

void TestWall::gridShapes()
{
    QFETCH(int, count);
    QFETCH(QSize, area);
    QFETCH(QSize, grid);
    QCOMPARE(BestGrid(count, area), grid);
}

// Changing the group in the middle of downloads must end those of the old tiles at once, start
// those of the new group, and give back the places. Closing the wall must do the same for the
// tiles then shown.
void TestWall::groupChangeAbortsDownloads()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    // The server reads the request and then says nothing, so a download stays running until the
    // client ends it. The one script serves all three connections.
    server.addScript({ScriptedServer::waitRequest(), ScriptedServer::hold()});
    const QString address = QStringLiteral("http://127.0.0.1:%1/pic.jpg").arg(server.port());
    Catalogue c;
    c.Cameras.AddCameraItem(Camera(QStringLiteral("A1"), QStringLiteral("Alpha"), address));
    c.Cameras.AddCameraItem(Camera(QStringLiteral("A2"), QStringLiteral("Alpha"), address));
    c.Cameras.AddCameraItem(Camera(QStringLiteral("B1"), QStringLiteral("Beta"), address));
    TCameraWall wall(c.Cameras, c.Decoder);
    // Entry 0 stands for all cameras and the groups follow, so 1 is Alpha and 2 is Beta in the
    // calls below.
    QCOMPARE(wall.GroupChooser()->count(), 3);
    QCOMPARE(wall.GroupChooser()->itemText(0), QStringLiteral("All cameras"));
    QCOMPARE(wall.GroupChooser()->itemText(1), QStringLiteral("Alpha"));
    // Chosen before the wall is shown. Downloads start with the showing, so the first two
    // connections can come from Alpha's tiles alone.
    wall.ChooseGroup(1);
    QCOMPARE(wall.Tiles().size(), 2);
    // QPointers, because the wall deletes these tiles after the group changes; the pointers turn
    // null then, which the end of the test waits for.
    QList<QPointer<TWallTile>> alpha;
    for (TWallTile* tile : wall.Tiles())
        alpha.append(tile);
    // Each flag starts at the value that fails its check, so a stage that did not run cannot pass
    // for one that did.
    bool busyBefore = false;
    bool busyAfter = true;
    bool betaBusy = false;
    Stages stages({[&] { return server.connectionCount() == 2; },
                   [&] {
                       // Busy is read, the group changed and busy read again without returning to
                       // the event loop. The downloads must therefore be ended inside
                       // ChooseGroup(), and the old tiles must still exist when it returns.
                       busyBefore = alpha[0]->Source().Busy() && alpha[1]->Source().Busy();
                       wall.ChooseGroup(2);
                       busyAfter = alpha[0]->Source().Busy() || alpha[1]->Source().Busy();
                       return true;
                   },
                   [&] { return server.connectionCount() == 3; },
                   [&] {
                       // Beta's tile is seen busy before the wall closes; the check after the
                       // stages then shows that closing ended its download too.
                       betaBusy = wall.Tiles().value(0)->Source().Busy();
                       wall.close();
                       return true;
                   }});
    // Shown after the stages are set up, so their timer is already waiting when the first
    // connection comes.
    wall.show();
    QTRY_VERIFY_WITH_TIMEOUT(stages.Done(), 20000);
    QVERIFY(busyBefore);
    QVERIFY(!busyAfter);
    QVERIFY(betaBusy);
    QCOMPARE(wall.Tiles().size(), 1);
    QVERIFY(!wall.Tiles().first()->Source().Busy());
    // The old tiles go once their steps have unwound.
    QTRY_VERIFY(alpha[0].isNull() && alpha[1].isNull());
    // All three downloads were cut off, none finished; their places must come back all the same.
    QTRY_COMPARE(wall.Slots().Held(), 0);
}

// Limits are kept per "host:port", so different spellings of one server must give one key: lower
// case, the port always written out, 80 or 443 filled in from the scheme.
void TestWall::hostsToldApart_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("host");
    QTest::newRow("plain") << "http://cam.example/a.jpg"
                           << "cam.example:80";
    QTest::newRow("case and port named") << "HTTP://Cam.Example:80/b.jpg"
                                         << "cam.example:80";
    QTest::newRow("other port") << "http://cam.example:8080/a.jpg"
                                << "cam.example:8080";
    QTest::newRow("https") << "https://cam.example/a.jpg"
                           << "cam.example:443";
    // The login is no part of the key: two cameras with different users on one server still share
    // its places.
    QTest::newRow("login") << "http://user:pw@cam.example:8080/a.jpg"
                           << "cam.example:8080";
    // An address without a scheme counts as http and gets port 80.
    QTest::newRow("no scheme") << "cam.example/a.jpg"
                               << "cam.example:80";
}

void TestWall::hostsToldApart()
{
    QFETCH(QString, address);
    QFETCH(QString, host);
    QCOMPARE(TDownloadSlots::HostOf(address), host);
}

// Checks who gets a place and when, on the slots alone. The quiet span is an hour, so no download
// can go quiet and blur the result.
void TestWall::placesGoInAskingOrder()
{
    // Three sockets in all: the bound on downloads held at once, of any host.
    TDownloadSlots slots({.PerHost = 2, .Quiet = std::chrono::hours(1), .Sockets = 3});
    // Names in the order their callbacks ran. A request granted at once returns true and runs no
    // callback, so a1, a2 and b1 do not appear here.
    QStringList granted;
    // True while Release() is on the stack. A callback that finds it set was run from inside
    // Release(), which could surprise a caller still in the middle of its own clean-up.
    bool inCall = false;
    bool grantedInCall = false;
    // Only the addresses matter: each one identifies a requester to the slots. The values are not
    // read.
    int ids[6] = {};
    const auto ask = [&](int i, const QString& name, const QString& host) {
        // The name is captured by copy, since the callback may run long after ask() has returned;
        // the flags and the list belong to the test and are taken by reference.
        return slots.Request(&ids[i], host, [&, name] {
            grantedInCall = grantedInCall || inCall;
            granted << name;
        });
    };
    // The flag is raised around this one call, so that grantedInCall tells a direct callback from
    // one run later by the event loop.
    const auto release = [&](int i) {
        inCall = true;
        slots.Release(&ids[i]);
        inCall = false;
    };
    const QString a = QStringLiteral("a:80");
    const QString b = QStringLiteral("b:80");
    // The first two take both places of host a; the third has to wait although one of the three
    // sockets is still free.
    QVERIFY(ask(0, "a1", a));
    QVERIFY(ask(1, "a2", a));
    QVERIFY(!ask(2, "a3", a));
    // A waiter held back by its host holds up no one of another host.
    QVERIFY(ask(3, "b1", b));
    // The socket bound is reached: everyone waits, whatever its host.
    QVERIFY(!ask(4, "b2", b));
    // Host a is full as well as the sockets, so a4 queues behind a3 and b2.
    QVERIFY(!ask(5, "a4", a));
    // Asking again while waiting neither adds a second entry nor replaces the first: three are
    // still waiting, and a3 is later granted under its first name and not as "a3 again".
    QVERIFY(!ask(2, "a3 again", a));
    QCOMPARE(slots.Waiting(), 3);
    QCOMPARE(slots.HeldFor(a), 2);

    // b1 gives back its socket. a3 has waited longest, but host a still holds two, so the place
    // goes to b2, the first in line that may have it.
    release(3);
    QTRY_COMPARE(granted, QStringList({"b2"}));
    // Of the two waiting on the same host, the one that asked first.
    release(0);
    QTRY_COMPARE(granted, QStringList({"b2", "a3"}));
    // With a2 gone too, host a has room for a4. Now a3, b2 and a4 hold the three places.
    release(1);
    QTRY_COMPARE(granted, QStringList({"b2", "a3", "a4"}));
    // No callback ran inside Release(); the waits above had to run the event loop to see them.
    QVERIFY(!grantedInCall);
    // The highest count seen over the whole run, so a brief step over the socket bound would show
    // here even after it had passed.
    QCOMPARE(slots.MostHeld(), 3);
    // These are a3, b2 and a4, the last holders.
    for (int i : {2, 4, 5})
        release(i);
    QCOMPARE(slots.Held(), 0);
    QCOMPARE(slots.Counted(), 0);
    QCOMPARE(slots.HeldFor(a), 0);
}

// The global limit is for downloads that move bytes. With a limit of one and a span of 100 ms, a
// download that brings fewer than 1000 bytes in a span stops counting, though it keeps its place.
void TestWall::quietDownloadLeavesTheGlobalLimit()
{
    TDownloadSlots slots(
        {.PerHost = 2, .Global = 1, .Quiet = std::chrono::milliseconds(100), .QuietBytes = 1000});
    int quiet = 0, next = 0, third = 0;
    bool nextGranted = false;
    bool thirdGranted = false;
    // Granted at once, so no callback is needed.
    QVERIFY(slots.Request(&quiet, QStringLiteral("a:80"), nullptr));
    // Waiting for its first byte it costs nothing; moving bytes it counts.
    QCOMPARE(slots.Counted(), 0);
    // The number is the total received so far, not the latest piece: the later 5010 means ten
    // bytes more, and 10000 another 4990.
    slots.Received(&quiet, 5000);
    QCOMPARE(slots.Counted(), 1);
    // Another host, so the host limit does not matter: it waits because the one counted download
    // fills the global limit.
    QVERIFY(!slots.Request(&next, QStringLiteral("b:80"), [&] { nextGranted = true; }));
    // Nothing came for a span: the first stops counting, the second may go.
    QTRY_VERIFY(nextGranted);
    // Two are held under a global limit of one, because the limit looks at the counted ones and
    // the first is quiet.
    QCOMPARE(slots.Held(), 2);
    QVERIFY(slots.Counted() < slots.Held());
    QCOMPARE(slots.HeldFor(QStringLiteral("a:80")), 1);
    // A trickle leaves it quiet; moving bytes again makes it count again.
    // (The second may have gone quiet too by now.)
    const int counted = slots.Counted();
    // Ten bytes are far below the 1000 of a span, so the count must not change.
    slots.Received(&quiet, 5010);
    QCOMPARE(slots.Counted(), counted);
    // 4990 bytes at once pass the 1000, and the download counts again straight away, even if that
    // takes the count above the limit: a running download is not stopped for it.
    slots.Received(&quiet, 10000);
    QCOMPARE(slots.Counted(), counted + 1);
    QVERIFY(!slots.Request(&third, QStringLiteral("c:80"), [&] { thirdGranted = true; }));
    // Over the limit now: the third goes only once the count is below it.
    slots.Release(&next);
    // One is still counted and the limit is one, so the third keeps waiting; it goes when the
    // first has been quiet for another span.
    QCOMPARE(slots.Counted(), 1);
    QTRY_VERIFY(thirdGranted);
    QCOMPARE(slots.Waiting(), 0);
    slots.Release(&quiet);
    slots.Release(&third);
    QCOMPARE(slots.Held(), 0);
}

// The same rules as in placesGoInAskingOrder, now through a real wall with its default limits:
// four cameras on one server and one on another.
void TestWall::perHostLimitKeepsAskingOrder()
{
    ScriptedServer busy;
    ScriptedServer other;
    QVERIFY(busy.listenLoopback());
    QVERIFY(other.listenLoopback());
    const QByteArray picture = Answer(Jpeg(QSize(64, 48)));
    // The picture is held back until the test resumes the connection, so the test decides which
    // download ends and when.
    busy.addScript({ScriptedServer::waitRequest(), ScriptedServer::hold(),
                    ScriptedServer::send(picture), ScriptedServer::close()});
    other.addScript(ScriptedServer::answer(picture));
    Catalogue c;
    // The tile of the other host asks after two of the busy host's that must wait.
    for (const QString& name : {"a0", "a1", "a2", "b0", "a3"}) {
        // The first letter of the name picks the server and the name is also the path, so a
        // request line tells which camera sent it.
        const ScriptedServer& server = name.startsWith(u'a') ? busy : other;
        c.Cameras.AddCameraItem(Camera(name, QStringLiteral("G"), server.base() + "/" + name));
    }
    TCameraWall wall(c.Cameras, c.Decoder);
    const QString busyHost = TDownloadSlots::HostOf(busy.base());
    wall.show();

    // Two connections although four cameras want this server: a0 and a1 hold its places.
    QTRY_COMPARE_WITH_TIMEOUT(busy.connectionCount(), 2, 20000);
    // Tile 3 is b0. It has its picture while a2, listed before it, is still waiting.
    QTRY_VERIFY_WITH_TIMEOUT(!wall.Tiles()[3]->Picture().isNull(), 20000);
    // A connection is counted before its request has been read, so wait for the blank line that
    // ends the request before looking at it.
    QTRY_VERIFY(busy.received(1).contains("\r\n\r\n"));
    QCOMPARE(busy.connectionCount(), 2);
    QCOMPARE(wall.Slots().HeldFor(busyHost), 2);
    // The two waiting are a2 and a3.
    QCOMPARE(wall.Slots().Waiting(), 2);
    QVERIFY(busy.received(0).startsWith("GET /a0 "));
    QVERIFY(busy.received(1).startsWith("GET /a1 "));
    // Each download that ends hands its host's place to the next in line.
    busy.resume(1);
    // a1 ended, so a2 takes its place. Ending connection 1 before connection 0 shows that the
    // order of the waiting counts, not that of the finished.
    QTRY_COMPARE(busy.connectionCount(), 3);
    QTRY_VERIFY(busy.received(2).contains("\r\n\r\n"));
    QVERIFY2(busy.received(2).startsWith("GET /a2 "), busy.received(2).constData());
    busy.resume(0);
    QTRY_COMPARE(busy.connectionCount(), 4);
    QTRY_VERIFY(busy.received(3).contains("\r\n\r\n"));
    QVERIFY2(busy.received(3).startsWith("GET /a3 "), busy.received(3).constData());
    // a0, a1 and b0 at the same time; later grants each replaced a download that had ended.
    QCOMPARE(wall.Slots().MostHeld(), 3);
    busy.release();
    QTRY_COMPARE(wall.Slots().Held(), 0);
    // Still four: with an interval of an hour nobody asks a second time.
    QCOMPARE(busy.connectionCount(), 4);
    wall.close();
}

void TestWall::streamCamerasOfOneServerAllFetch()
{
    // A recorder serving four RTSP streams that never answers: all four tiles
    // still fetch at once (the per-host limit is for picture servers).
    ScriptedServer recorder;
    QVERIFY(recorder.listenLoopback());
    // The server takes each request and keeps silent, so all the streams stay open together.
    recorder.addScript({ScriptedServer::waitRequest(), ScriptedServer::hold()});
    Catalogue c;
    for (int i = 0; i < 4; ++i)
        c.Cameras.AddCameraItem(
            Camera(QStringLiteral("s%1").arg(i), QStringLiteral("G"),
                   QStringLiteral("rtsp://127.0.0.1:%1/stream%2").arg(recorder.port()).arg(i)));
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.show();
    // A picture server would see two connections here and the rest waiting, as in
    // perHostLimitKeepsAskingOrder.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.connectionCount(), 4, 20000);
    for (TWallTile* tile : wall.Tiles())
        QVERIFY(tile->Source().Busy());
    // Streams do hold places, so they show up in Held(), but none of them is made to wait for its
    // host.
    QCOMPARE(wall.Slots().Held(), 4);
    QCOMPARE(wall.Slots().Waiting(), 0);
    // Closing the wall ends every stream's wait at once.
    wall.close();
    // The server is released only after this, so the places come back without any answer from it.
    QTRY_COMPARE(wall.Slots().Held(), 0);
    recorder.release();
}

// The two ways to be slow: no answer at all, or an answer that comes byte by byte and so never
// looks dead.
void TestWall::slowHostsDoNotStarveHealthyOnes_data()
{
    QTest::addColumn<bool>("dripping");
    QTest::newRow("silent") << false;
    QTest::newRow("dripping") << true;
}

void TestWall::slowHostsDoNotStarveHealthyOnes()
{
    QFETCH(bool, dripping);
    // Two slow servers with two cameras each, listed first, then three
    // healthy cameras on two servers; a refresh of 1 s.
    ScriptedServer slow[2];
    ScriptedServer healthy[2];
    // The silent script is this wait followed by the hold added at the end.
    ScriptedServer::Script slowScript = {ScriptedServer::waitRequest()};
    if (dripping) {
        // The header promises 100000 bytes and the body begins with the two bytes that start a
        // JPEG, so the client has a plausible picture under way that does not finish.
        slowScript << ScriptedServer::send("HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n"
                                           "Content-Length: 100000\r\n\r\n\xFF\xD8");
        // Each release lets one more byte go. A thousand of them at 50 ms last 50 s, longer than
        // the 20 s the test waits at most.
        for (int i = 0; i < 1000; ++i)
            slowScript << ScriptedServer::hold() << ScriptedServer::send("x");
    }
    slowScript << ScriptedServer::hold();
    Catalogue c;
    for (int s = 0; s < 2; ++s) {
        QVERIFY(slow[s].listenLoopback());
        slow[s].addScript(slowScript);
        for (int i = 0; i < 2; ++i)
            c.Cameras.AddCameraItem(Camera(QStringLiteral("slow %1.%2").arg(s).arg(i),
                                           QStringLiteral("G"), slow[s].base() + "/slow.jpg", 1));
    }
    const QByteArray picture = Answer(Jpeg(QSize(64, 48)));
    const QStringList healthyPaths = {"/h0.jpg", "/h1.jpg", "/h2.jpg"};
    // Cameras 0 and 1 share healthy server 0 and camera 2 is alone on server 1; the even numbers
    // are the first on their server and set it up.
    for (int i = 0; i < 3; ++i) {
        ScriptedServer& server = healthy[i / 2];
        if (i % 2 == 0) {
            QVERIFY(server.listenLoopback());
            server.addScript(ScriptedServer::answer(picture));
        }
        c.Cameras.AddCameraItem(Camera(QStringLiteral("healthy %1").arg(i), QStringLiteral("G"),
                                       server.base() + healthyPaths[i], 1));
    }
    // One byte every 50 ms: far less than a span's worth.
    QTimer drip;
    // release() lets each held connection of the server go on to its next hold, which sends one
    // byte on each. In a span of 300 ms that is about 6 bytes against the 1000 that would count.
    QObject::connect(&drip, &QTimer::timeout, &drip, [&] {
        for (ScriptedServer& server : slow)
            server.release();
    });
    if (dripping)
        drip.start(50);

    TCameraWall wall(c.Cameras, c.Decoder);
    // Set before the wall is shown, so the first downloads already obey it. The global limit of 2
    // is below the number of slow downloads: if those counted, the healthy cameras would not get a
    // turn.
    wall.Slots().SetLimits(
        {.PerHost = 2, .Global = 2, .Quiet = std::chrono::milliseconds(300), .QuietBytes = 1000});
    // Requests the healthy server has had for camera i. The path is compared with the space after
    // it, so that no longer path can match.
    const auto asked = [&](int i) {
        int count = 0;
        for (const QByteArray& request : healthy[i / 2].requests())
            count += request.startsWith("GET " + healthyPaths[i].toLatin1() + " ") ? 1 : 0;
        return count;
    };
    wall.show();

    // Every healthy camera fetches again and again while the slow ones hold
    // their hosts' places all along.
    QTRY_VERIFY_WITH_TIMEOUT(asked(0) >= 4 && asked(1) >= 4 && asked(2) >= 4, 20000);
    // Tiles follow the order of the catalogue: 0 to 3 are the slow cameras, 4 to 6 the healthy
    // ones.
    const QList<TWallTile*> tiles = wall.Tiles();
    // The slow downloads are still waiting and have not been given up as failed.
    for (int i = 0; i < 4; ++i)
        QVERIFY2(tiles[i]->Source().Busy() && tiles[i]->FailureText().isEmpty(),
                 qPrintable(tiles[i]->Title()));
    for (int i = 4; i < 7; ++i)
        QVERIFY2(!tiles[i]->Picture().isNull(), qPrintable(tiles[i]->Title()));
    // One connection per slow camera: each is still on its first try, not dropped and started
    // again.
    for (const ScriptedServer& server : slow)
        QCOMPARE(server.connectionCount(), 2);
    // The slow ones never moved a span's worth: at most the three healthy
    // ones ever counted against the global limit.
    QVERIFY(wall.Slots().MostCounted() <= 3);
    // The four slow downloads hold their places the whole time, twice the global limit.
    QVERIFY(wall.Slots().Held() >= 4);
    if (dripping)
        QVERIFY(slow[0].received(0).startsWith("GET /slow.jpg "));
    wall.close();
    // Checked without waiting: the places are already back when close() returns.
    QCOMPARE(wall.Slots().Held(), 0);
}

void TestWall::decodesScaledAndDropsLateResults()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    // Full HD against an area of 400 x 225: a quarter is 480 x 270 and still covers it, an eighth
    // is 240 x 135 and would have to be enlarged.
    const QByteArray jpeg = Jpeg(QSize(1920, 1080));
    QVERIFY(!jpeg.isEmpty());
    server.addScript(ScriptedServer::answer(Answer(jpeg)));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone = LoneTile(slots, decoder, QStringLiteral("Big"),
                               QStringLiteral("http://127.0.0.1:%1/big.jpg").arg(server.port()),
                               3600, QSize(404, 229));
    TWallTile& tile = *lone;
    // The tile keeps 4 pixels of its width and height for itself, which leaves exactly 16:9, so
    // the fitted picture fills the area without bands.
    QCOMPARE(tile.PictureArea().size(), QSize(400, 225));
    tile.Start();
    QTRY_VERIFY_WITH_TIMEOUT(!tile.Picture().isNull(), 20000);
    // Decoded at 1/4 (the smallest DCT scale that still covers 400 x 225) and
    // fitted: the tile holds the picture as it shows it.
    QCOMPARE(tile.Picture().size(), QSize(400, 225));
    // The middle of the picture. The source has blue at 200; JPEG is lossy, so the check asks for
    // clearly blue and not for the exact value.
    QVERIFY(tile.Picture().pixelColor(200, 112).blue() > 150);
    // One answer was decoded, so the number is 1; the later tests use this counter to tell a new
    // decode from a repeated picture.
    QCOMPARE(tile.Watch().PictureNumber(), quint64(1));
    QVERIFY(tile.FailureText().isEmpty());
    QCOMPARE(tile.accessibleName(), QStringLiteral("Big"));

    tile.Stop();
}

// The tile is not started and gets its picture by a direct call, so no server is needed and the
// drawing is tested by itself.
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
    // Must be the colour the tile paints around its picture; the checks of the bands compare with
    // it.
    const QColor background(24, 24, 24);
    // Scaling may shift colours a little, so each channel may differ by up to 11.
    const auto near = [](QColor a, QColor b) {
        return qAbs(a.red() - b.red()) < 12 && qAbs(a.green() - b.green()) < 12 &&
               qAbs(a.blue() - b.blue()) < 12;
    };

    // A square area: bands above and below, the picture 400 x 225 in the middle.
    tile.resize(404, 404);
    // As the tile's watch hands it over.
    tile.ShowPicture(TDecodeResult{{picture, QSize()}, fittedElsewhere, QString()});
    // grab() renders the tile into a pixmap, so it works although the tile has not been shown.
    QImage shot = tile.grab().toImage();
    // The area is 400 x 400 and the picture 400 x 225, which leaves about 87 pixels above and
    // below. It spans roughly rows 90 to 314: 92 and 312 lie just inside, 60 and 345 in the bands.
    QVERIFY(near(shot.pixelColor(202, 202), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(202, 92), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(202, 312), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(202, 60), background));
    QVERIFY(near(shot.pixelColor(202, 345), background));

    // Wider than 16:9: bands left and right instead, fitted again after the resize.
    tile.resize(804, 229);
    shot = tile.grab().toImage();
    // The area is now 800 x 225 and the picture again 400 x 225, in columns of about 202 to 602.
    // 205 and 599 lie just inside, 150 and 650 in the bands left and right.
    QVERIFY(near(shot.pixelColor(402, 114), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(205, 114), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(599, 114), picture.pixelColor(0, 0)));
    QVERIFY(near(shot.pixelColor(150, 114), background));
    QVERIFY(near(shot.pixelColor(650, 114), background));
}

void TestWall::tileHoldsOnlyWhatItShows_data()
{
    QTest::addColumn<int>("cameras");
    QTest::addColumn<QSize>("wallSize");
    // The wall's size once the pictures are shown; invalid: unchanged.
    QTest::addColumn<QSize>("resizedTo");
    // QSize() has negative sides and is therefore invalid, which the test takes as "do not
    // resize".
    QTest::newRow("one tile") << 1 << QSize(800, 600) << QSize();
    QTest::newRow("sixteen tiles") << 16 << QSize(800, 600) << QSize();
    QTest::newRow("a tall wall") << 3 << QSize(300, 900) << QSize();
    // The one row where the tiles shrink after the pictures have come, so that a picture already
    // held has to be made smaller too.
    QTest::newRow("shrunk after") << 4 << QSize(800, 600) << QSize(300, 240);
}

void TestWall::tileHoldsOnlyWhatItShows()
{
    QFETCH(int, cameras);
    QFETCH(QSize, wallSize);
    QFETCH(QSize, resizedTo);
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    // Larger than a tile in these rows has room for, so a picture kept at its full size would fail
    // the check below.
    server.addScript(ScriptedServer::answer(Answer(JpegOf(QSize(1920, 1080), Qt::darkCyan))));
    Catalogue c;
    // With the default interval of an hour no second picture arrives, so what a tile holds after
    // the resize comes from the first one.
    for (int i = 0; i < cameras; ++i)
        c.Cameras.AddCameraItem(
            Camera(QStringLiteral("Cam %1").arg(i), QStringLiteral("G"),
                   QStringLiteral("http://127.0.0.1:%1/c%2.jpg").arg(server.port()).arg(i)));
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.resize(wallSize);
    wall.show();
    // Tiles get their final size when the wall is laid out on screen, and the pictures are fitted
    // to that size.
    QVERIFY(QTest::qWaitForWindowExposed(&wall));
    QCOMPARE(wall.Tiles().size(), cameras);
    const auto allShown = [&] {
        for (TWallTile* tile : wall.Tiles())
            if (tile->Picture().isNull())
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allShown(), 20000);
    if (resizedTo.isValid()) {
        wall.resize(resizedTo);
        // Waits until the window really has the new size before the tiles are measured.
        QTRY_COMPARE(wall.size(), resizedTo);
    }
    for (TWallTile* tile : wall.Tiles()) {
        // The picture as drawn: fitted into the area in device pixels, one
        // side filling it, and nothing larger beside it.
        const QSize area = tile->PictureArea().size() * tile->devicePixelRatio();
        const QSize held = tile->Picture().size();
        QVERIFY2(held.width() <= area.width() && held.height() <= area.height(),
                 qPrintable(QStringLiteral("%1x%2 held for %3x%4")
                                .arg(held.width())
                                .arg(held.height())
                                .arg(area.width())
                                .arg(area.height())));
        // One side must fill the area; the other follows from the aspect. One pixel less is
        // allowed for rounding.
        QVERIFY(held.width() >= area.width() - 1 || held.height() >= area.height() - 1);
        // Nor its bytes: Copy fetches them anew.
        QVERIFY(tile->Watch().ShownBytes().isEmpty());
        // The tile still knows it has a picture, although it has let go of the bytes.
        QVERIFY(tile->Watch().HasPicture());
    }
    // Drawn enlarged when the tile grows, until the next picture.
    wall.resize(wallSize * 2);
    QTRY_COMPARE(wall.size(), wallSize * 2);
    TWallTile* first = wall.Tiles().first();
    // The held picture is now too small for its tile. The centre must still be in the picture's
    // colour, with some room for JPEG and scaling.
    const QImage shot = first->grab().toImage();
    QVERIFY(qAbs(shot.pixelColor(shot.rect().center()).green() - QColor(Qt::darkCyan).green()) <
            16);
    for (TWallTile* tile : wall.Tiles())
        tile->Stop();
}

void TestWall::newPictureRepaintsItsTileOnly()
{
    // One camera sends a new picture every second; the others sent theirs
    // once, from a server of their own.
    ScriptedServer changing;
    ScriptedServer still;
    QVERIFY(changing.listenLoopback());
    QVERIFY(still.listenLoopback());
    // Hues 40 degrees apart, 0 to 280, so each answer differs from the one before and counts as a
    // new picture.
    for (int i = 0; i < 8; ++i)
        changing.addScript(ScriptedServer::answer(
            Answer(JpegOf(QSize(320, 180), QColor::fromHsv(i * 40, 200, 200)))));
    still.addScript(ScriptedServer::answer(Answer(JpegOf(QSize(320, 180), Qt::darkGreen))));
    Catalogue c;
    c.Cameras.AddCameraItem(
        Camera(QStringLiteral("Changing"), QStringLiteral("G"),
               QStringLiteral("http://127.0.0.1:%1/new.jpg").arg(changing.port()), 1));
    for (int i = 0; i < 5; ++i)
        c.Cameras.AddCameraItem(
            Camera(QStringLiteral("Still %1").arg(i), QStringLiteral("G"),
                   QStringLiteral("http://127.0.0.1:%1/s%2.jpg").arg(still.port()).arg(i)));
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.resize(900, 600);
    wall.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wall));
    const QList<TWallTile*> tiles = wall.Tiles();
    QCOMPARE(tiles.size(), 6);
    TWallTile* changingTile = tiles.first();
    QCOMPARE(changingTile->Title(), QStringLiteral("Changing"));
    // A tile draws a progress line while it fetches, so the count may start only when no tile is
    // fetching any more.
    const auto allShown = [&] {
        for (TWallTile* tile : tiles)
            if (tile->Picture().isNull() || tile->Fetching())
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allShown(), 20000);
    // Everything drawn once before counting.
    QTRY_VERIFY(still.connectionCount() == 5);

    PaintRecorder recorder;
    // Installed after the first pictures are drawn; the paint events of the start-up would
    // otherwise be counted.
    for (TWallTile* tile : tiles)
        tile->installEventFilter(&recorder);
    // Two more pictures, so at least one whole round of fetch, decode and paint falls into the
    // recording.
    const quint64 before = changingTile->Watch().PictureNumber();
    QTRY_VERIFY_WITH_TIMEOUT(changingTile->Watch().PictureNumber() >= before + 2, 20000);
    QTRY_VERIFY(!recorder.Painted.value(changingTile).isEmpty());
    // A new picture repaints its own tile in full.
    QVERIFY(recorder.Painted.value(changingTile).contains(changingTile->rect()));
    // The others repaint at most the age badges over them, as their ages count up.
    for (TWallTile* tile : tiles.mid(1)) {
        // The badge lies on top of the tile, so a change in the badge makes the tile repaint below
        // it. Its geometry is in its parent's coordinates, like the recorded rectangles.
        const auto* badge = tile->findChild<TAgeBadge*>();
        QVERIFY(badge);
        for (const QRect& painted : recorder.Painted.value(tile))
            QVERIFY2(badge->geometry().contains(painted),
                     qPrintable(QStringLiteral("%1 painted at %2,%3 %4x%5, its badge at %6,%7")
                                    .arg(tile->Title())
                                    .arg(painted.x())
                                    .arg(painted.y())
                                    .arg(painted.width())
                                    .arg(painted.height())
                                    .arg(badge->x())
                                    .arg(badge->y())));
    }
    for (TWallTile* tile : tiles)
        tile->Stop();
}

void TestWall::copyGivesTheWholePicture()
{
    const QByteArray photo = TestPicture("photo-640x480.jpg");
    QVERIFY(!photo.isEmpty());
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    server.addScript(ScriptedServer::answer(Answer(photo)));
    Catalogue c;
    for (int i = 0; i < 4; ++i)
        c.Cameras.AddCameraItem(
            Camera(QStringLiteral("Cam %1").arg(i), QStringLiteral("G"),
                   QStringLiteral("http://127.0.0.1:%1/c%2.jpg").arg(server.port()).arg(i)));
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.resize(640, 480);
    wall.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wall));
    TWallTile* tile = wall.Tiles().at(2);
    QTRY_VERIFY_WITH_TIMEOUT(!tile->Picture().isNull() && !tile->Fetching(), 20000);
    // The picture on the tile is smaller than the original, so a copy of it could not pass the
    // comparison below.
    QVERIFY(tile->Picture().width() < 640);
    // Emptied first, so that an image found later must come from CopyPicture(), which delivers
    // after it has returned.
    QGuiApplication::clipboard()->clear();
    tile->CopyPicture();
    QTRY_VERIFY_WITH_TIMEOUT(!QGuiApplication::clipboard()->image().isNull(), 20000);
    // The picture as sent, in full colour and at its full size.
    TJPEGSettings colour;
    // Set to full colour so that the expected picture is not reduced to fewer colours.
    colour.NumOfColors = TNumOfColors::TrueColor;
    const QImage expected = DecodeJpeg(photo, colour, {}).picture;
    // Both sides are brought to one pixel format; images of different formats would compare as
    // different even with the same picture.
    QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGB32),
             expected.convertToFormat(QImage::Format_RGB32));
    for (TWallTile* t : wall.Tiles())
        t->Stop();
}

void TestWall::keyboardReachesEveryTile()
{
    Catalogue c;
    // Nothing listens on port 1: every fetch fails at once and shows on its tile.
    for (int i = 0; i < 5; ++i)
        c.Cameras.AddCameraItem(Camera(QStringLiteral("Cam %1").arg(i), QStringLiteral("G"),
                                       QStringLiteral("http://127.0.0.1:1/p.jpg")));
    TCameraWall wall(c.Cameras, c.Decoder);
    // This size has to give the 3 x 2 grid checked below, because the arrow keys are tested
    // against its rows: tiles 0 to 2 above, 3 and 4 below.
    wall.resize(780, 416);
    wall.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wall));
    wall.activateWindow();
    // A widget gets the keyboard focus only in an active window.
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
    // Keys go to the widget that has the focus, as with a real keyboard, so each step starts where
    // the last one ended: right from 0 to 1, then down one row of three to 4.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QVERIFY(tiles[1]->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QVERIFY(tiles[4]->hasFocus());
    // The cell to the right of tile 4 is empty, so the focus stays.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QVERIFY(tiles[4]->hasFocus());
    // Left to tile 3, then up to tile 0, where the Tab walk begins.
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
    // The cameras go into a folder next to the path given to the main form; the two tiles checked
    // later show that it reads them from there.
    const QString cams = dir.filePath(QStringLiteral("cams"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("cams")));
    for (const QString& title : {QStringLiteral("First"), QStringLiteral("Second")}) {
        // SaveCamera() returns something that is not empty when it has worked.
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
    // Not modal, so the main window stays usable beside the wall.
    QVERIFY(!wall->isModal());
    QCOMPARE(wall->Tiles().size(), 2);
    // Start-up selected one camera; activating the other's tile must switch.
    const QString startTitle = form.CurrentCamera().CameraTitle;
    // The title that is not current, so that the activation has something to change.
    const QString target =
        startTitle == QStringLiteral("Second") ? QStringLiteral("First") : QStringLiteral("Second");
    // Looked up by title, as the test does not rely on the order in which the cameras were loaded.
    TWallTile* second = nullptr;
    for (TWallTile* tile : wall->Tiles())
        if (tile->Title() == target)
            second = tile;
    QVERIFY(second);
    wall->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(wall));
    second->setFocus();
    QTRY_VERIFY(second->hasFocus());
    // Enter on the focused tile selects its camera; both the current camera and the window title
    // must follow.
    QTest::keyClick(second, Qt::Key_Return);
    QCOMPARE(form.CurrentCamera().CameraTitle, target);
    QVERIFY(form.windowTitle().endsWith(QStringLiteral(" - [%1]").arg(target)));

    TWallTile* first =
        wall->Tiles().first() == second ? wall->Tiles().last() : wall->Tiles().first();
    // A double-click does the same; it goes to the other tile and so back to the camera selected
    // at the start.
    QTest::mouseDClick(first, Qt::LeftButton);
    QCOMPARE(form.CurrentCamera().CameraTitle, startTitle);
    QVERIFY(form.windowTitle().endsWith(QStringLiteral(" - [%1]").arg(startTitle)));
    form.close();
    // The wall was open when the window closed: the next start opens it again.
    QVERIFY(TCameraWall::WasOpen());
    // A second main form on the same path stands for the next start. It must open the wall by
    // itself, without the menu entry.
    TMainForm again(dir.filePath(QStringLiteral("orlumen")));
    QVERIFY(again.CameraWall());
    QVERIFY(again.CameraWall()->isVisible());
    again.close();
}

// What one wall saves, another restores. Neither is shown, so the placeholder address is not
// fetched.
void TestWall::stateRemembered()
{
    Catalogue c;
    c.Cameras.AddCameraItem(
        Camera(QStringLiteral("A"), QStringLiteral("Alpha"), QStringLiteral("x")));
    c.Cameras.AddCameraItem(
        Camera(QStringLiteral("B"), QStringLiteral("Beta"), QStringLiteral("x")));
    {
        TCameraWall wall(c.Cameras, c.Decoder);
        // The first wall lives in its own block and is gone before the second is made, so the
        // second can learn the state from the stored settings alone.
        wall.ChooseGroup(2);
        wall.resize(700, 500);
        // The argument says whether the wall counts as open at the next start; WasOpen() reads it
        // back.
        wall.SaveState(true);
    }
    QVERIFY(TCameraWall::WasOpen());
    TCameraWall wall(c.Cameras, c.Decoder);
    QVERIFY(wall.RestoreState());
    QCOMPARE(wall.ChosenGroup(), 2);
    QCOMPARE(wall.size(), QSize(700, 500));
    // The restored group also takes effect: Beta has one camera and so one tile.
    QCOMPARE(wall.Tiles().size(), 1);
    QCOMPARE(wall.Tiles().first()->Title(), QStringLiteral("B"));
    wall.SaveState(false);
    QVERIFY(!TCameraWall::WasOpen());
}

void TestWall::notFoundTileAsksAgainAfterItsInterval()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    // Scripts are used in the order added, one per connection: first the 404, then the picture.
    server.addScript(ScriptedServer::answer("HTTP/1.0 404 Not Found\r\n\r\n"));
    server.addScript(ScriptedServer::answer(Answer(Jpeg(QSize(64, 48)))));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("Gone"),
                 QStringLiteral("http://127.0.0.1:%1/gone.jpg").arg(server.port()), 2);
    TWallTile& tile = *lone;
    tile.Start();

    // A 404 (a server replacing its picture file answers one now and then)
    // is asked again like a network failure: the tile shows it and its cycle
    // counts the whole interval down again, not just to the next tick.
    QTRY_COMPARE(tile.FailureText(),
                 QStringLiteral("Gone: the server has no picture at that address"));
    // The failure starts the countdown again at the full 2 seconds. The retry timer stays idle, as
    // it serves cycles that have halted, which a 404 does not do.
    QVERIFY(tile.CountingDown());
    QCOMPARE(tile.Cycle().Countdown(), 2);
    QVERIFY(!tile.RetryTimer().isActive());
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 2, 10000);
    QTRY_VERIFY(!tile.Picture().isNull());
    QVERIFY(tile.FailureText().isEmpty());
    // Neither the failed fetch nor the good one keeps its place.
    QCOMPARE(slots.Held(), 0);
    tile.Stop();
}

void TestWall::haltedTileTriesAgainAfterItsInterval()
{
    // A certificate no one trusts halts the tile's cycle; the tile still
    // tries again once its interval has passed: a wall is left running for
    // days, and the server may have its own certificate back by then.
    QTemporaryDir certs;
    QVERIFY(certs.isValid());
    // Returns an error text, or an empty one when all certificates were made.
    const QString made = MakeTestCertificates(certs.path());
    QVERIFY2(made.isEmpty(), qPrintable(made));
    // The test authority is trusted so that the second certificate will be accepted; the first one
    // must still be refused.
    QVERIFY(TrustTestAuthority(certs.path()));
    ScriptedServer server;
    QVERIFY(UseCertificate(server, certs, QStringLiteral("self")));
    QVERIFY(server.listenLoopback());
    server.addScript(ScriptedServer::answer(Answer(Jpeg(QSize(64, 48)))));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("Untrusted"),
                 QStringLiteral("https://127.0.0.1:%1/pic.jpg").arg(server.port()), 2);
    TWallTile& tile = *lone;
    // Connected before the start, so that no retry is missed.
    QSignalSpy retried(&tile.RetryTimer(), &QTimer::timeout);
    tile.Start();

    QTRY_VERIFY_WITH_TIMEOUT(tile.FailureText().startsWith(QStringLiteral(
                                 "Untrusted: its certificate is not one this system trusts (")),
                             20000);
    // Halted: no countdown runs; one try is due after the camera's interval.
    QVERIFY(!tile.CountingDown());
    QVERIFY(tile.RetryTimer().isActive());
    QVERIFY(tile.RetryTimer().isSingleShot());
    // The camera's 2 seconds in milliseconds.
    QCOMPARE(tile.RetryTimer().interval(), 2000);

    // The next connection meets the accepted certificate. The tile is not told, so the picture can
    // come only through its own retry.
    QVERIFY(UseCertificate(server, certs, QStringLiteral("localhost")));
    QTRY_VERIFY_WITH_TIMEOUT(!tile.Picture().isNull(), 20000);
    QVERIFY(tile.FailureText().isEmpty());
    QVERIFY(retried.count() >= 1);
    // Running again, the cycle counts down once more; the retry is not needed.
    QVERIFY(tile.CountingDown());
    // The cycle is running again and counts down by itself; a retry still pending would fetch a
    // second time.
    QVERIFY(!tile.RetryTimer().isActive());
    QCOMPARE(slots.Held(), 0);
    tile.Stop();
}

void TestWall::refusedTileRecoversWhenServerIsBack()
{
    // The camera's server is away: nothing listens on its port.
    RefusingPort away;
    // The port is fixed in the camera's address, so the server that comes back later has to listen
    // on this very one.
    const quint16 port = away.port();
    QVERIFY(port != 0);
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone = LoneTile(slots, decoder, QStringLiteral("Away"),
                               QStringLiteral("http://127.0.0.1:%1/pic.jpg").arg(port), 1);
    TWallTile& tile = *lone;
    tile.Start();
    // A refused connection is shown as the camera being offline, not as an error of the server.
    QTRY_COMPARE_WITH_TIMEOUT(tile.FailureText(),
                              QStringLiteral("Away is offline: the connection was refused"), 10000);
    QVERIFY(tile.Picture().isNull());

    // Back on its port, it answers the tile's next try with a picture.
    ScriptedServer back;
    // Puts the server on the refusing port, so the tile's next try, about a second later, is
    // answered.
    QVERIFY2(away.ListenWith(back), qPrintable(back.errorString()));
    back.addScript(ScriptedServer::answer(Answer(Jpeg(QSize(64, 48)))));
    QTRY_VERIFY_WITH_TIMEOUT(!tile.Picture().isNull(), 20000);
    QVERIFY(tile.FailureText().isEmpty());
    QVERIFY(back.requests().value(0).startsWith("GET /pic.jpg "));
    tile.Stop();
}

void TestWall::sameBytesAreNotDecodedAgain()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    const QByteArray jpeg = Jpeg(QSize(64, 48));
    // Three answers in turn: the picture, a server error, then exactly the same bytes again.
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
    // Keeps a share of the image data, so the data and its key live on for the comparison at the
    // end.
    const QImage first = tile.Picture();
    QTRY_COMPARE_WITH_TIMEOUT(tile.FailureText(),
                              QStringLiteral("Still: the server reported an error (500 Oops)"),
                              10000);

    // The same bytes after a failure: the failure goes, the picture stays
    // and is not decoded again.
    QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 3, 10000);
    // The third fetch clears the failure although it brings no new picture.
    QTRY_VERIFY(tile.FailureText().isEmpty());
    QCOMPARE(tile.Watch().PictureNumber(), quint64(1));
    // Equal keys mean the very same image data; a second decode would have made new data with
    // another key even for equal pixels.
    QCOMPARE(tile.Picture().cacheKey(), first.cacheKey());
    tile.Stop();
}

void TestWall::sameBytesRepaintNoMoreThanTheBottomStrip()
{
    // A camera whose picture has not changed: each fetch draws its progress
    // line and the badge its age, both at the bottom; the picture and the
    // title are not drawn again.
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    server.addScript(ScriptedServer::answer(Answer(Jpeg(QSize(64, 48)))));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("Still"),
                 QStringLiteral("http://127.0.0.1:%1/still.jpg").arg(server.port()), 1);
    TWallTile& tile = *lone;
    // Declared after the tile and so destroyed before it; Qt drops an event filter when its object
    // goes.
    PaintRecorder recorder;
    tile.installEventFilter(&recorder);
    tile.Start();
    QTRY_VERIFY(!tile.Picture().isNull());
    // The first picture paints the whole tile. Waiting for that, and for the end of the fetch,
    // keeps the start-up out of the recording.
    QTRY_VERIFY(recorder.Painted.value(&tile).contains(tile.rect()));
    QTRY_VERIFY(!tile.Fetching());
    const qint64 first = tile.Picture().cacheKey();
    recorder.Painted.clear();

    // Two more fetches of the same bytes, the last one over (a fetch is
    // marked as running before its connection is made).
    QTRY_VERIFY_WITH_TIMEOUT(server.connectionCount() >= 3 && !tile.Fetching(), 10000);
    QCOMPARE(tile.Picture().cacheKey(), first);
    QCOMPARE(tile.Watch().PictureNumber(), quint64(1));
    // Something must have been painted, or the loop below would pass without a single check.
    QVERIFY(!recorder.Painted.value(&tile).isEmpty());
    // Rectangles have to start in the lower half: with the default tile height of 154, at row 77
    // or below.
    for (const QRect& painted : recorder.Painted.value(&tile))
        QVERIFY2(painted.top() >= tile.height() / 2,
                 qPrintable(QStringLiteral("painted at %1,%2 %3x%4 of %5x%6")
                                .arg(painted.x())
                                .arg(painted.y())
                                .arg(painted.width())
                                .arg(painted.height())
                                .arg(tile.width())
                                .arg(tile.height())));
    tile.Stop();
}

void TestWall::countdownKeepsTheWholeInterval()
{
    // The wall's tiles count down on shared ticks; whichever tick a tile's
    // countdown joins, the next fetch comes no sooner than the camera's
    // interval after its picture was shown.
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    // Different colours, because the same bytes again would not be decoded and PictureDecoded
    // would not come.
    for (int i = 0; i < 4; ++i)
        server.addScript(ScriptedServer::answer(
            Answer(JpegOf(QSize(64, 48), QColor::fromHsv(i * 60, 200, 200)))));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("Ticking"),
                 QStringLiteral("http://127.0.0.1:%1/tick.jpg").arg(server.port()), 1);
    TWallTile& tile = *lone;
    // One clock for both lists, so that their times can be compared.
    QElapsedTimer clock;
    clock.start();
    // Entry i of one list belongs to entry i of the other: asked[i] is the connection that brought
    // shown[i].
    std::vector<qint64> shown;
    std::vector<qint64> asked;
    connect(&tile, &TWallTile::PictureDecoded, this,
            [&] { shown.push_back(clock.nsecsElapsed()); });
    connect(&server, &QTcpServer::newConnection, this,
            [&] { asked.push_back(clock.nsecsElapsed()); });
    tile.Start();
    QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 4, 20000);
    // Stopped before the lists are compared, so that they no longer grow.
    tile.Stop();
    QVERIFY(asked.size() >= 4);
    // Compares fetches 2 to 4 with pictures 1 to 3: at least 1,000,000,000 ns, a full second, must
    // lie between a picture and the next connection.
    for (size_t i = 0; i + 1 < 4; ++i)
        QVERIFY2(asked[i + 1] - shown[i] >= 1'000'000'000,
                 qPrintable(QStringLiteral("fetch %1 asked %2 ms after picture %3")
                                .arg(i + 2)
                                .arg((asked[i + 1] - shown[i]) / 1'000'000)
                                .arg(i + 1)));
}

void TestWall::editedCameraCarriesItsTile()
{
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    const QByteArray jpeg = Jpeg(QSize(64, 48));
    server.addScript(ScriptedServer::answer(Answer(jpeg)));
    // A wider shape than the first, 80 x 48 against 64 x 48, so the tile's picture shows by its
    // proportions which answer it came from.
    server.addScript(ScriptedServer::answer(Answer(Jpeg(QSize(80, 48)))));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("Before"),
                 QStringLiteral("http://127.0.0.1:%1/before.jpg").arg(server.port()), 1);
    TWallTile& tile = *lone;
    tile.Start();
    QTRY_VERIFY(!tile.Picture().isNull());
    QVERIFY(tile.Cycle().Running());

    // Renamed and moved: the picture stays until the next one, which comes
    // from the new address, and the cycle never stopped.
    QSignalSpy running(&tile.Cycle(), &TFetchCycle::RunningChanged);
    // The camera is replaced in a running tile; title and accessible name follow at once, the
    // address with the next fetch.
    tile.SetCamera(Camera(QStringLiteral("After"), QStringLiteral("G"),
                          QStringLiteral("http://127.0.0.1:%1/after.jpg").arg(server.port()), 1));
    QCOMPARE(tile.Title(), QStringLiteral("After"));
    QCOMPARE(tile.accessibleName(), QStringLiteral("After"));
    QVERIFY(!tile.Picture().isNull());
    // The tile holds a fitted copy, so the shape is compared and not the size: fitted to 200 x 120
    // the new picture gives 200 * 48 / 120 = 80, while the old one at 200 x 150 gives 64.
    QTRY_COMPARE_WITH_TIMEOUT(tile.Picture().width() * 48 / tile.Picture().height(), 80, 10000);
    QVERIFY(server.received(1).startsWith("GET /after.jpg "));
    // No signal at all: the cycle was not even stopped and started again in between.
    QCOMPARE(running.size(), 0);
    tile.Stop();
}

void TestWall::refusedPictureHasNoBadge_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("failure");
    // A small file whose header claims 20000 x 20000, which the decoder must refuse for the size
    // it claims.
    QTest::newRow("too large") << WithSize(Jpeg(QSize(64, 48)), 20000, 20000)
                               << "Picture too large";
    // A login page where the picture should be.
    QTest::newRow("not a JPEG") << QByteArray("<html>no camera here</html>")
                                << "Not a JPEG file: starts with $3C $68";
}

void TestWall::refusedPictureHasNoBadge()
{
    // A picture the decoder refuses is no picture: the tile says why and
    // shows no age until a picture comes.
    QFETCH(QByteArray, bytes);
    QFETCH(QString, failure);
    // Catches a WithSize() that found no header to change.
    QVERIFY(!bytes.isEmpty());
    ScriptedServer server;
    QVERIFY(server.listenLoopback());
    // First the bytes to refuse, then a good picture for the fetch a second later.
    server.addScript(ScriptedServer::answer(Answer(bytes)));
    server.addScript(ScriptedServer::answer(Answer(Jpeg(QSize(64, 48)))));
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone = LoneTile(slots, decoder, QStringLiteral("Refused"),
                               QStringLiteral("http://127.0.0.1:%1/pic.jpg").arg(server.port()), 1);
    TWallTile& tile = *lone;
    auto* badge = tile.findChild<TAgeBadge*>();
    QVERIFY(badge);
    tile.Start();
    // Compared by its beginning, since the message may go on with details.
    QTRY_VERIFY2(tile.FailureText().startsWith(failure), qPrintable(tile.FailureText()));
    // A screen reader hears the same.
    QCOMPARE(tile.accessibleDescription(), tile.FailureText());
    QVERIFY(tile.Picture().isNull());
    // The tile itself is shown, so an invisible badge here means that the badge was hidden.
    QVERIFY(!badge->isVisible());
    QVERIFY(badge->ShownText().isEmpty());
    // The next picture brings the badge, and the failure goes.
    QTRY_VERIFY_WITH_TIMEOUT(!tile.Picture().isNull(), 10000);
    QVERIFY(tile.FailureText().isEmpty());
    QTRY_VERIFY(badge->isVisible());
    QVERIFY(badge->ShownText().contains(QStringLiteral("ago")));
    tile.Stop();
}

// An address with no host fails before any connection. The tile must still end each try cleanly,
// so that the next one can start.
void TestWall::addressWithoutHostFailsAlikeEachTry()
{
    TDownloadSlots slots;
    TDecodeService decoder;
    const auto lone =
        LoneTile(slots, decoder, QStringLiteral("No host"), QStringLiteral("http:///pic.jpg"), 1);
    TWallTile& tile = *lone;
    const QString error = QStringLiteral("DNS lookup: invalid host name.");
    // Counts the retries; connected before the start, so the first is included.
    QSignalSpy retried(&tile.RetryTimer(), &QTimer::timeout);
    tile.Start();
    QTRY_VERIFY(tile.FailureText().contains(error));
    QVERIFY(tile.accessibleDescription().startsWith(QStringLiteral("Failed: ")));
    // The try an interval later meets the same error, not a client still busy.
    QTRY_COMPARE_WITH_TIMEOUT(retried.count(), 2, 10000);
    // After two retries the text still names the host. A try that had left the client busy would
    // have put another error here.
    QVERIFY2(tile.FailureText().contains(error), qPrintable(tile.FailureText()));
    // Failed tries give their places back as well.
    QCOMPARE(slots.Held(), 0);
    tile.Stop();
}

// Makes the main function with a QApplication, which widgets need. The generated moc code is
// included after it because the test class is defined in this source file and not in a header.
QTEST_MAIN(TestWall)
#include "test_wall.moc"
