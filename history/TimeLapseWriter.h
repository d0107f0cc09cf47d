#pragma once

#include <atomic>
#include <functional>

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

// What writing a time-lapse came to.
struct TTimeLapseOutcome
{
    qsizetype Frames = 0;  // pictures written
    qsizetype Skipped = 0; // files gone, too big or holding no JPEG
    bool Cancelled = false;
};

// Called after each picture with how many are done of how many.
using TTimeLapseProgress = std::function<void(qsizetype done, qsizetype total)>;

// The frame rates the look-back window offers.
inline constexpr int kTimeLapseRates[] = {10, 25, 30, 60};
// A kept picture bigger than this is skipped rather than read.
inline constexpr qint64 kMaxFrameBytes = 64 * 1024 * 1024;

// The picture size a JPEG declares in its frame header; invalid when the
// bytes hold no JPEG frame header before the picture data.
QSize JpegFrameSize(const QByteArray& jpeg);

// Writes the JPEG files, in the order given, as the frames of a Matroska file
// at fps frames a second, their bytes copied unchanged (MJPEG, no
// re-encoding). The file appears at out only when complete: a failure or a
// cancel (cancel becoming true) leaves nothing there and an older file as it
// was. Throws ETimeLapseError when no picture can be read or the file cannot
// be written.
TTimeLapseOutcome WriteTimeLapse(const QStringList& pictures, const QString& out, int fps,
                                 const TTimeLapseProgress& progress = {},
                                 const std::atomic<bool>* cancel = nullptr);
