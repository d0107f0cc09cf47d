// Decodes arbitrary bytes through the codec the picture view uses, with the
// program's settings and then with others chosen by the last byte, and encodes
// what decoded. Links no widgets.
#include <cstdint>
#include <cstdlib>

#include <QBuffer>
#include <QByteArray>

#include "core/Exception.h"
#include "picture/JpegCodec.h"

namespace {

TJPEGSettings ChooseSettings(uint8_t choice)
{
    TJPEGSettings s;
    s.NumOfColors = static_cast<TNumOfColors>(choice % 3);
    s.DCTMethod = static_cast<TDCTMethod>(choice / 3 % 3);
    s.Dither = static_cast<TDither>(choice / 9 % 3);
    s.FastProcessing = choice & 0x20;
    s.GrayScale = choice & 0x40;
    s.NoSmooth = choice & 0x80;
    s.OnePass = choice & 0x10;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    int progress = 0;
    const TProgressCallback count = [&progress] { ++progress; };
    TDecodedPicture decoded;
    try {
        decoded = DecodeJpeg(bytes, TJPEGSettings(), count);
    } catch (const Exception&) {
        return 0;
    }
    // A decode that did not fail gave a picture.
    if (decoded.picture.isNull() || progress == 0)
        std::abort();
    try {
        const TJPEGSettings other = ChooseSettings(data[size - 1]);
        const TDecodedPicture again = DecodeJpeg(bytes, other, {});
        if (again.picture.isNull())
            std::abort();
        QByteArray encoded;
        QBuffer out(&encoded);
        out.open(QIODevice::WriteOnly);
        EncodeJpeg(again.picture, again.pixelsPerMetre, other, out, {});
    } catch (const Exception&) {
    }
    return 0;
}
