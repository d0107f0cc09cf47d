// Keeping pictures: where they go, what is not kept twice, what goes first
// when a limit is reached, a disk that fails, a camera renamed, a restart.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "history/HistoryPaths.h"
#include "history/HistoryScan.h"
#include "history/PictureIndex.h"
#include "history/THistoryStore.h"
#include "tests/history/HistoryFixtures.h"
#include "tests/support/FileSizeLimit.h"

namespace {

// 2026-03-01T23:59:55Z: a script crosses midnight (UTC) after five seconds.
constexpr qint64 kBase = 1772409595000;
constexpr qint64 kBlock = 4096;

// A disk of a given size that holds the history folder and something else.
struct FakeDisk
{
    std::atomic<qint64> capacity{-1}; // unknown while negative
    std::atomic<qint64> others{0};
    QString folder;

    TDiskSpace Measure() const
    {
        if (capacity < 0)
            return {};
        qint64 used = others;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            used += DiskUse(it.fileInfo().size());
        }
        return {capacity, capacity - used};
    }
};

// A store on a temporary folder, with its clock and disk in the test's hands.
class Rig
{
public:
    explicit Rig(const THistoryLimits& limits = {}) { Start(limits); }

    void Start(const THistoryLimits& limits = {})
    {
        store.reset();
        disk->folder = folder;
        store = std::make_unique<THistoryStore>(
            folder, limits, [clock = clock] { return clock->load(); },
            [disk = disk](const QString&) { return disk->Measure(); });
        stopped = std::make_unique<QSignalSpy>(store.get(), &THistoryStore::KeepingStopped);
        removed = std::make_unique<QSignalSpy>(store.get(), &THistoryStore::Removed);
    }

    // Waits until the worker has done everything asked so far.
    bool Settle()
    {
        bool done = false;
        QObject receiver;
        store->AfterPending(&receiver, [&done] { done = true; });
        return QTest::qWaitFor([&done] { return done; }, 10000);
    }

    void Keep(const QString& key, int picture, qint64 utcMsecs)
    {
        clock->store(utcMsecs);
        store->Keep(key, NumberedJpeg(picture), QDateTime::fromMSecsSinceEpoch(utcMsecs, Qt::UTC));
        // The clock moves on only once the picture is written.
        QVERIFY2(Settle(), "the picture was not written in time");
    }

    TPictureTimes Index(const QString& key)
    {
        TPictureTimes times;
        bool done = false;
        QObject receiver;
        store->RequestIndex(key, &receiver, [&](const TPictureTimes& found) {
            times = found;
            done = true;
        });
        if (!QTest::qWaitFor([&done] { return done; }, 10000))
            QTest::qFail("the index did not come in time", __FILE__, __LINE__);
        return times;
    }

    QTemporaryDir temporary;
    QString folder = temporary.path() + QStringLiteral("/history");
    std::shared_ptr<std::atomic<qint64>> clock = std::make_shared<std::atomic<qint64>>(kBase);
    std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
    std::unique_ptr<THistoryStore> store;
    std::unique_ptr<QSignalSpy> stopped;
    std::unique_ptr<QSignalSpy> removed;
};

qint64 At(const QString& seconds)
{
    return kBase + qRound64(seconds.toDouble() * 1000);
}

// "a:1@0 b:2@6.5": camera a keeps picture 1 at the base time, b picture 2
// six and a half seconds later.
struct Step
{
    QString key;
    int picture = 0;
    qint64 time = 0;
};

QList<Step> Steps(const QString& script)
{
    QList<Step> steps;
    for (const QString& word : script.split(u' ', Qt::SkipEmptyParts)) {
        const QString key = word.section(u':', 0, 0);
        const QString rest = word.section(u':', 1);
        steps.append({key, rest.section(u'@', 0, 0).toInt(), At(rest.section(u'@', 1))});
    }
    return steps;
}

// What the history folder holds, as "key:picture@time" words, the picture told
// by its bytes.
QStringList Holding(const QString& folder, const QList<Step>& known)
{
    QStringList held;
    for (const QString& entry : EntriesUnder(folder)) {
        const QString key = entry.section(u'/', 0, 0);
        const std::optional<qint64> time =
            PictureTime(entry.section(u'/', 1, 1), entry.section(u'/', 2, 2));
        const QByteArray bytes = ReadAll(folder + u'/' + entry);
        int picture = -1;
        for (const Step& step : known) {
            if (NumberedJpeg(step.picture) == bytes)
                picture = step.picture;
        }
        held.append(
            time
                ? QStringLiteral("%1:%2@%3").arg(key).arg(picture).arg(double(*time - kBase) / 1000)
                : QStringLiteral("stray ") + entry);
    }
    held.sort();
    return held;
}

