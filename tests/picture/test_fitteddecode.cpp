// The wall tile's picture: decoded by the decode service at libjpeg's DCT
// scale straight into the screen's format and fitted into the tile, against
// djpeg's own scaled decode of the same file.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <QTemporaryDir>
#include <QTest>

#include "Oracle.h"
#include "picture/JpegCodec.h"
#include "picture/TDecodeService.h"

using namespace Oracle;

namespace {

// djpeg -scale N/8 -dct int, as RGB32 (a grey file's PGM as grey RGB).
QImage DjpegScaled(const QString& file, int n)
{
    const QByteArray pnm =
        Run("djpeg", {"-scale", QStringLiteral("%1/8").arg(n), "-dct", "int", "-pnm", file});
    if (!pnm.startsWith("P5"))
        return ParsePpm(pnm).convertToFormat(QImage::Format_RGB32);
    QByteArray ppm = pnm;
    ppm[1] = '6';
    const qsizetype start = pnm.indexOf("\n255\n") + 5;
    QByteArray rgb = ppm.left(start);
    for (qsizetype i = start; i < pnm.size(); ++i)
        rgb += QByteArray(3, pnm[i]);
    return ParsePpm(rgb).convertToFormat(QImage::Format_RGB32);
}

// The picture reduced to size by averaging the source area under each pixel
// (each source pixel weighed by how much of it the pixel covers): the
// reference a smooth scale-down is held to.
QImage AreaAverage(const QImage& source, QSize size)
{
    QImage out(size, QImage::Format_RGB32);
    const double sx = double(source.width()) / size.width();
    const double sy = double(source.height()) / size.height();
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
            double sum[3] = {0, 0, 0};
            double weight = 0;
            for (int v = int(y0); v < std::min(source.height(), int(std::ceil(y1))); ++v) {
                const double wy = std::min<double>(v + 1, y1) - std::max<double>(v, y0);
                const auto* row = reinterpret_cast<const QRgb*>(source.constScanLine(v));
                for (int u = int(x0); u < std::min(source.width(), int(std::ceil(x1))); ++u) {
                    const double w = wy * (std::min<double>(u + 1, x1) - std::max<double>(u, x0));
                    sum[0] += w * qRed(row[u]);
                    sum[1] += w * qGreen(row[u]);
                    sum[2] += w * qBlue(row[u]);
                    weight += w;
                }
            }
            out.setPixel(x, y,
                         qRgb(int(std::lround(sum[0] / weight)), int(std::lround(sum[1] / weight)),
                              int(std::lround(sum[2] / weight))));
        }
    }
    return out;
}

struct Difference
{
    double Mean = 0;
    int Worst = 0;
};

Difference Compare(const QImage& a, const QImage& b)
{
    Difference d;
    qint64 total = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            for (int shift : {0, 8, 16}) {
                const int delta =
                    std::abs(int((ra[x] >> shift) & 0xff) - int((rb[x] >> shift) & 0xff));
                total += delta;
                d.Worst = std::max(d.Worst, delta);
            }
        }
    }
    d.Mean = double(total) / (3.0 * a.width() * a.height());
    return d;
}

// Format_RGB32 words carry 0xff in their top byte; painting relies on it.
bool AllOpaque(const QImage& picture)
{
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            if (qAlpha(row[x]) != 0xff)
                return false;
    }
    return true;
}

} // namespace

class TestFittedDecode : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void fittedMatchesDjpeg_data();
    void fittedMatchesDjpeg();

private:
    QTemporaryDir m_dir;
    QString m_fullHd;
};

void TestFittedDecode::initTestCase()
{
    // A 1920 x 1080 camera picture: the 1280 x 720 photo scaled by djpeg, encoded by cjpeg.
    m_fullHd = m_dir.filePath("photo-1920x1080.jpg");
    QVERIFY(WriteFile(
        m_fullHd, Run("cjpeg", {"-quality", "85"},
                      Run("djpeg", {"-scale", "3/2", "-ppm", TestData("photo-1280x720.jpg")}))));
}

