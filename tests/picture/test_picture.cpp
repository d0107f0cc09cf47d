/*
 * Holds the picture view and the JPEG codec to libjpeg and its command-line tools. Decoding goes
 * through Load, which runs the decode service and shows the result in a view, and the pixels are
 * compared with djpeg's for equivalent options. Saving is compared with cjpeg fed the same
 * quantised picture, and scan counts with libjpeg's own reader. The failure tables alter good
 * files byte by byte to reach one particular error each, and the view must then still hold its
 * earlier picture. Most cases are table rows, and the files they write share one temporary folder.
 */
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <jpeglib.h>

#include "Oracle.h"
#include "core/Exception.h"
#include "picture/EJPEGException.h"
#include "picture/JpegCodec.h"
#include "picture/TDecodeService.h"
#include "picture/TJPEGImage.h"
#include "tests/picture/ShowPicture.h"

using namespace Oracle;

using Configure = std::function<void(TJPEGSettings&)>;
// Lets a data table carry these functions in its columns. The macro has to stand at global scope,
// so it comes before the unnamed namespace.
Q_DECLARE_METATYPE(Configure)

namespace {

// ReadHeaderFacts fills this by position in a brace list, so the order of the fields must match
// the order there.
struct HeaderFacts
{
    bool jfif = false;
    bool progressive = false;
    int components = 0;
    J_COLOR_SPACE colourSpace = JCS_UNKNOWN;
    QSize size;
};

// libjpeg's own decoder over a file, its header read.
struct LibjpegReader
{
    // The error manager has to be in place before the decompressor is created, since creation can
    // already report errors. The memory source keeps a pointer to the bytes and does not copy
    // them, so the array must outlive the reader. A fatal error in the standard manager ends the
    // whole process: give it only files whose header libjpeg accepts.
    explicit LibjpegReader(const QByteArray& jpeg)
    {
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                     static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&cinfo, TRUE);
    }
    // cinfo points at the err member beside it; a copy would point into the original and destroy
    // the same decompressor twice.
    LibjpegReader(const LibjpegReader&) = delete;
    LibjpegReader& operator=(const LibjpegReader&) = delete;
    ~LibjpegReader() { jpeg_destroy_decompress(&cinfo); }

    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
};

// What libjpeg itself reads from a file's header.
HeaderFacts ReadHeaderFacts(const QByteArray& jpeg)
{
    LibjpegReader reader(jpeg);
    const jpeg_decompress_struct& cinfo = reader.cinfo;
    // The size is the one stated in the header, before any output scaling.
    return {cinfo.saw_JFIF_marker != 0, cinfo.progressive_mode != 0, cinfo.num_components,
            cinfo.jpeg_color_space, QSize(int(cinfo.image_width), int(cinfo.image_height))};
}

// How many scans libjpeg itself reads from a file.
int LibjpegScanCount(const QByteArray& jpeg)
{
    LibjpegReader reader(jpeg);
    jpeg_decompress_struct& cinfo = reader.cinfo;
    // Buffered-image mode must be chosen after the header is read and before decompression starts.
    // It lets the loop below take in the scans without any pixels being output.
    cinfo.buffered_image = TRUE;
    jpeg_start_decompress(&cinfo);
    // A file cut short ends the loop too, because the memory source supplies an end-of-image
    // marker when the bytes run out.
    while (jpeg_consume_input(&cinfo) != JPEG_REACHED_EOI) {
    }
    // libjpeg raises this number at each start-of-scan marker, so at the end of the image it is
    // the count of scans.
    return cinfo.input_scan_number;
}

// A jpegtran scan script of 98 scans (jpegtran takes at most 100): the DC of
// all components in two steps, then every component's AC coefficients in
// bands of two.
QByteArray ScanScript()
{
    // Each line reads components: first-last coefficient, previous precision, new precision. The
    // DC is sent without its lowest bit, then that bit follows.
    QByteArray script = "0,1,2: 0-0, 0, 1;\n0,1,2: 0-0, 1, 0;\n";
    // A progressive AC scan may hold one component only, hence the loop over three. The bands run
    // 1-2, 3-4 up to 61-62, and the last is cut to 63-63: 32 bands for each component, 3 * 32 + 2
    // = 98 scans.
    for (int c = 0; c < 3; ++c)
        for (int k = 1; k < 64; k += 2)
            script +=
                QStringLiteral("%1: %2-%3, 0, 0;\n").arg(c).arg(k).arg(qMin(k + 1, 63)).toLatin1();
    return script;
}

} // namespace

