#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <vector>

#include "catalogue/TCatalogue.h"
#include "core/Work.h"
#include "desktop/TFullScreen.h"
#include "picture/TDecodeService.h"
#include "prefs/TSettings.h"
#include "tests/support/CameraFixtures.h"
#include "tests/support/RealPeers.h"
#include "tests/support/StreamClips.h"
#include "tests/support/TestCertificates.h"
#include "wall/TCameraWall.h"
#include "wall/TWallTile.h"
#include "watch/TLiveWatch.h"

using namespace std::chrono_literals;

namespace {

constexpr int kBoundMs = 30000;

struct Catalogue
{
    TCatalogue Cameras;
    TDecodeService Decoder;
};

// Servers of their own per stream: each counts the clients that play it.
struct Streams
{
    std::vector<std::unique_ptr<RtspPeer>> Peers;

    bool Start(int count, const QStringList& arguments)
    {
        for (int i = 0; i < count; ++i) {
            auto peer = std::make_unique<RtspPeer>();
            QString error;
            if (!peer->start(arguments, &error)) {
                qWarning("%s", qPrintable(error));
                return false;
            }
            Peers.push_back(std::move(peer));
        }
        return true;
    }
    RtspPeer& operator[](int i) { return *Peers.at(size_t(i)); }
};

TWallTile* TileTitled(const TCameraWall& wall, const QString& title)
{
    for (TWallTile* tile : wall.Tiles())
        if (tile->Title() == title)
            return tile;
    return nullptr;
}

} // namespace

class TestLiveWall : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanupTestCase();
    void tilesPlaySmallStreamOnWallMainLarge();
    void killedStreamRecoversOthersMoveOn();
    void undecodableStreamRecoversOthersMoveOn();
    void budgetKeepsTheRestOnKeyframes();
    void budgetFromTheSettingsStore_data();
    void budgetFromTheSettingsStore();
};

void TestLiveWall::init()
{
    const bool streams = qstrcmp(QTest::currentTestFunction(), "budgetFromTheSettingsStore") != 0;
    if (streams && !RtspPeer::missing().isEmpty())
        QSKIP(qPrintable(RtspPeer::missing()));
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velmorak Software"),
              QStringLiteral("Orlumen"))
        .clear();
}

void TestLiveWall::cleanupTestCase()
{
    QVERIFY(Work::Drain(10s));
}

