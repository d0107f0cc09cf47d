/*
 * Paints one frame of the scene from the given time alone and keeps nothing between frames. The
 * seconds drive the motion and an overcast value from 0 to 1, which render hands on to blend the
 * colours, fade the sun, add clouds, switch on the car lights and bring the rain. The layers go
 * back to front through one painter, so the order of calls in render decides what covers what.
 */
#include "demo/RoadScene.h"

#include <algorithm>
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
constexpr int kHorizon = 230;
constexpr double kPi = std::numbers::pi;
// The road meets the horizon here and is this wide at the foot of the picture.
constexpr double kVanishX = 330;
constexpr double kFootHalfWidth = 190;

// How overcast it is, 0 (clear) to 1 (raining), over a two-minute cycle:
// sun, clouds gather, rain, clouds clear.
double overcast(double s)
{
    // The cosine term runs from -0.3 to 1.3, and the clamp cuts the excess into plateaus: about 34
    // seconds fully clear and 34 fully overcast in each cycle. Where the cosine is 0, the result
    // is 0.5.
    const double c = SceneCycle(s, 120);
    return std::clamp(0.5 - 0.8 * std::cos(c * 2 * kPi), 0.0, 1.0);
}

QColor mix(const QColor& a, const QColor& b, double t)
{
    // A t of 0 gives a and 1 gives b. The alpha of both is ignored, so the result is opaque.
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// A point on the road: depth 0 at the horizon, 1 at the foot of the picture;
// lane -1 is the left edge, +1 the right edge.
QPointF onRoad(double depth, double lane)
{
    const double y = kHorizon + depth * (kHeight - kHorizon);
    // Lane offsets shrink with depth, so all lanes meet at the vanishing point. Depth 0.5 and lane
    // 1 give x = 330 + 190 * 0.5 = 425 and y = 230 + 125 = 355. Lanes beyond -1 and 1 lie beside
    // the road, as the poplars do.
    return {kVanishX + lane * kFootHalfWidth * depth, y};
}

void drawSky(QPainter& p, double s, double cloud)
{
    QLinearGradient sky(0, 0, 0, kHorizon);
    sky.setColorAt(0, mix(QColor(60, 130, 220), QColor(95, 100, 110), cloud));
    sky.setColorAt(1, mix(QColor(200, 225, 245), QColor(160, 165, 170), cloud));
    p.fillRect(0, 0, kWidth, kHorizon, sky);
    p.setPen(Qt::NoPen);
    if (cloud < 0.6) {
        // The test above keeps the alpha from going negative: it falls from 255 at cloud 0 to 127
        // at 0.3 and nears 0 at 0.6.
        p.setBrush(QColor(255, 235, 150, int(255 * (1 - cloud / 0.6))));
        p.drawEllipse(QPointF(520, 55), 30, 30);
    }

    // More and darker clouds the more overcast it is; they drift to the east.
    const int clouds = 2 + int(cloud * 6);
    p.setBrush(mix(QColor(250, 250, 250), QColor(110, 112, 120), cloud));
    for (int i = 0; i < clouds; ++i) {
        // The wrap is 200 wider than the picture and shifted by -100. A cloud reaches at most 69
        // to either side of x, so it jumps back only while out of sight.
        const double x =
            std::fmod(s * (6 + 3 * SceneNoise(i)) + SceneNoise(i + 50) * 900, kWidth + 200) - 100;
        const double y = 25 + SceneNoise(i + 100) * 110;
        p.drawEllipse(QPointF(x, y), 60, 18);
        p.drawEllipse(QPointF(x + 30, y - 12), 38, 18);
        p.drawEllipse(QPointF(x - 35, y + 3), 34, 13);
    }
}

void drawMountains(QPainter& p, double cloud)
{
    p.setPen(Qt::NoPen);
    QPainterPath far;
    far.moveTo(0, kHorizon);
    far.lineTo(0, 150);
    far.lineTo(90, 95);
    far.lineTo(170, 140);
    far.lineTo(260, 80);
    far.lineTo(350, 150);
    far.lineTo(440, 100);
    far.lineTo(540, 145);
    far.lineTo(640, 110);
    far.lineTo(640, kHorizon);
    far.closeSubpath();
    p.setBrush(mix(QColor(120, 120, 160), QColor(120, 122, 130), cloud));
    p.drawPath(far);
    p.setBrush(QColor(245, 245, 250));
    // The caps start at the summits of the outline above, so a peak that moves has to be changed
    // in both places.
    for (const QPointF peak : {QPointF(90, 95), QPointF(260, 80), QPointF(440, 100)}) {
        p.drawPolygon(QPolygonF({peak, peak + QPointF(-22, 14), peak + QPointF(-6, 10),
                                 peak + QPointF(8, 16), peak + QPointF(22, 13)}));
    }

    QPainterPath near;
    near.moveTo(0, kHorizon);
    near.cubicTo(120, 160, 200, 200, 300, kHorizon);
    near.cubicTo(420, 190, 520, 160, 640, 200);
    near.lineTo(640, kHorizon);
    near.closeSubpath();
    p.setBrush(mix(QColor(60, 130, 70), QColor(55, 95, 65), cloud));
    p.drawPath(near);
}

void drawValley(QPainter& p, double s, double cloud)
{
    QLinearGradient fields(0, kHorizon, 0, kHeight);
    fields.setColorAt(0, mix(QColor(120, 175, 80), QColor(90, 125, 70), cloud));
    fields.setColorAt(1, mix(QColor(70, 140, 50), QColor(50, 95, 45), cloud));
    p.fillRect(0, kHorizon, kWidth, kHeight - kHorizon, fields);

    // The road, its edges and a centre line whose dashes come towards us.
    p.setPen(Qt::NoPen);
    p.setBrush(mix(QColor(95, 95, 100), QColor(60, 62, 68), cloud));
    p.drawPolygon(QPolygonF({onRoad(0, -1), onRoad(0, 1), onRoad(1, 1), onRoad(1, -1)}));
    p.setPen(QPen(QColor(235, 235, 230), 2));
    p.drawLine(onRoad(0.02, -0.95), onRoad(1, -0.95));
    p.drawLine(onRoad(0.02, 0.95), onRoad(1, 0.95));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(240, 220, 90));
    // Over one cycle each dash advances by a whole spacing. At the wrap dash i stands where dash i
    // - 1 began, so the jump does not show.
    const double travel = SceneCycle(s, 1.5);
    for (int i = 0; i < 10; ++i) {
        // Dashes evenly spaced in distance, so they bunch up towards the horizon.
        const double d0 = 1.0 / (1.0 + (i + 1 - travel) * 0.6);
        // With travel 0 the first dash runs from depth 1 / 1.6 = 0.625 to 1 / 1.36 = 0.735. Late
        // in the cycle its d1 passes 1, and std::min then cuts it off at the foot of the picture.
        const double d1 = 1.0 / (1.0 + (i + 0.6 - travel) * 0.6);
        const double w0 = 0.02;
        p.drawPolygon(QPolygonF({onRoad(d0, -w0), onRoad(d0, w0), onRoad(std::min(d1, 1.0), w0),
                                 onRoad(std::min(d1, 1.0), -w0)}));
    }

    // Poplars along both sides.
    for (int i = 0; i < 7; ++i) {
        const double d = 1.0 / (1.0 + i * 0.9);
        for (const double side : {-1.35, 1.35}) {
            const QPointF foot = onRoad(d, side);
            const double h = 150 * d;
            p.setBrush(QColor(90, 60, 40));
            p.drawRect(QRectF(foot.x() - 2 * d, foot.y() - h * 0.25, 4 * d, h * 0.25));
            p.setBrush(QColor(40, 100, 45));
            // The crown reaches down to 0.2 h and the trunk up to 0.25 h, so no gap shows between
            // them.
            p.drawEllipse(QRectF(foot.x() - 14 * d, foot.y() - h, 28 * d, h * 0.8));
        }
    }
}