QStringList Sorted(const QString& words)
{
    QStringList list = words.split(u' ', Qt::SkipEmptyParts);
    list.sort();
    return list;
}

mode_t ModeOf(const QString& path)
{
    struct stat status
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// Every file 600 and every folder 700; no folder without a picture in it.
void CheckPrivateAndTidy(const QString& folder)
{
    QCOMPARE(ModeOf(folder), mode_t(0700));
    for (const QString& entry : EntriesUnder(folder, QDir::Dirs | QDir::Files)) {
        const QString path = folder + u'/' + entry;
        if (QFileInfo(path).isDir()) {
            QVERIFY2(ModeOf(path) == 0700, qPrintable(entry));
            QVERIFY2(!EntriesUnder(path).isEmpty(), qPrintable(entry + " is empty"));
        } else {
            QVERIFY2(ModeOf(path) == 0600, qPrintable(entry));
        }
    }
}

} // namespace

class TestHistoryStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void names_data();
    void names();
    void keys_data();
    void keys();
    void historyFolder();
    void steps_data();
    void steps();
    void keepAndPrune_data();
    void keepAndPrune();
    void largePicturesToldApartByEveryByte();
    void restartTakesOverWhatIsKept();
    void reportsReachWhoeverListens();
    void failingDiskStopsOnce_data();
    void failingDiskStopsOnce();
    void renameCarriesHistory_data();
    void renameCarriesHistory();
    void unusableKeysWriteNothing();
    void startPrunesByStoredLimits_data();
    void startPrunesByStoredLimits();
    void twoCopiesOneKeeps();
    void lockOfAnotherProcess();
    void linkedCameraFolderFollowed();
};

void TestHistoryStore::initTestCase()
{
    UseTestTimeZone();
}

void TestHistoryStore::names_data()
{
    QTest::addColumn<qint64>("time");
    QTest::addColumn<QString>("day");
    QTest::addColumn<QString>("file");
    QTest::newRow("UTC, not local time") << qint64(1772409595123) << "2026-03-01"
                                         << "235955.123.jpg";
    QTest::newRow("midnight") << qint64(1772409600000) << "2026-03-02"
                              << "000000.000.jpg";
    QTest::newRow("leap day") << qint64(1709251199999) << "2024-02-29"
                              << "235959.999.jpg";
    QTest::newRow("before 1970") << qint64(-1) << "1969-12-31"
                                 << "235959.999.jpg";
}

void TestHistoryStore::names()
{
    QFETCH(qint64, time);
    QFETCH(QString, day);
    QFETCH(QString, file);
    QCOMPARE(DayFolderName(time), day);
    QCOMPARE(PictureFileName(time), file);
    QCOMPARE(PicturePath(QStringLiteral("/h/"), QStringLiteral("Pier"), time),
             QStringLiteral("/h/Pier/%1/%2").arg(day, file));
    QCOMPARE(PictureTime(day, file), std::optional<qint64>(time));

    // Names the store does not write are no pictures of its own.
    for (const auto& [otherDay, otherFile] : {
             std::pair{day, QStringLiteral("235959.999.jpeg")},
             std::pair{day, QStringLiteral("240000.000.jpg")},
             std::pair{day, QStringLiteral("23595.9999.jpg")},
             std::pair{day, QStringLiteral(".keeping-235959.999.jpg")},
             std::pair{QStringLiteral("2026-02-30"), file},
             std::pair{QStringLiteral("2026-3-01"), file},
         })
        QVERIFY2(!PictureTime(otherDay, otherFile), qPrintable(otherDay + '/' + otherFile));
}