// Four live tiles, one camera with a small stream: every tile's frames keep
// coming, made at the tile's size; the small stream plays on the wall and the
// main one only while the tile is shown large, the last frame staying on the
// tile across each switch; the tiles hidden meanwhile convert no frames.
void TestLiveWall::tilesPlaySmallStreamOnWallMainLarge()
{
    Streams main;
    Streams small;
    QVERIFY(main.Start(4, {"--size", "640x360", "--fps", "25", "--pattern", "ball"}));
    QVERIFY(small.Start(1, {"--size", "160x90", "--fps", "25", "--pattern", "ball"}));
    Catalogue c;
    const QStringList titles{"A", "B", "C", "D"};
    for (int i = 0; i < 4; ++i) {
        TCamera camera = MakeCameraAt(titles[i], main[i].url(), QStringLiteral("G"), 5);
        if (i == 0)
            camera.SmallStream = small[0].url();
        c.Cameras.AddCameraItem(camera);
    }
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.SetLive(true, 16);
    wall.resize(800, 600);
    wall.show();
    QCOMPARE(wall.Tiles().size(), 4);
    for (TWallTile* tile : wall.Tiles())
        QVERIFY(tile->PlaysLive());
    for (TWallTile* tile : wall.Tiles())
        QTRY_VERIFY2_WITH_TIMEOUT(tile->LiveFramesPainted() >= 10, qPrintable(tile->Title()),
                                  kBoundMs);
    // Painted again and again, each frame made no larger than its tile.
    for (TWallTile* tile : wall.Tiles()) {
        const quint64 before = tile->LiveFramesPainted();
        QTRY_VERIFY_WITH_TIMEOUT(tile->LiveFramesPainted() >= before + 10, kBoundMs);
        const QSize room = tile->LiveFrameSize();
        QVERIFY2(tile->LiveFrame().width() <= room.width() &&
                     tile->LiveFrame().height() <= room.height(),
                 qPrintable(tile->Title()));
        QVERIFY(!tile->CountingDown());
    }
    TWallTile* const a = TileTitled(wall, QStringLiteral("A"));
    QVERIFY(a);
    QCOMPARE(a->Watch().Live().PlayedAddress(), small[0].url());
    QCOMPARE(main[0].clientsConnected(), 0);
    QCOMPARE(small[0].clientsConnected(), 1);

    // Shown large: the main stream, the small frame shown until it comes.
    QAction* command = nullptr;
    {
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, a->rect().center(),
                               a->mapToGlobal(a->rect().center()));
        QApplication::sendEvent(a, &menu);
        QMenu* tileMenu = a->findChild<QMenu*>(QStringLiteral("TileMenu"));
        QVERIFY(tileMenu);
        command = tileMenu->findChild<QAction*>(QStringLiteral("WatchFullScreen"));
        QVERIFY(command);
        QCOMPARE(command->text(), QStringLiteral("Watch full screen"));
        tileMenu->close();
    }
    command->trigger();
    QCOMPARE(wall.LargeTile(), a);
    QVERIFY(wall.FullScreen().IsFullScreen());
    QVERIFY(!a->LiveFrame().isNull());
    QTRY_COMPARE_WITH_TIMEOUT(main[0].clientsConnected(), 1, kBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(small[0].clientsClosed(), 1, kBoundMs);
    QCOMPARE(a->Watch().Live().PlayedAddress(), main[0].url());
    TWallTile* const b = TileTitled(wall, QStringLiteral("B"));
    QVERIFY(!b->isVisible());
    const quint64 bShown = b->Watch().Live().FramesShown();
    const quint64 aShown = a->LiveFramesPainted();
    QTRY_VERIFY_WITH_TIMEOUT(a->LiveFramesPainted() >= aShown + 20, kBoundMs);
    QVERIFY(!a->LiveFrame().isNull());
    // A frame at most was on its way when B was hidden.
    QVERIFY2(b->Watch().Live().FramesShown() <= bShown + 1,
             qPrintable(QString::number(b->Watch().Live().FramesShown() - bShown)));
    QVERIFY(b->Watch().Live().Running());

    // Esc: back on the wall, the small stream again, the others moving.
    QTest::keyClick(a, Qt::Key_Escape);
    QCOMPARE(wall.LargeTile(), nullptr);
    QVERIFY(!wall.FullScreen().IsFullScreen());
    QVERIFY(b->isVisible());
    QVERIFY(!a->LiveFrame().isNull());
    QTRY_COMPARE_WITH_TIMEOUT(small[0].clientsConnected(), 2, kBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(main[0].clientsClosed(), 1, kBoundMs);
    const quint64 bAgain = b->LiveFramesPainted();
    QTRY_VERIFY_WITH_TIMEOUT(b->LiveFramesPainted() >= bAgain + 10, kBoundMs);

    // Enter on the full-screen wall shows the focused tile large, and back.
    wall.FullScreen().Enter();
    QTest::keyClick(b, Qt::Key_Return);
    QCOMPARE(wall.LargeTile(), b);
    QTest::keyClick(b, Qt::Key_Return);
    QCOMPARE(wall.LargeTile(), nullptr);
    QVERIFY(wall.FullScreen().IsFullScreen());
    wall.close();
}

// One server killed: its tile says it failed and plays again once the
// server is back; the other tiles keep moving all the while.
void TestLiveWall::killedStreamRecoversOthersMoveOn()
{
    Streams streams;
    QVERIFY(streams.Start(4, {"--size", "320x180", "--fps", "25"}));
    Catalogue c;
    for (int i = 0; i < 4; ++i)
        c.Cameras.AddCameraItem(MakeCameraAt(QStringLiteral("Cam %1").arg(i), streams[i].url(),
                                             QStringLiteral("G"), 5));
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.SetLive(true, 16);
    wall.show();
    const QList<TWallTile*> tiles = wall.Tiles();
    QCOMPARE(tiles.size(), 4);
    for (TWallTile* tile : tiles)
        tile->Watch().Live().SetFirstRetry(200ms);
    for (TWallTile* tile : tiles)
        QTRY_VERIFY_WITH_TIMEOUT(tile->LiveFramesPainted() >= 5, kBoundMs);
    TWallTile* const killed = tiles[2];
    const int opened = killed->Watch().Live().SessionsOpened();
    streams[2].kill();
    QTRY_VERIFY_WITH_TIMEOUT(!killed->FailureText().isEmpty(), kBoundMs);
    QVERIFY(killed->Watch().Live().Running());
    // While it is down, the others play on.
    std::vector<quint64> before;
    for (TWallTile* tile : tiles)
        before.push_back(tile->LiveFramesPainted());
    for (int i : {0, 1, 3})
        QTRY_VERIFY_WITH_TIMEOUT(tiles[i]->LiveFramesPainted() >= before[size_t(i)] + 25, kBoundMs);
    QVERIFY(!killed->FailureText().isEmpty());
    QString error;
    QVERIFY2(streams[2].restart(&error), qPrintable(error));
    const quint64 down = killed->LiveFramesPainted();
    QTRY_VERIFY_WITH_TIMEOUT(killed->LiveFramesPainted() >= down + 10, kBoundMs);
    QVERIFY(killed->Watch().Live().SessionsOpened() > opened);
    QVERIFY(killed->FailureText().isEmpty());
    for (int i : {0, 1, 3})
        QVERIFY(tiles[i]->Watch().Live().SessionsOpened() == 1);
    wall.close();
}

// A live tile whose stream cannot be decoded (every H.265 parameter set of
// its first segment damaged) says so and shows no picture made of it; the
// next segment, at another picture size, plays at its first keyframe. The
// other tiles keep their pace throughout.
void TestLiveWall::undecodableStreamRecoversOthersMoveOn()
{
    Streams streams;
    QVERIFY(streams.Start(3, {"--size", "320x180", "--fps", "25"}));
    QTemporaryDir certificates;
    QVERIFY(MakeTestCertificates(certificates.path()).isEmpty());
    HlsPeer hls;
    QString error;
    QVERIFY2(hls.startServer(certificates.path(), &error), qPrintable(error));
    const QString damaged = hls.dir() + QStringLiteral("/damaged.ts");
    QVERIFY(EncodeClip(QStringLiteral("libx265"), damaged, 40));
    QCOMPARE(DamageNalUnits(damaged, QByteArray("\x42\x01"), 4), 4);
    QVERIFY(EncodeClip(QStringLiteral("libx265"), hls.dir() + QStringLiteral("/good.ts"), 40,
                       QStringLiteral("240x240")));
    // A live playlist: it names the damaged segment until the test adds more.
    const auto writePlaylist = [&](const QByteArray& segments) {
        QFile playlist(hls.dir() + QStringLiteral("/live.m3u8"));
        return playlist.open(QIODevice::WriteOnly) &&
               playlist.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                              "#EXT-X-MEDIA-SEQUENCE:0\n" +
                              segments) > 0;
    };
    QVERIFY(writePlaylist("#EXTINF:1.0,\ndamaged.ts\n"));

    Catalogue c;
    for (int i = 0; i < 3; ++i)
        c.Cameras.AddCameraItem(MakeCameraAt(QStringLiteral("Cam %1").arg(i), streams[i].url(),
                                             QStringLiteral("G"), 5));
    c.Cameras.AddCameraItem(
        MakeCameraAt(QStringLiteral("Damaged"), hls.httpUrl(), QStringLiteral("G"), 5));
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.SetLive(true, 16);
    TWallTile* const broken = TileTitled(wall, QStringLiteral("Damaged"));
    QVERIFY(broken != nullptr);
    // Waiting for the next segment is no stall here.
    broken->Watch().Live().SetStallTimeout(60s);
    wall.show();
    QTRY_COMPARE_WITH_TIMEOUT(broken->FailureText(),
                              QStringLiteral("Waiting for a keyframe: the stream's picture "
                                             "was damaged"),
                              kBoundMs);
    QVERIFY(broken->Watch().Live().Running());
    std::vector<quint64> before;
    for (int i = 0; i < 3; ++i) {
        TWallTile* tile = TileTitled(wall, QStringLiteral("Cam %1").arg(i));
        QTRY_VERIFY_WITH_TIMEOUT(tile->LiveFramesPainted() >= 5, kBoundMs);
        before.push_back(tile->LiveFramesPainted());
    }
    for (int i = 0; i < 3; ++i)
        QTRY_VERIFY_WITH_TIMEOUT(
            TileTitled(wall, QStringLiteral("Cam %1").arg(i))->LiveFramesPainted() >=
                before[size_t(i)] + 25,
            kBoundMs);
    // Nothing made of the damaged segment was painted.
    QCOMPARE(broken->LiveFramesPainted(), quint64(0));
    QVERIFY(!broken->FailureText().isEmpty());

    QVERIFY(writePlaylist("#EXTINF:1.0,\ndamaged.ts\n#EXT-X-DISCONTINUITY\n"
                          "#EXTINF:1.0,\ngood.ts\n"));
    QTRY_VERIFY_WITH_TIMEOUT(broken->LiveFramesPainted() >= 1, kBoundMs);
    QCOMPARE(broken->FailureText(), QString());
    // Square now, as the new segment's picture is.
    QCOMPARE(broken->LiveFrame().width(), broken->LiveFrame().height());
    QCOMPARE(broken->Watch().Live().SessionsOpened(), 1);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(TileTitled(wall, QStringLiteral("Cam %1").arg(i))->Watch().Live().SessionsOpened(),
                 1);
    wall.close();
}

