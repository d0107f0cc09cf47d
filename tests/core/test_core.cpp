/*
 * Checks three groups of core helpers: the closing full stop of error texts, the windows-1252
 * conversions in both directions, and background work. The text tests feed tables of rows to pure
 * functions, with ICU through Qt as a second opinion on the code page. The work tests pass lambdas
 * that capture locals by reference, so each waits for its jobs before those locals go. Semaphores
 * and atomics hold a job at a known point while the test looks at the counters. Results come back
 * through the event loop, which the QTRY macros keep turning while they wait.
 */
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTest>

#include "core/Cp1252.h"
#include "core/ErrorText.h"
#include "core/Work.h"

#include <atomic>
#include <semaphore>
#include <vector>

#include <QThread>

class TestCore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fullStopRule_data();
    void fullStopRule();
    void cp1252AgreesWithIcu();
    void cp1252Text_data();
    void cp1252Text();
    void workResultComesBackOnTheContextsThread();
    void workResultForAGoneContextIsDropped();
    void laneRunsInOrderAndDropsWhatHasNotBegun();
    void drainWaitsForLongJobs();
};

// A letter, a digit or a slash at the end gets a full stop, and so does a letter outside ASCII.
// Text ending in a full stop, a comma or a closing parenthesis stays as it is, and empty text
// stays empty rather than becoming a lone full stop.
void TestCore::fullStopRule_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Menu index out of range"
                            << "Menu index out of range.";
    QTest::newRow("full stop") << "DNS lookup: invalid host name."
                               << "DNS lookup: invalid host name.";
    QTest::newRow("digit") << "Error #10061"
                           << "Error #10061.";
    QTest::newRow("closing paren") << "Refused (Error #10061)"
                                   << "Refused (Error #10061)";
    QTest::newRow("comma") << "a,"
                           << "a,";
    QTest::newRow("slash") << "a/"
                           << "a/.";
    QTest::newRow("umlaut") << QString::fromUtf8("Zürich ü") << QString::fromUtf8("Zürich ü.");
    QTest::newRow("empty") << ""
                           << "";
}

void TestCore::fullStopRule()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorReportText(message), shown);
}

// ICU's windows-1252 tables, through Qt, are the reference: every byte
// decodes as ICU decodes it and comes back unchanged, and every character of
// the Basic Multilingual Plane encodes as ICU encodes it, or to '?' where ICU
// finds no byte.
void TestCore::cp1252AgreesWithIcu()
{
    QStringDecoder decoder("windows-1252");
    QVERIFY(decoder.isValid());
    QByteArray every(256, Qt::Uninitialized);
    // The array starts uninitialized, so this loop has to set all 256 bytes before it is read.
    for (int i = 0; i < 256; ++i)
        every[i] = char(i);
    const QString text = FromCp1252(every);
    QCOMPARE(text, decoder.decode(every));
    QCOMPARE(ToCp1252(text), every);

    int mismatches = 0;
    for (char32_t code = 0; code < 0x10000; ++code) {
        // Surrogates are halves of a UTF-16 pair and no characters by themselves, which leaves
        // 65536 - 2048 = 63488 code points to compare.
        if (code >= 0xD800 && code < 0xE000)
            continue;
        const QString character = QString::fromUcs4(&code, 1);
        // A new encoder for each character, because an encoder remembers an error and hasError()
        // would otherwise still report an earlier character's failure.
        QStringEncoder encoder("windows-1252");
        const QByteArray icu = encoder.encode(character);
        const QByteArray expected = encoder.hasError() ? QByteArray("?") : icu;
        // The count goes on past five while the warnings stop there, so a broken table gives a
        // readable log and still the full number at the end.
        if (ToCp1252(character) != expected && ++mismatches <= 5)
            qWarning("U+%04X: %s, ICU %s", uint(code), ToCp1252(character).toHex().constData(),
                     expected.toHex().constData());
    }
    QCOMPARE(mismatches, 0);
}

void TestCore::cp1252Text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("ASCII and Latin-1") << QString::fromUtf8("Z\u00fcrich caf\u00e9 \u00ff")
                                       << QByteArray("Z\xFCrich caf\xE9 \xFF");
    QTest::newRow("the 0x80 row") << QString::fromUtf8("\u20ac \u2013 \u0178 \u017d")
                                  << QByteArray("\x80 \x96 \x9F \x8E");
    QTest::newRow("undefined bytes as C1 controls")
        << QString::fromUtf16(u"\u0081\u008d\u008f\u0090\u009d")
        << QByteArray("\x81\x8D\x8F\x90\x9D");
    // The explicit length 2 keeps the byte after the NUL; without it QByteArray would take the
    // literal as a C string and end up empty.
    QTest::newRow("NUL kept") << QString(QChar(0)) + "a" << QByteArray("\0a", 2);
}

