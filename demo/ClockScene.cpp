/*
 * Paints a landscape with an analogue clock for a given time and frame number, and encodes
 * pictures as JPEG. render() derives everything from its two arguments and keeps no state, so
 * equal arguments describe the same scene. It paints from back to front: sky and sun, land, clock,
 * texts, then the marker row. The helpers share one painter and leave their pen, brush and font
 * set, so each sets what it needs.
 */
#include "demo/ClockScene.h"

#include <cmath>
#include <numbers>

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kHorizon = 330;
constexpr int kTickerCells = 20;

// Position within the current minute, 0 to 1, smooth across seconds.
double minuteFraction(const QTime& t)
{
    // Second 30 gives 0.5; the largest result is 59999 / 60000, so 1 is never reached.
    return (t.second() * 1000 + t.msec()) / 60000.0;
}

void drawSky(QPainter& p, double phase)
{
    // Dawn, noon, dusk and night follow one another once a minute.
    const int hue = int(200 + 160 * phase) % 360;
    // Brightest at second 15 (1.0) and darkest at second 45 (0.0), which keeps the colour values
    // below between 60 and 240.
    const double light = 0.5 + 0.5 * std::sin(phase * 2 * std::numbers::pi);
    QLinearGradient sky(0, 0, 0, kHorizon);
    sky.setColorAt(0, QColor::fromHsv(hue, 200, int(60 + 150 * light)));
    sky.setColorAt(1, QColor::fromHsv((hue + 30) % 360, 120, int(120 + 120 * light)));
    p.fillRect(0, 0, ClockScene::Width, kHorizon, sky);

    // The sun crosses the sky on an arc once a minute.
    const double angle = std::numbers::pi * phase;
    // The arc starts at (40, 290), peaks at (320, 60) at second 30 and comes down on the right.
    // With a radius of 28 the sun stays above the horizon line at 330.
    const QPointF sun(40 + (ClockScene::Width - 80) * phase, kHorizon - 40 - 230 * std::sin(angle));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 210, 90));
    p.drawEllipse(sun, 28, 28);
}

void drawLand(QPainter& p)
{
    p.fillRect(0, kHorizon, ClockScene::Width, ClockScene::Height - kHorizon, QColor(60, 120, 60));
    QPainterPath hills;
    hills.moveTo(0, kHorizon + 20);
    hills.cubicTo(150, kHorizon - 60, 300, kHorizon + 40, 420, kHorizon - 10);
    hills.cubicTo(520, kHorizon - 50, 600, kHorizon, ClockScene::Width, kHorizon - 20);
    // The outline runs down to the bottom corners, so the fill covers the ground below the ridge
    // as well.
    hills.lineTo(ClockScene::Width, ClockScene::Height);
    hills.lineTo(0, ClockScene::Height);
    hills.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 95, 50));
    p.drawPath(hills);
}

// turns counts clockwise from twelve o'clock. The cosine is negated because y grows downwards:
// 0.25 turns points right, to three.
void drawHand(QPainter& p, const QPointF& centre, double turns, double length, qreal width)
{
    const double a = turns * 2 * std::numbers::pi;
    p.setPen(QPen(QColor(30, 30, 40), width, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(centre, centre + QPointF(length * std::sin(a), -length * std::cos(a)));
}

void drawClock(QPainter& p, const QTime& t)
{
    const QPointF centre(ClockScene::Width / 2.0, 190);
    const double radius = 110;
    p.setPen(QPen(QColor(30, 30, 40), 4));
    p.setBrush(QColor(250, 250, 245, 230));
    p.drawEllipse(centre, radius, radius);
    for (int i = 0; i < 12; ++i) {
        // Twelve marks, 30 degrees apart, starting at the top.
        const double a = i * std::numbers::pi / 6;
        const QPointF dir(std::sin(a), -std::cos(a));
        p.drawLine(centre + dir * (radius - 14), centre + dir * (radius - 4));
    }
    const double seconds = t.second() + t.msec() / 1000.0;
    // Each unit carries the fraction of the smaller one, so the hands glide instead of jumping: at
    // 15:30 the hour hand stands at 3.5 / 12 of a turn.
    const double minutes = t.minute() + seconds / 60;
    drawHand(p, centre, (t.hour() % 12 + minutes / 60) / 12, radius * 0.5, 7);
    drawHand(p, centre, minutes / 60, radius * 0.75, 5);
    p.setPen(QPen(QColor(200, 40, 40), 2));
    const double a = seconds / 60 * 2 * std::numbers::pi;
    p.drawLine(centre, centre + QPointF(radius * 0.85 * std::sin(a), -radius * 0.85 * std::cos(a)));
}

void drawCaption(QPainter& p, const QDateTime& time, quint64 frame)
{
    const QRect band(0, ClockScene::Height - 90, ClockScene::Width, 60);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(40);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(band, Qt::AlignCenter, time.toString(QStringLiteral("HH:mm:ss")));

    // The painter holds its own copy of the font, so the changed one has to be set again.
    font.setPixelSize(14);
    font.setBold(false);
    p.setFont(font);
    p.drawText(QRect(10, 8, ClockScene::Width - 20, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Orlumen demo camera"));
    p.drawText(QRect(10, 8, ClockScene::Width - 20, 20), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("frame %1").arg(frame));
}

// A row of cells with one lit per frame; it shows the frames even where no
// font is installed to draw the numbers.
void drawTicker(QPainter& p, quint64 frame)
{
    const int cell = ClockScene::Width / kTickerCells;
    // The remainder is taken before the cast, so even a huge frame number gives a cell from 0 to
    // 19. Frame 43 lights cell 3, and consecutive frames light different cells.
    const int lit = int(frame % kTickerCells);
    for (int i = 0; i < kTickerCells; ++i) {
        const QColor colour = i == lit ? QColor(255, 230, 60) : QColor(25, 60, 30);
        p.fillRect(i * cell + 2, ClockScene::Height - 22, cell - 4, 16, colour);
    }
}

} // namespace

QImage ClockScene::render(const QDateTime& time, quint64 frame)
{
    // A new QImage has undefined pixels. The sky fills rows 0 to 329 and the land the rest, so the
    // two together must cover the whole picture.
    QImage picture(Width, Height, QImage::Format_RGB32);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const QTime t = time.time();
    drawSky(p, minuteFraction(t));
    drawLand(p);
    drawClock(p, t);
    drawCaption(p, time, frame);
    drawTicker(p, frame);
    return picture;
}

QByteArray ClockScene::encodeJpeg(const QImage& picture, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(quality);
    // On failure, anything already written to the buffer is dropped.
    if (!writer.write(picture))
        return {};
    return bytes;
}
