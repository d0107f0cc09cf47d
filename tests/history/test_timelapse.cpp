// The time-lapse file: its frames are the kept JPEGs byte for byte, as
// ffmpeg and ffprobe read them back; a cancel or a failure leaves no file.

#include <atomic>

#include <QTemporaryDir>
#include <QTest>

#include "history/ETimeLapseError.h"
#include "history/TimeLapseWriter.h"
#include "tests/history/HistoryFixtures.h"
#include "tests/support/FileSizeLimit.h"

namespace {

// Runs WriteTimeLapse over small generated JPEGs and checks what it leaves on disk, what it
// reports and what it throws. MakePictures hands a test the file names together with the MD5s of
// their bytes, in the same order. A Matroska file keeps those bytes, so its frames are compared by
// MD5; an MP4 is encoded anew, so its frames are decoded and compared by colour. Cancelled and
// failed runs are judged by listing the output folder afterwards. The tests share no state and can
// run in any order.
struct Pictures
{
    QStringList files;
    // Parallel to files: md5s.at(i) belongs to files.at(i). Tests compare this list whole with the
    // frames read back, so it checks order as well as content.
    QStringList md5s;
};

// count numbered pictures, written into folder; every other one of size
// second when that is valid.
Pictures MakePictures(const QString& folder, int count, QSize second = {})
{
    Pictures made;
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        // With a valid second size the odd indices take it, so picture 0 is 64x48 in either case.
        // The tests with two sizes rely on the first picture being the smaller one.
        const QByteArray bytes =
            NumberedJpeg(i, second.isValid() && i % 2 == 1 ? second : QSize(64, 48));
        // Zero-padded to three digits, as in 000.jpg and 011.jpg, so sorting by name gives the
        // order of the numbers.
        const QString file =
            QStringLiteral("%1/%2.jpg").arg(folder).arg(i, 3, 10, QLatin1Char('0'));
        // One failed write gives back an empty result, not the pictures made so far, so a caller
        // can tell by the size of files.
        if (!WriteFile(file, bytes))
            return {};
        made.files.append(file);
        made.md5s.append(Md5(bytes));
    }
    return made;
}

// The top-level boxes of an MP4 file, in order.
QStringList Mp4Boxes(const QByteArray& file)
{
    QStringList boxes;
    qint64 at = 0;
    // A box starts with eight bytes, a big-endian 32-bit size and a four-letter type, so fewer
    // bytes than that at the end are not read as a box.
    while (at + 8 <= file.size()) {
        const auto* bytes = reinterpret_cast<const uchar*>(file.constData() + at);
        // The first byte is widened before its shift, since a value of 0x80 or more shifted by 24
        // would not fit a signed 32-bit int. Bytes 00 00 00 20 give 32.
        qint64 size = qint64(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
        boxes.append(QString::fromLatin1(file.mid(at + 4, 4)));
        // A size of 1 means that the real size follows the type as a 64-bit number, in bytes 8 to
        // 15, as a large mdat may have it.
        if (size == 1 && at + 16 <= file.size()) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = size << 8 | bytes[i];
        }
        // A size of 0 means that the box runs to the end of the file, and 2 to 7 cannot even hold
        // the header. Going on with 0 would loop for ever. The box's type is already in the list
        // by now.
        if (size < 8)
            break;
        // The size counts the header too, so this lands on the next box: one of 32 bytes at 0 is
        // followed by one at 32.
        at += size;
    }
    return boxes;
}

