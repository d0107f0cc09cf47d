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

// Holds the paths written and the MD5 of each file's bytes, index by index, so md5s can be
// compared directly with the frame sums read back from a video. Both lists are empty when a write
// failed.
struct Pictures
{
    QStringList files;
    QStringList md5s;
};

// count numbered pictures, written into folder; every other one of size
// second when that is valid.
Pictures MakePictures(const QString& folder, int count, QSize second = {})
{
    Pictures made;
    QDir().mkpath(folder);
    for (int i = 0; i < count; ++i) {
        // Only odd numbers take the second size: with 12 pictures and second 96 x 80, pictures 0,
        // 2, 4 and so on are 64 x 48 and pictures 1, 3, 5 and so on are 96 x 80. Without a valid
        // second size they are all 64 x 48.
        const QByteArray bytes =
            NumberedJpeg(i, second.isValid() && i % 2 == 1 ? second : QSize(64, 48));
        // Padded to three digits, so picture 7 becomes 007.jpg and name order equals number order.
        const QString file =
            QStringLiteral("%1/%2.jpg").arg(folder).arg(i, 3, 10, QLatin1Char('0'));
        if (!WriteFile(file, bytes))
            return {};
        made.files.append(file);
        made.md5s.append(Md5(bytes));
    }
    return made;
}

} // namespace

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
};

void TestTimeLapse::frameSize_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");
    const auto data = [](const char* name) { return TestPicture(name); };
    // Sizes as ImageMagick's identify reports them.
    QTest::newRow("baseline") << data("testorig.jpg") << QSize(227, 149);
    QTest::newRow("progressive") << data("progressive.jpg") << QSize(227, 149);
    QTest::newRow("arithmetic") << data("testimgari.jpg") << QSize(227, 149);
    QTest::newRow("photo") << data("photo-640x480.jpg") << QSize(640, 480);
    // The size comes from the frame header, so a file whose picture data is cut short still has
    // one.
    QTest::newRow("cut after the header") << data("truncated.jpg") << QSize(227, 149);
    QTest::newRow("an HTML page") << data("html-body.jpg") << QSize();
    QTest::newRow("empty") << QByteArray() << QSize();
    // Two extra FF bytes go in at offset 2, right after the start-of-image marker. JPEG allows
    // such fill before a marker, so the size must still be found.
    QByteArray fill = data("testorig.jpg");
    fill.insert(2, "\xff\xff", 2);
    QTest::newRow("fill bytes before a marker") << fill << QSize(227, 149);
    // A start-of-scan segment of length 2 comes first, then a well-formed frame header for 16 x
    // 16. The header comes too late to count, so the expected size is the invalid one.
    QTest::newRow("picture data before the frame header")
        << QByteArray("\xff\xd8\xff\xda\x00\x02\xff\xc0\x00\x0b\x08\x00\x10\x00\x10\x01", 16)
        << QSize();
    // The segment claims 0x4000 = 16384 bytes while the whole array has 10, so skipping it would
    // run past the end.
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
    // Frames of different sizes in one file must come back unaltered too.
    QTest::newRow("pictures of two sizes") << 25 << QSize(96, 80);
}

void TestTimeLapse::framesAreThePictures()
{
    QFETCH(int, fps);
    QFETCH(QSize, second);
    QTemporaryDir folder;
    const Pictures pictures = MakePictures(folder.filePath(QStringLiteral("kept")), 12, second);
    QCOMPARE(pictures.files.size(), 12);
    const QString out = folder.filePath(QStringLiteral("out.mkv"));

    // Collects the progress calls: the total stays 12, the count done never goes down and the last
    // call reports 12. A failing QCOMPARE inside the callback returns from the callback only, but
    // the test is still marked as failed.
    QList<qsizetype> reported;
    const TTimeLapseOutcome outcome =
        WriteTimeLapse(pictures.files, out, fps, [&](qsizetype done, qsizetype total) {
            QCOMPARE(total, qsizetype(12));
            reported.append(done);
        });
    QCOMPARE(outcome.Frames, qsizetype(12));
    QCOMPARE(outcome.Skipped, qsizetype(0));
    QVERIFY(!outcome.Cancelled);
    QCOMPARE(reported.last(), qsizetype(12));
    QVERIFY(std::is_sorted(reported.cbegin(), reported.cend()));

    QString error;
    // Equal sums in equal order show that the JPEG bytes were copied into the file and not encoded
    // again.
    QCOMPARE(FrameMd5s(out, &error), pictures.md5s);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(ProbeVideo(out),
             QStringLiteral("codec_name=mjpeg|r_frame_rate=%1/1|nb_read_frames=12").arg(fps));
    // Nothing else with "out" in its name may be left beside the finished file.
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
    // Five inputs in mixed order: a missing file, an HTML page, picture 0, an empty file and
    // picture 1. That makes 2 frames and 3 skipped, and the two pictures keep their order.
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

    // For row 0 the flag is already set when the call starts, so the test needs no progress call
    // to trigger it. For the other rows the callback sets it when 3 pictures are done.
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
    // An older file must survive under its name, and its content is compared below; without one
    // the folder must be empty again.
    QCOMPARE(EntriesUnder(outFolder), older ? QStringList{"day.mkv"} : QStringList());
    if (older)
        QCOMPARE(ReadAll(out), QByteArray("an older time-lapse"));
}

void TestTimeLapse::failureLeavesNothing_data()
{
    // The column how picks the set-up in failureLeavesNothing. The column message is only the
    // start of the expected text, since a path or other detail may follow.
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
    // The "full" row needs the video of these 40 pictures to pass 16 KiB, which is about 410 bytes
    // a picture with the container's share. With fewer or smaller pictures the write could succeed
    // and no error would come.
    Pictures pictures = MakePictures(folder.filePath(QStringLiteral("kept")), 40);
    const QString outFolder = folder.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(outFolder));
    QString out = outFolder + QStringLiteral("/day.mkv");
    int fps = 30;
    // Declared outside the branches so that the limit is still in force during WriteTimeLapse. It
    // is created after the pictures are written, so they do not fall under it.
    std::unique_ptr<FileSizeLimit> limit;
    // The final else serves the "fps" row, so a new value of how without its own branch would also
    // run with a rate of 0.
    if (how == QLatin1String("none"))
        pictures.files = QStringList{folder.filePath(QStringLiteral("gone.jpg"))};
    else if (how == QLatin1String("folder"))
        out = outFolder + QStringLiteral("/missing/day.mkv");
    else if (how == QLatin1String("full"))
        limit = std::make_unique<FileSizeLimit>(16 * 1024);
    else
        fps = 0;

    // Stays empty if nothing is thrown. No expected message is empty, so a call that wrongly
    // succeeds fails the startsWith check.
    QString error;
    try {
        WriteTimeLapse(pictures.files, out, fps);
    } catch (const ETimeLapseError& failure) {
        error = failure.message();
    }
    // Lifted before the checks, so that what the test itself writes from here on is not limited.
    if (limit)
        limit->lift();
    QVERIFY2(error.startsWith(message), qPrintable(error));
    // This covers the "folder" row as well: the writer must not create the missing folder.
    QCOMPARE(EntriesUnder(outFolder), QStringList());
}

QTEST_MAIN(TestTimeLapse)
#include "test_timelapse.moc"
