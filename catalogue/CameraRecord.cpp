/*
 * Converts between TCamera and the bytes of a camera file, with TCameraRecord as the step between.
 * Saving runs FromCamera() and then toBytes(); loading runs fromBytes() and then ToCamera().
 * Cutting and code page conversion happen in ShortText, while the byte functions only copy, so
 * both directions must use the same offsets.
 */
#include "catalogue/CameraRecord.h"

#include <algorithm>
#include <cstring>

#include <QtEndian>

#include "core/Cp1252.h"

namespace {

// 201 bytes, so the texts start at 0, 201, 402 and 603 and the rate at 804; its four bytes end the
// record at 808.
constexpr int kTextSize = 1 + ShortText::Capacity;

void putText(char* out, const ShortText& text)
{
    out[0] = static_cast<char>(text.Length);
    std::memcpy(out + 1, text.Chars.data(), ShortText::Capacity);
}

ShortText takeText(const char* in)
{
    ShortText text;
    text.Length = static_cast<quint8>(in[0]);
    std::memcpy(text.Chars.data(), in + 1, ShortText::Capacity);
    return text;
}

} // namespace

QString ShortText::text() const
{
    // A length byte read from a file can be as high as 255; the limit keeps the read inside Chars.
    return FromCp1252(QByteArray(Chars.data(), std::min<int>(Length, Capacity)));
}

void ShortText::setText(const QString& text)
{
    const QByteArray bytes = ToCp1252(text).left(Capacity);
    // Clears what a longer earlier text left behind, since equality and toBytes() take in the
    // filler too.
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