// ffmpeg's decoding of a video into RGB frames of the video's size.
QList<QImage> DecodedFrames(const QString& file, QSize size, QString* error)
{
    const ProcessRun run =
        RunProcess(QStringLiteral("ffmpeg"),
                   {"-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    QList<QImage> frames;
    // Raw rgb24 has three bytes a pixel and no padding or header, so the frames can be cut out by
    // length alone: 64x48 gives 9216 bytes. The size must be the video's own, or every cut falls
    // in the wrong place.
    const qsizetype frameBytes = qsizetype(size.width()) * size.height() * 3;
    if (run.exitCode != 0 || frameBytes == 0) {
        *error = run.err;
        return frames;
    }
    // A rest shorter than a frame is dropped. The row length is given to QImage because it would
    // otherwise take rows to be padded to four bytes, and copy() is needed because the QImage only
    // points into run.stdOut, which goes away on return.
    for (qsizetype at = 0; at + frameBytes <= run.stdOut.size(); at += frameBytes)
        frames.append(QImage(reinterpret_cast<const uchar*>(run.stdOut.constData() + at),
                             size.width(), size.height(), size.width() * 3, QImage::Format_RGB888)
                          .copy());
    return frames;
}

// The mean colour of a rectangle of a picture.
QColor MeanColour(const QImage& image, QRect area)
{
    // Sums are 64-bit and divided once at the end, so rounding down costs less than one step a
    // channel.
    qint64 red = 0, green = 0, blue = 0, count = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=. A rectangle 16
    // high from row 16 ends at row 31. An empty one runs no loop and gives an invalid colour.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            red += qRed(pixel);
            green += qGreen(pixel);
            blue += qBlue(pixel);
            ++count;
        }
    }
    return count == 0 ? QColor() : QColor(int(red / count), int(green / count), int(blue / count));
}

// A JPEG cut off in the middle of its picture data, as a crash mid-copy leaves it.
QByteArray CutShort(const QByteArray& jpeg)
{
    // Multiplied before it is divided, so 1000 bytes leave 666. The start of the file stays intact
    // while its end marker is lost, so looking at the first bytes is not enough to find the
    // damage.
    return jpeg.left(jpeg.size() * 2 / 3);
}

} // namespace

// QtTest calls the private slots in the order declared. A slot ending in _data fills a table
// first, and the slot of the same name then runs once for each row, so the names and types in
// QFETCH must match those in addColumn. Tests that write files do so in a QTemporaryDir of their
// own, which is removed when they return.
class TestTimeLapse : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void frameSize_data();
    void frameSize();
    void framesAreThePictures_data();
    void framesAreThePictures();
    void whatIsNoPictureIsSkipped();
    void cancelLeavesNothing_data();
    void cancelLeavesNothing();
    void failureLeavesNothing_data();
    void failureLeavesNothing();
    void mp4PlaysWithThePictures_data();
    void mp4PlaysWithThePictures();
    void mp4ShowsTheTime();
    void unknownExtensionRefused();
    void brokenPicturesNamedNotWritten_data();
    void brokenPicturesNamedNotWritten();
    void matroskaTakesTheLargestSize();
};

void TestTimeLapse::frameSize_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");
    const auto data = [](const char* name) { return TestPicture(name); };
    // Sizes as ImageMagick's identify reports them.
    QTest::newRow("baseline") << data("testorig.jpg") << QSize(227, 149);
    // Progressive and arithmetic-coded JPEGs announce their frame with other markers than a
    // baseline one, so these rows fail if only the baseline marker is looked for.
    QTest::newRow("progressive") << data("progressive.jpg") << QSize(227, 149);
    QTest::newRow("arithmetic") << data("testimgari.jpg") << QSize(227, 149);
    QTest::newRow("photo") << data("photo-640x480.jpg") << QSize(640, 480);
    QTest::newRow("cut after the header") << data("truncated.jpg") << QSize(227, 149);
    // QSize() is -1 by -1, the answer expected where no size can be read.
    QTest::newRow("an HTML page") << data("html-body.jpg") << QSize();
    QTest::newRow("empty") << QByteArray() << QSize();
    QByteArray fill = data("testorig.jpg");
    // Goes in right after the two-byte start marker. JPEG allows any number of FF bytes before a
    // marker's code, so they must be passed over and not read as a marker of their own.
    fill.insert(2, "\xff\xff", 2);
    QTest::newRow("fill bytes before a marker") << fill << QSize(227, 149);
    // The scan marker DA comes first, then a well-formed frame header for 16x16. No size is
    // expected, so the search has to end at the scan. The length is given because the bytes hold
    // zeros, at which a plain string would end.
    QTest::newRow("picture data before the frame header")
        << QByteArray("\xff\xd8\xff\xda\x00\x02\xff\xc0\x00\x0b\x08\x00\x10\x00\x10\x01", 16)
        << QSize();
    // The segment claims 0x4000, or 16384, bytes where only four follow its length field. Skipping
    // by that length must not lead to a read past the end.
    QTest::newRow("segment longer than the bytes")
        << QByteArray("\xff\xd8\xff\xe0\x40\x00JFIF", 10) << QSize();
}

