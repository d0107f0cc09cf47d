#include "catalogue/CameraRecord.h"

#include <algorithm>
#include <cstring>

#include <QtEndian>

#include "core/Cp1252.h"

namespace {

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
    return FromCp1252(QByteArray(Chars.data(), std::min<int>(Length, Capacity)));
}

void ShortText::setText(const QString& text)
{
    const QByteArray bytes = ToCp1252(text).left(Capacity);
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

QByteArray TCameraExtension::ToBytes(const TCamera& camera)
{
    const QByteArray small = ToCp1252(camera.SmallStream).left(ShortText::Capacity);
    if (small.isEmpty())
        return {};
    QByteArray bytes(Signature, SignatureSize);
    bytes.append(SmallStreamTag, 4);
    char length[2];
    qToLittleEndian<quint16>(quint16(small.size()), length);
    bytes.append(length, 2);
    bytes += small;
    return bytes;
}

TCameraExtension::TRead TCameraExtension::FromBytes(const QByteArray& bytes, TCamera& camera)
{
    camera.SmallStream.clear();
    if (bytes.isEmpty())
        return TRead::None;
    if (!bytes.startsWith(QByteArray::fromRawData(Signature, SignatureSize)))
        return TRead::Foreign;
    if (bytes.size() > MaxSize)
        return TRead::Refused;
    // Fields of tags this version does not know are passed over; a field cut
    // short, a known one twice or a text too long for a record's field
    // refuses the whole extension.
    QString small;
    bool smallSeen = false;
    qsizetype at = SignatureSize;
    while (at < bytes.size()) {
        if (bytes.size() - at < HeadSize)
            return TRead::Refused;
        const QByteArray tag = bytes.mid(at, 4);
        const qsizetype length = qFromLittleEndian<quint16>(bytes.constData() + at + 4);
        at += HeadSize;
        if (bytes.size() - at < length)
            return TRead::Refused;
        if (tag == QByteArray::fromRawData(SmallStreamTag, 4)) {
            if (smallSeen || length > ShortText::Capacity)
                return TRead::Refused;
            smallSeen = true;
            small = FromCp1252(bytes.mid(at, length));
        }
        at += length;
    }
    camera.SmallStream = small;
    return TRead::Read;
}