// Each row both ways; then what the code page cannot hold.
void TestCore::cp1252Text()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(ToCp1252(text), bytes);
    QCOMPARE(FromCp1252(bytes), text);
    // A character outside the code page, in the middle of the row's text, is
    // one '?', also when it takes two UTF-16 units.
    QCOMPARE(ToCp1252(text + QString::fromUtf8("\u0109\U0001F600.") + text), bytes + "??." + bytes);
}

void TestCore::workResultComesBackOnTheContextsThread()
{
    QObject context;
    QThread* jobThread = nullptr;
    QThread* doneThread = nullptr;
    int result = 0;
    Work::Run(
        &context,
        [&] {
            jobThread = QThread::currentThread();
            return 42;
        },
        [&](int value) {
            doneThread = QThread::currentThread();
            result = value;
        });
    // The wait runs this thread's event loop, through which the result arrives. Both thread
    // pointers are set before result becomes 42, so they can be read after it.
    QTRY_COMPARE(result, 42);
    QVERIFY(jobThread != QThread::currentThread());
    QCOMPARE(doneThread, QThread::currentThread());
}

void TestCore::workResultForAGoneContextIsDropped()
{
    // The gate starts closed and holds the job inside its function until the context has been
    // deleted.
    std::binary_semaphore gate(0);
    std::atomic<bool> ran{false};
    bool delivered = false;
    auto* context = new QObject;
    Work::Run(
        context,
        [&] {
            gate.acquire();
            ran = true;
            return 1;
        },
        [&](int) { delivered = true; });
    // The job is under way when its context goes.
    QTRY_VERIFY(Work::Running() > 0);
    delete context;
    gate.release();
    QTRY_VERIFY(ran.load());
    QVERIFY(Work::Drain(std::chrono::seconds(5)));
    // Delivers whatever is still queued for this thread, so that a result wrongly posted would
    // show up before the check that nothing was delivered.
    QCoreApplication::sendPostedEvents();
    QVERIFY(!delivered);
}

void TestCore::laneRunsInOrderAndDropsWhatHasNotBegun()
{
    // Declared outside the lane's block so that it outlives the jobs that write to it. It is read
    // only after the lane has ended, which is why it needs no lock.
    std::vector<int> order;
    std::binary_semaphore gate(0);
    std::atomic<bool> inHand{false};
    {
        TWorkLane lane;
        for (int i = 0; i < 5; ++i)
            lane.Queue([&order, i] { order.push_back(i); });
        // Waits until the first five jobs are done, so the next job is the one the lane takes in
        // hand.
        QTRY_COMPARE(lane.Pending(), 0);
        lane.Queue([&] {
            inHand = true;
            gate.acquire();
            order.push_back(5);
        });
        lane.Queue([&order] { order.push_back(6); });
        QTRY_VERIFY(inHand.load());
        // Pending() counts the job in hand as well as the one waiting: job 5 is held at the gate
        // and job 6 is behind it.
        QCOMPARE(lane.Pending(), 2);
        gate.release();
        // The lane's end waits for the job in hand and drops the one behind it
        // unless it had already begun.
    }
    // Six entries if job 6 was dropped, seven if it began in time. In both cases the values must
    // run from 0 without a gap.
    QVERIFY(order.size() == 6 || order.size() == 7);
    for (size_t i = 0; i < order.size(); ++i)
        QCOMPARE(order[i], int(i));
}

void TestCore::drainWaitsForLongJobs()
{
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    Work::RunLong([&] {
        while (!stop)
            QThread::msleep(1);
        ended = true;
    });
    QTRY_VERIFY(Work::Running() > 0);
    // The job loops until stop is set, so a wait of 20 ms must run out and report false instead of
    // blocking.
    QVERIFY(!Work::Drain(std::chrono::milliseconds(20)));
    stop = true;
    QVERIFY(Work::Drain(std::chrono::seconds(5)));
    QVERIFY(ended.load());
    QCOMPARE(Work::Running(), 0);
}

QTEST_GUILESS_MAIN(TestCore)
#include "test_core.moc"
