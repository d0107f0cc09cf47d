/*
 * Exercises the decode service from request to answer, then the two codec calls that take a cancel
 * flag. A request names a receiver, the bytes and the kind of picture wanted; its answer arrives
 * through a callback while a QTRY_ macro runs the event loop. The callbacks write to locals
 * captured by reference, so each test waits for its answers before it returns. Expected pixels
 * come from djpeg, expected sizes and messages are written out.
 */
#include <atomic>
#include <memory>

#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "picture/EJPEGException.h"
#include "picture/JpegCodec.h"
#include "picture/TDecodeService.h"
#include "picture/TJPEGImage.h"
#include "picture/TPictureViews.h"
#include "tests/picture/Oracle.h"

using namespace Oracle;

class TestDecodeService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void viewsFilledFromOneDecode();
    void decoderMessageComesBack();
    void onlyTheNewestRequestIsAnswered();
    void goneOrForgottenViewGetsNothing_data();
    void goneOrForgottenViewGetsNothing();
    void cancelEndsADecode();
};

void TestDecodeService::viewsFilledFromOneDecode()
{
    TDecodeService service;
    QWidget window;
    const TPictureViews views = TPictureViews::Make(&window);
    QCOMPARE(views.Probe->size(), QSize(401, 264));
    const QByteArray photo = ReadAll(TestData("photo-640x480.jpg"));
    int answers = 0;
    // The request carries the settings of the Shown view, whose defaults correspond to the djpeg
    // arguments compared against below.
    service.Decode(views.Shown, photo, TPictureRequest::Whole(views.Shown->Settings()),
                   [&](const TDecodeResult& result) {
                       ++answers;
                       QVERIFY(result.Ok());
                       views.ShowDecoded(result.Decoded);
                   });
    QTRY_COMPARE(answers, 1);
    // One decode: both views hold the very same picture data.
    QCOMPARE(views.Probe->Picture().cacheKey(), views.Shown->Picture().cacheKey());
    // The Probe view has grown from 401 x 264 to the picture's own size.
    QCOMPARE(views.Probe->size(), QSize(640, 480));
    QCOMPARE(
        AsRgb(views.Shown->Picture()),
        Djpeg(TestData("photo-640x480.jpg"), {"-colors", "256", "-dither", "fs", "-dct", "int"}));

    // A null picture empties both views; the natural size stays.
    views.ShowDecoded({});
    QVERIFY(views.Shown->Picture().isNull());
    QVERIFY(views.Probe->Picture().isNull());
    QCOMPARE(views.Probe->size(), QSize(640, 480));
}

void TestDecodeService::decoderMessageComesBack()
{
    TDecodeService service;
    QObject view;
    QString full;
    QString fitted;
    const QByteArray truncated = ReadAll(TestData("truncated.jpg"));
    service.Decode(&view, truncated, TPictureRequest::Whole(TJPEGSettings()),
                   [&](const TDecodeResult& result) { full = result.Error; });
    // The string starts empty, so the macro keeps the event loop running until the callback has
    // stored the message.
    QTRY_COMPARE(full, QStringLiteral("Premature end of JPEG file"));
    QObject tile;
    service.Decode(&tile, "<html>", TPictureRequest::Fitted(QSize(100, 100), 1.0),
                   [&](const TDecodeResult& result) { fitted = result.Error; });
    // The two bytes named are the first of the body: '<' is $3C and 'h' is $68.
    QTRY_COMPARE(fitted, QStringLiteral("Not a JPEG file: starts with $3C $68"));
}