void TestHistoryStore::keys_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("key");
    QTest::newRow("camera file") << "Harbour.ovc"
                                 << "Harbour";
    QTest::newRow("dots and blanks inside") << "Pier 2.north.ovc"
                                            << "Pier 2.north";
    QTest::newRow("no camera file") << ""
                                    << "";
    QTest::newRow("no .ovc") << "Harbour"
                             << "";
    QTest::newRow("only .ovc") << ".ovc"
                               << "";
    QTest::newRow("parent folder") << "...ovc"
                                   << "";
    QTest::newRow("a path") << "../Harbour.ovc"
                            << "";
}

void TestHistoryStore::keys()
{
    QFETCH(QString, fileName);
    QTEST(HistoryKeyFor(fileName), "key");
    // The title gives the key its camera file is named after.
    QCOMPARE(HistoryKeyForTitle(QStringLiteral("Harbour  \t")), QStringLiteral("Harbour"));
    QCOMPARE(HistoryKeyForTitle(QStringLiteral("..")), QString());
}

void TestHistoryStore::historyFolder()
{
    // A writable executable folder: beside it, like the camera folder.
    QTemporaryDir portable;
    QCOMPARE(HistoryFolderFor(portable.path() + QStringLiteral("/orlumen")),
             portable.path() + QStringLiteral("/history/"));
    QCOMPARE(HistoryFolderFor(portable.path() + QStringLiteral("/orlumen"),
                              QStringLiteral("/somewhere/else")),
             QStringLiteral("/somewhere/else/"));
    QCOMPARE(HistoryFolderFor(QStringLiteral("/x/orlumen"), QStringLiteral("kept")),
             QDir::current().absoluteFilePath(QStringLiteral("kept")) + u'/');
}

void TestHistoryStore::steps_data()
{
    QTest::addColumn<QString>("times"); // seconds
    QTest::addColumn<int>("from");
    QTest::addColumn<qint64>("by"); // seconds
    QTest::addColumn<int>("to");
    const QString regular = QStringLiteral("0 600 1200 1800 2400 3000 3600 4200 4800");
    QTest::newRow("an hour on") << regular << 1 << qint64(3600) << 7;
    QTest::newRow("an hour back") << regular << 8 << qint64(-3600) << 2;
    QTest::newRow("on past the last") << regular << 5 << qint64(3600) << 8;
    QTest::newRow("back past the first") << regular << 3 << qint64(-3600) << 0;
    const QString gap = QStringLiteral("0 10 20 20000 20010");
    QTest::newRow("on over a gap") << gap << 1 << qint64(3600) << 3;
    QTest::newRow("back over a gap") << gap << 4 << qint64(-3600) << 2;
}

void TestHistoryStore::steps()
{
    QFETCH(QString, times);
    QFETCH(int, from);
    QFETCH(qint64, by);
    TPictureTimes list;
    for (const QString& word : times.split(u' '))
        list.append(word.toLongLong() * 1000);
    QTEST(int(StepByTime(list, from, by * 1000)), "to");
    // The nearest picture, and a span's pictures with both ends included.
    QCOMPARE(NearestPicture(list, list.at(from) + 1), qsizetype(from));
    const auto [first, end] = PicturesBetween(list, list.at(1), list.at(3));
    QCOMPARE(first, qsizetype(1));
    QCOMPARE(end, qsizetype(4));
}

void TestHistoryStore::keepAndPrune_data()
{
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<qint64>("diskBytes");
    QTest::addColumn<qint64>("capacityBlocks"); // -1: unknown
    QTest::addColumn<qint64>("otherBlocks");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("left");
    QTest::addColumn<int>("written");

    const int day = 24 * 3600;
    const qint64 gigabyte = qint64(1) << 30;
    QTest::newRow("the same bytes kept once")
        << day << gigabyte << qint64(-1) << qint64(0) << "a:1@0 a:1@1 a:2@2 a:2@3 a:1@4"
        << "a:1@0 a:2@2 a:1@4" << 3;
    QTest::newRow("each camera against its own last")
        << day << gigabyte << qint64(-1) << qint64(0) << "a:1@0 b:1@1 a:1@2 b:2@3 a:2@4"
        << "a:1@0 b:1@1 b:2@3 a:2@4" << 4;
    QTest::newRow("age: older than the limit go, over midnight")
        << 10 << gigabyte << qint64(-1) << qint64(0) << "a:1@0 a:2@6 b:3@9 a:4@12 b:5@17"
        << "b:3@9 a:4@12 b:5@17" << 5;
    // A picture older than every one kept (the clock went back) still ages out.
    QTest::newRow("age: a picture older than those kept goes too")
        << 20 << gigabyte << qint64(-1) << qint64(0) << "a:1@10 b:2@0 a:3@22 a:4@25"
        << "a:1@10 a:3@22 a:4@25" << 4;
    QTest::newRow("disk cap: oldest first over all cameras")
        << day << 3 * kBlock << qint64(-1) << qint64(0) << "a:1@0 b:2@1 a:3@2 b:4@3 c:5@4"
        << "a:3@2 b:4@3 c:5@4" << 5;
    QTest::newRow("5 % of the disk stays free")
        << day << gigabyte << qint64(100) << qint64(93) << "a:1@0 a:2@1 a:3@2 b:4@3"
        << "a:3@2 b:4@3" << 4;
    QTest::newRow("a second picture in the same millisecond")
        << day << gigabyte << qint64(-1) << qint64(0) << "a:1@0 a:2@0"
        << "a:1@0 a:2@0.001" << 2;
    QTest::newRow("a picture bigger than the cap is not kept")
        << day << kBlock / 2 << qint64(-1) << qint64(0) << "a:1@0"
        << "" << 0;
}

