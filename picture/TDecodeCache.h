#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

#include "picture/JpegCodec.h"
#include "picture/TJPEGSettings.h"

// The outcome of the last decode, shared by the views that are handed the same
// buffers. The main window loads every fetched picture into the shown view and
// then into the hidden one; the second load takes the first one's outcome
// instead of running the two-pass quantiser again.
class TDecodeCache
{
public:
    struct Entry
    {
        QByteArray bytes;
        TJPEGSettings settings;
        TDecodedPicture decoded;
        QString error; // empty when the decode succeeded
        int progressEvents = 0;
    };

    // The last outcome if it came from these very bytes and settings.
    const Entry* Find(const QByteArray& bytes, const TJPEGSettings& settings) const;
    void Store(Entry entry);
    void Clear();

private:
    std::optional<Entry> m_last;
};
