#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "tests/support/RealPeers.h"

// Stream files for live tests, written by ffmpeg, and damaged on purpose.

// An MPEG-TS clip of ffmpeg's moving test picture, 10 frames a second, a
// keyframe (with its parameter sets) every 10 frames.
inline bool EncodeClip(const QString& codec, const QString& path, int frames,
                       const QString& size = QStringLiteral("160x120"))
{
    QStringList encoder{QStringLiteral("-c:v"), codec, QStringLiteral("-preset"),
                        QStringLiteral("ultrafast"), QStringLiteral("-g"), QStringLiteral("10")};
    if (codec == QLatin1String("libx265"))
        encoder << QStringLiteral("-x265-params") << QStringLiteral("keyint=10:log-level=error");
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(FfmpegPeer::binary(),
                 QStringList{"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             QStringLiteral("testsrc2=size=%1:rate=10").arg(size), "-frames:v", QString::number(frames)} +
                     encoder + QStringList{"-pix_fmt", "yuv420p", "-f", "mpegts", path});
    return ffmpeg.waitForFinished(30000) && ffmpeg.exitCode() == 0;
}

// Overwrites the first bytes after the NAL header of the first count NAL
// units that begin with header: a parameter set no decoder can take (an
// H.264 SPS of number 127, an H.265 VPS whose reserved bits are not set;
// ffmpeg decodes none of the frames that need them).
inline int DamageNalUnits(const QString& path, const QByteArray& header, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return 0;
    QByteArray bytes = file.readAll();
    const QByteArray marker = QByteArray("\x00\x00\x01", 3) + header;
    int damaged = 0;
    for (qsizetype at = bytes.indexOf(marker); at >= 0 && damaged < count;
         at = bytes.indexOf(marker, at + 1), ++damaged)
        bytes.replace(at + marker.size(), 6, QByteArray(6, '\x01'));
    file.seek(0);
    file.write(bytes);
    return damaged;
}
