#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include <QString>
#include <QtGlobal>

struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;

// What an HLS stream may reach and hold, the same for both kinds of session.
namespace NestedOpen {

// A playlist may name any address; it may not make us read a file.
inline constexpr char kHlsProtocols[] = "http,https,tls,tcp,crypto";
// libav's HLS keeps every entry of a playlist, some twenty times the
// playlist's size in memory; real playlists are a few kilobytes, a long
// recording's a megabyte.
inline constexpr qint64 kMaxPlaylistBytes = 4 << 20;

// Peers' certificates are checked: against the authorities in the given PEM
// file, or the system's store when it is empty.
void SetTlsOptions(AVDictionary** options, const QString& certificateAuthorities);

} // namespace NestedOpen

// What libav's HLS demuxer opens by itself (playlists reloaded, segments),
// with options of its own rather than the caller's: each gets its
// certificates checked here, and each is known until closed, so that a
// playlist growing past its bound is seen from the interrupt.
class TNestedOpens
{
public:
    explicit TNestedOpens(QString certificateAuthorities);
    TNestedOpens(const TNestedOpens&) = delete;
    TNestedOpens& operator=(const TNestedOpens&) = delete;

    // Routes the context's nested opens and closes through this; takes the
    // context's opaque.
    void Hook(AVFormatContext* context);
    // One opened by the session itself, watched as well (a first playlist).
    void Watch(AVIOContext* io);
    void Forget(AVIOContext* io);
    void Clear() { m_opened.clear(); }
    // What the ones open now have read.
    qint64 BytesRead() const;

    // Whether a playlist being read has grown past its bound; asked from the
    // interrupt, on the session's thread. Once true it stays true.
    bool PlaylistTooLarge();
    bool Oversized() const { return m_oversized; }
    void SetOversized() { m_oversized = true; }

    // Called on the session's thread when a nested open failed.
    std::function<void()> OpenFailed;

private:
    static int Open(AVFormatContext* context, AVIOContext** io, const char* url, int flags,
                    AVDictionary** options);
    static int Close(AVFormatContext* context, AVIOContext* io);

    struct TOpened
    {
        AVIOContext* Io = nullptr;
        bool Known = false;
        bool Playlist = false;
    };

    const QString m_certificateAuthorities;
    int (*m_openDefault)(AVFormatContext*, AVIOContext**, const char*, int,
                         AVDictionary**) = nullptr;
    int (*m_closeDefault)(AVFormatContext*, AVIOContext*) = nullptr;
    std::vector<TOpened> m_opened;
    std::atomic<bool> m_oversized{false};
};
