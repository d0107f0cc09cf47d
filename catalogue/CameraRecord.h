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

// What a camera file may hold after its record, where older readers stop:
// the signature, then fields of a 4-letter tag, a 16-bit little-endian length
// and that many bytes. A camera with nothing to add there has no extension,
// so its file stays the 824 bytes it always was.
struct TCameraExtension
{
    static constexpr char Signature[] = "ORLUMEN\x01";
    static constexpr int SignatureSize = 8;
    // The small stream's address, in Windows-1252 like the record's texts.
    static constexpr char SmallStreamTag[] = "SMAL";
    // The PTZ service address and profile token, UTF-8, each at most
    // PtzTextSize bytes; a camera has both or neither.
    static constexpr char PtzServiceTag[] = "PTZS";
    static constexpr char PtzProfileTag[] = "PTZP";
    static constexpr int PtzTextSize = 1024;
    static constexpr int HeadSize = 6;
    // Whatever a reader takes in at most; more is refused whole.
    static constexpr int MaxSize = 4096;

    enum class TRead
    {
        None,    // nothing after the record
        Read,    // an extension, read
        Foreign, // bytes that are no extension of ours: ignored, as always
        Refused  // an extension too long or malformed: ignored whole
    };

    // The bytes after the record for the camera; empty when it has nothing to add.
    static QByteArray ToBytes(const TCamera& camera);
    // Reads the bytes after the record into camera's extra fields, which are
    // left empty unless the result is Read. bytes may be longer than MaxSize
    // (then it is refused).
    static TRead FromBytes(const QByteArray& bytes, TCamera& camera);
};