void TestHistoryStore::keepAndPrune()
{
    QFETCH(int, ageSeconds);
    QFETCH(qint64, diskBytes);
    QFETCH(qint64, capacityBlocks);
    QFETCH(qint64, otherBlocks);
    QFETCH(QString, script);
    QFETCH(QString, left);
    QFETCH(int, written);

    THistoryLimits limits;
    limits.MaxAgeMsecs = ageSeconds * qint64(1000);
    limits.MaxDiskBytes = diskBytes;
    Rig rig(limits);
    rig.disk->capacity = capacityBlocks < 0 ? -1 : capacityBlocks * kBlock;
    rig.disk->others = otherBlocks * kBlock;
    QSignalSpy kept(rig.store.get(), &THistoryStore::Kept);

    const QList<Step> steps = Steps(script);
    for (const Step& step : steps)
        rig.Keep(step.key, step.picture, step.time);

    QCOMPARE(Holding(rig.folder, steps), Sorted(left));
    QVERIFY(rig.stopped->isEmpty());
    if (!left.isEmpty())
        CheckPrivateAndTidy(rig.folder);

    // The index says the same as the disk, and the signals told every change.
    const QList<Step> remaining = Steps(left);
    for (const QString& key : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        TPictureTimes expected;
        for (const Step& step : remaining) {
            if (step.key == key)
                expected.append(step.time);
        }
        std::sort(expected.begin(), expected.end());
        QCOMPARE(rig.Index(key), expected);
        qint64 removedThrough = -1;
        for (const QList<QVariant>& signal : std::as_const(*rig.removed)) {
            if (signal.at(0).toString() == key)
                removedThrough = signal.at(1).toLongLong();
        }
        if (!expected.isEmpty())
            QVERIFY(removedThrough < expected.first());
    }
    QCOMPARE(kept.size(), written);
}

void TestHistoryStore::largePicturesToldApartByEveryByte()
{
    // Two large pictures of the same size that differ in one byte in the
    // middle of their data are two pictures; the same bytes again are one.
    QByteArray first(256 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < first.size(); ++i)
        first[i] = char((i * 7919) >> 3);
    QByteArray second = first;
    second[5000] = char(second[5000] ^ 0x55);
    Rig rig;
    QSignalSpy kept(rig.store.get(), &THistoryStore::Kept);
    const QString key = QStringLiteral("a");
    const QList<std::pair<QByteArray, int>> script = {
        {first, 1}, {second, 2}, {second, 2}, {first, 3}, {first, 3}};
    for (int i = 0; i < script.size(); ++i) {
        rig.clock->store(kBase + i * 1000);
        rig.store->Keep(key, script[i].first,
                        QDateTime::fromMSecsSinceEpoch(kBase + i * 1000, Qt::UTC));
        QVERIFY(rig.Settle());
        QCOMPARE(kept.size(), script[i].second);
    }
    QCOMPARE(rig.Index(key), TPictureTimes({kBase, kBase + 1000, kBase + 3000}));
}

