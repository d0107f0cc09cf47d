/*
 * Turns a TCamera into the bytes that follow a camera file's signature, and back. Saving joins a
 * fixed-size record, built by FromCamera and toBytes, with the optional tagged fields of ToBytes.
 * Loading runs the other way: fromBytes and ToCamera give a camera, then FromBytes fills the extra
 * fields of that same camera, so the record has to be converted first. Nothing is kept between
 * calls.
 */
#include "catalogue/CameraRecord.h"

#include <algorithm>
#include <cstring>

#include <QtEndian>

#include "core/Cp1252.h"

namespace {

// The length byte and 200 characters make 201 bytes, so the texts start at 0, 201, 402 and 603 and
// the refresh rate at 804, which ends the record at 808.
constexpr int kTextSize = 1 + ShortText::Capacity;

void putText(char* out, const ShortText& text)
{
    out[0] = static_cast<char>(text.Length);
    // All 200 bytes go out, filler included, so a record read from a file is written back byte for
    // byte.
    std::memcpy(out + 1, text.Chars.data(), ShortText::Capacity);
}

ShortText takeText(const char* in)
{
    ShortText text;
    // The length is kept as read, even above 200; text() limits it when the characters are used.
    text.Length = static_cast<quint8>(in[0]);
    std::memcpy(text.Chars.data(), in + 1, ShortText::Capacity);
    return text;
}

} // namespace

QString ShortText::text() const
{
    return FromCp1252(QByteArray(Chars.data(), std::min<int>(Length, Capacity)));
}

void ShortText::setText(const QString& text)
{
    // The cut comes after the conversion, so it counts stored bytes.
    const QByteArray bytes = ToCp1252(text).left(Capacity);
    // Without this a shorter text would leave the tail of the longer one in the filler, which both
    // the file and operator== take in.
    Chars.fill(0);
    std::memcpy(Chars.data(), bytes.constData(), size_t(bytes.size()));
    Length = static_cast<quint8>(bytes.size());
}

QByteArray TCameraRecord::toBytes() const
{
    QByteArray bytes(RecordSize, '\0');
    char* p = bytes.data();
    putText(p, CameraTitle);
    putText(p + kTextSize, ImageAddress);
    putText(p + 2 * kTextSize, HomepageAddress);
    putText(p + 3 * kTextSize, GroupName);
    qToLittleEndian<qint32>(RefreshRate, p + 4 * kTextSize);
    return bytes;
}

TCameraRecord TCameraRecord::fromBytes(const char* p)
{
    TCameraRecord camera;
    camera.CameraTitle = takeText(p);
    camera.ImageAddress = takeText(p + kTextSize);
    camera.HomepageAddress = takeText(p + 2 * kTextSize);
    camera.GroupName = takeText(p + 3 * kTextSize);
    camera.RefreshRate = qFromLittleEndian<qint32>(p + 4 * kTextSize);
    return camera;
}

TCameraRecord TCameraRecord::FromCamera(const TCamera& camera)
{
    TCameraRecord record;
    record.CameraTitle.setText(camera.CameraTitle);
    record.ImageAddress.setText(camera.ImageAddress);
    record.HomepageAddress.setText(camera.HomepageAddress);
    record.GroupName.setText(camera.GroupName);
    record.RefreshRate = camera.RefreshRate;
    return record;
}

TCamera TCameraRecord::ToCamera() const
{
    return {CameraTitle.text(), ImageAddress.text(), HomepageAddress.text(), GroupName.text(),
            RefreshRate};
}

namespace {

// The length field has 16 bits; callers keep values within 200 or 1024 bytes. A 3-byte value takes
// 4 + 2 + 3 = 9 bytes.
void AppendField(QByteArray& bytes, const char* tag, const QByteArray& value)
{
    bytes.append(tag, 4);
    char length[2];
    qToLittleEndian<quint16>(quint16(value.size()), length);
    bytes.append(length, 2);
    bytes += value;
}

} // namespace

QByteArray TCameraExtension::ToBytes(const TCamera& camera)
{
    const QByteArray small = ToCp1252(camera.SmallStream).left(ShortText::Capacity);
    const QByteArray service = camera.PtzService.toUtf8();
    const QByteArray profile = camera.PtzProfile.toUtf8();
    // A PTZ pair that a reader would refuse is not written: the camera is
    // kept, without steering, rather than its whole extension lost.
    const bool ptz =
        camera.HasPtz() && service.size() <= PtzTextSize && profile.size() <= PtzTextSize;
    if (small.isEmpty() && !ptz)
        return {};
    // The longest result is 8 + 206 + 2 * 1030 = 2274 bytes, well within the MaxSize a reader
    // accepts.
    QByteArray bytes(Signature, SignatureSize);
    if (!small.isEmpty())
        AppendField(bytes, SmallStreamTag, small);
    if (ptz) {
        AppendField(bytes, PtzServiceTag, service);
        AppendField(bytes, PtzProfileTag, profile);
    }
    return bytes;
}

TCameraExtension::TRead TCameraExtension::FromBytes(const QByteArray& bytes, TCamera& camera)
{
    // Cleared first and set only after the whole loop has passed, so every early return leaves the
    // extra fields empty.
    camera.SmallStream.clear();
    camera.PtzService.clear();
    camera.PtzProfile.clear();
    if (bytes.isEmpty())
        return TRead::None;
    if (!bytes.startsWith(QByteArray::fromRawData(Signature, SignatureSize)))
        return TRead::Foreign;
    if (bytes.size() > MaxSize)
        return TRead::Refused;
    // Fields of tags this version does not know are passed over; a field cut
    // short, a known one twice or a text too long for its field refuses the
    // whole extension.
    struct TField
    {
        const char* Tag;
        int Capacity;
        bool Cp1252;
        QString Text;
        // Kept apart from Text because a field of length 0 leaves Text empty, and its repeat must
        // still be refused.
        bool Seen = false;
    };
    TField fields[] = {{SmallStreamTag, ShortText::Capacity, true, {}},
                       {PtzServiceTag, PtzTextSize, false, {}},
                       {PtzProfileTag, PtzTextSize, false, {}}};
    qsizetype at = SignatureSize;
    while (at < bytes.size()) {
        if (bytes.size() - at < HeadSize)
            return TRead::Refused;
        const QByteArray tag = bytes.mid(at, 4);
        const qsizetype length = qFromLittleEndian<quint16>(bytes.constData() + at + 4);
        at += HeadSize;
        // The length comes from the file and may be up to 65535, so it is checked against what is
        // left before any value is taken.
        if (bytes.size() - at < length)
            return TRead::Refused;
        for (TField& field : fields) {
            if (tag != QByteArray::fromRawData(field.Tag, 4))
                continue;
            if (field.Seen || length > field.Capacity)
                return TRead::Refused;
            field.Seen = true;
            const QByteArray value = bytes.mid(at, length);
            field.Text = field.Cp1252 ? FromCp1252(value) : QString::fromUtf8(value);
            // Bytes that are no UTF-8 would be written back as other bytes.
            if (!field.Cp1252 && field.Text.toUtf8() != value)
                return TRead::Refused;
        }
        // Also steps over a field whose tag matched none of the three.
        at += length;
    }
    camera.SmallStream = fields[0].Text;
    // Half a PTZ pair steers nothing.
    if (!fields[1].Text.isEmpty() && !fields[2].Text.isEmpty()) {
        camera.PtzService = fields[1].Text;
        camera.PtzProfile = fields[2].Text;
    }
    return TRead::Read;
}