void TestTimeLapse::frameSize()
{
    QFETCH(QByteArray, bytes);
    QTEST(JpegFrameSize(bytes), "size");
}

void TestTimeLapse::framesAreThePictures_data()
{
    QTest::addColumn<int>("fps");
    QTest::addColumn<QSize>("second");
    for (const int fps : kTimeLapseRates)
        QTest::addRow("%d fps", fps) << fps << QSize();
    // Within what ffmpeg's MJPEG decoder takes for a whole first picture: one
    // less than 3/4 of the track's height it takes for a field.
    QTest::newRow("pictures of two sizes") << 25 << QSize(80, 60);
}

void TestTimeLapse::framesAreThePictures()
{
    QFETCH(int, fps);
    QFETCH(QSize, second);
    QTemporaryDir folder;
    const Pictures pictures = MakePictures(folder.filePath(QStringLiteral("kept")), 12, second);
    QCOMPARE(pictures.files.size(), 12);
    const QString out = folder.filePath(QStringLiteral("out.mkv"));

    QList<qsizetype> reported;
    const TTimeLapseOutcome outcome =
        WriteTimeLapse(pictures.files, out, fps, [&](qsizetype done, qsizetype total) {
            // A failed check in here returns from the lambda alone. The test is marked as failed,
            // but the writing goes on.
            QCOMPARE(total, qsizetype(12));
            reported.append(done);
        });
    QCOMPARE(outcome.Frames, qsizetype(12));
    QCOMPARE(outcome.Skipped, qsizetype(0));
    QVERIFY(!outcome.Cancelled);
    QCOMPARE(reported.last(), qsizetype(12));
    // Equal neighbours pass too: the count may be reported twice, but must not go back.
    QVERIFY(std::is_sorted(reported.cbegin(), reported.cend()));

    QString error;
    QCOMPARE(FrameMd5s(out, &error), pictures.md5s);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(ProbeVideo(out),
             QStringLiteral("codec_name=mjpeg|r_frame_rate=%1/1|nb_read_frames=12").arg(fps));
    // The filter takes any name with "out" in it, so a leftover such as out.mkv.part would fail
    // this as surely as a missing out.mkv.
    QCOMPARE(EntriesUnder(folder.path()).filter(QStringLiteral("out")),
             QStringList{QStringLiteral("out.mkv")});
}

void TestTimeLapse::whatIsNoPictureIsSkipped()
{
    QTemporaryDir folder;
    const Pictures pictures = MakePictures(folder.filePath(QStringLiteral("kept")), 2);
    const QString page = folder.filePath(QStringLiteral("page.jpg"));
    const QString empty = folder.filePath(QStringLiteral("empty.jpg"));
    QVERIFY(WriteFile(page, TestPicture("html-body.jpg")));
    QVERIFY(WriteFile(empty, {}));
    const QString out = folder.filePath(QStringLiteral("out.mkv"));
    // Two unusable files come before the first good one and another lies between the good ones, so
    // neither the start of the track nor the order of its frames may depend on the first name in
    // the list.
    const TTimeLapseOutcome outcome =
        WriteTimeLapse({folder.filePath(QStringLiteral("gone.jpg")), page, pictures.files.at(0),
                        empty, pictures.files.at(1)},
                       out, 10);
    QCOMPARE(outcome.Frames, qsizetype(2));
    QCOMPARE(outcome.Skipped, qsizetype(3));
    QString error;
    QCOMPARE(FrameMd5s(out, &error), pictures.md5s);
}

