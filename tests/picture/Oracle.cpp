/*
 * Supplies the picture tests with expected values and unusual input. Run starts a command-line
 * tool and hands back its output, which ParseBmp and ParsePpm turn into RGB32 images; Djpeg chains
 * the two steps for one file. The two many-scans encoders prepare samples and a scan script and
 * share Compress, which drives libjpeg directly. WithSize uses FindSof to patch a header in place.
 * Problems that are detected end the program through qFatal, so callers have no error value to
 * check.
 */
#include "Oracle.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

#include <jpeglib.h>

#include "tests/support/Process.h"
#include "tests/support/ScanScript.h"

namespace Oracle {

QString TestData(const QString& name)
{
    // TESTDATA_DIR must be defined by the build as a string literal, because it is joined to the
    // "/" at compile time.
    return QStringLiteral(TESTDATA_DIR "/") + name;
}

QByteArray Run(const QString& program, const QStringList& args, const QByteArray& input)
{
    const ProcessRun run = RunProcess(program, args, {.input = input, .timeoutMs = -1});
    if (run.exitCode != 0)
        qFatal("%s %s failed: %s", qPrintable(program), qPrintable(args.join(' ')),
               qPrintable(run.err));
    return run.stdOut;
}

// BMP numbers are little-endian and may lie at unaligned offsets, which qFromLittleEndian copes
// with. The caller must make sure that at + 4 lies within the bytes.
static quint32 U32(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

static quint16 U16(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

QImage ParseBmp(const QByteArray& bmp)
{
    // 54 is the 14-byte file header plus the 40-byte info header, so the fixed fields read below
    // are all present.
    if (bmp.size() < 54 || !bmp.startsWith("BM"))
        qFatal("not a BMP file");
    const quint32 dataOffset = U32(bmp, 10);
    const quint32 infoSize = U32(bmp, 14);
    const int width = static_cast<int>(U32(bmp, 18));
    const int height = static_cast<int>(U32(bmp, 22));
    const int bits = U16(bmp, 28);
    quint32 colours = U32(bmp, 46);
    // In an 8-bit BMP a colour count of 0 means the full 256.
    if (bits == 8 && colours == 0)
        colours = 256;
    QList<QRgb> palette;
    for (quint32 i = 0; i < colours; ++i) {
        // The palette follows the info header, four bytes an entry in the order blue, green, red,
        // unused.
        const auto* e = reinterpret_cast<const uchar*>(bmp.constData()) + 14 + infoSize + 4 * i;
        palette.append(qRgb(e[2], e[1], e[0]));
    }
    // Rows are padded to a multiple of 4 bytes: width 227 takes 228 bytes at 8 bits, and 681 bytes
    // of samples become 684 at 24 bits.
    const int stride = (width * bits / 8 + 3) & ~3;
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        // Rows are stored bottom-up.
        const auto* row = reinterpret_cast<const uchar*>(bmp.constData()) + dataOffset +
                          (height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            // An index beyond the palette gives the odd colour (1, 2, 3), which shows up as a
            // mismatch in a comparison.
            if (bits == 8)
                image.setPixel(x, y, palette.value(row[x], qRgb(1, 2, 3)));
            else
                image.setPixel(x, y, qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]));
        }
    }
    return image;
}

QImage Djpeg(const QString& file, const QStringList& args)
{
    return ParseBmp(Run(QStringLiteral("djpeg"), args + QStringList{"-bmp", file}));
}

QImage AsRgb(const QImage& picture)
{
    return picture.convertToFormat(QImage::Format_RGB32);
}

