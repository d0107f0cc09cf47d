/*
 * Maps request paths to the functions that paint the demo scenes, and offers helpers for timing,
 * repeatable variation and captions. The scene table is constant and lives as long as the program,
 * so the span and pointers handed out stay valid.
 */
#include "demo/DemoScenes.h"

#include <cmath>

#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QPainter>

#include "demo/ClockScene.h"
#include "demo/HarbourScene.h"
#include "demo/RoadScene.h"
#include "demo/SkiLiftScene.h"

namespace {

constexpr DemoScene kScenes[] = {
    {"/clock.jpg", "Clock", &ClockScene::render},
    {"/harbour.jpg", "Harbour", &HarbourScene::render},
    {"/road.jpg", "Valley road", &RoadScene::render},
    {"/skilift.jpg", "Ski lift", &SkiLiftScene::render},
};

} // namespace

std::span<const DemoScene> DemoScenes()
{
    return kScenes;
}

// The whole path must match, including case; an unknown path gives null.
const DemoScene* FindDemoScene(QByteArrayView path)
{
    for (const DemoScene& scene : kScenes) {
        if (path == QByteArrayView(scene.path))
            return &scene;
    }
    return nullptr;
}

double SceneSeconds(const QDateTime& time)
{
    constexpr qint64 kDayMs = 24 * 60 * 60 * 1000;
    qint64 ms = time.toMSecsSinceEpoch() % kDayMs;
    // The remainder is negative for times before 1970: -1 ms becomes 86399.999 s. The result thus
    // lies from 0 up to, but not including, 86400.
    if (ms < 0)
        ms += kDayMs;
    return ms / 1000.0;
}

// Position within a repeating period: 25 s with a period of 10 gives 0.5. The period must not be
// zero.
double SceneCycle(double seconds, double period)
{
    return std::fmod(seconds, period) / period;
}

double SceneNoise(int index)
{
    // Unsigned arithmetic wraps by definition, so an index gives the same value on every call. The
    // low 24 bits are scaled to 0 up to, but not including, 1.
    quint32 x = quint32(index) * 2654435761u + 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return (x & 0xFFFFFF) / double(0x1000000);
}

void DrawSceneCaption(QPainter& p, const QString& place, const QDateTime& time, quint64 frame)
{
    // Sizes come from the painted device, so the strip fits any picture. It darkens what is
    // already there, so the scene has to be painted first.
    const int width = p.device()->width();
    const int height = p.device()->height();
    const QRect band(0, height - 34, width, 34);
    p.fillRect(band, QColor(0, 0, 0, 140));

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(20);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(band.adjusted(12, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter, place);
    p.drawText(band.adjusted(12, 0, -12, 0), Qt::AlignRight | Qt::AlignVCenter,
               time.toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss")));

    font.setPixelSize(13);
    font.setBold(false);
    p.setFont(font);
    p.drawText(QRect(10, 6, width - 20, 18), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("frame %1").arg(frame));
}