void TestHistoryStore::reportsReachWhoeverListens()
{
    // Nobody listening, the store tells of nothing; whoever connects later
    // hears of every picture kept after, and one of two listeners going
    // leaves the other hearing.
    Rig rig;
    rig.removed.reset();
    const QString key = QStringLiteral("a");
    rig.Keep(key, 1, kBase);
    QSignalSpy late(rig.store.get(), &THistoryStore::Kept);
    rig.Keep(key, 2, kBase + 1000);
    QTRY_COMPARE(late.size(), 1);
    QCOMPARE(late.at(0).at(1).toLongLong(), kBase + 1000);
    {
        QSignalSpy other(rig.store.get(), &THistoryStore::Removed);
        QSignalSpy gone(rig.store.get(), &THistoryStore::Kept);
    }
    rig.Keep(key, 3, kBase + 2000);
    QTRY_COMPARE(late.size(), 2);
    QCOMPARE(late.at(1).at(1).toLongLong(), kBase + 2000);
    QCOMPARE(rig.Index(key), TPictureTimes({kBase, kBase + 1000, kBase + 2000}));
}

void TestHistoryStore::restartTakesOverWhatIsKept()
{
    Rig rig;
    rig.store.reset();
    const QString key = QStringLiteral("Pier");
    const qint64 old = kBase - 2 * 24 * 3600 * 1000;
    QVERIFY(PlacePicture(rig.folder, key, old, NumberedJpeg(1)));
    QVERIFY(PlacePicture(rig.folder, key, kBase, NumberedJpeg(2)));
    QVERIFY(PlacePicture(rig.folder, key, kBase + 5000, NumberedJpeg(3)));
    const QString day = rig.folder + u'/' + key + u'/' + DayFolderName(kBase);
    // What a crash mid-write leaves, and a file of the user's own.
    QVERIFY(WriteFile(day + QStringLiteral("/.keeping-235959.000.jpg"), "half a pic"));
    QVERIFY(WriteFile(day + QStringLiteral("/notes.txt"), "mine"));

    rig.clock->store(kBase + 6000);
    rig.Start();
    rig.store->SetLimits(THistoryLimits());
    QVERIFY(rig.Settle());
    // The picture older than a day went once the limits came, the leftover too.
    QCOMPARE(rig.Index(key), (TPictureTimes{kBase, kBase + 5000}));
    QVERIFY(!QFile::exists(PicturePath(rig.folder, key, old)));
    QVERIFY(!QFile::exists(day + QStringLiteral("/.keeping-235959.000.jpg")));
    QCOMPARE(ReadAll(day + QStringLiteral("/notes.txt")), QByteArray("mine"));
    QCOMPARE(rig.removed->size(), 1);
    QCOMPARE(rig.removed->first().at(1).toLongLong(), old);

    // The newest kept file stands for the last picture kept before the restart.
    rig.Keep(key, 3, kBase + 7000);
    QCOMPARE(rig.Index(key).size(), 2);
    rig.Keep(key, 2, kBase + 8000);
    QCOMPARE(rig.Index(key), (TPictureTimes{kBase, kBase + 5000, kBase + 8000}));
}

void TestHistoryStore::failingDiskStopsOnce_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("earlierKept");
    QTest::newRow("a write fails (file size limit)")
        << "limit" << QString::fromLocal8Bit(std::strerror(EFBIG)) << true;
    QTest::newRow("a file where a folder must go")
        << "obstacle" << QString::fromLocal8Bit(std::strerror(ENOTDIR)) << true;
    // Pictures go to keep 5 % free, but when nothing of ours is left to go
    // the keeping stops.
    // Others fill the disk so far that forgetting every picture of ours
    // would not leave 5 % free: nothing is forgotten, keeping stops.
    QTest::newRow("the disk almost full by others") << "full"
                                                    << "less than 5 % of the disk holding" << true;
}