// A budget of four: the fifth stream camera in wall order shows a keyframe
// per interval through the fetch cycle, and its tooltip says why; a budget
// raised takes it live.
void TestLiveWall::budgetKeepsTheRestOnKeyframes()
{
    Streams streams;
    QVERIFY(streams.Start(1, {"--size", "320x180", "--fps", "25"}));
    Catalogue c;
    for (int i = 0; i < 5; ++i)
        c.Cameras.AddCameraItem(MakeCameraAt(QStringLiteral("Cam %1").arg(i), streams[0].url(),
                                             QStringLiteral("G"), 2));
    TCameraWall wall(c.Cameras, c.Decoder);
    wall.SetLive(true, 4);
    wall.show();
    const QList<TWallTile*> tiles = wall.Tiles();
    QCOMPARE(tiles.size(), 5);
    for (int i = 0; i < 4; ++i)
        QTRY_VERIFY_WITH_TIMEOUT(tiles[i]->LiveFramesPainted() >= 10, kBoundMs);
    TWallTile* const fifth = tiles[4];
    QVERIFY(!fifth->PlaysLive());
    QVERIFY(fifth->toolTip().contains(QStringLiteral("keyframe per interval")));
    QVERIFY(tiles[0]->toolTip().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!fifth->Picture().isNull(), kBoundMs);
    QVERIFY(fifth->Cycle().Running());
    QVERIFY(fifth->LiveFrame().isNull());
    QCOMPARE(fifth->Watch().Live().FramesShown(), quint64(0));
    for (int i = 0; i < 4; ++i)
        QVERIFY(!tiles[i]->Cycle().Running());

    wall.SetLive(true, 5);
    QVERIFY(fifth->PlaysLive());
    QVERIFY(fifth->toolTip().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(fifth->LiveFramesPainted() >= 10, kBoundMs);
    QVERIFY(!fifth->Cycle().Running());
    wall.close();
}

void TestLiveWall::budgetFromTheSettingsStore_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("budget");
    QTest::newRow("none") << QVariant() << 16;
    QTest::newRow("four") << QVariant(QStringLiteral("4")) << 4;
    QTest::newRow("none live") << QVariant(QStringLiteral("0")) << 0;
    QTest::newRow("not a number") << QVariant(QStringLiteral("many")) << 16;
    QTest::newRow("negative") << QVariant(QStringLiteral("-3")) << 16;
    QTest::newRow("too many") << QVariant(QStringLiteral("100000")) << 16;
}

// The budget is read from the settings store; what is no budget there is
// the default, never a wall of thousands of decoders.
void TestLiveWall::budgetFromTheSettingsStore()
{
    QFETCH(QVariant, stored);
    QFETCH(int, budget);
    if (stored.isValid())
        QSettings(QSettings::NativeFormat, QSettings::UserScope,
                  QStringLiteral("Velmorak Software"), QStringLiteral("Orlumen"))
            .setValue(QStringLiteral("TSettings/LiveTiles"), stored);
    QCOMPARE(StoredLiveTiles(), budget);
    QCOMPARE(ReadSettingsFlags(nullptr, {}).LiveTiles, budget);
}

QTEST_MAIN(TestLiveWall)
#include "test_livewall.moc"
