#pragma once

#include <array>

#include <QByteArray>
#include <QMetaType>
#include <QString>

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

// The 808-byte camera record, the same bytes in memory and in camera files.
struct TCamera
{
    static constexpr int RecordSize = 808;

    ShortText CameraTitle;
    ShortText ImageAddress;
    ShortText HomepageAddress;
    ShortText GroupName;
    qint32 RefreshRate = 0;

    // Little-endian; filler bytes are written as they are held.
    QByteArray toBytes() const;
    // Reads RecordSize bytes from p; filler is kept verbatim.
    static TCamera fromBytes(const char* p);

    friend bool operator==(const TCamera&, const TCamera&) = default;
};

Q_DECLARE_METATYPE(TCamera)

// Removes trailing characters whose code is below 33 (blanks, controls).
QString TrimRight(const QString& text);
// Lower case for group names: only A to Z have a lower-case form.
QString LowerAZ(const QString& text);