class TestPicture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void decodeMatchesDjpeg_data();
    void decodeMatchesDjpeg();
    void paletteHasTheQuantisersColourCount();
    void nullPictureRemovesThePicture();
    void failuresKeepThePreviousPicture_data();
    void failuresKeepThePreviousPicture();
    void manyScansBelowTheLimitStillDecode();
    void scanCountMatchesLibjpeg_data();
    void scanCountMatchesLibjpeg();
    void progressEvents();
    void saveMatchesCjpeg_data();
    void saveMatchesCjpeg();
    void saveWithoutPicture();
    void saveToMissingFolder();

private:
    // Removed with everything in it when the test object goes. Rows of a table may reuse a file
    // name and overwrite what the row before left.
    QTemporaryDir m_dir;
};

// Each row pairs a change to the default settings with the djpeg options that mean the same; a new
// row has to keep the two in step.
void TestPicture::decodeMatchesDjpeg_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Configure>("configure");
    QTest::addColumn<QStringList>("djpegArgs");
    const Configure defaults = [](TJPEGSettings&) {};
    // The djpeg spelling of the default settings: 256 colours, Floyd-Steinberg dithering and the
    // accurate integer DCT.
    const QStringList used{"-colors", "256", "-dither", "fs", "-dct", "int"};

    QTest::newRow("colour") << "testorig.jpg" << defaults << used;
    QTest::newRow("other encoding") << "testimgint.jpg" << defaults << used;
    QTest::newRow("arithmetic") << "testimgari.jpg" << defaults << used;
    QTest::newRow("greyscale") << "grey.jpg" << defaults << used;
    QTest::newRow("progressive") << "progressive.jpg" << defaults << used;
    QTest::newRow("photo") << "photo-640x480.jpg" << defaults << used;
    QTest::newRow("GrayScale") << "testorig.jpg"
                               << Configure([](TJPEGSettings& v) { v.GrayScale = true; })
                               << used + QStringList{"-grayscale"};
    QTest::newRow("16 colours") << "testorig.jpg" << Configure([](TJPEGSettings& v) {
        v.NumOfColors = TNumOfColors::_16;
    }) << QStringList{"-colors", "16", "-dither", "fs", "-dct", "int"};
    QTest::newRow("no dither, float DCT, no smoothing")
        << "photo-640x480.jpg" << Configure([](TJPEGSettings& v) {
               v.Dither = TDither::None;
               v.DCTMethod = TDCTMethod::FloatingPoint;
               v.NoSmooth = true;
           })
        << QStringList{"-colors", "256", "-dither", "none", "-dct", "float", "-nosmooth"};
    QTest::newRow("one pass, ordered") << "testorig.jpg" << Configure([](TJPEGSettings& v) {
        v.OnePass = true;
        v.Dither = TDither::Ordered;
    }) << QStringList{"-colors", "256", "-onepass", "-dither", "ordered", "-dct", "int"};
    // Dither is set to None here, yet ordered dithering is expected, along with the fast DCT, one
    // pass and no smoothing.
    QTest::newRow("FastProcessing overrides DCT and dither")
        << "photo-640x480.jpg" << Configure([](TJPEGSettings& v) {
               v.FastProcessing = true;
               v.Dither = TDither::None;
           })
        << QStringList{"-colors", "256",  "-onepass", "-dither",
                       "ordered", "-dct", "fast",     "-nosmooth"};
    // Without -colors in the arguments the test skips its palette checks.
    QTest::newRow("TrueColor") << "testorig.jpg" << Configure([](TJPEGSettings& v) {
        v.NumOfColors = TNumOfColors::TrueColor;
    }) << QStringList{"-dct", "int"};
}