void TestHistoryStore::failingDiskStopsOnce()
{
    QFETCH(QString, how);
    QFETCH(QString, message);
    QFETCH(bool, earlierKept);

    Rig rig;
    QSignalSpy kept(rig.store.get(), &THistoryStore::Kept);
    rig.Keep(QStringLiteral("b"), 1, kBase);
    QCOMPARE(kept.size(), 1);
    const QString earlier = PicturePath(rig.folder, QStringLiteral("b"), kBase);

    std::unique_ptr<FileSizeLimit> limit;
    if (how == QLatin1String("limit")) {
        limit = std::make_unique<FileSizeLimit>(100);
        QVERIFY(limit->active());
    } else if (how == QLatin1String("obstacle")) {
        QVERIFY(QDir().mkpath(rig.folder + QStringLiteral("/a")));
        QVERIFY(WriteFile(rig.folder + QStringLiteral("/a/") + DayFolderName(kBase), "x"));
    } else {
        rig.disk->capacity = 100 * kBlock;
        rig.disk->others = 99 * kBlock;
    }
    // Three pictures fail, one message.
    for (int picture = 2; picture <= 4; ++picture)
        rig.Keep(QStringLiteral("a"), picture, kBase + picture * 1000);
    if (limit)
        limit->lift();
    QCOMPARE(rig.stopped->size(), 1);
    const QString text = rig.stopped->first().first().toString();
    QVERIFY2(text.startsWith(QLatin1String("Pictures are no longer kept")), qPrintable(text));
    QVERIFY2(text.contains(message), qPrintable(text));
    QVERIFY(!rig.store->IsKeeping());
    QCOMPARE(kept.size(), 1);
    QCOMPARE(QFile::exists(earlier), earlierKept);
    if (earlierKept)
        QCOMPARE(ReadAll(earlier), NumberedJpeg(1));
    for (const QString& entry : EntriesUnder(rig.folder))
        QVERIFY2(!entry.contains(QLatin1String(kPartialPrefix)), qPrintable(entry));

    // Not every picture tries again, only one now and then...
    QSignalSpy resumed(rig.store.get(), &THistoryStore::KeepingResumed);
    QVERIFY(rig.store->StoppedBecause() == text);
    rig.disk->others = 0;
    QFile::remove(rig.folder + QStringLiteral("/a/") + DayFolderName(kBase));
    rig.Keep(QStringLiteral("b"), 5, kBase + 2000 + THistoryStore::kRetryMsecs - 1);
    QCOMPARE(kept.size(), 1);
    QVERIFY(resumed.isEmpty());
    // ...and once there is room again it goes on by itself.
    rig.Keep(QStringLiteral("a"), 6, kBase + 2000 + THistoryStore::kRetryMsecs);
    QCOMPARE(kept.size(), 2);
    QCOMPARE(ReadAll(PicturePath(rig.folder, QStringLiteral("a"),
                                 kBase + 2000 + THistoryStore::kRetryMsecs)),
             NumberedJpeg(6));
    QCOMPARE(resumed.size(), 1);
    QVERIFY(rig.store->IsKeeping());
    QVERIFY(rig.store->StoppedBecause().isEmpty());
    rig.Keep(QStringLiteral("a"), 7, kBase + 3000 + THistoryStore::kRetryMsecs);
    QCOMPARE(kept.size(), 3);
    QCOMPARE(rig.stopped->size(), 1);
}

void TestHistoryStore::renameCarriesHistory_data()
{
    QTest::addColumn<QString>("before"); // already kept under the new key
    QTest::addColumn<QString>("left");
    QTest::newRow("to a new key") << ""
                                  << "New:1@0 New:2@1 New:3@2";
    QTest::newRow("beside pictures of the new key, same millisecond")
        << "New:9@1"
        << "New:1@0 New:9@1 New:2@1.001 New:3@2";
}

void TestHistoryStore::renameCarriesHistory()
{
    QFETCH(QString, before);
    QFETCH(QString, left);
    Rig rig;
    for (const Step& step : Steps(before))
        rig.Keep(step.key, step.picture, step.time);
    QSignalSpy renamed(rig.store.get(), &THistoryStore::Renamed);

    // The rename waits for the pictures queued before it.
    rig.clock->store(At(QStringLiteral("2")));
    for (const Step& step : Steps(QStringLiteral("Old:1@0 Old:2@1")))
        rig.store->Keep(step.key, NumberedJpeg(step.picture),
                        QDateTime::fromMSecsSinceEpoch(step.time, Qt::UTC));
    rig.store->RenameCamera(QStringLiteral("Old"), QStringLiteral("New"));
    rig.Keep(QStringLiteral("New"), 3, At(QStringLiteral("2")));
    // The renamed camera goes on from its own last picture.
    rig.Keep(QStringLiteral("New"), 3, At(QStringLiteral("3")));

    QCOMPARE(Holding(rig.folder, Steps(QStringLiteral("x:1@0 x:2@0 x:3@0 x:9@0"))), Sorted(left));
    QVERIFY(!QFileInfo::exists(rig.folder + QStringLiteral("/Old")));
    QCOMPARE(renamed.size(), 1);
    QCOMPARE(renamed.first(), (QList<QVariant>{QStringLiteral("Old"), QStringLiteral("New")}));
    QVERIFY(rig.Index(QStringLiteral("Old")).isEmpty());
    QCOMPARE(rig.Index(QStringLiteral("New")).size(), Steps(left).size());
    CheckPrivateAndTidy(rig.folder);
}

