// The wall's window as a user meets it on a real screen size: the grid after
// full screen, and the age badge within its tile whatever the tile's size.

#include <memory>

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "catalogue/TCatalogue.h"
#include "desktop/TFullScreen.h"
#include "picture/TAgeBadge.h"
#include "picture/TDecodeService.h"
#include "picture/TPictureAge.h"
#include "tests/support/CameraFixtures.h"
#include "wall/TCameraWall.h"
#include "wall/TWallTile.h"
#include "wall/WallGrid.h"

namespace {

// The tile's picture area: its row's parent.
QWidget* AreaOf(const TWallTile* tile)
{
    return tile->parentWidget() ? tile->parentWidget()->parentWidget() : nullptr;
}

} // namespace

class TestWallWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void gridLaidOutAfterFullScreen();
    void destroyedWhileFullScreen();
    void badgeStaysInItsTile_data();
    void badgeStaysInItsTile();
};

void TestWallWindow::gridLaidOutAfterFullScreen()
{
    QVERIFY(QGuiApplication::primaryScreen());
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 1024));
    TCatalogue cameras;
    TDecodeService decoder;
    // Nothing listens on port 1: the grid needs no pictures.
    for (int i = 0; i < 6; ++i)
        cameras.AddCameraItem(MakeCameraAt(QStringLiteral("Cam %1").arg(i),
                                           QStringLiteral("http://127.0.0.1:1/p.jpg"),
                                           QStringLiteral("G"), 3600));
    TCameraWall wall(cameras, decoder);
    wall.resize(800, 600);
    wall.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wall));
    wall.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&wall));
    const QList<TWallTile*> tiles = wall.Tiles();
    QCOMPARE(tiles.size(), 6);
    const auto laidOut = [&] {
        QWidget* const area = AreaOf(tiles.first());
        if (!area || wall.GridShape() != BestGrid(6, area->size()))
            return false;
        for (TWallTile* tile : tiles) {
            const QRect placed(tile->mapTo(area, QPoint(0, 0)), tile->size());
            if (!area->rect().contains(placed) || placed.height() < area->height() / 3)
                return false;
        }
        return true;
    };
    QTRY_VERIFY(laidOut());
    QCOMPARE(wall.GridShape(), QSize(3, 2));

    QTest::keyClick(&wall, Qt::Key_F11);
    QTRY_VERIFY(wall.FullScreen().IsFullScreen());
    QTRY_COMPARE(wall.size(), QSize(1280, 1024));
    QTRY_VERIFY(laidOut());
    QTest::keyClick(&wall, Qt::Key_Escape);
    QTRY_VERIFY(!wall.FullScreen().IsFullScreen());
    QTRY_COMPARE(wall.size(), QSize(800, 600));
    // Laid out for the area as the chooser and the margins came back, with no
    // resize of the window to make it so.
    QTRY_VERIFY(laidOut());
    QCOMPARE(wall.GridShape(), QSize(3, 2));
    wall.close();
}

void TestWallWindow::destroyedWhileFullScreen()
{
    TCatalogue cameras;
    TDecodeService decoder;
    cameras.AddCameraItem(MakeCameraAt(QStringLiteral("Cam"),
                                       QStringLiteral("http://127.0.0.1:1/p.jpg"),
                                       QStringLiteral("G"), 3600));
    auto wall = std::make_unique<TCameraWall>(cameras, decoder);
    wall->show();
    QVERIFY(QTest::qWaitForWindowExposed(wall.get()));
    wall->FullScreen().Enter();
    QTRY_VERIFY(wall->isFullScreen());
    // As when its owner goes without closing it first: it leaves full screen
    // on its way out, and nothing of it is touched once gone.
    wall.reset();
    for (const QWidget* window : QApplication::topLevelWidgets())
        QVERIFY(window->objectName() != QLatin1String("CameraWall"));
}

void TestWallWindow::badgeStaysInItsTile_data()
{
    QTest::addColumn<QSize>("tile");
    QTest::addColumn<bool>("resizedHidden");
    QTest::addColumn<QString>("drawn");
    // A width of 0: two thirds of it hold the age but not the clock before it.
    QTest::newRow("roomy") << QSize(600, 300) << false << QStringLiteral("whole");
    QTest::newRow("no room for the clock") << QSize(0, 160) << false << QStringLiteral("age");
    QTest::newRow("resized while hidden") << QSize(0, 160) << true << QStringLiteral("age");
    QTest::newRow("narrow") << QSize(40, 160) << false << QString();
}

void TestWallWindow::badgeStaysInItsTile()
{
    QFETCH(QSize, tile);
    QFETCH(bool, resizedHidden);
    QFETCH(QString, drawn);
    const QDateTime arrived = QDateTime::currentDateTimeUtc();
    TPictureAge age([arrived] { return arrived.addSecs(3); });
    age.PictureShown(arrived, false, QDateTime(), 30);
    const QString whole = age.Text();
    const QString noClock = whole.section(QStringLiteral(" \u00B7 "), 1);
    QVERIFY(!noClock.isEmpty());

    QWidget window;
    window.resize(800, 600);
    auto* picture = new QWidget(&window);
    picture->setFocusPolicy(Qt::StrongFocus);
    picture->setGeometry(0, 0, 700, 500);
    auto* badge = new TAgeBadge(age, picture);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The focused picture's badge shows its whole text.
    picture->setFocus();
    QTRY_VERIFY(!badge->Compact());
    QCOMPARE(badge->DrawnText(), whole);

    const QFontMetrics metrics(badge->font());
    if (tile.width() == 0) {
        const int between =
            (metrics.horizontalAdvance(whole) + metrics.horizontalAdvance(noClock)) / 2;
        tile.setWidth(between * 3 / 2 + metrics.height());
    }
    if (resizedHidden)
        picture->hide();
    picture->resize(tile);
    if (resizedHidden) {
        picture->show();
        picture->setFocus();
    }
    badge->Refresh();
    QTRY_VERIFY(badge->isVisible());
    QVERIFY2(picture->rect().contains(badge->geometry()),
             qPrintable(QStringLiteral("badge at %1,%2 %3x%4")
                            .arg(badge->x())
                            .arg(badge->y())
                            .arg(badge->width())
                            .arg(badge->height())));
    if (!drawn.isEmpty())
        QCOMPARE(badge->DrawnText(), drawn == QLatin1String("whole") ? whole : noClock);
    else
        QVERIFY(metrics.horizontalAdvance(badge->DrawnText()) <= badge->width());
}

int main(int argc, char** argv)
{
    // A 1280 x 1024 screen, as a kiosk's.
    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("screens.json")));
    if (!dir.isValid() || !config.open(QIODevice::WriteOnly) ||
        config.write(R"({"screens": [{"name": "kiosk", "x": 0, "y": 0,
                         "width": 1280, "height": 1024, "logicalDpi": 96}]})") < 0)
        return 2;
    config.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
    QApplication app(argc, argv);
    TestWallWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_wallwindow.moc"
