#pragma once

#include <ctime>

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QStandardPaths>
#include <QStringList>

#include "history/HistoryPaths.h"
#include "picture/JpegCodec.h"
#include "tests/support/Files.h"
#include "tests/support/Process.h"

// Local time an hour or more away from UTC, with summer time, so that a mix-up
// of the kept names (UTC) and what the user sees (local) shows.
inline void UseTestTimeZone()
{
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
}

// A small real JPEG of one colour, with a number drawn in it so no two
// numbers give the same bytes.
inline QByteArray NumberedJpeg(int number, QSize size = {64, 48})
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(QColor::fromHsv((number * 47) % 360, 200, 220));
    {
        QPainter painter(&picture);
        painter.fillRect(QRect(number % size.width(), 0, 2, 2), Qt::black);
    }
    TJPEGSettings settings;
    settings.NumOfColors = TNumOfColors::TrueColor;
    settings.Quality = 90;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EncodeJpeg(picture, {}, settings, buffer, {});
    return buffer.data();
}

// The colour NumberedJpeg fills the picture with.
inline QColor NumberedColour(int number)
{
    return QColor::fromHsv((number * 47) % 360, 200, 220);
}

inline bool Near(QColor a, QColor b, int tolerance = 24)
{
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Puts a picture where the store keeps it, as a store of an earlier run would have.
[[nodiscard]] inline bool PlacePicture(const QString& folder, const QString& key, qint64 utcMsecs,
                                       const QByteArray& bytes)
{
    const QString path = PicturePath(folder, key, utcMsecs);
    return QDir().mkpath(QFileInfo(path).path()) && WriteFile(path, bytes);
}

// Every entry under folder (files and folders), relative, sorted.
inline QStringList EntriesUnder(const QString& folder, QDir::Filters filters = QDir::Files)
{
    QStringList entries;
    QDirIterator it(folder, filters | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.append(QDir(folder).relativeFilePath(it.next()));
    entries.sort();
    return entries;
}

inline QString Md5(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// ffmpeg's own account of the frames in a file, packets copied unchanged: the
// MD5 of each, in order. Empty with a reason in error when ffmpeg fails.
inline QStringList FrameMd5s(const QString& file, QString* error)
{
    const ProcessRun run = RunProcess(
        QStringLiteral("ffmpeg"), {"-v", "error", "-i", file, "-c", "copy", "-f", "framemd5", "-"});
    if (run.exitCode != 0) {
        *error = run.err;
        return {};
    }
    QStringList hashes;
    for (const QString& line : run.out.split(u'\n', Qt::SkipEmptyParts)) {
        if (!line.startsWith(u'#'))
            hashes.append(line.section(u',', -1).trimmed());
    }
    return hashes;
}

// ffprobe's figures of the first video stream: codec, frames decoded, frame rate.
inline QString ProbeVideo(const QString& file)
{
    const ProcessRun run = RunProcess(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,nb_read_frames,r_frame_rate", "-of", "compact=p=0:nk=0", file});
    return run.exitCode == 0 ? run.out.trimmed() : QStringLiteral("ffprobe failed: ") + run.err;
}