void TestHistoryStore::unusableKeysWriteNothing()
{
    Rig rig;
    const QString inside = rig.folder + QStringLiteral("/inside");
    QVERIFY(QDir().mkpath(inside));
    for (const QString& key : {QString(), QStringLiteral("."), QStringLiteral(".."),
                               QStringLiteral("../escape"), QStringLiteral("inside/../..")})
        rig.Keep(key, 1, kBase);
    rig.store->RenameCamera(QStringLiteral("inside"), QStringLiteral("../moved"));
    QVERIFY(rig.Settle());
    QCOMPARE(EntriesUnder(rig.temporary.path(), QDir::Files | QDir::Dirs),
             (QStringList{"history", "history/inside"}));
    QVERIFY(rig.stopped->isEmpty());
}

void TestHistoryStore::startPrunesByStoredLimits_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<int>("hours");
    QTest::addColumn<int>("left"); // of 55 pictures, one an hour
    QTest::newRow("kept for a week") << true << 168 << 55;
    QTest::newRow("kept for a day") << true << 24 << 25;
    QTest::newRow("keeping switched off") << false << 24 << 55;
}

void TestHistoryStore::startPrunesByStoredLimits()
{
    QFETCH(bool, keep);
    QFETCH(int, hours);
    QFETCH(int, left);
    // 54 hours of pictures from an earlier run.
    Rig rig;
    rig.store.reset();
    const QString key = QStringLiteral("Harbour");
    const qint64 hour = qint64(3600) * 1000;
    for (int i = 0; i <= 54; ++i)
        QVERIFY(PlacePicture(rig.folder, key, kBase - i * hour, NumberedJpeg(i)));

    // As the program starts: a store made before the settings are read,
    // then the stored limits, then the periodic prune.
    rig.Start(THistoryLimits());
    rig.store->SetLimits(HistoryLimitsFor(keep, hours, 4096));
    rig.store->Prune();
    QVERIFY(rig.Settle());
    QCOMPARE(EntriesUnder(rig.folder).size(), left);
    QCOMPARE(rig.Index(key).size(), left);
}

void TestHistoryStore::twoCopiesOneKeeps()
{
    Rig first;
    const QString key = QStringLiteral("Pier");
    first.Keep(key, 1, kBase);
    QVERIFY(QFileInfo::exists(THistoryStore::LockFileOf(first.folder)));

    // A second program on the same folder.
    THistoryStore second(
        first.folder, THistoryLimits(), [clock = first.clock] { return clock->load(); },
        [disk = first.disk](const QString&) { return disk->Measure(); });
    QSignalSpy stopped(&second, &THistoryStore::KeepingStopped);
    QSignalSpy resumed(&second, &THistoryStore::KeepingResumed);
    second.SetLimits(THistoryLimits());
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, 10000);
    const QString text = stopped.first().first().toString();
    QVERIFY2(text.contains(QLatin1String("another copy of the program")), qPrintable(text));
    QVERIFY(!second.IsKeeping());
    QCOMPARE(second.StoppedBecause(), text);

    // It keeps nothing, prunes nothing, and sees what the first one keeps.
    second.Keep(key, NumberedJpeg(7), QDateTime::fromMSecsSinceEpoch(kBase + 500, Qt::UTC));
    first.Keep(key, 2, kBase + 1000);
    const auto indexOfSecond = [&] {
        TPictureTimes times;
        bool done = false;
        QObject receiver;
        second.RequestIndex(key, &receiver, [&](const TPictureTimes& found) {
            times = found;
            done = true;
        });
        [[maybe_unused]] const bool answered = QTest::qWaitFor([&done] { return done; }, 10000);
        return times;
    };
    QCOMPARE(indexOfSecond(), (TPictureTimes{kBase, kBase + 1000}));
    QCOMPARE(EntriesUnder(first.folder).size(), 2);
    QCOMPARE(stopped.size(), 1);

    // The first one ends: the second takes over at its next try.
    first.store.reset();
    first.clock->store(kBase + THistoryStore::kRetryMsecs);
    second.Keep(key, NumberedJpeg(8),
                QDateTime::fromMSecsSinceEpoch(kBase + THistoryStore::kRetryMsecs, Qt::UTC));
    QTRY_COMPARE_WITH_TIMEOUT(resumed.size(), 1, 10000);
    QVERIFY(second.IsKeeping());
    QCOMPARE(indexOfSecond(),
             (TPictureTimes{kBase, kBase + 1000, kBase + THistoryStore::kRetryMsecs}));
    QCOMPARE(ReadAll(THistoryStore::LockFileOf(first.folder)).trimmed(),
             QByteArray::number(QCoreApplication::applicationPid()));
}

