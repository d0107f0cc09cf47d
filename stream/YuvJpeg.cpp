#include "stream/YuvJpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the one function that talks to libjpeg, which holds nothing
// that needs destroying but the compressor itself.
struct ErrorManager
{
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr cinfo)
{
    auto* error = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, error->message);
    std::longjmp(error->jump, 1);
}

void SilentMessage(j_common_ptr) {}

// Rows a 4:2:0 JPEG takes at a time: one row of MCUs.
constexpr int kLumaRows = 16;
constexpr int kChromaRows = 8;

// Encodes into a buffer libjpeg allocates; returns false with the message in
// error->message. Only plain data lives here: a longjmp may leave it.
bool Compress(const TYuvPicture& picture, int quality, ErrorManager* error, unsigned char** out,
              unsigned long* size)
{
    jpeg_compress_struct cinfo{};
    cinfo.err = jpeg_std_error(&error->pub);
    error->pub.error_exit = ErrorExit;
    error->pub.output_message = SilentMessage;
    if (setjmp(error->jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, size);
    cinfo.image_width = JDIMENSION(picture.Width);
    cinfo.image_height = JDIMENSION(picture.Height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    cinfo.raw_data_in = TRUE;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);

    JSAMPROW luma[kLumaRows];
    JSAMPROW blue[kChromaRows];
    JSAMPROW red[kChromaRows];
    JSAMPARRAY planes[3] = {luma, blue, red};
    while (cinfo.next_scanline < cinfo.image_height) {
        const int top = int(cinfo.next_scanline);
        for (int row = 0; row < kLumaRows; ++row)
            luma[row] =
                const_cast<JSAMPROW>(picture.Planes[0] + ptrdiff_t(top + row) * picture.Strides[0]);
        for (int row = 0; row < kChromaRows; ++row) {
            const ptrdiff_t line = top / 2 + row;
            blue[row] = const_cast<JSAMPROW>(picture.Planes[1] + line * picture.Strides[1]);
            red[row] = const_cast<JSAMPROW>(picture.Planes[2] + line * picture.Strides[2]);
        }
        jpeg_write_raw_data(&cinfo, planes, kLumaRows);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

QByteArray EncodeYuvJpeg(const TYuvPicture& picture, int quality, QString* error)
{
    if (picture.Width <= 0 || picture.Height <= 0) {
        *error = QStringLiteral("Premature end of input file");
        return {};
    }
    ErrorManager manager{};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool done = Compress(picture, quality, &manager, &out, &size);
    QByteArray jpeg;
    if (done)
        jpeg = QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    else
        *error = QString::fromLocal8Bit(manager.message);
    std::free(out);
    return jpeg;
}
