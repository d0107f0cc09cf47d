// Decodes arbitrary bytes into a picture view, with the program's settings and
// then with others chosen by the last byte.
#include <cstdint>
#include <cstdlib>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>

#include "core/Exception.h"
#include "picture/TJPEGImage.h"

namespace {

QApplication* g_app = nullptr;

void ChooseSettings(TJPEGImage& view, uint8_t choice)
{
    view.setNumOfColors(static_cast<TNumOfColors>(choice % 3));
    view.setDCTMethod(static_cast<TDCTMethod>(choice / 3 % 3));
    view.setDither(static_cast<TDither>(choice / 9 % 3));
    view.setFastProcessing(choice & 0x20);
    view.setGrayScale(choice & 0x40);
    view.setNoSmooth(choice & 0x80);
    view.setOnePass(choice & 0x10);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_app = new QApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    TJPEGImage view;
    try {
        view.LoadJpegBuffer(buffer);
    } catch (const Exception&) {
        return 0;
    }
    if (size == 0)
        return 0;
    if (view.Picture().isNull())
        std::abort();
    try {
        ChooseSettings(view, data[size - 1]);
    } catch (const Exception&) {
    }
    return 0;
}
