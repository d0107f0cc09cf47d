#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

struct DemoScene;

// A live HLS stream of one scene, as a streaming camera publishes it: the
// scene drawn five times a second, encoded as H.264 (a keyframe every
// second) into two-second MPEG-TS segments, with a rolling playlist of the
// newest three. It is encoded on a thread of its own, only while someone
// watches: the first request starts it, and half a minute without one stops it.
class DemoStream : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFramesPerSecond = 5;
    static constexpr int kFramesPerSegment = 2 * kFramesPerSecond;
    static constexpr int kListedSegments = 3;
    // Where the demo camera serves it; the segments are beside it
    // (/harbour-12.ts).
    static constexpr char kPlaylistPath[] = "/harbour.m3u8";
    static constexpr char kScenePath[] = "/harbour.jpg";

    explicit DemoStream(const DemoScene& scene, QObject* parent = nullptr);
    // Stops the encoding; waits at most a frame's time for it.
    ~DemoStream() override;

    // Whether this system's libavcodec has an H.264 encoder.
    static bool Available();

    // The playlist, or an empty text while the first segment is being made;
    // SegmentReady() follows then. Starts the encoding when it is stopped.
    QByteArray Playlist();
    // Segment number sequence, or an empty array when it is no longer kept.
    QByteArray Segment(quint64 sequence);
    // The segment's file name in the playlist, and the number of the segment
    // a path names.
    static QByteArray SegmentName(quint64 sequence);
    static std::optional<quint64> SegmentOf(QByteArrayView path);
    // Why the encoding stopped on its own; empty while it runs or is idle.
    QString Failure() const;

Q_SIGNALS:
    // A segment was added (emitted from the encoding thread).
    void SegmentReady();

private:
    struct StoredSegment
    {
        quint64 Sequence = 0;
        QByteArray Bytes;
    };

    void Encode();
    void Publish(QByteArray bytes);
    void Fail(const QString& why);

    const DemoScene& m_scene;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<StoredSegment> m_segments;
    quint64 m_nextSequence = 0;
    std::chrono::steady_clock::time_point m_lastRequest;
    bool m_running = false;
    bool m_stopping = false;
    QString m_failure;
    std::thread m_thread;
};