void TestFittedDecode::fittedMatchesDjpeg_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("area");
    QTest::addColumn<qreal>("ratio");
    // The DCT scale djpeg is asked for, and the fitted size.
    QTest::addColumn<int>("n");
    QTest::addColumn<QSize>("size");
    // The DCT scale alone gives the tile's size: nothing is scaled after it.
    QTest::newRow("1920x1080 into 240x135, the DCT's 1/8")
        << "" << QSize(240, 135) << 1.0 << 1 << QSize(240, 135);
    QTest::newRow("1920x1080 into 480x300, the DCT's 2/8")
        << "" << QSize(480, 300) << 1.0 << 2 << QSize(480, 270);
    // A 1024-camera wall's tile, a 256-camera wall's and one at twice the pixels.
    QTest::newRow("1920x1080 into 46x26") << "" << QSize(46, 26) << 1.0 << 1 << QSize(46, 26);
    QTest::newRow("1920x1080 into 96x52") << "" << QSize(96, 52) << 1.0 << 1 << QSize(92, 52);
    QTest::newRow("1920x1080 into 400x225 at ratio 2")
        << "" << QSize(400, 225) << 2.0 << 2 << QSize(400, 225);
    QTest::newRow("1920x1080, tall tile") << "" << QSize(100, 400) << 1.0 << 1 << QSize(100, 56);
    // 227 x 149.
    QTest::newRow("grey") << "grey.jpg" << QSize(50, 40) << 1.0 << 2 << QSize();
    QTest::newRow("progressive") << "progressive.jpg" << QSize(60, 60) << 1.0 << 3 << QSize();
}

void TestFittedDecode::fittedMatchesDjpeg()
{
    QFETCH(QString, file);
    QFETCH(QSize, area);
    QFETCH(qreal, ratio);
    QFETCH(int, n);
    QFETCH(QSize, size);
    const QString path = file.isEmpty() ? m_fullHd : TestData(file);
    const QByteArray bytes = ReadAll(path);

    TDecodeService decoder;
    QObject view;
    std::optional<TDecodeResult> result;
    decoder.Decode(&view, bytes, TPictureRequest::Fitted(area, ratio),
                   [&](const TDecodeResult& decoded) { result = decoded; });
    QTRY_VERIFY(result.has_value());
    QCOMPARE(result->Error, QString());
    const QImage& scaled = result->Decoded.picture;
    const QImage& fitted = result->Fitted;

    // What libjpeg wrote is djpeg's scaled decode, pixel for pixel, already in
    // the screen's format.
    const QImage djpeg = DjpegScaled(path, n);
    QCOMPARE(scaled.format(), QImage::Format_RGB32);
    QCOMPARE(scaled.size(), djpeg.size());
    QVERIFY(AllOpaque(scaled));
    QCOMPARE(Compare(scaled, djpeg).Worst, 0);

    // The tile's picture: fitted with the aspect kept, in the same format.
    const QSize expectedSize =
        size.isValid() ? size : djpeg.size().scaled(area, Qt::KeepAspectRatio);
    QCOMPARE(fitted.size(), expectedSize);
    QCOMPARE(fitted.format(), QImage::Format_RGB32);
    QCOMPARE(fitted.devicePixelRatio(), ratio);
    QVERIFY(AllOpaque(fitted));
    const Difference d = Compare(fitted, AreaAverage(djpeg, fitted.size()));
    qInfo("%s: mean %.2f, worst %d", QTest::currentDataTag(), d.Mean, d.Worst);
    if (fitted.size() == djpeg.size())
        QCOMPARE(d.Worst, 0);
    // A smooth scale-down averages the area under each pixel; it may round
    // its own way.
    QVERIFY2(d.Mean <= 1.0 && d.Worst <= 2,
             qPrintable(QStringLiteral("mean %1, worst %2").arg(d.Mean).arg(d.Worst)));
}

QTEST_GUILESS_MAIN(TestFittedDecode)
#include "test_fitteddecode.moc"