void TestPicture::decodeMatchesDjpeg()
{
    QFETCH(QString, file);
    QFETCH(Configure, configure);
    QFETCH(QStringList, djpegArgs);

    TJPEGSettings settings;
    configure(settings);
    TJPEGImage view;
    QCOMPARE(Load(view, ReadAll(TestData(file)), settings), QString());
    const QImage expected = Djpeg(TestData(file), djpegArgs);
    const QImage& picture = view.Picture();
    if (djpegArgs.contains("-colors")) {
        QCOMPARE(picture.format(), QImage::Format_Indexed8);
        // The number after -colors is an upper bound, as the quantiser may settle for fewer
        // colours.
        QVERIFY(picture.colorCount() <= djpegArgs.at(djpegArgs.indexOf("-colors") + 1).toInt());
    }
    QCOMPARE(picture.size(), expected.size());
    // Both sides are looked up through their palettes first, so the order of palette entries does
    // not matter, only the resulting colours.
    QCOMPARE(AsRgb(picture), expected);
}

void TestPicture::paletteHasTheQuantisersColourCount()
{
    // A flat colour fills one histogram cell: the quantiser chooses one colour,
    // and djpeg's Targa output states how many it chose.
    const QString file = m_dir.filePath("solid.jpg");
    QVERIFY(
        WriteFile(file, Run("cjpeg", {"-quality", "100"}, SolidPpm(32, 24, qRgb(200, 40, 90)))));
    const QByteArray targa =
        Run("djpeg", {"-colors", "256", "-dither", "fs", "-dct", "int", "-targa", file});
    // Bytes 5 and 6 of a Targa header give the colour map's length, low byte first: 1 and 0 mean
    // one colour, 0 and 1 would mean 256. The casts keep a byte above 127 from turning negative.
    const int djpegColours = uchar(targa[5]) | uchar(targa[6]) << 8;
    // With a full 256 colours a palette padded to its greatest length would pass the comparison
    // below unnoticed.
    QVERIFY(djpegColours < 256);

    TJPEGImage view;
    QCOMPARE(Load(view, ReadAll(file)), QString());
    QCOMPARE(view.Picture().colorCount(), djpegColours);
    QCOMPARE(AsRgb(view.Picture()),
             Djpeg(file, {"-colors", "256", "-dither", "fs", "-dct", "int"}));
}

void TestPicture::nullPictureRemovesThePicture()
{
    TJPEGImage view;
    view.setAutoSize(true);
    // A size unlike the picture's, so that 227 x 149 below can only come from showing it.
    view.resize(401, 264);
    QCOMPARE(Load(view, ReadAll(TestData("testorig.jpg"))), QString());
    QCOMPARE(view.size(), QSize(227, 149));

    // What an empty answer hands the view: nothing is shown, the size stays.
    view.ShowDecoded({});
    QVERIFY(view.Picture().isNull());
    QCOMPARE(view.size(), QSize(227, 149));
}

