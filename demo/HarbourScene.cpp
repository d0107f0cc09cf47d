/*
 * Paints a harbour whose motion follows from the time of day alone. The render method turns the
 * time into seconds and passes them to the drawing functions, which paint from back to front, so
 * their order decides what hides what. They keep nothing between calls: positions are worked out
 * afresh from the seconds, with periods and wrap-arounds chosen for steady motion. Pen and brush
 * carry over from one function to the next, so each sets its own before drawing.
 */
#include "demo/HarbourScene.h"

#include <cmath>
#include <numbers>

#include <QDateTime>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "demo/DemoScenes.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Measured from the top, as y grows downwards: sky fills rows 0 to 199 and the sea starts at 200.
constexpr int kHorizon = 200;
constexpr double kPi = std::numbers::pi;

void drawSky(QPainter& p, double s)
{
    QLinearGradient sky(0, 0, 0, kHorizon);
    sky.setColorAt(0, QColor(70, 140, 215));
    sky.setColorAt(1, QColor(190, 220, 240));
    p.fillRect(0, 0, kWidth, kHorizon, sky);

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 240, 180));
    p.drawEllipse(QPointF(110, 60), 26, 26);

    // Clouds drift across once every three minutes.
    p.setBrush(QColor(255, 255, 255, 220));
    // The path is 880 pixels long, from x = -120 to 760. A cloud reaches at most 64 pixels from x,
    // so it is out of sight when it wraps. Offsets of 290 spread the three almost evenly along the
    // path.
    for (int i = 0; i < 3; ++i) {
        const double x =
            std::fmod(SceneCycle(s, 180) * (kWidth + 240) + i * 290, kWidth + 240) - 120;
        const double y = 40 + 30 * i;
        p.drawEllipse(QPointF(x, y), 50, 16);
        p.drawEllipse(QPointF(x + 30, y - 10), 34, 16);
        p.drawEllipse(QPointF(x - 32, y + 2), 30, 12);
    }
}

void drawShore(QPainter& p)
{
    // The far side of the bay: hills with a little town at their foot.
    QPainterPath hills;
    hills.moveTo(0, kHorizon);
    hills.cubicTo(80, 120, 200, 150, 300, kHorizon - 10);
    hills.cubicTo(360, 170, 420, 185, 470, kHorizon);
    // Closes the outline with a straight line back along the horizon, where the sea will meet it.
    hills.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 120, 100));
    p.drawPath(hills);

    const QColor roofs[] = {QColor(190, 70, 50), QColor(210, 150, 60), QColor(150, 60, 60)};
    for (int i = 0; i < 9; ++i) {
        const int x = 30 + i * 34;
        // Gives uneven but fixed heights between 14 and 25: the first four houses are 14, 21, 16
        // and 23 high.
        const int h = 14 + (i * 7) % 12;
        p.setBrush(QColor(235, 230, 215));
        p.drawRect(x, kHorizon - h, 24, h);
        p.setBrush(roofs[i % 3]);
        p.drawPolygon(QPolygonF({QPointF(x - 3, kHorizon - h), QPointF(x + 12, kHorizon - h - 10),
                                 QPointF(x + 27, kHorizon - h)}));
    }
}

void drawSea(QPainter& p, double s)
{
    QLinearGradient sea(0, kHorizon, 0, kHeight);
    sea.setColorAt(0, QColor(40, 110, 170));
    sea.setColorAt(1, QColor(15, 55, 105));
    p.fillRect(0, kHorizon, kWidth, kHeight - kHorizon, sea);

    // Rows of wave crests, nearer rows larger and faster.
    for (int row = 0; row < 9; ++row) {
        const double depth = (row + 1) / 9.0;
        // Squaring the depth crowds the far rows together: row 0 lies near y = 211 and row 8 at
        // 468.
        const double y = kHorizon + 8 + depth * depth * (kHeight - kHorizon - 20);
        const double length = 6 + 22 * depth;
        const double spacing = 30 + 60 * depth;
        // Wrapping at exactly one spacing puts a crest where its neighbour was, so the jump does
        // not show. The loop below starts one spacing to the left so that no gap opens at that
        // edge.
        const double shift = std::fmod(s * (8 + 20 * depth) + row * 37, spacing);
        p.setPen(QPen(QColor(200, 230, 250, 150), 1 + 2 * depth));
        for (double x = -spacing + shift; x < kWidth; x += spacing)
            p.drawLine(QPointF(x, y), QPointF(x + length, y));
    }
}

