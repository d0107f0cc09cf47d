// The codec on its own (no widgets): the scaled full-colour decode of the
// camera wall, against djpeg's own scaling.
#include <thread>
#include <vector>

#include <QTemporaryDir>
#include <QTest>

#include "Oracle.h"
#include "picture/JpegCodec.h"

using namespace Oracle;

namespace {

// djpeg -scale N/8 -dct int -ppm, as RGB32 (a grey file's PGM as grey RGB).
QImage DjpegScaled(const QString& file, int n)
{
    // A colour file comes out of djpeg as P6 and a grey one as P5, so the first two bytes tell
    // whether the pixels must be widened before parsing.
    const QByteArray pnm =
        Run("djpeg", {"-scale", QStringLiteral("%1/8").arg(n), "-dct", "int", "-pnm", file});
    if (!pnm.startsWith("P5"))
        return ParsePpm(pnm);
    // The grey output is rebuilt as a P6 file: the header keeps its width and height, and each
    // grey byte is written three times, so the 800 pixel bytes of a 40 x 20 picture become 2400.
    QByteArray ppm = pnm;
    ppm[1] = '6';
    // The header ends with the line holding the sample maximum, so 5 bytes past the start of that
    // match is the first pixel. The header comes first, so pixel bytes that happen to look alike
    // cannot be found instead.
    const qsizetype start = pnm.indexOf("\n255\n") + 5;
    QByteArray rgb = ppm.left(start);
    for (qsizetype i = start; i < pnm.size(); ++i)
        rgb += QByteArray(3, pnm[i]);
    return ParsePpm(rgb);
}

} // namespace

// QTest calls initTestCase() once before the other slots and pairs each _data slot with the test
// of the same name. The tests share the picture made there, which is deleted together with m_dir
// when the object goes.
class TestPictureCodec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void scaledMatchesDjpeg_data();
    void scaledMatchesDjpeg();
    void scaledFailures_data();
    void scaledFailures();
    void scaledOnManyThreadsAtOnce();

private:
    QTemporaryDir m_dir;
    QString m_fullHd;
};

void TestPictureCodec::initTestCase()
{
    // A 1920 x 1080 camera picture: the 1280 x 720 photo scaled by djpeg, encoded by cjpeg.
    m_fullHd = m_dir.filePath("photo-1920x1080.jpg");
    // 3/2 of 1280 x 720 is 1920 x 1080. The pixels travel through the tools as PPM bytes, so no
    // intermediate file is written.
    QVERIFY(WriteFile(
        m_fullHd, Run("cjpeg", {"-quality", "85"},
                      Run("djpeg", {"-scale", "3/2", "-ppm", TestData("photo-1280x720.jpg")}))));
}

void TestPictureCodec::scaledMatchesDjpeg_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("target");
    QTest::addColumn<int>("n");
    QTest::addColumn<QSize>("size");

    // n is the least number of eighths at which the picture covers the target fitted with its
    // aspect kept. For 400 x 225, 1/8 gives 240 x 135, which is too small, and 2/8 gives 480 x
    // 270.
    QTest::newRow("1920x1080 for a 400x225 tile") << "" << QSize(400, 225) << 2 << QSize(480, 270);
    QTest::newRow("1920x1080 for a 480x270 tile") << "" << QSize(480, 270) << 2 << QSize(480, 270);
    // Fitted with its aspect kept the picture is 480 x 270 here too.
    QTest::newRow("1920x1080 for a 481x270 tile") << "" << QSize(481, 270) << 2 << QSize(480, 270);
    // Fitted, the width is now 482, just past the 480 of 2/8, so the next step is taken: 3/8 of
    // 1920 x 1080 is 720 x 405.
    QTest::newRow("1920x1080 for a 482x272 tile") << "" << QSize(482, 272) << 3 << QSize(720, 405);
    QTest::newRow("1920x1080, tall tile") << "" << QSize(100, 400) << 1 << QSize(240, 135);
    QTest::newRow("1920x1080, tiny tile") << "" << QSize(40, 20) << 1 << QSize(240, 135);
    QTest::newRow("640x480 at natural size")
        << "photo-640x480.jpg" << QSize(640, 480) << 8 << QSize(640, 480);
    QTest::newRow("640x480 scaled up")
        << "photo-640x480.jpg" << QSize(1000, 700) << 12 << QSize(960, 720);
    // The scale stops at 16/8, even where the tile asks for more than twice the size.
    QTest::newRow("640x480 past twice")
        << "photo-640x480.jpg" << QSize(2000, 2000) << 16 << QSize(1280, 960);
    // 227 x 149: output sizes round up.
    QTest::newRow("odd size, 2/8") << "testorig.jpg" << QSize(57, 38) << 2 << QSize(57, 38);
    // 3/8 of 227 is 85.1 and 3/8 of 149 is 55.9, hence 86 x 56.
    QTest::newRow("odd size, 3/8") << "testorig.jpg" << QSize(58, 39) << 3 << QSize(86, 56);
    QTest::newRow("empty target") << "testorig.jpg" << QSize() << 1 << QSize(29, 19);
    // An invalid size means that djpeg's output alone decides what size is right.
    QTest::newRow("greyscale") << "grey.jpg" << QSize(60, 40) << 3 << QSize();
    QTest::newRow("progressive") << "progressive.jpg" << QSize(100, 70) << 4 << QSize();
    QTest::newRow("arithmetic") << "testimgari.jpg" << QSize(100, 70) << 4 << QSize();
}