// A car seen from behind or from the front at the given depth and lane.
void drawCar(QPainter& p, double depth, double lane, const QColor& body, bool towards, bool lights)
{
    // This point is the middle of the car's lower edge. Width and lane offset both scale with
    // depth, so the car keeps to its lane: at depth 1 and lane 0.5 it covers 40 to 150 of the 190
    // pixels from centre to edge.
    const QPointF at = onRoad(depth, lane);
    const double w = 110 * depth;
    const double h = 55 * depth;
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawRoundedRect(QRectF(at.x() - w / 2, at.y() - h, w, h * 0.7), 4 * depth, 4 * depth);
    p.drawRoundedRect(QRectF(at.x() - w * 0.35, at.y() - h * 1.3, w * 0.7, h * 0.5), 6 * depth,
                      6 * depth);
    p.setBrush(QColor(170, 200, 220));
    p.drawRect(QRectF(at.x() - w * 0.28, at.y() - h * 1.2, w * 0.56, h * 0.32));
    p.setBrush(QColor(20, 20, 20));
    p.drawRect(QRectF(at.x() - w * 0.45, at.y() - h * 0.35, w * 0.14, h * 0.35));
    p.drawRect(QRectF(at.x() + w * 0.31, at.y() - h * 0.35, w * 0.14, h * 0.35));
    const QColor lamp = towards ? QColor(255, 250, 210) : QColor(230, 30, 30);
    p.setBrush(lights ? lamp : lamp.darker(160));
    p.drawEllipse(QRectF(at.x() - w * 0.46, at.y() - h * 0.8, w * 0.14, h * 0.18));
    p.drawEllipse(QRectF(at.x() + w * 0.32, at.y() - h * 0.8, w * 0.14, h * 0.18));
}

