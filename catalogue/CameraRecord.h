#pragma once

#include <array>

#include <QByteArray>
#include <QString>

#include "catalogue/Camera.h"

// A fixed-width text of a camera record: a length byte and 200 single-byte
// characters in Windows-1252, so files written on Windows read the same.
struct ShortText
{
    static constexpr int Capacity = 200;

    quint8 Length = 0;
    std::array<char, Capacity> Chars{};

    // At most the first 200 characters, whatever the length byte claims.
    QString text() const;
    // Cuts to 200 characters and clears the filler; a character the code
    // page cannot hold is stored as '?'.
    void setText(const QString& text);

    bool operator==(const ShortText&) const = default;
};

// The 808-byte camera record as camera files hold it: four texts, then the
// refresh rate, little-endian. A record read from a file keeps its filler
// bytes as they were; a record made from a camera has zero filler.
struct TCameraRecord
{
    static constexpr int RecordSize = 808;

    ShortText CameraTitle;
    ShortText ImageAddress;
    ShortText HomepageAddress;
    ShortText GroupName;
    qint32 RefreshRate = 0;

    static TCameraRecord FromCamera(const TCamera& camera);
    TCamera ToCamera() const;

    QByteArray toBytes() const;
    // Reads RecordSize bytes from p.
    static TCameraRecord fromBytes(const char* p);

    friend bool operator==(const TCameraRecord&, const TCameraRecord&) = default;
};
