/*
 * Decodes JPEG bytes into QImage pictures and writes pictures as JPEG to a QIODevice, both through
 * libjpeg. The libjpeg calls that can fail run as small step functions, which share a Decompressor
 * or Compressor passed as their context; run() executes a step and throws EJPEGException when it
 * fails. Both decoders take the same path: OpenDecompressor reads the header and applies the
 * limits, then they set the output options, start, read rows straight into the image's memory and
 * finish. Options have to be set between header and start, because starting fixes the output size
 * and format. Encoding creates, configures, writes row by row and finishes.
 */
#include "picture/JpegCodec.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <QByteArray>
#include <QIODevice>

#include <jpeglib.h>
#include <jerror.h>

#include "picture/EJPEGException.h"

namespace {

// Tells which of the program's own stops ended a decode. With None the reason is in libjpeg's
// message code instead.
enum class Limit
{
    None,
    Scans,
    Cancelled
};

struct ErrorManager
{
    // Has to stay the first member: libjpeg hands back a pointer to this part, and the callbacks
    // cast it to the whole ErrorManager.
    jpeg_error_mgr pub{};
    std::jmp_buf jump{};
    Limit limit = Limit::None;
    // Set by whoever no longer wants the picture; looked at between rows.
    const std::atomic<bool>* cancel = nullptr;
};

// Works only while the RunStep call that filled the jump buffer is still on the stack, so it is
// reached only from callbacks libjpeg makes during a step. The message code and parameters stay in
// the error manager for LibjpegMessage to read afterwards.
[[noreturn]] void LeaveLibjpeg(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// A picture that decodes only with a warning is damaged; never show it.
void EmitMessage(j_common_ptr cinfo, int level)
{
    // libjpeg passes -1 for a warning and 0 or more for trace messages, which are dropped here.
    if (level < 0)
        LeaveLibjpeg(cinfo);
}

// Crafted progressive files can hold thousands of tiny scans, each a pass over
// the whole picture.
// The monitor also ends a decode nobody waits for any more, so a worker is
// free within a row of the picture.
void MonitorScans(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    // The cast to a decompressor is valid only once is_decompressor has been tested. Scans are
    // numbered from 1, so a file with exactly kMaxProgressiveScans still passes.
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxProgressiveScans) {
        err->limit = Limit::Scans;
        LeaveLibjpeg(cinfo);
    }
    // Relaxed order is enough: the flag is only polled, and no other data is read on the strength
    // of it.
    if (err->cancel && err->cancel->load(std::memory_order_relaxed)) {
        err->limit = Limit::Cancelled;
        LeaveLibjpeg(cinfo);
    }
}

using Step = void (*)(void* context);

// libjpeg ends a failing call by jumping to the error manager's jump buffer.
// That jump lands only here: neither this function nor any step owns an object
// with a destructor, so nothing is skipped. The caller turns false into
// EJPEGException.
bool RunStep(ErrorManager& err, Step step, void* context)
{
    // setjmp gives 0 when called directly and 1 when LeaveLibjpeg jumps back to it. The buffer is
    // filled anew for every step, since one filled by a call that has returned can't be jumped to.
    if (setjmp(err.jump) != 0)
        return false;
    step(context);
    return true;
}

// libjpeg-turbo writes hexadecimal as "0x%02x" and counts as "%u"; the
// program's texts show hexadecimal as "$%02X" padded with blanks ("$ A") and
// every number in decimal.
QString RenderMessage(const char* format, const jpeg_error_mgr& err)
{
    QString text;
    // Index of the next number to take from msg_parm.i, which holds eight. A conversion beyond the
    // eighth gives an empty field instead of reading past the array.
    int next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '0' && p[1] == 'x' && p[2] == '%') {
            const char* q = p + 3;
            while (*q == '0' || (*q >= '1' && *q <= '9') || *q == 'l')
                ++q;
            // Only the "0x" is replaced here; the conversion itself is left for the code below.
            // For "0x%02x" with the value 10, p moves to the 'x', the loop steps on to the '%',
            // and the next round adds " A" after the "$".
            if (*q == 'x' || *q == 'X') {
                p += 1;
                text += QLatin1Char('$');
                continue;
            }
        }
        if (*p != '%') {
            text += QLatin1Char(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            text += QLatin1Char('%');
            continue;
        }
        const bool leftAlign = *p == '-';
        // A leading 0 is skipped like the other flags, so "%02d" with 5 gives " 5", padded with a
        // blank and not a zero.
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            ++p;
        int width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + (*p++ - '0');
        while (*p == 'l' || *p == 'h')
            ++p;
        QString field;
        switch (*p) {
        case 's':
            // The text shares its memory with the numbers in a union, and the length is bounded in
            // case it fills the array without a terminator.
            field =
                QString::fromLatin1(err.msg_parm.s, qstrnlen(err.msg_parm.s, JMSG_STR_PARM_MAX));
            break;
        case 'd':
        case 'i':
            field = next < 8 ? QString::number(err.msg_parm.i[next++]) : QString();
            break;
        case 'u':
            field = next < 8 ? QString::number(static_cast<unsigned>(err.msg_parm.i[next++]))
                             : QString();
            break;
        case 'x':
        case 'X':
            field =
                next < 8
                    ? QString::number(static_cast<unsigned>(err.msg_parm.i[next++]), 16).toUpper()
                    : QString();
            break;
        // The format ended inside a conversion. Returning here keeps the loop's ++p from stepping
        // past the terminator.
        case '\0':
            return text;
        default:
            break;
        }
        // The width only pads; a longer field is kept whole. An unknown conversion leaves an empty
        // field, so it adds just blanks up to its width.
        text += leftAlign ? field.leftJustified(width) : field.rightJustified(width);
    }
    return text;
}

