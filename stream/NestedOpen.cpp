/*
 * Stands between libav and the open and close callbacks of a context, so that nested opens get the
 * TLS options and what they open is tracked until closed. Hook() saves the callbacks it replaces,
 * and Open() and Close() pass the work on to them, so it has to run before the demuxer opens
 * anything. BytesRead() and PlaylistTooLarge() read through the tracked raw pointers, so an entry
 * must leave the list before its context is freed.
 */
#include "stream/NestedOpen.h"

#include <algorithm>

#include <QByteArray>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

void NestedOpen::SetTlsOptions(AVDictionary** options, const QString& certificateAuthorities)
{
    av_dict_set(options, "tls_verify", "1", 0);
    if (!certificateAuthorities.isEmpty())
        av_dict_set(options, "ca_file", certificateAuthorities.toUtf8().constData(), 0);
}

TNestedOpens::TNestedOpens(QString certificateAuthorities)
    : m_certificateAuthorities(std::move(certificateAuthorities))
{
}

void TNestedOpens::Hook(AVFormatContext* context)
{
    context->opaque = this;
    // Once per context: a second call would save Open() as its own default, and the next open
    // would recurse without end.
    m_openDefault = context->io_open;
    context->io_open = &TNestedOpens::Open;
    m_closeDefault = context->io_close2;
    context->io_close2 = &TNestedOpens::Close;
}

void TNestedOpens::Watch(AVIOContext* io)
{
    m_opened.push_back({io});
}

void TNestedOpens::Forget(AVIOContext* io)
{
    std::erase_if(m_opened, [io](const TOpened& opened) { return opened.Io == io; });
}

int TNestedOpens::Open(AVFormatContext* context, AVIOContext** io, const char* url, int flags,
                       AVDictionary** options)
{
    auto* self = static_cast<TNestedOpens*>(context->opaque);
    AVDictionary* local = nullptr;
    // With null options from the caller, a local dictionary carries the TLS settings and is freed
    // below; otherwise it stays null and the free does nothing.
    AVDictionary** used = options != nullptr ? options : &local;
    NestedOpen::SetTlsOptions(used, self->m_certificateAuthorities);
    const int result = self->m_openDefault(context, io, url, flags, used);
    av_dict_free(&local);
    if (result < 0 && self->OpenFailed)
        self->OpenFailed();
    if (result >= 0 && *io != nullptr)
        self->Watch(*io);
    return result;
}

int TNestedOpens::Close(AVFormatContext* context, AVIOContext* io)
{
    auto* self = static_cast<TNestedOpens*>(context->opaque);
    // Before the close, which frees io; BytesRead() would otherwise follow a dangling pointer.
    self->Forget(io);
    return self->m_closeDefault(context, io);
}

qint64 TNestedOpens::BytesRead() const
{
    qint64 read = 0;
    for (const TOpened& opened : m_opened)
        read += opened.Io->bytes_read;
    return read;
}

bool TNestedOpens::PlaylistTooLarge()
{
    for (TOpened& opened : m_opened) {
        const AVIOContext* io = opened.Io;
        // Judged once, since later reads overwrite the buffer. 16 bytes are enough: without a
        // 3-byte UTF-8 mark 13 remain, and the tag needs 7.
        if (!opened.Known && io->bytes_read > 0) {
            // Still the first bytes of the answer: a playlist begins so.
            QByteArray start(reinterpret_cast<const char*>(io->buffer),
                             int(std::min<qint64>(io->buf_end - io->buffer, 16)));
            if (start.startsWith("\xEF\xBB\xBF"))
                start.remove(0, 3);
            opened.Known = true;
            opened.Playlist = start.startsWith("#EXTM3U");
        }
        if (opened.Playlist && io->bytes_read > NestedOpen::kMaxPlaylistBytes)
            m_oversized = true;
    }
    return m_oversized;
}