void TestTimeLapse::cancelLeavesNothing_data()
{
    QTest::addColumn<int>("cancelAt"); // pictures done when the user cancels
    QTest::addColumn<bool>("older");   // a file of that name was there before
    QTest::newRow("before the first picture") << 0 << false;
    QTest::newRow("midway") << 3 << false;
    QTest::newRow("midway, over an older file") << 3 << true;
}

void TestTimeLapse::cancelLeavesNothing()
{
    QFETCH(int, cancelAt);
    QFETCH(bool, older);
    QTemporaryDir folder;
    const Pictures pictures = MakePictures(folder.filePath(QStringLiteral("kept")), 8);
    const QString outFolder = folder.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(outFolder));
    const QString out = outFolder + QStringLiteral("/day.mkv");
    if (older)
        QVERIFY(WriteFile(out, "an older time-lapse"));

    // For the row with 0 the flag is up before the call, as waiting for a report of 0 pictures
    // done would rely on there being one. The other rows raise it from the progress callback.
    std::atomic<bool> cancel = cancelAt == 0;
    qsizetype written = 0;
    const TTimeLapseOutcome outcome = WriteTimeLapse(
        pictures.files, out, 30,
        [&](qsizetype done, qsizetype) {
            written = done;
            if (done == cancelAt)
                cancel = true;
        },
        &cancel);
    QVERIFY(outcome.Cancelled);
    // Stopped at the next picture, with frames already written.
    QCOMPARE(written, qsizetype(cancelAt));
    // With an older file the folder must hold that file alone, with its old content. So the new
    // video may not replace it before it is complete.
    QCOMPARE(EntriesUnder(outFolder), older ? QStringList{"day.mkv"} : QStringList());
    if (older)
        QCOMPARE(ReadAll(out), QByteArray("an older time-lapse"));
}

void TestTimeLapse::failureLeavesNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");
    QTest::newRow("no readable picture") << "none"
                                         << "There is no picture to write to ";
    QTest::newRow("no such folder") << "folder"
                                    << "Cannot create file ";
    QTest::newRow("the disk fills up midway") << "full"
                                              << "Cannot write ";
    QTest::newRow("no frame rate") << "fps"
                                   << "The frame rate must be at least 1.";
}

void TestTimeLapse::failureLeavesNothing()
{
    QFETCH(QString, how);
    QFETCH(QString, message);
    QTemporaryDir folder;
    // Forty pictures against the limit of 16384 bytes: the limit is reached if they average more
    // than about 410 bytes.
    Pictures pictures = MakePictures(folder.filePath(QStringLiteral("kept")), 40);
    const QString outFolder = folder.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(outFolder));
    QString out = outFolder + QStringLiteral("/day.mkv");
    int fps = 30;
    // Set in the "full" row alone and null in the others, hence the test before lift().
    std::unique_ptr<FileSizeLimit> limit;
    if (how == QLatin1String("none"))
        pictures.files = QStringList{folder.filePath(QStringLiteral("gone.jpg"))};
    else if (how == QLatin1String("folder"))
        out = outFolder + QStringLiteral("/missing/day.mkv");
    else if (how == QLatin1String("full"))
        limit = std::make_unique<FileSizeLimit>(16 * 1024);
    else
        fps = 0;

    // Stays empty if nothing is thrown. No expected message is empty, so the prefix check then
    // fails as it should.
    QString error;
    try {
        WriteTimeLapse(pictures.files, out, fps);
    } catch (const ETimeLapseError& failure) {
        error = failure.message();
    }
    // Lifted before the checks, so that they and what they report run without the limit.
    if (limit)
        limit->lift();
    QVERIFY2(error.startsWith(message), qPrintable(error));
    // In the "folder" row this also shows that the missing folder was not created.
    QCOMPARE(EntriesUnder(outFolder), QStringList());
}