// A boat whose waterline centre is at (x, y), facing right unless mirrored.
void drawBoat(QPainter& p, double x, double y, double scale, bool mirrored, bool sail,
              const QColor& hull)
{
    // The shapes below are in the boat's own units, with the waterline at y = 0 and negative y
    // above it. Without the matching restore, whatever is drawn next would be shifted and scaled
    // too.
    p.save();
    p.translate(x, y);
    // A negative horizontal scale flips the boat about its centre; the height is unaffected.
    p.scale(mirrored ? -scale : scale, scale);
    p.setPen(Qt::NoPen);
    p.setBrush(hull);
    p.drawPolygon(
        QPolygonF({QPointF(-40, -12), QPointF(44, -12), QPointF(30, 4), QPointF(-32, 4)}));
    if (sail) {
        p.setPen(QPen(QColor(90, 60, 40), 2));
        p.drawLine(QPointF(0, -12), QPointF(0, -80));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(250, 250, 245));
        p.drawPolygon(QPolygonF({QPointF(3, -78), QPointF(3, -16), QPointF(38, -16)}));
        p.drawPolygon(QPolygonF({QPointF(-3, -70), QPointF(-3, -16), QPointF(-28, -16)}));
    } else {
        p.setBrush(QColor(245, 245, 240));
        p.drawRect(QRectF(-18, -30, 30, 18));
        p.setBrush(QColor(60, 80, 110));
        p.drawRect(QRectF(-12, -26, 8, 7));
        p.drawRect(QRectF(0, -26, 8, 7));
    }
    p.restore();
}

void drawBoats(QPainter& p, double s)
{
    // A sailing boat crosses far out, a ferry nearer in the other direction,
    // and a fishing boat rocks at its mooring; each bobs on the swell.
    const double span = kWidth + 200;
    // Runs from x = -100 to 740. At scale 0.6 the hull reaches about 26 pixels from its centre, so
    // the boat is off the picture when it starts over.
    const double sailX = SceneCycle(s, 60) * span - 100;
    drawBoat(p, sailX, 235 + 2 * std::sin(s * 1.7), 0.6, false, true, QColor(180, 40, 40));
    // The same path taken backwards, from 740 to -100 in 36 seconds; the 11 seconds added keep it
    // out of step with the sailing boat.
    const double ferryX = kWidth + 100 - SceneCycle(s + 11, 36) * span;
    drawBoat(p, ferryX, 300 + 3 * std::sin(s * 1.3 + 1), 1.3, true, false, QColor(30, 60, 120));
    // The ferry's wake trails behind it.
    p.setPen(QPen(QColor(230, 245, 255, 170), 3));
    // The ferry faces left and its stern lies 52 pixels right of centre, so the strokes start 10
    // pixels behind it, at 62, 84, 106 and 128.
    for (int i = 1; i <= 4; ++i)
        p.drawLine(QPointF(ferryX + 40 + i * 22, 303), QPointF(ferryX + 52 + i * 22, 303 + i % 2));
    drawBoat(p, 200 + 6 * std::sin(s * 0.4), 400 + 4 * std::sin(s * 2.1), 1.1, false, false,
             QColor(230, 180, 40));
}