void TestPicture::failuresKeepThePreviousPicture_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    const QByteArray orig = ReadAll(TestData("testorig.jpg"));
    const QByteArray progressive = ReadAll(TestData("progressive.jpg"));
    QVERIFY(orig.endsWith("\xFF\xD9"));

    QTest::newRow("CMYK") << ReadAll(TestData("cmyk.jpg")) << "BMP output must be grayscale or RGB";
    QTest::newRow("12-bit") << ReadAll(TestData("precision12.jpg"))
                            << "Unsupported JPEG data precision 12";
    QTest::newRow("truncated") << ReadAll(TestData("truncated.jpg"))
                               << "Premature end of JPEG file";
    // The message prints the first two bytes in hexadecimal, padded with a space to two places,
    // which is why the line feed of the next row reads "$ A".
    QTest::newRow("HTML body") << ReadAll(TestData("html-body.jpg"))
                               << "Not a JPEG file: starts with $3C $68";
    QTest::newRow("line feed body") << QByteArray("\n<html><body>Not found</body></html>")
                                    << "Not a JPEG file: starts with $ A $3C";
    QByteArray stray = orig;
    // The start marker takes 2 bytes and the JFIF segment 18, so the next marker begins at offset
    // 20. The checks make sure of this before three stray bytes are put in front of it.
    QCOMPARE(uchar(stray[20]), uchar(0xFF));
    QCOMPARE(uchar(stray[21]), uchar(0xDB));
    stray.insert(20, "\x01\x02\x03", 3);
    QTest::newRow("stray bytes") << stray
                                 << "Corrupt JPEG data: 3 extraneous bytes before marker $DB";
    QByteArray jfif21 = orig;
    // The JFIF version follows the start marker, the segment's marker and length and the five-byte
    // identifier: major number at offset 11, minor at 12. The message pads the minor number to two
    // places, giving "2. 1" but "3.10".
    jfif21[11] = 2;
    jfif21[12] = 1;
    QTest::newRow("JFIF 2.01") << jfif21 << "Warning: unknown JFIF revision number 2. 1";
    QByteArray jfif310 = orig;
    jfif310[11] = 3;
    jfif310[12] = 10;
    QTest::newRow("JFIF 3.10") << jfif310 << "Warning: unknown JFIF revision number 3.10";
    QByteArray lossless = orig;
    // FindSof gives the offset of the marker's $FF byte; the byte after it is the frame type.
    lossless[FindSof(lossless) + 1] = char(0xC3);
    QTest::newRow("SOF3") << lossless << "Unsupported JPEG process: SOF type $C3";
    QTest::newRow("tables only") << QByteArray("\xFF\xD8\xFF\xD9", 4)
                                 << "JPEG datastream contains no image";

    // 65500 is the largest side libjpeg itself accepts, so the refusal has to come from the pixel
    // limit. The product, 4290250000, does not fit a signed 32-bit integer.
    QTest::newRow("huge header")
        << WithSize(orig, 65500, 65500)
        << "Picture too large: 65500 x 65500 pixels (limit 100 megapixels)";
    // 100010000 pixels, one row of 10000 above the limit.
    QTest::newRow("just over the pixel limit")
        << WithSize(orig, 10000, 10001)
        << "Picture too large: 10000 x 10001 pixels (limit 100 megapixels)";
    // Exactly 100 million pixels pass the pixel limit. A progressive file needs the coefficients
    // of the whole picture in memory, and that is what the budget refuses.
    QTest::newRow("over the memory budget")
        << WithSize(progressive, 10000, 10000)
        << "Picture too large: decoding it needs more than 384 MiB";
    // 64 * 11 = 704 scans, over the general limit whatever the size of the picture.
    QTest::newRow("thousands of scans")
        << ManyScansJpeg(10) << "Picture has too many progressive scans (more than 500)";
    // 64 * 2 = 128 scans would pass the general limit of 500, and 16 megapixels pass the pixel
    // limit; only the two together are refused.
    QTest::newRow("many scans for a large picture")
        << WithSize(ManyScansJpeg(1), 4000, 4000)
        << "Too many progressive scans for 4000 x 4000 pixels (limit 100)";
}

void TestPicture::failuresKeepThePreviousPicture()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);

    TJPEGImage view;
    view.setAutoSize(true);
    QCOMPARE(Load(view, ReadAll(TestData("testorig.jpg"))), QString());
    // A QImage copy shares its data, so an equal cache key afterwards shows that the view kept
    // this very picture and did not swap in an equal one.
    const QImage before = view.Picture();

    QCOMPARE(Load(view, bytes), message);
    QCOMPARE(view.Picture().cacheKey(), before.cacheKey());
    QCOMPARE(view.size(), QSize(227, 149));
}

void TestPicture::manyScansBelowTheLimitStillDecode()
{
    const QByteArray jpeg = ManyScansJpeg(6); // 448 scans
    const QString file = m_dir.filePath("448scans.jpg");
    QVERIFY(WriteFile(file, jpeg));
    TJPEGImage view;
    QCOMPARE(Load(view, jpeg), QString());
    QCOMPARE(AsRgb(view.Picture()),
             Djpeg(file, {"-colors", "256", "-dither", "fs", "-dct", "int"}));
}

