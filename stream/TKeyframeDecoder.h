#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Turns single keyframes of one video stream into JPEG pictures: the decoder
// skips everything but keyframes, each keyframe is decoded on its own, made
// RGB by libswscale in the colours the stream declares, and encoded by
// libjpeg-turbo (quality 85, full colour). Lives on one worker thread.
class TKeyframeDecoder
{
public:
    static constexpr int kJpegQuality = 85;

    TKeyframeDecoder();
    ~TKeyframeDecoder();
    TKeyframeDecoder(const TKeyframeDecoder&) = delete;
    TKeyframeDecoder& operator=(const TKeyframeDecoder&) = delete;

    // Returns an empty text when the stream's codec can be decoded, else why not.
    QString Open(const AVCodecParameters& parameters);

    enum class TOutcome
    {
        Picture,
        NoPicture, // this packet gave no picture; a later keyframe may
        Refused    // the picture is one the program refuses (too large)
    };
    // Decodes one keyframe packet; on Picture, jpeg holds the picture.
    TOutcome Decode(const AVPacket& keyframe, QByteArray* jpeg, QString* error);

private:
    QByteArray Encode(const AVFrame& frame, QString* error);

    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
    SwsContext* m_scale = nullptr;
};