// Checks the program's own limits first, because those stops set no message code and the one in
// the manager would be left over from something else. After that come the memory limit, libjpeg's
// own table and the add-on table.
QString LibjpegMessage(const ErrorManager& manager)
{
    if (manager.limit == Limit::Scans)
        return QStringLiteral("Picture has too many progressive scans (more than %1)")
            .arg(kMaxProgressiveScans);
    if (manager.limit == Limit::Cancelled)
        return QStringLiteral("Decoding cancelled");
    const jpeg_error_mgr& err = manager.pub;
    // libjpeg asks for disk space once its memory budget is spent.
    if (err.msg_code == JERR_NO_BACKING_STORE)
        return QStringLiteral("Picture too large: decoding it needs more than %1 MiB")
            .arg(kMaxDecoderMemory / (1024 * 1024));
    const char* format = nullptr;
    if (err.msg_code > 0 && err.msg_code <= err.last_jpeg_message)
        format = err.jpeg_message_table[err.msg_code];
    else if (err.addon_message_table != nullptr && err.msg_code >= err.first_addon_message &&
             err.msg_code <= err.last_addon_message)
        format = err.addon_message_table[err.msg_code - err.first_addon_message];
    if (format == nullptr)
        return QStringLiteral("Bogus message code %1").arg(err.msg_code);
    return RenderMessage(format, err);
}

// Called after RunStep has returned or between steps, so the exception unwinds C++ frames only and
// doesn't cross libjpeg's C code.
[[noreturn]] void ThrowLibjpegError(const ErrorManager& manager)
{
    throw EJPEGException(LibjpegMessage(manager));
}

void InitErrorManager(ErrorManager& manager)
{
    // Fills in the whole structure with defaults, so the two replacements have to follow it.
    jpeg_std_error(&manager.pub);
    manager.pub.error_exit = LeaveLibjpeg;
    manager.pub.emit_message = EmitMessage;
}

// State of one decode. cinfo holds pointers into this object (err, progress), so it must keep its
// address; that is why it can't be copied.
struct Decompressor
{
    jpeg_decompress_struct cinfo{};
    ErrorManager err;
    jpeg_progress_mgr progress{};
    // Not owned. libjpeg reads the compressed data in place, so the array must live and stay
    // unchanged until the decode ends.
    const QByteArray* bytes = nullptr;
    // Output of one batch of rows.
    JSAMPROW rows[4]{};
    // Rows the next ReadRows asks for, at most the four that rows has room for.
    JDIMENSION wanted = 0;
    JDIMENSION got = 0;

