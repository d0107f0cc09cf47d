/*
 * Paints one frame of the lift from the given time alone, with no state carried from frame to
 * frame. Sky, mountains and trees do not depend on the time; the cabins, skiers and snowflakes
 * compute their positions from the seconds. The cable's end points are shared by the lift and the
 * trees, which use them to stay out of its way. Later layers cover earlier ones, so render calls
 * them from the background to the falling snow.
 */
#include "demo/SkiLiftScene.h"

#include <cmath>

#include <QDateTime>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "demo/DemoScenes.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The lift runs from the valley station to the summit station; the cabins
// going down hang on a second cable a little to the side.
const QPointF kValley(70, 400);
const QPointF kSummit(570, 120);
// Added to both ends of the second cable and to the cabins on it, so the cables stay parallel and
// the cabins stay attached.
const QPointF kDownOffset(14, 14);
constexpr int kCabins = 6;
// Seconds a cabin takes from one station to the other.
constexpr double kRidePeriod = 48;

QPointF along(const QPointF& from, const QPointF& to, double t)
{
    // A t of 0 gives from and 1 gives to; halfway from valley to summit is (320, 260).
    return from + (to - from) * t;
}

void drawSky(QPainter& p)
{
    // The sky stops at 260 because the slope, whose upper edge is at 230 or higher, covers
    // everything below.
    QLinearGradient sky(0, 0, 0, 260);
    sky.setColorAt(0, QColor(25, 60, 140));
    sky.setColorAt(1, QColor(150, 190, 235));
    p.fillRect(0, 0, kWidth, 260, sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 235));
    p.drawEllipse(QPointF(90, 70), 22, 22);
}

void drawMountains(QPainter& p)
{
    p.setPen(Qt::NoPen);
    // Rock, then snow over it.
    QPainterPath rock;
    rock.moveTo(0, 260);
    rock.lineTo(150, 120);
    rock.lineTo(260, 190);
    rock.lineTo(400, 60);
    rock.lineTo(520, 140);
    rock.lineTo(600, 90);
    rock.lineTo(640, 120);
    rock.lineTo(640, 300);
    rock.lineTo(0, 300);
    rock.closeSubpath();
    p.setBrush(QColor(120, 125, 140));
    p.drawPath(rock);
    p.setBrush(QColor(250, 252, 255));
    // These are the three summits of the rock outline and have to move with it.
    for (const QPointF peak : {QPointF(150, 120), QPointF(400, 60), QPointF(600, 90)}) {
        p.drawPolygon(
            QPolygonF({peak, peak + QPointF(-45, 42), peak + QPointF(-15, 30),
                       peak + QPointF(5, 44), peak + QPointF(25, 28), peak + QPointF(50, 34)}));
    }

    // The piste, a broad snowfield from the summit down to the valley.
    QPainterPath slope;
    slope.moveTo(0, 230);
    slope.cubicTo(200, 200, 420, 130, 640, 150);
    slope.lineTo(640, kHeight);
    slope.lineTo(0, kHeight);
    slope.closeSubpath();
    QLinearGradient snow(0, 150, 0, kHeight);
    snow.setColorAt(0, QColor(235, 240, 250));
    snow.setColorAt(1, QColor(205, 220, 240));
    p.setBrush(snow);
    p.drawPath(slope);
}

void drawTrees(QPainter& p)
{
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 14; ++i) {
        const double x = 20 + SceneNoise(i + 300) * 600;
        const double y = 300 + SceneNoise(i + 400) * 150;
        // Keep the lift line clear of trees.
        const double liftY = kValley.y() + (kSummit.y() - kValley.y()) * (x - kValley.x()) /
                                               (kSummit.x() - kValley.x());
        // The distance is measured vertically. At x = 320 the cable is at y = 260, so a tree at
        // 300 is dropped and one at 320 stays. Dropped trees are not replaced, so 14 is an upper
        // limit.
        if (std::abs(y - liftY) < 50)
            continue;
        // Trees lower in the picture count as nearer and grow: 0.6 at y = 300, 1.35 at y = 450.
        const double size = 0.6 + (y - 300) / 200;
        p.setBrush(QColor(90, 60, 40));
        p.drawRect(QRectF(x - 2 * size, y - 6 * size, 4 * size, 8 * size));
        p.setBrush(QColor(25, 80, 50));
        p.drawPolygon(QPolygonF({QPointF(x, y - 46 * size), QPointF(x - 16 * size, y - 4 * size),
                                 QPointF(x + 16 * size, y - 4 * size)}));
    }
}