void TestTimeLapse::mp4PlaysWithThePictures_data()
{
    QTest::addColumn<QSize>("first");
    QTest::addColumn<QSize>("second"); // every other picture; invalid: all of the first size
    QTest::addColumn<int>("fps");
    QTest::addColumn<QSize>("video");
    QTest::newRow("one size, 25 fps") << QSize(64, 48) << QSize() << 25 << QSize(64, 48);
    // yuv420p stores colour at half the width and height, so both must be even. 65x49 is expected
    // to lose a column and a row, not to gain them.
    QTest::newRow("odd sizes made even, 10 fps") << QSize(65, 49) << QSize() << 10 << QSize(64, 48);
    // Both numbers come from the larger picture, though it is not the first and has another shape:
    // 4:3 against 6:5.
    QTest::newRow("a camera that changed its size")
        << QSize(64, 48) << QSize(96, 80) << 30 << QSize(96, 80);
}

void TestTimeLapse::mp4PlaysWithThePictures()
{
    QFETCH(QSize, first);
    QFETCH(QSize, second);
    QFETCH(int, fps);
    QFETCH(QSize, video);
    QTemporaryDir folder;
    QStringList files;
    const int count = 12;
    for (int i = 0; i < count; ++i) {
        const QString file = folder.filePath(QStringLiteral("%1.jpg").arg(i, 2, 10, QChar(u'0')));
        QVERIFY(WriteFile(file, NumberedJpeg(i, second.isValid() && i % 2 ? second : first)));
        files.append(file);
    }
    const QString out = folder.filePath(QStringLiteral("day.mp4"));
    const TTimeLapseOutcome outcome = WriteTimeLapse(files, out, fps);
    QCOMPARE(outcome.Frames, qsizetype(count));
    QCOMPARE(outcome.Size, video);

    // It plays without a complaint, as one H.264 track in yuv420p...
    const ProcessRun played =
        RunProcess(QStringLiteral("ffmpeg"), {"-v", "error", "-i", out, "-f", "null", "-"});
    QCOMPARE(played.exitCode, 0);
    // ffmpeg can report decoding errors and still exit with 0, so its error output has to be empty
    // as well.
    QCOMPARE(played.err, QString());
    // -count_frames makes ffprobe decode the track, so nb_read_frames is a real count. The fields
    // come out in ffprobe's own order, not the order asked for, and a second track would add a
    // line and fail the comparison.
    const ProcessRun probed =
        RunProcess(QStringLiteral("ffprobe"),
                   {"-v", "error", "-count_frames", "-show_entries",
                    "stream=codec_type,codec_name,pix_fmt,width,height,r_frame_rate,nb_read_frames",
                    "-of", "compact=p=0:nk=0", out});
    QCOMPARE(probed.out.trimmed(),
             QStringLiteral("codec_name=h264|codec_type=video|width=%1|height=%2|pix_fmt=yuv420p|"
                            "r_frame_rate=%3/1|nb_read_frames=%4")
                 .arg(video.width())
                 .arg(video.height())
                 .arg(fps)
                 .arg(count));
    // ...its index before its data, so a browser can start at once...
    const QStringList boxes = Mp4Boxes(ReadAll(out));
    // Both contains() checks are needed: indexOf gives -1 for a missing moov, which would pass as
    // being before mdat.
    QVERIFY2(boxes.contains(QLatin1String("moov")) && boxes.contains(QLatin1String("mdat")) &&
                 boxes.indexOf(QLatin1String("moov")) < boxes.indexOf(QLatin1String("mdat")),
             qPrintable(boxes.join(u' ')));
    // ...and its frames are the pictures, in order.
    QString error;
    const QList<QImage> frames = DecodedFrames(out, video, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(frames.size(), count);
    // A square of 16x16 around the centre, for 96x80 columns 40 to 55 and rows 32 to 47. It stays
    // clear of the edges, where a smaller picture of another shape might leave a border.
    const QRect middle(video.width() / 2 - 8, video.height() / 2 - 8, 16, 16);
    for (int i = 0; i < count; ++i) {
        const QColor seen = MeanColour(frames.at(i), middle);
        // H.264 and the conversion to yuv420p both lose detail, so the colours are compared with
        // some tolerance.
        QVERIFY2(Near(seen, NumberedColour(i), 12),
                 qPrintable(QStringLiteral("frame %1: %2, picture %3")
                                .arg(i)
                                .arg(seen.name(), NumberedColour(i).name())));
    }
}

void TestTimeLapse::mp4ShowsTheTime()
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("a.jpg"));
    QVERIFY(WriteFile(file, NumberedJpeg(3, QSize(320, 240))));
    const QSize size(320, 240);
    // The right half of the bottom quarter: columns 160 to 319 and rows 180 to 239.
    const QRect corner(size.width() / 2, size.height() * 3 / 4, size.width() / 2,
                       size.height() / 4);
    QList<QImage> frames;
    for (const bool stamped : {false, true}) {
        const QString out =
            folder.filePath(stamped ? QStringLiteral("stamped.mp4") : QStringLiteral("plain.mp4"));
        // The same picture goes in twice, so the two frames of a video cannot differ through their
        // picture. The list holds one time for each file, and an empty list means no stamp.
        WriteTimeLapse({file, file}, out, 10, {}, nullptr,
                       stamped ? QList<qint64>{1772409595000, 1772409600000} : QList<qint64>{});
        QString error;
        // Two frames are added per round: 0 and 1 are the plain ones, 2 and 3 the stamped ones.
        frames += DecodedFrames(out, size, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QCOMPARE(frames.size(), 4);
    // Unstamped (off by default) the corner is the picture's colour; stamped
    // it holds bright text on dark, and the middle is untouched.
    const auto spread = [&](const QImage& frame) {
        int darkest = 255, brightest = 0;
        for (int y = corner.top(); y <= corner.bottom(); ++y) {
            for (int x = corner.left(); x <= corner.right(); ++x) {
                const int grey = qGray(frame.pixel(x, y));
                darkest = std::min(darkest, grey);
                brightest = std::max(brightest, grey);
            }
        }
        return std::pair(darkest, brightest);
    };
    QVERIFY(Near(MeanColour(frames.at(0), corner), NumberedColour(3), 12));
    const auto [darkest, brightest] = spread(frames.at(2));
    QVERIFY2(darkest < 40 && brightest > 200,
             qPrintable(QStringLiteral("%1..%2").arg(darkest).arg(brightest)));
    // Rows 110 to 129, well above the corner that starts at row 180.
    QVERIFY(Near(MeanColour(frames.at(2), QRect(150, 110, 20, 20)), NumberedColour(3), 12));
    // Each frame its own time.
    QVERIFY(frames.at(2).copy(corner) != frames.at(3).copy(corner));
}

void TestTimeLapse::unknownExtensionRefused()
{
    QTemporaryDir folder;
    const Pictures pictures = MakePictures(folder.filePath(QStringLiteral("kept")), 2);
    // One extension that is not supported and one name without any. Both messages must offer the
    // two that are, and if nothing is thrown the empty error fails the check.
    for (const QString& name : {QStringLiteral("day.avi"), QStringLiteral("day")}) {
        QString error;
        try {
            WriteTimeLapse(pictures.files, folder.filePath(name), 10);
        } catch (const ETimeLapseError& failure) {
            error = failure.message();
        }
        QVERIFY2(error.contains(QLatin1String("(.mp4)")) && error.contains(QLatin1String("(.mkv)")),
                 qPrintable(error));
        QVERIFY(!QFileInfo::exists(folder.filePath(name)));
    }
}

void TestTimeLapse::brokenPicturesNamedNotWritten_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("MJPEG copy") << "out.mkv";
    QTest::newRow("H.264") << "out.mp4";
}