void TestPicture::scanCountMatchesLibjpeg_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<bool>("decodes");
    const QString photo = TestData("photo-640x480.jpg");
    const QString dir = m_dir.path();

    QTest::newRow("progressive") << ReadAll(TestData("progressive.jpg")) << true;
    QTest::newRow("baseline") << ReadAll(photo) << true;
    // A restart marker after every MCU row inside the entropy-coded data.
    QTest::newRow("progressive, restarts")
        << Run("jpegtran", {"-progressive", "-restart", "1", photo}) << true;

    // A real photo split into many scans, with restarts: by jpegtran, and by
    // libjpeg with a script past the limit.
    QVERIFY(WriteFile(dir + "/98.txt", ScanScript()));
    // jpegtran rearranges the coefficients without decoding to pixels, so the photo's content is
    // unchanged by the split.
    const QByteArray scans98 = Run("jpegtran", {"-scans", dir + "/98.txt", "-restart", "2", photo});
    QTest::newRow("98 scans") << scans98 << true;
    const QImage pixels = ParsePpm(Run("djpeg", {"-ppm", photo}));
    // One scan above the limit, and in the next row 2112 = 192 * 11, far above it; the 448 of the
    // last of these rows stays below.
    QTest::newRow("501 scans") << ManyScansColourJpeg(pixels, 501, 1) << false;
    QTest::newRow("2112 scans") << ManyScansColourJpeg(pixels, 2112, 1) << false;
    QTest::newRow("448 scans") << ManyScansColourJpeg(pixels.copy(0, 0, 64, 48), 448, 1) << true;

    // Segments whose payload holds start-of-scan markers, and fill bytes
    // before a marker.
    QByteArray comment("\xFF\xFE\x02\x02", 4);
    // The length bytes 2 and 2 mean 514: the two length bytes themselves and 256 markers of two
    // bytes. Changing the count here means changing the length above.
    for (int i = 0; i < 256; ++i)
        comment += QByteArray("\xFF\xDA", 2);
    QByteArray withComments = scans98;
    // Offset 2 is just behind the start-of-image marker. The 200 comments bring 51200 false scan
    // markers, which a search that did not step over segments would count.
    for (int i = 0; i < 200; ++i)
        withComments.insert(2, comment);
    // Inserted last, so the fill bytes stand directly before the first comment's own marker.
    withComments.insert(2, QByteArray("\xFF\xFF\xFF", 3));
    QTest::newRow("98 scans, comments full of SOS") << withComments << true;
}

void TestPicture::scanCountMatchesLibjpeg()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(bool, decodes);

    const int libjpeg = LibjpegScanCount(jpeg);
    // The ceiling lies far above any row's count, so the full number comes back and can be
    // compared with libjpeg's.
    QCOMPARE(CountJpegScans(jpeg, 100000), libjpeg);
    // Ties the row's flag to the codec's constant: if the limit moves past one of the rows, this
    // fails before the decoding checks do.
    QCOMPARE(libjpeg <= kMaxProgressiveScans, decodes);

    const QString file = m_dir.filePath("scans.jpg");
    QVERIFY(WriteFile(file, jpeg));
    TJPEGImage view;
    if (decodes) {
        QCOMPARE(Load(view, jpeg), QString());
        QCOMPARE(AsRgb(view.Picture()),
                 Djpeg(file, {"-colors", "256", "-dither", "fs", "-dct", "int"}));
    } else {
        QCOMPARE(Load(view, jpeg),
                 QStringLiteral("Picture has too many progressive scans (more than 500)"));
        // Counting stops at the first scan past the limit: with the limit at 500, the file of 2112
        // scans answers 501.
        QCOMPARE(CountJpegScans(jpeg, kMaxProgressiveScans), kMaxProgressiveScans + 1);
    }
}

void TestPicture::progressEvents()
{
    // 149 rows: every whole percentage is reached once.
    const QByteArray bytes = ReadAll(TestData("testorig.jpg"));
    // Pairs of step and expected calls, 100 / step rounded down: a step of 7 reports at 7, 14 and
    // so on to 98, which is 14 calls and none for the remainder.
    for (const auto& [step, events] : {std::pair{10, 10}, {25, 4}, {100, 1}, {7, 14}}) {
        TJPEGSettings settings;
        settings.ProgressStep = step;
        int count = 0;
        // The codec is called directly and calls back before it returns, so the count is final
        // without an event loop.
        DecodeJpeg(bytes, settings, [&] { ++count; });
        QCOMPARE(count, events);
    }
}

void TestPicture::saveMatchesCjpeg_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Configure>("configure");
    QTest::addColumn<QStringList>("cjpegArgs");
    QTest::addColumn<bool>("progressive");
    const QStringList used{"-quality", "75", "-optimize", "-dct", "int"};
    const Configure defaults = [](TJPEGSettings&) {};

    QTest::newRow("colour") << "testorig.jpg" << defaults << used << false;
    QTest::newRow("dithered photo") << "photo-640x480.jpg" << defaults << used << false;
    QTest::newRow("greyscale source") << "grey.jpg" << defaults << used << false;
    // The source being progressive must not carry over: the saved file follows the encoder
    // settings, so the last column is false.
    QTest::newRow("progressive source") << "progressive.jpg" << defaults << used << false;
    QTest::newRow("Quality 40, Progressive") << "testorig.jpg" << Configure([](TJPEGSettings& v) {
        v.Quality = 40;
        v.Progressive = true;
    }) << QStringList{"-quality", "40", "-optimize", "-dct", "int", "-progressive"}
                                             << true;
}