void drawTraffic(QPainter& p, double s, bool lights)
{
    struct Car
    {
        double period;
        double offset;
        QColor body;
        bool towards;
    };
    const Car cars[] = {{9, 0, QColor(200, 40, 40), true},
                        {13, 5, QColor(40, 90, 190), false},
                        {11, 7, QColor(240, 200, 40), true},
                        {17, 2, QColor(240, 240, 240), false}};
    // Drawn far to near so the nearer car covers the farther one.
    struct Placed
    {
        double depth;
        const Car* car;
    };
    Placed placed[std::size(cars)];
    for (std::size_t i = 0; i < std::size(cars); ++i) {
        const double c = SceneCycle(s + cars[i].offset, cars[i].period);
        const double along = cars[i].towards ? c : 1 - c;
        // Squaring makes a car crawl near the horizon and rush when close: halfway along gives
        // 0.08 + 0.9 * 0.25 = 0.305. The 0.08 keeps a far car from shrinking to nothing. The
        // pointer refers to the local array, so placed must not outlive it.
        placed[i] = {0.08 + 0.9 * along * along, &cars[i]};
    }
    std::sort(std::begin(placed), std::end(placed),
              [](const Placed& a, const Placed& b) { return a.depth < b.depth; });
    for (const Placed& car : placed)
        drawCar(p, car.depth, car.car->towards ? -0.5 : 0.5, car.car->body, car.car->towards,
                lights);
}

void drawRain(QPainter& p, double s, double cloud)
{
    // Rain starts above 0.75 and is full at 1. A cloud value of 0.875 gives 0.5, hence 110 drops
    // with an alpha of 80.
    const double rain = std::clamp((cloud - 0.75) * 4, 0.0, 1.0);
    if (rain <= 0)
        return;
    p.setPen(QPen(QColor(200, 210, 230, int(160 * rain)), 1.5));
    const int drops = int(220 * rain);
    for (int i = 0; i < drops; ++i) {
        const double x = SceneNoise(i) * (kWidth + 60);
        const double speed = 500 + 200 * SceneNoise(i + 1000);
        const double y = std::fmod(s * speed + SceneNoise(i + 2000) * kHeight, kHeight + 40) - 20;
        p.drawLine(QPointF(x, y), QPointF(x - 5, y + 16));
    }
}

} // namespace

QImage RoadScene::render(const QDateTime& time, quint64 frame)
{
    // The new image holds undefined pixels. The sky and the fields between them fill all of it, so
    // neither may be left out or made smaller.
    QImage picture(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = SceneSeconds(time);
    const double cloud = overcast(s);
    drawSky(p, s, cloud);
    drawMountains(p, cloud);
    drawValley(p, s, cloud);
    // The lights come on at the overcast at which the sun vanishes, before the rain sets in.
    drawTraffic(p, s, cloud > 0.6);
    drawRain(p, s, cloud);
    DrawSceneCaption(p, QStringLiteral("Valley road"), time, frame);
    return picture;
}