void TestTimeLapse::brokenPicturesNamedNotWritten()
{
    QFETCH(QString, name);
    QTemporaryDir folder;
    const Pictures good = MakePictures(folder.filePath(QStringLiteral("kept")), 3);
    const QString cut = folder.filePath(QStringLiteral("cut.jpg"));
    const QString empty = folder.filePath(QStringLiteral("empty.jpg"));
    const QString page = folder.filePath(QStringLiteral("page.jpg"));
    QVERIFY(WriteFile(cut, CutShort(NumberedJpeg(9))));
    QVERIFY(WriteFile(empty, {}));
    QVERIFY(WriteFile(page, TestPicture("html-body.jpg")));
    const QString out = folder.filePath(name);
    // A good picture stands before, between and after the broken ones, so writing has to go on
    // after each kind of damage.
    const TTimeLapseOutcome outcome = WriteTimeLapse(
        {good.files.at(0), cut, good.files.at(1), empty, page, good.files.at(2)}, out, 10);
    QCOMPARE(outcome.Frames, qsizetype(3));
    QCOMPARE(outcome.Skipped, qsizetype(3));
    QStringList named;
    for (const TSkippedPicture& skipped : outcome.SkippedPictures)
        named.append(QFileInfo(skipped.File).fileName() + u':' + skipped.Reason);
    // The order is that of the input, and each reason belongs to its own file.
    QCOMPARE(named, (QStringList{"cut.jpg:cut short", "empty.jpg:empty", "page.jpg:not a JPEG"}));
    const QString summary = SkippedSummary(outcome);
    QVERIFY2(summary.startsWith(QLatin1String("3 pictures could not go in: ")) &&
                 summary.contains(QDir::toNativeSeparators(cut) + QStringLiteral(" (cut short)")),
             qPrintable(summary));
    // MD5s can be compared only where the JPEGs are copied. For the MP4, decoding without a
    // complaint shows that no damaged picture got into the stream.
    if (name.endsWith(QLatin1String(".mkv"))) {
        QString error;
        QCOMPARE(FrameMd5s(out, &error), good.md5s);
    } else {
        const ProcessRun played =
            RunProcess(QStringLiteral("ffmpeg"), {"-v", "error", "-i", out, "-f", "null", "-"});
        QCOMPARE(played.err, QString());
    }
}

void TestTimeLapse::matroskaTakesTheLargestSize()
{
    // A camera that went to a larger size after its first picture.
    QTemporaryDir folder;
    // Pictures 0 and 2 are 64x48, 1 and 3 are 80x60, so a track sized by its first picture would
    // fail.
    const Pictures pictures = MakePictures(folder.filePath(QStringLiteral("kept")), 4, {80, 60});
    const QString out = folder.filePath(QStringLiteral("out.mkv"));
    QCOMPARE(WriteTimeLapse(pictures.files, out, 10).Size, QSize(80, 60));
    // The track's PixelWidth (B0) and PixelHeight (BA) elements, one byte
    // each (ffprobe would report the first decoded picture's size instead).
    const QByteArray header = ReadAll(out).left(4096);
    // 81 is the length of a one-byte value, so this reads as width 0x50, or 80, directly followed
    // by height 0x3C, or 60. A side above 255 would need a longer value and another pattern.
    QVERIFY(header.contains(QByteArray("\xB0\x81\x50\xBA\x81\x3C")));
    QString error;
    QCOMPARE(FrameMd5s(out, &error), pictures.md5s);
}

// Supplies main(). The .moc file is included after it because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_MAIN(TestTimeLapse)
#include "test_timelapse.moc"