    Decompressor()
    {
        InitErrorManager(err);
        // Set before the create step, so that a failure inside jpeg_create_decompress already
        // arrives at LeaveLibjpeg.
        cinfo.err = &err.pub;
    }
    // Also runs when creating failed: cinfo starts zeroed, and libjpeg's destroy does nothing
    // without a memory manager.
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    void run(Step step)
    {
        if (!RunStep(err, step, this))
            ThrowLibjpegError(err);
    }
};

void CreateDecompressor(void* context)
{
    auto* d = static_cast<Decompressor*>(context);
    // Creating clears cinfo except for its error manager and client data, so the memory limit, the
    // monitor and the source can only be attached afterwards.
    jpeg_create_decompress(&d->cinfo);
    d->cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
    d->progress.progress_monitor = MonitorScans;
    d->cinfo.progress = &d->progress;
    jpeg_mem_src(&d->cinfo, reinterpret_cast<const unsigned char*>(d->bytes->constData()),
                 static_cast<unsigned long>(d->bytes->size()));
}

void ReadHeader(void* context)
{
    // TRUE makes a file that holds only tables and no picture an error. The call also fills in the
    // default output options, so own choices made before it would be lost.
    jpeg_read_header(&static_cast<Decompressor*>(context)->cinfo, TRUE);
}

// For a file with several scans this step reads all of them before the first row comes out, so
// most of the decoding time, and MonitorScans' checks, fall here. The output size and the palette
// are known once it returns.
void StartDecompress(void* context)
{
    jpeg_start_decompress(&static_cast<Decompressor*>(context)->cinfo);
}

// libjpeg may deliver fewer rows than wanted, so the callers go by output_scanline and not by the
// number they asked for.
void ReadRows(void* context)
{
    auto* d = static_cast<Decompressor*>(context);
    d->got = jpeg_read_scanlines(&d->cinfo, d->rows, d->wanted);
}

// Reads on to the end-of-image marker, so a warning after the last row still rejects the picture.
void FinishDecompress(void* context)
{
    jpeg_finish_decompress(&static_cast<Decompressor*>(context)->cinfo);
}

// Needs the header read and decompression not yet started. The order matters: later settings
// override earlier ones.
void ApplyDecodeSettings(jpeg_decompress_struct& cinfo, const TJPEGSettings& s)
{
    switch (s.NumOfColors) {
    case TNumOfColors::_16:
    case TNumOfColors::_256:
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = s.NumOfColors == TNumOfColors::_16 ? 16 : 256;
        break;
    case TNumOfColors::TrueColor:
        cinfo.quantize_colors = FALSE;
        break;
    }
    switch (s.DCTMethod) {
    case TDCTMethod::Integ:
        cinfo.dct_method = JDCT_ISLOW;
        break;
    case TDCTMethod::FastInteg:
        cinfo.dct_method = JDCT_IFAST;
        break;
    case TDCTMethod::FloatingPoint:
        cinfo.dct_method = JDCT_FLOAT;
        break;
    }
    switch (s.Dither) {
    case TDither::None:
        cinfo.dither_mode = JDITHER_NONE;
        break;
    case TDither::FS:
        cinfo.dither_mode = JDITHER_FS;
        break;
    case TDither::Ordered:
        cinfo.dither_mode = JDITHER_ORDERED;
        break;
    }
    // Comes after the single choices to overrule them: floating point DCT with FS dithering
    // becomes JDCT_IFAST with ordered dithering. NoSmooth and OnePass below can only switch more
    // off.
    if (s.FastProcessing) {
        cinfo.two_pass_quantize = FALSE;
        cinfo.dither_mode = JDITHER_ORDERED;
        cinfo.dct_method = JDCT_IFAST;
        cinfo.do_fancy_upsampling = FALSE;
    }
    if (s.GrayScale)
        cinfo.out_color_space = JCS_GRAYSCALE;
    if (s.NoSmooth)
        cinfo.do_fancy_upsampling = FALSE;
    if (s.OnePass)
        cinfo.two_pass_quantize = FALSE;
}

