/*
 * Turns a camera title into a history key, scans that key's pictures, narrows their times to the
 * requested range and hands the file paths to the time-lapse writer. A step that leaves nothing to
 * export returns a failed report at once, so the later ones can count on a usable key and at least
 * one picture. Only the times are carried on from the scan; each path is rebuilt from folder, key
 * and time.
 */
#include "history/CommandLineExport.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QDir>
#include <QLocale>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "history/HistoryPaths.h"
#include "history/HistoryScan.h"
#include "history/PictureIndex.h"
#include "history/TimeLapseWriter.h"

namespace {

// The first camera whose title matches wins when several share one. Trailing blanks are ignored on
// both sides, but case counts.
QString KeyOf(const TTimeLapseRequest& request)
{
    const QString wanted = TrimRight(request.Title);
    // A camera folder that cannot be read leaves the title to name the key.
    const TLoadedCameras loaded = LoadAllCameras(request.CamsFolder);
    for (const TCameraEntry& entry : loaded.Cameras) {
        if (TrimRight(entry.Camera.CameraTitle) == wanted)
            return HistoryKeyFor(entry.FileName);
    }
    return HistoryKeyForTitle(request.Title);
}

QString Shown(const QDateTime& time)
{
    return time.toLocalTime().toString(Qt::ISODate);
}

} // namespace

TTimeLapseReport ExportTimeLapse(const TTimeLapseRequest& request)
{
    // What libav and x264 tell on their own stays off the terminal; the
    // failures come back as the program's own message.
    av_log_set_level(AV_LOG_ERROR);
    const QString key = KeyOf(request);
    if (key.isEmpty())
        return {false,
                QStringLiteral("\"%1\" cannot name a camera's pictures.").arg(request.Title)};
    const std::vector<TKeptPicture> kept = ScanCameraHistory(request.HistoryFolder, key);
    if (kept.empty())
        return {false, QStringLiteral("No pictures of \"%1\" are kept in %2.")
                           .arg(request.Title, QDir::toNativeSeparators(request.HistoryFolder))};

    TPictureTimes times;
    times.reserve(qsizetype(kept.size()));
    for (const TKeptPicture& picture : kept)
        times.append(picture.Time);
    // An open end takes the first or last kept time; the scan returns them sorted and the list is
    // not empty here, so both exist.
    const qint64 from = request.From.isValid() ? request.From.toMSecsSinceEpoch() : times.first();
    const qint64 to = request.To.isValid() ? request.To.toMSecsSinceEpoch() : times.last();
    // An end before the first picture is as wrong as a start after the end.
    if (!request.From.isValid() && to < from)
        return {false, QStringLiteral("--to is earlier than the first picture of \"%1\", %2.")
                           .arg(request.Title, Shown(QDateTime::fromMSecsSinceEpoch(from)))};
    // The indices are half-open: 3 and 7 would mean pictures 3 to 6, four paths, and equal indices
    // mean none.
    const auto [first, end] = PicturesBetween(times, from, to);
    if (first == end)
        return {false, QStringLiteral("No pictures of \"%1\" are kept from %2 to %3.")
                           .arg(request.Title, Shown(QDateTime::fromMSecsSinceEpoch(from)),
                                Shown(QDateTime::fromMSecsSinceEpoch(to)))};

    QStringList pictures;
    pictures.reserve(end - first);
    for (qsizetype i = first; i < end; ++i)
        pictures.append(PicturePath(request.HistoryFolder, key, times.at(i)));
    // Only the writer runs inside the try; its exception text becomes the report's message.
    try {
        const TTimeLapseOutcome outcome = WriteTimeLapse(pictures, request.File, request.Fps);
        QString message = QStringLiteral("Wrote %1 pictures to %2.")
                              .arg(outcome.Frames)
                              .arg(QDir::toNativeSeparators(request.File));
        if (outcome.Skipped > 0)
            message += u' ' + SkippedSummary(outcome);
        return {true, message};
    } catch (const std::exception& error) {
        return {false, QString::fromUtf8(error.what())};
    }
}
