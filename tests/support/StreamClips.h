#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "tests/support/RealPeers.h"
#include "tests/support/ScriptedServer.h"

// Stream files for live tests, written by ffmpeg, and damaged on purpose;
// scripted servers that send a stream no camera would.

// An MPEG-TS clip of ffmpeg's moving test picture, 40 frames a second (a
// played clip is shown at its own pace: a test waits a quarter of a second
// for 10 frames), a keyframe (with its parameter sets) every 10 frames.
inline bool EncodeClip(const QString& codec, const QString& path, int frames,
                       const QString& size = QStringLiteral("160x120"))
{
    QStringList encoder{QStringLiteral("-c:v"),    codec,
                        QStringLiteral("-preset"), QStringLiteral("ultrafast"),
                        QStringLiteral("-g"),      QStringLiteral("10")};
    if (codec == QLatin1String("libx265"))
        encoder << QStringLiteral("-x265-params") << QStringLiteral("keyint=10:log-level=error");
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(FfmpegPeer::binary(),
                 QStringList{"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             QStringLiteral("testsrc2=size=%1:rate=40").arg(size), "-frames:v",
                             QString::number(frames)} +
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

// An RTSP camera (H.264, RTP interleaved over TCP) whose first frame never
// ends: after PLAY, one FU-A start fragment of an IDR slice, then its
// continuations without end, none with the end bit. Their sequence numbers
// go round 64 at a time, which RTP takes as packets a little out of order.
// Each fragment carries payload bytes of 0xAA (no start code).
inline ScriptedServer::Script EndlessRtspFrame(int payload = 1400)
{
    const QByteArray sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nc=IN IP4 0.0.0.0\r\n"
                           "t=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                           "a=control:track1\r\n";
    const QList<QByteArray> answers{
        "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n",
        "RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: " +
            QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp,
        "RTSP/1.0 200 OK\r\nSession: 12345678\r\nTransport: RTP/AVP/TCP;unicast;"
        "interleaved=0-1\r\n\r\n"};
    const auto fragment = [payload](quint16 sequence, bool start) {
        QByteArray rtp;
        rtp += char(0x80);
        rtp += char(96);
        rtp += char(sequence >> 8);
        rtp += char(sequence & 0xFF);
        rtp += QByteArray("\x00\x00\x10\x00\x12\x34\x56\x78", 8);
        rtp += char(0x7C);                // FU-A, NRI 3
        rtp += char(start ? 0x85 : 0x05); // an IDR slice; start bit only first
        rtp += QByteArray(payload, char(0xAA));
        QByteArray framed("$\x00", 2);
        framed += char(rtp.size() >> 8);
        framed += char(rtp.size() & 0xFF);
        return framed + rtp;
    };
    QByteArray round;
    for (int sequence = 1; sequence <= 64; ++sequence)
        round += fragment(quint16(sequence), false);
    ScriptedServer::Script script;
    for (int i = 0; i < answers.size(); ++i) {
        script.append(ScriptedServer::waitRequest(i + 1));
        script.append(ScriptedServer::send(answers.at(i)));
    }
    script.append(ScriptedServer::waitRequest(4));
    script.append(ScriptedServer::send(
        "RTSP/1.0 200 OK\r\nSession: 12345678\r\nRange: npt=0.000-\r\n\r\n" + fragment(0, true)));
    script.append(ScriptedServer::stream(round));
    return script;
}

// A motion JPEG camera whose first part never ends: no length, and no
// boundary after it.
inline ScriptedServer::Script EndlessMjpegPart()
{
    return {ScriptedServer::waitRequest(),
            ScriptedServer::send("HTTP/1.0 200 OK\r\n"
                                 "Content-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n"
                                 "--frame\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8"),
            ScriptedServer::stream(QByteArray(64 * 1024, char(0xAA)))};
}