// Reports a new multiple of the progress step, never 0 %.
class ProgressCounter
{
public:
    // The step is held to 1..100, which also keeps the modulo in rowsDone from dividing by zero.
    // The callback is kept by reference and must outlive the counter.
    ProgressCounter(int step, const TProgressCallback& callback)
        : m_step(qBound(1, step, 100)), m_callback(callback)
    {
    }
    // Reports only when the percentage lands exactly on a multiple of the step. With 10 rows and a
    // step of 25 the values run 10, 20, 30 and so on, so the callback comes at 50 and 100 but not
    // for 25 or 75.
    void rowsDone(qint64 done, qint64 total)
    {
        const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        if (percent != m_last && percent % m_step == 0) {
            m_last = percent;
            if (m_callback)
                m_callback();
        }
    }

private:
    int m_step;
    int m_last = 0;
    const TProgressCallback& m_callback;
};

} // namespace

// The more pixels, the fewer scans: a picture with a tenth of kMaxScanPixels may have ten, unless
// kMaxProgressiveScans is lower. At least one is granted whatever the size, and a pixel count of 0
// is taken as 1 to avoid dividing by zero.
int MaxScansFor(qint64 pixels)
{
    return int(
        qBound<qint64>(1, kMaxScanPixels / qMax<qint64>(1, pixels), qint64(kMaxProgressiveScans)));
}

// Walks from marker to marker without decoding. Counting ends at stopAbove + 1, so with a limit of
// 5 a result of 6 means "more than 5". Damaged or cut-off data gives the scans found so far.
int CountJpegScans(const QByteArray& bytes, int stopAbove)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype size = bytes.size();
    qsizetype at = 0;
    int scans = 0;
    while (at < size) {
        // Like libjpeg, look for the next 0xFF; bytes before it are garbage or
        // entropy-coded data.
        const void* found = std::memchr(data + at, 0xFF, size_t(size - at));
        if (found == nullptr)
            break;
        at = static_cast<const uchar*>(found) - data;
        while (at + 1 < size && data[at + 1] == 0xFF) // fill bytes
            ++at;
        if (at + 1 >= size)
            break;
        const uchar marker = data[at + 1];
        // Now past the marker, at the length field if it has one.
        at += 2;
        // Stuffed 0xFF, restart markers, TEM and SOI carry no length.
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01)
            continue;
        if (marker == 0xD9) // end of image: libjpeg reads no further
            break;
        if (at + 2 > size)
            break;
        if (marker == 0xDA && ++scans > stopAbove)
            break;
        // The length is big-endian and counts its own two bytes: 00 0C moves 12 bytes on, to the
        // next marker or into a scan's data. Even a length of 0 can't stall the loop, as the
        // marker itself was already passed; one beyond the end finishes it.
        at += data[at] << 8 | data[at + 1];
    }
    return scans;
}

namespace {

// Reads the header and refuses what no decode may spend time or memory on;
// both decoders start here.
std::unique_ptr<Decompressor> OpenDecompressor(const QByteArray& bytes,
                                               const std::atomic<bool>* cancel)
{
    auto d = std::make_unique<Decompressor>();
    d->bytes = &bytes;
    // Set before the first step so that MonitorScans sees the flag from the start.
    d->err.cancel = cancel;
    d->run(CreateDecompressor);
    d->run(ReadHeader);
    jpeg_decompress_struct& cinfo = d->cinfo;

    // libjpeg-turbo accepts JFIF 2.x silently; the program has always refused
    // every major revision but 1 with this warning.
    if (cinfo.saw_JFIF_marker && cinfo.JFIF_major_version != 1) {
        // Fills in the error manager as libjpeg would, so the text comes from its own message
        // table with the two version numbers in the order the format takes them.
        d->err.pub.msg_code = JWRN_JFIF_MAJOR;
        d->err.pub.msg_parm.i[0] = cinfo.JFIF_major_version;
        d->err.pub.msg_parm.i[1] = cinfo.JFIF_minor_version;
        ThrowLibjpegError(d->err);
    }
    // Widened before multiplying: 65500 x 65500 is 4,290,250,000, more than a signed 32-bit int
    // holds. The check precedes the start step, where libjpeg allocates the picture's working
    // memory.
    const qint64 pixels = qint64(cinfo.image_width) * qint64(cinfo.image_height);
    if (pixels > kMaxPicturePixels)
        throw EJPEGException(
            QStringLiteral("Picture too large: %1 x %2 pixels (limit %3 megapixels)")
                .arg(cinfo.image_width)
                .arg(cinfo.image_height)
                .arg(kMaxPicturePixels / 1'000'000));

    // Counted before decoding: each scan is a pass over the whole picture, so
    // thousands of tiny ones would hold the window for seconds.
    const int scans = CountJpegScans(bytes, kMaxProgressiveScans);
    if (scans > kMaxProgressiveScans)
        throw EJPEGException(QStringLiteral("Picture has too many progressive scans (more than %1)")
                                 .arg(kMaxProgressiveScans));
    // The second, tighter limit depends on the picture's size, so a large picture may be refused
    // with a number of scans a small one is allowed.
    if (scans > MaxScansFor(pixels))
        throw EJPEGException(
            QStringLiteral("Too many progressive scans for %1 x %2 pixels (limit %3)")
                .arg(cinfo.image_width)
                .arg(cinfo.image_height)
                .arg(MaxScansFor(pixels)));

    return d;
}

} // namespace