void TestHistoryStore::lockOfAnotherProcess()
{
    Rig rig;
    rig.store.reset();
    const QString lock = THistoryStore::LockFileOf(rig.folder);
    // What a program that died left: its number in a lock nobody holds.
    QVERIFY(WriteFile(lock, "999999999\n"));
    rig.Start();
    rig.Keep(QStringLiteral("a"), 1, kBase);
    QVERIFY(rig.stopped->isEmpty());
    QCOMPARE(EntriesUnder(rig.folder).size(), 1);
    rig.store.reset();

    // A live holder, another process (util-linux flock), keeps this one out.
    QProcess holder;
    // -o: the lock is flock's own, not its child's, so killing it frees the lock.
    holder.start(QStringLiteral("flock"),
                 {QStringLiteral("-o"), lock, QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("echo $$ > \"$0\"; echo held; exec sleep 60"), lock});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("held"));
    rig.Start();
    rig.Keep(QStringLiteral("a"), 2, kBase + 1000);
    QCOMPARE(rig.stopped->size(), 1);
    const QString text = rig.stopped->first().first().toString();
    QVERIFY2(text.contains(QStringLiteral("(process %1)").arg(ReadAll(lock).trimmed())),
             qPrintable(text));
    QCOMPARE(EntriesUnder(rig.folder).size(), 1);
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));
    ::kill(ReadAll(lock).trimmed().toInt(), SIGTERM); // its sleep
    rig.Keep(QStringLiteral("a"), 3, kBase + 1000 + THistoryStore::kRetryMsecs);
    QCOMPARE(EntriesUnder(rig.folder).size(), 2);
    QVERIFY(rig.store->IsKeeping());
}

void TestHistoryStore::linkedCameraFolderFollowed()
{
    // The camera's pictures live elsewhere, its folder in the history a link.
    Rig rig;
    rig.store.reset();
    const QString elsewhere = rig.temporary.path() + QStringLiteral("/elsewhere");
    const QString key = QStringLiteral("Harbour");
    const qint64 hour = qint64(3600) * 1000;
    QVERIFY(PlacePicture(elsewhere, key, kBase - 30 * hour, NumberedJpeg(1)));
    QVERIFY(PlacePicture(elsewhere, key, kBase - hour, NumberedJpeg(2)));
    QVERIFY(QDir().mkpath(rig.folder));
    QVERIFY(QFile::link(elsewhere + u'/' + key, rig.folder + u'/' + key));

    rig.Start();
    QCOMPARE(rig.Index(key), (TPictureTimes{kBase - 30 * hour, kBase - hour}));
    rig.Keep(key, 3, kBase);
    // Indexed, pruned by age and written through the link alike.
    QCOMPARE(rig.Index(key), (TPictureTimes{kBase - hour, kBase}));
    QCOMPARE(EntriesUnder(elsewhere).size(), 2);
    QCOMPARE(ReadAll(PicturePath(elsewhere, key, kBase)), NumberedJpeg(3));

    // A rename moves the link, and the pictures stay found.
    rig.store->RenameCamera(key, QStringLiteral("Quay"));
    QCOMPARE(rig.Index(QStringLiteral("Quay")), (TPictureTimes{kBase - hour, kBase}));
    QVERIFY(rig.Index(key).isEmpty());
}

QTEST_MAIN(TestHistoryStore)
#include "test_historystore.moc"