void TestDecodeService::onlyTheNewestRequestIsAnswered()
{
    TDecodeService service;
    QObject view;
    QList<QSize> answered;
    const auto record = [&](const TDecodeResult& result) {
        answered.append(result.Decoded.picture.size());
    };
    // A large picture, then at once a small one for the same view.
    service.Decode(&view, ReadAll(TestData("photo-1280x720.jpg")),
                   TPictureRequest::Whole(TJPEGSettings()), record);
    service.Decode(&view, ReadAll(TestData("photo-640x480.jpg")),
                   TPictureRequest::Whole(TJPEGSettings()), record);
    // Waiting for the first answer would not show that a second one never follows; with nothing
    // pending the list is final.
    QTRY_COMPARE(service.Pending(), 0);
    QCOMPARE(answered, QList<QSize>{QSize(640, 480)});

    // Fitted: the picture scaled by libjpeg and fitted with its aspect kept.
    QSize fitted;
    service.Decode(&view, ReadAll(TestData("photo-1280x720.jpg")),
                   TPictureRequest::Fitted(QSize(200, 200), 2.0), [&](const TDecodeResult& result) {
                       // At 1/8 the picture would be 160 x 90, too small for the area, so 2/8
                       // gives 320 x 180. A failed comparison here leaves only the lambda; fitted
                       // then stays unset and the wait below fails too.
                       QCOMPARE(result.Decoded.picture.size(), QSize(320, 180));
                       QCOMPARE(result.Fitted.devicePixelRatio(), 2.0);
                       fitted = result.Fitted.size();
                   });
    // The area counts device pixels: ratio 2.0 marks the image but does not enlarge it. The width
    // limits the fit, 200 * 720 / 1280 = 112 in whole pixels.
    QTRY_COMPARE(fitted, QSize(200, 112));
}

void TestDecodeService::goneOrForgottenViewGetsNothing_data()
{
    QTest::addColumn<bool>("deleted");
    QTest::newRow("view deleted") << true;
    QTest::newRow("view forgotten") << false;
}

void TestDecodeService::goneOrForgottenViewGetsNothing()
{
    QFETCH(bool, deleted);
    TDecodeService service;
    auto view = std::make_unique<QObject>();
    bool answered = false;
    service.Decode(view.get(), ReadAll(TestData("photo-640x480.jpg")),
                   TPictureRequest::Whole(TJPEGSettings()),
                   [&](const TDecodeResult&) { answered = true; });
    // Both ways of dropping the view come before the event loop runs again, while the request is
    // still outstanding.
    if (deleted)
        view.reset();
    else
        service.Forget(view.get());
    QTRY_COMPARE(service.Pending(), 0);
    // The flag means something only once nothing is pending; earlier, false could just mean not
    // answered yet.
    QVERIFY(!answered);

    // A view made later (perhaps at the same address) is served afresh.
    auto later = std::make_unique<QObject>();
    // The same service is used again, so anything it still held against the old address would show
    // here. In the forgotten case the first view is still alive and the addresses differ.
    service.Decode(later.get(), ReadAll(TestData("photo-640x480.jpg")),
                   TPictureRequest::Whole(TJPEGSettings()),
                   [&](const TDecodeResult& result) { answered = result.Ok(); });
    QTRY_VERIFY(answered);
}

void TestDecodeService::cancelEndsADecode()
{
    const QByteArray photo = ReadAll(TestData("photo-640x480.jpg"));
    // The flag is up before decoding starts, which makes the outcome independent of timing.
    std::atomic<bool> cancel{true};
    try {
        DecodeJpeg(photo, TJPEGSettings(), {}, &cancel);
        QFAIL("a cancelled decode went on");
    } catch (const EJPEGException& error) {
        QCOMPARE(error.message(), QStringLiteral("Decoding cancelled"));
    }
    QString error;
    // The scaled decoder reports cancellation by a null image and the error string, where
    // DecodeJpeg throws.
    QVERIFY(DecodeScaled(photo, QSize(64, 48), &error, &cancel).isNull());
    QCOMPARE(error, QStringLiteral("Decoding cancelled"));
    cancel = false;
    // The same call with the flag lowered succeeds, so the null image above came from the flag and
    // not from the data.
    QVERIFY(!DecodeScaled(photo, QSize(64, 48), &error, &cancel).isNull());
}

// The first test makes widgets, which need the QApplication that this macro sets up.
QTEST_MAIN(TestDecodeService)
#include "test_decodeservice.moc"