TDecodedPicture DecodeJpeg(const QByteArray& bytes, const TJPEGSettings& settings,
                           const TProgressCallback& progress, const std::atomic<bool>* cancel)
{
    const std::unique_ptr<Decompressor> d = OpenDecompressor(bytes, cancel);
    jpeg_decompress_struct& cinfo = d->cinfo;
    ApplyDecodeSettings(cinfo, settings);
    // libjpeg's default output for CMYK and YCCK files is JCS_CMYK, which is refused here.
    if (cinfo.out_color_space != JCS_RGB && cinfo.out_color_space != JCS_GRAYSCALE)
        throw EJPEGException(QStringLiteral("BMP output must be grayscale or RGB"));

    d->run(StartDecompress);

    const int width = static_cast<int>(cinfo.output_width);
    const int height = static_cast<int>(cinfo.output_height);
    const bool indexed = cinfo.quantize_colors;
    // Counts the colour channels, 3 or 1. With a palette the rows hold one index byte per pixel,
    // and this tells how many channels the palette has.
    const int components = cinfo.out_color_components;
    const QImage::Format format = indexed           ? QImage::Format_Indexed8
                                  : components == 3 ? QImage::Format_RGB888
                                                    : QImage::Format_Grayscale8;
    TDecodedPicture result;
    QImage picture(width, height, format);
    if (picture.isNull())
        throw EJPEGException(QStringLiteral("Picture too large: no memory for %1 x %2 pixels")
                                 .arg(width)
                                 .arg(height));
    // The colormap is stored channel by channel, and a grey one has only channel 0, which then
    // serves for red, green and blue.
    if (indexed) {
        QList<QRgb> palette(cinfo.actual_number_of_colors);
        for (int i = 0; i < cinfo.actual_number_of_colors; ++i) {
            if (components == 3)
                palette[i] = qRgb(cinfo.colormap[0][i], cinfo.colormap[1][i], cinfo.colormap[2][i]);
            else
                palette[i] = qRgb(cinfo.colormap[0][i], cinfo.colormap[0][i], cinfo.colormap[0][i]);
        }
        picture.setColorTable(palette);
    }

    uchar* bits = picture.bits();
    // QImage pads rows to a multiple of four bytes: 5 RGB888 pixels take 15 bytes but the stride
    // is 16. Row addresses must therefore come from the stride and not from the width.
    const qsizetype stride = picture.bytesPerLine();
    const int batch = qBound(1, cinfo.rec_outbuf_height, 4);
    ProgressCounter counter(settings.ProgressStep, progress);
    while (cinfo.output_scanline < cinfo.output_height) {
        const int first = static_cast<int>(cinfo.output_scanline);
        // The last batch is cut to the rows left, so 10 rows in batches of 4 go as 4, 4 and 2, and
        // no pointer leads past the image.
        d->wanted = static_cast<JDIMENSION>(qMin(batch, height - first));
        for (JDIMENSION i = 0; i < d->wanted; ++i)
            d->rows[i] = bits + (first + qsizetype(i)) * stride;
        d->run(ReadRows);
        counter.rowsDone(cinfo.output_scanline, height);
    }
    d->run(FinishDecompress);

    // Unit 2 means dots per centimetre, so 38 becomes 3800 per metre. With another unit
    // pixelsPerMetre keeps its initial value.
    if (cinfo.saw_JFIF_marker && cinfo.density_unit == 2 && cinfo.X_density > 0 &&
        cinfo.Y_density > 0)
        result.pixelsPerMetre = QSize(cinfo.X_density * 100, cinfo.Y_density * 100);
    result.picture = std::move(picture);
    return result;
}