void drawLift(QPainter& p, double s)
{
    // Pylons under the cables.
    for (const double t : {0.25, 0.5, 0.75}) {
        const QPointF top = along(kValley, kSummit, t) + QPointF(7, 4);
        // Pylons get shorter up the hill: 95, 80 and 65 pixels for the three values of t.
        const double foot = top.y() + 110 - 60 * t;
        p.setPen(QPen(QColor(90, 95, 105), 5));
        p.drawLine(QPointF(top.x(), foot), top);
        p.setPen(QPen(QColor(90, 95, 105), 3));
        p.drawLine(top + QPointF(-12, -10), top + QPointF(14, 12));
    }

    // Stations: huts at either end.
    p.setPen(Qt::NoPen);
    for (const QPointF& at : {kValley, kSummit}) {
        p.setBrush(QColor(130, 80, 45));
        p.drawRect(QRectF(at.x() - 30, at.y() - 6, 70, 40));
        p.setBrush(QColor(240, 245, 250));
        p.drawPolygon(
            QPolygonF({at + QPointF(-38, -6), at + QPointF(5, -32), at + QPointF(48, -6)}));
    }

    p.setPen(QPen(QColor(40, 40, 45), 2));
    p.drawLine(kValley, kSummit);
    p.drawLine(kValley + kDownOffset, kSummit + kDownOffset);

    // Cabins climb on the first cable and come down on the second.
    const QColor colours[] = {QColor(210, 40, 40), QColor(240, 190, 30), QColor(40, 110, 200)};
    const double ride = SceneCycle(s, kRidePeriod);
    for (int i = 0; i < kCabins; ++i) {
        // Cabins are a sixth of the ride apart, which is 8 seconds, and fmod folds those past the
        // end back to the start. A ride of 0.5 puts cabin 4 at 1.167, hence 0.167. Each t is used
        // twice, for one cabin going up and one coming down.
        const double t = std::fmod(ride + double(i) / kCabins, 1.0);
        for (const bool up : {true, false}) {
            const QPointF hook =
                up ? along(kValley, kSummit, t) : along(kSummit, kValley, t) + kDownOffset;
            // The cabin sways by up to 2 pixels while its hook stays on the cable. Adding i keeps
            // neighbours from swaying in step.
            const double swing = 2 * std::sin(s * 2 + i);
            const QPointF cabin = hook + QPointF(swing, 22);
            p.setPen(QPen(QColor(40, 40, 45), 2));
            p.drawLine(hook, cabin);
            p.setPen(Qt::NoPen);
            p.setBrush(colours[(i + (up ? 0 : 1)) % 3]);
            p.drawRoundedRect(QRectF(cabin.x() - 13, cabin.y(), 26, 22), 5, 5);
            p.setBrush(QColor(200, 225, 245));
            p.drawRect(QRectF(cabin.x() - 9, cabin.y() + 4, 18, 8));
        }
    }
}

void drawSkiers(QPainter& p, double s)
{
    // Each skier winds down the piste in long turns, then starts again at the top.
    const QColor jackets[] = {QColor(230, 60, 140), QColor(30, 160, 90), QColor(250, 130, 20)};
    for (int i = 0; i < 3; ++i) {
        // Different offsets and periods of 21, 25 and 29 seconds keep the skiers from moving as a
        // group.
        const double c = SceneCycle(s + i * 7, 21 + 4 * i);
        const double y = 200 + c * 250;
        // The skier drifts 160 pixels to the left while the sine adds nearly two full turns, as 12
        // radians are about 1.9 circles. For skier 0 at c = 0.5, x is 330 - 80 - 14 = 236 and y is
        // 325.
        const double x = 330 + i * 70 - c * 160 + 50 * std::sin(c * 12 + i);
        p.setPen(QPen(QColor(30, 30, 40), 2));
        p.drawLine(QPointF(x - 9, y + 1), QPointF(x + 9, y - 1));
        p.setPen(Qt::NoPen);
        p.setBrush(jackets[i]);
        p.drawRect(QRectF(x - 3, y - 14, 6, 12));
        p.setBrush(QColor(240, 200, 170));
        p.drawEllipse(QPointF(x, y - 17), 3, 3);
    }
}

void drawSnowfall(QPainter& p, double s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 210));
    for (int i = 0; i < 120; ++i) {
        const double speed = 25 + 30 * SceneNoise(i + 5000);
        // Each flake has its own speed and starting height, and wraps to the top after falling the
        // height of the picture.
        const double y = std::fmod(s * speed + SceneNoise(i + 6000) * kHeight, kHeight);
        const double x = std::fmod(SceneNoise(i + 7000) * kWidth + 10 * std::sin(s + i), kWidth);
        const double r = 1 + 1.5 * SceneNoise(i + 8000);
        p.drawEllipse(QPointF(x, y), r, r);
    }
}

} // namespace

QImage SkiLiftScene::render(const QDateTime& time, quint64 frame)
{
    // The pixels start undefined; the sky and the slope together have to cover the whole image.
    QImage picture(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = SceneSeconds(time);
    drawSky(p);
    drawMountains(p);
    drawTrees(p);
    drawLift(p, s);
    drawSkiers(p, s);
    drawSnowfall(p, s);
    DrawSceneCaption(p, QStringLiteral("Ski lift"), time, frame);
    return picture;
}