void TestPicture::saveMatchesCjpeg()
{
    QFETCH(QString, file);
    QFETCH(Configure, configure);
    QFETCH(QStringList, cjpegArgs);
    QFETCH(bool, progressive);

    TJPEGSettings settings;
    configure(settings);
    TJPEGImage view;
    QCOMPARE(Load(view, ReadAll(TestData(file))), QString());
    // Shown stretched far larger than decoded: the file still has the decoded size.
    view.setStretch(true);
    view.resize(1000, 700);
    const QString saved = m_dir.filePath(QStringLiteral("saved-%1").arg(file));
    // A row that leaves the settings as the view has them is saved through the view itself.
    if (settings == view.Settings()) {
        view.SaveJpegFile(saved);
    } else {
        // Other encoder settings than the program's: the codec the view saves with.
        QFile out(saved);
        // Opening for writing empties a file left by an earlier row for the same picture. The end
        // of the block closes it, so everything is on disk before it is read back.
        QVERIFY(out.open(QIODevice::WriteOnly));
        EncodeJpeg(view.Picture(), QSize(), settings, out, {});
    }

    // cjpeg encodes the same quantised picture: djpeg's BMP of the file.
    const QByteArray bmp =
        Run("djpeg", {"-colors", "256", "-dither", "fs", "-dct", "int", "-bmp", TestData(file)});
    // Settles first that cjpeg is given the very pixels the view holds; a difference further down
    // then lies in the encoding.
    QCOMPARE(ParseBmp(bmp), AsRgb(view.Picture()));
    const QString reference = m_dir.filePath(QStringLiteral("cjpeg-%1").arg(file));
    QVERIFY(WriteFile(reference, Run("cjpeg", cjpegArgs, bmp)));

    const QStringList plain{"-dct", "int", "-bmp"};
    // The decoded pixels are compared, not the bytes of the files, and without colour reduction,
    // which could hide small differences.
    QCOMPARE(ParseBmp(Run("djpeg", plain + QStringList{saved})),
             ParseBmp(Run("djpeg", plain + QStringList{reference})));

    const HeaderFacts facts = ReadHeaderFacts(ReadAll(saved));
    QVERIFY(facts.jfif);
    // Three components are expected for the greyscale source too, because the view's paletted
    // picture is encoded as colour.
    QCOMPARE(facts.components, 3);
    QCOMPARE(facts.colourSpace, JCS_YCbCr);
    QCOMPARE(facts.progressive, progressive);
    // The decoded size, although the view was stretched to 1000 x 700 when it saved.
    QCOMPARE(facts.size, view.Picture().size());
}

void TestPicture::saveWithoutPicture()
{
    const QString path = m_dir.filePath("keep.jpg");
    // Gives the target file known contents, so that a save which truncated it before noticing the
    // missing picture would be caught.
    QVERIFY(WriteFile(path, "earlier picture"));
    TJPEGImage view;
    try {
        view.SaveJpegFile(path);
        QFAIL("saved without a picture");
    } catch (const EJPEGException& error) {
        QCOMPARE(error.message(), QStringLiteral("Premature end of input file"));
    }
    // Nothing half-written replaces what was there.
    QCOMPARE(ReadAll(path), QByteArray("earlier picture"));
}

void TestPicture::saveToMissingFolder()
{
    TJPEGImage view;
    QCOMPARE(Load(view, ReadAll(TestData("testorig.jpg"))), QString());
    // The folder named here is never created, so opening the file for writing has to fail.
    const QString path = m_dir.filePath("missing/picture.jpg");
    try {
        view.SaveJpegFile(path);
        QFAIL("saved into a missing folder");
    } catch (const EStreamError& error) {
        // Failing to create the file raises the stream exception, not the JPEG one, and its
        // message repeats the path as it was passed in.
        QCOMPARE(error.message(), QStringLiteral("Cannot create file %1").arg(path));
    }
}

// "class": Files.h has a function of the same name.
QTEST_MAIN(class TestPicture)
#include "test_picture.moc"