// The quay on the right, with the tide marked on its wall by where the water
// stands, and the lighthouse on its end.
void drawQuay(QPainter& p, double s)
{
    const QRectF wall(470, 250, kWidth - 470, kHeight - 250);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 140, 125));
    p.drawRect(wall);
    p.setPen(QPen(QColor(120, 110, 100), 1));
    for (int y = 262; y < kHeight; y += 18)
        p.drawLine(QPointF(wall.left(), y), QPointF(wall.right(), y));

    // A tide gauge stands against the wall; the water climbs it and falls
    // again every two minutes, leaving the wall dark and weedy below the
    // high-water mark.
    const double tide = std::sin(SceneCycle(s, 120) * 2 * kPi);
    // Subtracting raises the water as the tide grows: y is 305 at high water and 395 at low water.
    // The weed strip at 300 to 306 therefore marks the highest level.
    const double waterline = 350 - 45 * tide;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(95, 90, 80));
    p.drawRect(QRectF(wall.left(), 300, wall.width(), kHeight - 300));
    p.setBrush(QColor(60, 100, 60));
    p.drawRect(QRectF(wall.left(), 300, wall.width(), 6));
    p.setBrush(QColor(250, 250, 250));
    p.drawRect(QRectF(490, 270, 10, 190));
    p.setBrush(QColor(200, 40, 40));
    // Each mark takes 19 pixels, 9 red and 10 white, so ten of them fill the gauge's 190 exactly.
    for (int i = 0; i < 10; ++i)
        p.drawRect(QRectF(490, 270 + i * 19, 10, 9));
    // Painted after the wall and the gauge, so that it covers whatever lies below the waterline.
    QLinearGradient water(0, waterline, 0, kHeight);
    water.setColorAt(0, QColor(35, 95, 150));
    water.setColorAt(1, QColor(15, 55, 105));
    p.fillRect(QRectF(wall.left(), waterline, wall.width(), kHeight - waterline), water);
    p.setPen(QPen(QColor(200, 230, 250, 180), 2));
    p.drawLine(QPointF(wall.left(), waterline), QPointF(wall.right(), waterline));
    p.setPen(Qt::NoPen);

    // The lighthouse, its lamp lit one second in four.
    const double x = 580;
    p.setBrush(QColor(245, 245, 240));
    p.drawPolygon(QPolygonF(
        {QPointF(x - 22, 250), QPointF(x + 22, 250), QPointF(x + 14, 110), QPointF(x - 14, 110)}));
    p.setBrush(QColor(200, 40, 40));
    for (int i = 0; i < 3; ++i) {
        const double top = 130 + i * 40;
        // Follows the tower's slanting side, whose half-width grows from 14 at y = 110 to 22 at y
        // = 250. The first stripe is about 15.1 at its top and 16.2 at its foot, so its edges meet
        // the tower's.
        const double inset = 14 + 8.0 * (top - 110) / 140;
        const double insetLow = 14 + 8.0 * (top + 18 - 110) / 140;
        p.drawPolygon(
            QPolygonF({QPointF(x - inset, top), QPointF(x + inset, top),
                       QPointF(x + insetLow, top + 18), QPointF(x - insetLow, top + 18)}));
    }
    p.setBrush(QColor(40, 40, 45));
    p.drawRect(QRectF(x - 18, 86, 36, 6));
    const bool lit = std::fmod(s, 4.0) < 1.0;
    p.setBrush(lit ? QColor(255, 240, 120) : QColor(90, 90, 80));
    p.drawRect(QRectF(x - 11, 92, 22, 18));
    if (lit) {
        // Partly transparent, so the scenery already painted shows through the beam.
        p.setBrush(QColor(255, 245, 170, 90));
        p.drawPolygon(QPolygonF({QPointF(x - 10, 96), QPointF(x - 260, 60), QPointF(x - 260, 140),
                                 QPointF(x - 10, 106)}));
    }
    p.setBrush(QColor(200, 40, 40));
    p.drawPolygon(QPolygonF({QPointF(x - 16, 86), QPointF(x + 16, 86), QPointF(x, 70)}));
}

void drawGulls(QPainter& p, double s)
{
    p.setPen(QPen(QColor(40, 40, 50), 2));
    for (int i = 0; i < 3; ++i) {
        // The 700-pixel path runs from -30 to 670, and the wings reach 9 pixels either way, so a
        // gull wraps out of sight. The speeds of 20, 26 and 32 pixels a second keep changing the
        // group.
        const double x = std::fmod(s * (20 + 6 * i) + i * 210, kWidth + 60) - 30;
        const double y = 70 + 25 * i + 8 * std::sin(s * 0.9 + i);
        // Both wing tips get the same offset, so they beat together; the phase differs from gull
        // to gull.
        const double flap = 5 * std::sin(s * 6 + i * 2);
        p.drawLine(QPointF(x - 9, y - flap), QPointF(x, y));
        p.drawLine(QPointF(x, y), QPointF(x + 9, y - flap));
    }
}

} // namespace

QImage HarbourScene::render(const QDateTime& time, quint64 frame)
{
    // A new QImage has undefined contents. Clearing it is unnecessary because the sky and sea
    // fills together cover the whole picture.
    QImage picture(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = SceneSeconds(time);
    drawSky(p, s);
    drawShore(p);
    drawSea(p, s);
    drawBoats(p, s);
    // Must follow the boats: the ferry passes behind the wall, which starts at x = 470.
    drawQuay(p, s);
    drawGulls(p, s);
    // Drawn last so that nothing in the scene covers it.
    DrawSceneCaption(p, QStringLiteral("Harbour"), time, frame);
    return picture;
}