namespace {

struct Failure
{
    // Must stay the first member: libjpeg only knows the address of pub, and Fail casts that back
    // to the whole Failure.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void Fail(j_common_ptr cinfo)
{
    // error_exit must not return to libjpeg, and the standard one ends the process. The jump goes
    // back to the setjmp in Compress.
    std::longjmp(reinterpret_cast<Failure*>(cinfo->err)->jump, 1);
}

// Encodes rows of grey or RGB samples, rowBytes apart, with the scan script.
QByteArray Compress(const JSAMPLE* pixels, int width, int height, qsizetype rowBytes, bool colour,
                    std::vector<jpeg_scan_info>& script, int restartRows)
{
    jpeg_compress_struct cinfo{};
    Failure failure{};
    // jpeg_std_error fills in every handler, so Fail has to be set after it. Both come before
    // jpeg_create_compress, which can already report an error.
    cinfo.err = jpeg_std_error(&failure.pub);
    failure.pub.error_exit = Fail;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    if (setjmp(failure.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        qFatal("could not write the many-scans picture");
    }
    jpeg_create_compress(&cinfo);
    // With a null buffer and size 0 libjpeg allocates the output itself; it belongs to the caller,
    // who releases it with free.
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = colour ? 3 : 1;
    cinfo.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    // Needs in_color_space to be set, and resets the scan script and restart interval, so those
    // are assigned afterwards.
    jpeg_set_defaults(&cinfo);
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
    cinfo.restart_in_rows = restartRows;
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < height; ++y) {
        // Steps by rowBytes, not by the sample count, because QImage rows can end in padding. The
        // cast only satisfies libjpeg's type; the samples are not changed.
        auto row = const_cast<JSAMPROW>(pixels + y * rowBytes);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QByteArray bytes(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outSize));
    free(out);
    return bytes;
}

} // namespace

QByteArray ManyScansJpeg(int maxAl)
{
    const int size = 16;
    std::vector<jpeg_scan_info> scans;
    // Every coefficient k is sent first without its lowest maxAl bits, then refined one bit a
    // scan. With maxAl 6 that is 7 scans each, 448 in all.
    for (int k = 0; k < 64; ++k) {
        scans.push_back({1, {0}, k, k, 0, maxAl});
        for (int ah = maxAl; ah > 0; --ah)
            scans.push_back({1, {0}, k, k, ah, ah - 1});
    }
    std::vector<JSAMPLE> pixels(size * size);
    for (int i = 0; i < size * size; ++i)
        pixels[i] = static_cast<JSAMPLE>((i * 37) % 251);

    return Compress(pixels.data(), size, size, size, false, scans, 0);
}

QByteArray ManyScansColourJpeg(const QImage& picture, int scans, int restartRows)
{
    if (scans < 192 || scans > kColourScanScriptLength)
        qFatal("no script of %d scans", scans);
    std::vector<jpeg_scan_info> script = ColourScanScript(scans);
    // RGB888 has the byte order that JCS_RGB expects. The image must outlive Compress, which reads
    // its pixels in place.
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);

    return Compress(rgb.constBits(), rgb.width(), rgb.height(), rgb.bytesPerLine(), true, script,
                    restartRows);
}

QImage ParsePpm(const QByteArray& ppm)
{
    // "P6\n<width> <height>\n255\n", then the rows.
    const QList<QByteArray> header = ppm.left(64).split('\n');
    if (header.size() < 4 || header.at(0) != "P6" || header.at(2) != "255")
        qFatal("not a PPM file");
    const QList<QByteArray> size = header.at(1).split(' ');
    const int width = size.value(0).toInt();
    const int height = size.value(1).toInt();
    // The 3 counts the line feeds: "P6", "640 480" and "255" give 2 + 7 + 3 + 3 = 15.
    const qsizetype start = header.at(0).size() + header.at(1).size() + header.at(2).size() + 3;
    if (ppm.size() < start + qsizetype(width) * height * 3)
        qFatal("short PPM file");
    QImage image(width, height, QImage::Format_RGB32);
    const auto* p = reinterpret_cast<const uchar*>(ppm.constData()) + start;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x, p += 3)
            image.setPixel(x, y, qRgb(p[0], p[1], p[2]));
    return image;
}

int FindSof(const QByteArray& jpeg)
{
    // Starts after the start-of-image marker and hops from segment to segment; the stored length
    // counts its own two bytes but not the marker. C4, C8 and CC lie in the same range but are not
    // frame headers.
    int at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        const uchar marker = uchar(jpeg[at + 1]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return at;
        at += 2 + (uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3]));
    }
    qFatal("no SOF marker");
}

QByteArray WithSize(QByteArray jpeg, int width, int height)
{
    const int sof = FindSof(jpeg);
    // Counted from the FF byte: marker 2, length 2, precision 1, then height and width, high byte
    // first. 65500 is stored as FF DC.
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xFF);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xFF);
    return jpeg;
}

QByteArray SolidPpm(int width, int height, QRgb colour)
{
    QByteArray ppm = QStringLiteral("P6\n%1 %2\n255\n").arg(width).arg(height).toLatin1();
    for (int i = 0; i < width * height; ++i) {
        ppm.append(char(qRed(colour)));
        ppm.append(char(qGreen(colour)));
        ppm.append(char(qBlue(colour)));
    }
    return ppm;
}

} // namespace Oracle
