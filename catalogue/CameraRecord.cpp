#include "catalogue/CameraRecord.h"

#include <algorithm>
#include <cstring>

#include <QList>
#include <QtEndian>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80-0x9F. The five bytes the code
// page leaves undefined map to the C1 controls of the same value, as Windows
// does, so every byte survives a round trip.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t decodeByte(unsigned char byte)
{
    if (byte >= 0x80 && byte <= 0x9F)
        return kHighControls[byte - 0x80];
    return byte;
}

char encodeChar(char32_t code)
{
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF))
        return static_cast<char>(code);
    for (int i = 0; i < 32; ++i) {
        if (kHighControls[i] == code)
            return static_cast<char>(0x80 + i);
    }
    return '?';
}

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
    const int length = std::min<int>(Length, Capacity);
    QString result(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        result[i] = QChar(decodeByte(static_cast<unsigned char>(Chars[i])));
    return result;
}

void ShortText::setText(const QString& text)
{
    Chars.fill(0);
    int length = 0;
    for (const char32_t code : text.toUcs4()) {
        if (length == Capacity)
            break;
        Chars[length++] = encodeChar(code);
    }
    Length = static_cast<quint8>(length);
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
