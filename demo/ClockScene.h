#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QImage>

// The demo camera's view: a landscape whose sky and sun follow the seconds,
// with a clock in front. The frame number is drawn too, and shown as a moving
// marker, so two pictures taken within the same second still differ.
class ClockScene
{
public:
    static constexpr int Width = 640;
    static constexpr int Height = 480;

    static QImage render(const QDateTime& time, quint64 frame);
    // JPEG bytes of the picture; empty when the encoder fails.
    static QByteArray encodeJpeg(const QImage& picture, int quality = 85);
};