namespace {

// QImage::Format_RGB32 in memory: a word 0xffRRGGBB, so blue first on a
// little-endian machine. The A spaces, unlike the X ones, promise 0xff there.
constexpr J_COLOR_SPACE kRgb32ColorSpace =
    Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRA : JCS_EXT_ARGB;

} // namespace

// Picks the smallest n, from 1 to 16, for which n/8 of the picture covers the fitted size. For
// 1920 x 1080 in 640 x 480 the fitted size is 640 x 360; n = 2 gives 480 x 270, too small, and n =
// 3 gives 720 x 405, so 3 is chosen. If nothing covers it the largest n within kMaxPicturePixels
// is used, at most double size.
int ScaleNumeratorFor(QSize picture, QSize target)
{
    // Rounds up, as libjpeg does for its output size, so the sizes compared here are those the
    // decoder will produce.
    const auto scaled = [](int length, int n) { return (qint64(length) * n + 7) / 8; };
    // Every view shows the picture whole, its aspect kept: the side that
    // meets the target's decides, and a scale that gives the fitted size
    // itself leaves nothing to scale afterwards.
    const QSize fitted =
        picture.scaled(target.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    const qint64 wantW = fitted.width();
    const qint64 wantH = fitted.height();
    int chosen = 1;
    for (int n = 1; n <= 16; ++n) {
        if (scaled(picture.width(), n) * scaled(picture.height(), n) > kMaxPicturePixels)
            break;
        chosen = n;
        if (scaled(picture.width(), n) >= wantW && scaled(picture.height(), n) >= wantH)
            break;
    }
    return chosen;
}

// Reports failure, a cancelled decode included, by a null image and the text in error, which may
// be null. On success error is cleared.
QImage DecodeScaled(const QByteArray& jpeg, QSize target, QString* error,
                    const std::atomic<bool>* cancel)
{
    try {
        const std::unique_ptr<Decompressor> d = OpenDecompressor(jpeg, cancel);
        jpeg_decompress_struct& cinfo = d->cinfo;
        // Has to come before out_color_space is overwritten below, since afterwards the file's own
        // default can't be told.
        if (cinfo.out_color_space != JCS_RGB && cinfo.out_color_space != JCS_GRAYSCALE)
            throw EJPEGException(QStringLiteral("BMP output must be grayscale or RGB"));
        // libjpeg scales while it decodes, so output_width and output_height come out already
        // reduced or enlarged by n/8 after the start step.
        cinfo.scale_num = static_cast<unsigned>(
            ScaleNumeratorFor(QSize(int(cinfo.image_width), int(cinfo.image_height)), target));
        cinfo.scale_denom = 8;
        cinfo.dct_method = JDCT_ISLOW;
        cinfo.quantize_colors = FALSE;
        // Straight into the screen's own format (0xffRRGGBB words), grey files
        // too: no pass over the picture to convert it before it is drawn.
        cinfo.out_color_space = kRgb32ColorSpace;
        d->run(StartDecompress);

        QImage picture(int(cinfo.output_width), int(cinfo.output_height), QImage::Format_RGB32);
        if (picture.isNull())
            throw EJPEGException(QStringLiteral("Picture too large: no memory for %1 x %2 pixels")
                                     .arg(cinfo.output_width)
                                     .arg(cinfo.output_height));
        uchar* bits = picture.bits();
        const qsizetype stride = picture.bytesPerLine();
        const int height = picture.height();
        const int batch = qBound(1, cinfo.rec_outbuf_height, 4);
        while (cinfo.output_scanline < cinfo.output_height) {
            const int first = static_cast<int>(cinfo.output_scanline);
            d->wanted = static_cast<JDIMENSION>(qMin(batch, height - first));
            for (JDIMENSION i = 0; i < d->wanted; ++i)
                d->rows[i] = bits + (first + qsizetype(i)) * stride;
            d->run(ReadRows);
        }
        d->run(FinishDecompress);
        if (error)
            error->clear();
        return picture;
    } catch (const EJPEGException& failure) {
        if (error)
            *error = failure.message();
    } catch (const std::bad_alloc&) {
        if (error)
            *error = QStringLiteral("Insufficient memory (case 0)");
    }
    return QImage();
}

namespace {

constexpr size_t kOutputChunk = 64 * 1024;

struct Destination
{
    // First member for the same reason as in ErrorManager: the callbacks get only this part and
    // cast it back.
    jpeg_destination_mgr pub{};
    QIODevice* device = nullptr;
    std::vector<JOCTET> buffer = std::vector<JOCTET>(kOutputChunk);
};

void InitDestination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer.data();
    dest->pub.free_in_buffer = dest->buffer.size();
}

// libjpeg calls this when the buffer is full, so the whole buffer is written whatever
// free_in_buffer says. A short write leaves through ERREXIT, which jumps, so the function may hold
// no object with a destructor.
boolean EmptyOutputBuffer(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    const auto size = static_cast<qint64>(dest->buffer.size());
    if (dest->device->write(reinterpret_cast<const char*>(dest->buffer.data()), size) != size)
        ERREXIT(cinfo, JERR_FILE_WRITE);
    dest->pub.next_output_byte = dest->buffer.data();
    dest->pub.free_in_buffer = dest->buffer.size();
    return TRUE;
}

// Writes what is left at the end: with 65,000 of 65,536 bytes free, the last 536. It runs only
// from a successful finish, so a failed encode leaves the device with whatever full chunks went
// out before.
void TermDestination(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    const auto size = static_cast<qint64>(dest->buffer.size() - dest->pub.free_in_buffer);
    if (size > 0 &&
        dest->device->write(reinterpret_cast<const char*>(dest->buffer.data()), size) != size)
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct Compressor
{
    jpeg_compress_struct cinfo{};
    ErrorManager err;
    Destination dest;
    const TJPEGSettings* settings = nullptr;
    // Unless set it is invalid (-1 x -1), and then no density is written.
    QSize pixelsPerMetre;
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    JSAMPROW row = nullptr;

    Compressor()
    {
        InitErrorManager(err);
        cinfo.err = &err.pub;
        dest.pub.init_destination = InitDestination;
        dest.pub.empty_output_buffer = EmptyOutputBuffer;
        dest.pub.term_destination = TermDestination;
    }
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    void run(Step step)
    {
        if (!RunStep(err, step, this))
            ThrowLibjpegError(err);
    }
};

void CreateCompressor(void* context)
{
    auto* c = static_cast<Compressor*>(context);
    jpeg_create_compress(&c->cinfo);
    c->cinfo.dest = &c->dest.pub;
    c->cinfo.image_width = c->width;
    c->cinfo.image_height = c->height;
    // jpeg_set_defaults derives its settings from the input colour space, so that has to be set
    // first.
    c->cinfo.in_color_space = JCS_RGB;
    c->cinfo.input_components = 3;
    jpeg_set_defaults(&c->cinfo);
}

void ConfigureCompressor(void* context)
{
    auto* c = static_cast<Compressor*>(context);
    const TJPEGSettings& s = *c->settings;
    // The colour space comes first because the progressive scan script below is built from the
    // components it defines.
    if (s.GrayScale)
        jpeg_set_colorspace(&c->cinfo, JCS_GRAYSCALE);
    else
        jpeg_default_colorspace(&c->cinfo);
    c->cinfo.dct_method = s.DCTMethod == TDCTMethod::FastInteg       ? JDCT_IFAST
                          : s.DCTMethod == TDCTMethod::FloatingPoint ? JDCT_FLOAT
                                                                     : JDCT_ISLOW;
    // Optimised tables make smaller files but need an additional pass over the data, so fast
    // processing goes without.
    c->cinfo.optimize_coding = s.FastProcessing ? FALSE : TRUE;
    // FALSE lets low qualities use quantisation values above 255, beyond what baseline JPEG
    // permits.
    jpeg_set_quality(&c->cinfo, s.Quality, FALSE);
    if (s.Progressive)
        jpeg_simple_progression(&c->cinfo);
    if (c->pixelsPerMetre.width() > 0 && c->pixelsPerMetre.height() > 0) {
        // Back to dots per centimetre, the reverse of DecodeJpeg. The division drops the
        // remainder: 3780 becomes 37.
        c->cinfo.density_unit = 2;
        c->cinfo.X_density = static_cast<UINT16>(c->pixelsPerMetre.width() / 100);
        c->cinfo.Y_density = static_cast<UINT16>(c->pixelsPerMetre.height() / 100);
    }
    jpeg_start_compress(&c->cinfo, TRUE);
}

void WriteRows(void* context)
{
    auto* c = static_cast<Compressor*>(context);
    jpeg_write_scanlines(&c->cinfo, &c->row, 1);
}

// libjpeg reports an error here if fewer rows than image_height were written.
void FinishCompress(void* context)
{
    jpeg_finish_compress(&static_cast<Compressor*>(context)->cinfo);
}

// One row of the picture as the red, green and blue the encoder reads.
void RowToRgb(const QImage& picture, int y, JSAMPLE* out)
{
    const uchar* in = picture.constScanLine(y);
    const int width = picture.width();
    switch (picture.format()) {
    case QImage::Format_Indexed8: {
        const QList<QRgb> palette = picture.colorTable();
        for (int x = 0; x < width; ++x) {
            // An index beyond the palette becomes black instead of reading past its end.
            const QRgb c = in[x] < palette.size() ? palette[in[x]] : qRgb(0, 0, 0);
            *out++ = static_cast<JSAMPLE>(qRed(c));
            *out++ = static_cast<JSAMPLE>(qGreen(c));
            *out++ = static_cast<JSAMPLE>(qBlue(c));
        }
        break;
    }
    case QImage::Format_RGB888:
        std::copy(in, in + 3 * qsizetype(width), out);
        break;
    case QImage::Format_Grayscale8:
        for (int x = 0; x < width; ++x) {
            *out++ = in[x];
            *out++ = in[x];
            *out++ = in[x];
        }
        break;
    default: {
        // Converts a copy of just this row, so the picture isn't held in memory a second time.
        const QImage row = picture.copy(0, y, width, 1).convertToFormat(QImage::Format_RGB888);
        std::copy(row.constBits(), row.constBits() + 3 * qsizetype(width), out);
        break;
    }
    }
}

} // namespace

void EncodeJpeg(const QImage& picture, QSize pixelsPerMetre, const TJPEGSettings& settings,
                QIODevice& device, const TProgressCallback& progress)
{
    auto c = std::make_unique<Compressor>();
    c->dest.device = &device;
    c->settings = &settings;
    c->pixelsPerMetre = pixelsPerMetre;
    c->width = static_cast<JDIMENSION>(picture.width());
    c->height = static_cast<JDIMENSION>(picture.height());
    c->run(CreateCompressor);
    // Checked before ConfigureCompressor, whose start call begins the output, so nothing reaches
    // the device for an empty picture.
    if (picture.isNull())
        throw EJPEGException(QStringLiteral("Premature end of input file"));
    c->run(ConfigureCompressor);

    const int height = picture.height();
    std::vector<JSAMPLE> rgb(size_t(picture.width()) * 3);
    c->row = rgb.data();
    ProgressCounter counter(settings.ProgressStep, progress);
    for (int y = 0; y < height; ++y) {
        // Kept outside the steps because it owns Qt objects, whose destructors a jump out of
        // libjpeg would skip.
        RowToRgb(picture, y, c->row);
        c->run(WriteRows);
        counter.rowsDone(y + 1, height);
    }
    c->run(FinishCompress);
}