void TestPictureCodec::scaledMatchesDjpeg()
{
    QFETCH(QString, file);
    QFETCH(QSize, target);
    QFETCH(int, n);
    QFETCH(QSize, size);
    const QString path = file.isEmpty() ? m_fullHd : TestData(file);

    // The text put in beforehand shows that a successful decode clears the error rather than
    // leaving it alone.
    QString error = QStringLiteral("untouched");
    const QImage picture = DecodeScaled(ReadAll(path), target, &error);
    QCOMPARE(error, QString());
    QCOMPARE(picture.format(), QImage::Format_RGB32);
    const QImage expected = DjpegScaled(path, n);
    if (size.isValid())
        QCOMPARE(picture.size(), size);
    QCOMPARE(picture.size(), expected.size());
    QCOMPARE(AsRgb(picture), expected);
}

void TestPictureCodec::scaledFailures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    const QByteArray orig = ReadAll(TestData("testorig.jpg"));

    QTest::newRow("truncated") << ReadAll(TestData("truncated.jpg"))
                               << "Premature end of JPEG file";
    QTest::newRow("HTML body") << ReadAll(TestData("html-body.jpg"))
                               << "Not a JPEG file: starts with $3C $68";
    QTest::newRow("CMYK") << ReadAll(TestData("cmyk.jpg")) << "BMP output must be grayscale or RGB";
    QTest::newRow("empty") << QByteArray() << "Empty input file";
    // In a JFIF header bytes 11 and 12 are the major and minor version. What the library reports
    // as a mere warning makes the decode fail here, with the warning as its message.
    QByteArray jfif21 = orig;
    jfif21[11] = 2;
    jfif21[12] = 1;
    QTest::newRow("JFIF 2.01") << jfif21 << "Warning: unknown JFIF revision number 2. 1";
    QTest::newRow("over the pixel limit")
        << WithSize(orig, 10000, 10001)
        << "Picture too large: 10000 x 10001 pixels (limit 100 megapixels)";
    // Without the quantiser's buffer only the coefficients of a progressive
    // file count: unsubsampled colour needs 600 MB of them at 100 megapixels.
    const QByteArray unsubsampled = Run("cjpeg", {"-progressive", "-sample", "1x1"},
                                        Run("djpeg", {"-ppm", TestData("testorig.jpg")}));
    // 10000 x 10000 is exactly the pixel limit, so the memory budget is what stops this one: 100
    // million pixels x 3 components x 2 bytes a coefficient is 600 MB.
    QTest::newRow("over the memory budget")
        << WithSize(unsubsampled, 10000, 10000)
        << "Picture too large: decoding it needs more than 384 MiB";
    QTest::newRow("thousands of scans")
        << ManyScansJpeg(10) << "Picture has too many progressive scans (more than 500)";
}

void TestPictureCodec::scaledFailures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QString error;
    QVERIFY(DecodeScaled(bytes, QSize(100, 100), &error).isNull());
    QCOMPARE(error, message);
}

void TestPictureCodec::scaledOnManyThreadsAtOnce()
{
    // Good and failing pictures decoded together give what each gives alone.
    const QByteArray photo = ReadAll(m_fullHd);
    const QByteArray truncated = ReadAll(TestData("truncated.jpg"));
    QString error;
    const QImage alone = DecodeScaled(photo, QSize(400, 225), &error);
    QVERIFY(!alone.isNull());

    constexpr int kThreads = 4;
    // The vectors get their full size before any thread starts. Each thread writes its own element
    // t, so nothing is reallocated or shared and no lock is needed.
    std::vector<QImage> pictures(kThreads);
    std::vector<QString> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                QString failed;
                if (!DecodeScaled(truncated, QSize(50, 50), &failed).isNull())
                    failed = QStringLiteral("decoded a truncated picture");
                errors[t] = failed;
                // A null error pointer is passed here, so the decode must also work for a caller
                // that wants no message.
                pictures[t] = DecodeScaled(photo, QSize(400, 225), nullptr);
            }
        });
    // The joins come before the comparisons because a failing QCOMPARE returns at once, and
    // destroying a thread that is still joinable ends the program.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        QCOMPARE(errors[t], QStringLiteral("Premature end of JPEG file"));
        QCOMPARE(pictures[t], alone);
    }
}

QTEST_GUILESS_MAIN(TestPictureCodec)
#include "test_picturecodec.moc"
