#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

// A picture that could not go into the time-lapse, and why.
struct TSkippedPicture
{
    QString File;
    QString Reason; // "gone", "empty", "not a JPEG", "cut short", "too big", "cannot be decoded"
};

// What writing a time-lapse came to.
struct TTimeLapseOutcome
{
    qsizetype Frames = 0; // pictures written
    qsizetype Skipped = 0;
    QList<TSkippedPicture> SkippedPictures; // the first few of them
    QSize Size;                             // of the video's frames
    bool Cancelled = false;
};

// Called after each picture with how many are done of how many.
using TTimeLapseProgress = std::function<void(qsizetype done, qsizetype total)>;

// The frame rates the look-back window offers.
inline constexpr int kTimeLapseRates[] = {10, 25, 30, 60};
// A kept picture bigger than this is skipped rather than read.
inline constexpr qint64 kMaxFrameBytes = 64 * 1024 * 1024;
// At most this many skipped pictures are named; the rest are counted.
inline constexpr qsizetype kNamedSkips = 10;

// The kinds of file a time-lapse is written as, told by the file's extension.
enum class TTimeLapseFormat
{
    // H.264 (libx264 through libavcodec), yuv420p, the index first: plays on
    // phones and in browsers.
    Mp4,
    // The kept JPEGs copied unchanged (MJPEG): nothing lost, large.
    Matroska,
};
std::optional<TTimeLapseFormat> TimeLapseFormatFor(const QString& file);
// "MP4 (H.264) (.mp4) or Matroska MJPEG (.mkv)".
QString OfferedTimeLapseFormats();

// The H.264 encoder's constant rate factor (x264's scale; 23 is its default).
inline constexpr int kTimeLapseCrf = 23;

// The picture size a JPEG declares in its frame header; invalid when the
// bytes hold no JPEG frame header before the picture data.
QSize JpegFrameSize(const QByteArray& jpeg);

// "written; 2 pictures could not go in: a.jpg (cut short), b.jpg (empty)."
// ending; empty when none was skipped.
QString SkippedSummary(const TTimeLapseOutcome& outcome);

// Writes the JPEG files, in the order given, as the frames of a time-lapse
// at fps frames a second, in the format out's extension asks for: .mkv their
// bytes copied unchanged, .mp4 encoded as H.264. The frames take the largest
// width and the largest height of the pictures (even, for MP4, where a smaller
// picture is scaled to fit and centred). A picture that is gone, empty, no
// JPEG or cut short is skipped, counted and named, never written as a broken
// frame. With stampTimes (UTC ms, one per picture) an MP4's frames show the
// picture's local time in their lower right corner.
//
// The file appears at out only when complete: a failure or a cancel (cancel
// becoming true) leaves nothing there and an older file as it was. Throws
// ETimeLapseError when no picture can be used, the extension is not offered
// or the file cannot be written.
TTimeLapseOutcome WriteTimeLapse(const QStringList& pictures, const QString& out, int fps,
                                 const TTimeLapseProgress& progress = {},
                                 const std::atomic<bool>* cancel = nullptr,
                                 const QList<qint64>& stampTimes = {});
