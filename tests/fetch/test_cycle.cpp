#include <limits>
#include <optional>

#include <QSignalSpy>
#include <QTest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "fetch/THttpCli.h"
#include "fetch/TFetchCycle.h"
#include "fetch/TSparePool.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ScriptedServer.h"

using S = ScriptedServer;

namespace {

// A host that writes down everything the cycle tells it, in order.
class RecordingHost : public TFetchHost
{
public:
    QString Address;
    int Rate = 30;
    // What showing a picture gives back: the decoder's message, or nothing.
    std::optional<QString> ShowResult;
    // Held pictures are answered by the test through their tickets.
    bool HoldShow = false;
    QList<TShowTicket> Tickets;
    std::function<void()> OnConnected;
    std::function<void()> OnShow;
    QStringList Events;
    QList<QByteArray> Shown;
    QList<bool> Same;
    QList<QDateTime> Modified;

    QString ImageAddress() const override { return Address; }
    int RefreshRate() const override { return Rate; }
    void Connecting(const QString& host) override { Events << "connecting " + host; }
    void Connected() override
    {
        Events << QStringLiteral("connected");
        if (OnConnected)
            std::exchange(OnConnected, nullptr)();
    }
    void Progress(qint64 received, qint64 length) override
    {
        Events << QStringLiteral("progress %1/%2").arg(received).arg(length);
    }
    void ShowPicture(const TArrivedPicture& picture, const TShowTicket& ticket) override
    {
        Events << QStringLiteral("show %1").arg(picture.Bytes.size());
        Shown << picture.Bytes;
        Same << picture.SameAsShown;
        Modified << picture.LastModified;
        Tickets << ticket;
        if (OnShow)
            std::exchange(OnShow, nullptr)();
        // Shown later, as a decode on a worker would be.
        if (!HoldShow)
            QTimer::singleShot(0, [ticket, result = ShowResult] { ticket.Done(result); });
    }
    void DecodeFailed(const QString& message) override { Events << "decode failed " + message; }
    void Ready() override { Events << QStringLiteral("ready"); }
    void ReadyVia(const QString& via) override { Events << "ready via " + via; }
    void WaitingForKeyframe() override { Events << QStringLiteral("waiting for a keyframe"); }
    void Failed(const TFetchResult& failure) override
    {
        Events << QStringLiteral("failed %1 %2").arg(failure.StatusCode).arg(failure.Reason);
    }
    void Countdown(int seconds) override { Events << QStringLiteral("countdown %1").arg(seconds); }
    void Stopped() override { Events << QStringLiteral("stopped"); }
    void RunningChanged(bool running) override
    {
        Events << (running ? QStringLiteral("running") : QStringLiteral("not running"));
    }
    void Rearmed() override { Events << QStringLiteral("rearmed"); }
};

// A server that answers every connection with a header and then one byte of
// body after another, a byte every interval: never silent, never done.
class DrippingServer : public QTcpServer
{
public:
    explicit DrippingServer(int intervalMs) : m_interval(intervalMs) {}
    qint64 Dripped() const { return m_dripped; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->write("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n");
        auto* timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [this, socket] {
            socket->write("x");
            ++m_dripped;
        });
        timer->start(m_interval);
    }

private:
    int m_interval = 100;
    qint64 m_dripped = 0;
};

// A source whose fetch takes a set time and may say it waits for a
// keyframe on its way, as a stream does.
class SlowSource : public TPictureSource
{
public:
    std::chrono::milliseconds Takes{0};
    std::optional<std::chrono::milliseconds> Longest;
    // Said once, this long into the fetch; none says nothing.
    std::optional<std::chrono::milliseconds> WaitsAfter;
    QString Via;

    SlowSource()
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { End(false); });
    }
    void Fetch(const QString&, std::shared_ptr<QByteArray> body, TEnded ended) override
    {
        m_body = std::move(body);
        m_ended = std::move(ended);
        m_timer.start(Takes);
        if (WaitsAfter)
            QTimer::singleShot(*WaitsAfter, this, [this] {
                if (Busy())
                    Q_EMIT WaitingForKeyframe();
            });
    }
    void Abort() override
    {
        if (Busy())
            QTimer::singleShot(0, this, [this] { End(true); });
        m_timer.stop();
    }
    bool Busy() const override { return bool(m_ended); }
    std::optional<std::chrono::milliseconds> LongestFetch(const QString&) const override
    {
        return Longest;
    }

private:
    void End(bool aborted)
    {
        TFetchResult result;
        if (aborted) {
            result.Failed = true;
            result.StatusCode = 404;
            result.Failure = THttpFailure::Aborted;
        } else {
            result.StatusCode = 200;
            result.Via = Via;
            m_body->append("picture");
        }
        if (const TEnded ended = std::exchange(m_ended, {}))
            ended(result);
    }

    QTimer m_timer;
    std::shared_ptr<QByteArray> m_body;
    TEnded m_ended;
};

QByteArray Answer(int code, const QByteArray& reason, const QByteArray& body)
{
    return "HTTP/1.0 " + QByteArray::number(code) + " " + reason +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// The cycle against a host that only records: the order of what it reports,
// when it counts down again, and how a newer fetch step supersedes an older one.
class TestCycle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void outcomes_data();
    void outcomes();
    void countdownTicks();
    void oddRatesFetchAtTheNextTick_data();
    void oddRatesFetchAtTheNextTick();
    void newerStepSupersedesOlder();
    void stopDuringDownload();
    void stopWhileShowingLeavesCycleStopped();
    void networkFailuresRetryWithBackoff_data();
    void networkFailuresRetryWithBackoff();
    void networkFailureHaltsWithRetryOff();
    void serversNotFoundBetweenPictures();
    void drippingServerMeetsTheDeadline();
    void sourceMayTakeLonger_data();
    void sourceMayTakeLonger();
    void sameBytesAreMarked();
    void guardGetsWhatTheHostThrows();
    void supersededStepIsDropped();
    void earlierPictureMemoryIsReusedOnlyWhenFree();
    void sharedSparesLentOnlyWhenFree();

private:
    // Waits, bounded, until the step under way has ended.
    bool Settle() const
    {
        return QTest::qWaitFor([this] { return !m_cycle->StepPending(); }, 10000);
    }
    // One tick, and the fetch it may start brought to its end.
    void TickAndSettle()
    {
        m_cycle->Tick();
        QVERIFY(Settle());
    }

    QString Address() const
    {
        return QStringLiteral("http://127.0.0.1:%1/cam.jpg").arg(m_server->port());
    }
    // An address no camera answers at: every fetch is refused.
    QString RefusedAddress() const
    {
        return QStringLiteral("http://127.0.0.1:%1/cam.jpg").arg(m_refused.port());
    }

    // Held for the whole run, so refused addresses stay refused.
    RefusingPort m_refused;
    std::unique_ptr<S> m_server;
    std::unique_ptr<THttpCli> m_http;
    std::unique_ptr<RecordingHost> m_host;
    std::unique_ptr<TFetchCycle> m_cycle;
    QStringList m_caught;
    int m_guarded = 0;
};

void TestCycle::init()
{
    m_cycle.reset();
    m_server = std::make_unique<S>();
    QVERIFY(m_server->listenLoopback());
    m_http = std::make_unique<THttpCli>();
    m_host = std::make_unique<RecordingHost>();
    m_host->Address = Address();
    m_caught.clear();
    m_guarded = 0;
    m_cycle =
        std::make_unique<TFetchCycle>(*m_host, *m_http, [this](const std::function<void()>& rest) {
            ++m_guarded;
            try {
                rest();
            } catch (const std::exception& error) {
                m_caught << QString::fromUtf8(error.what());
            }
        });
}

void TestCycle::outcomes_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QVariant>("showResult");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("timerRuns");
    QTest::addColumn<bool>("retry");

    const QString connecting = QStringLiteral("connecting 127.0.0.1");
    QTest::addRow("picture") << Answer(200, "OK", "abcd") << QVariant()
                             << QStringList{"running", connecting, "connected", "progress 4/4",
                                            "show 4",  "ready",    "rearmed"}
                             << true << true;
    QTest::addRow("decoder message")
        << Answer(200, "OK", "<h1>") << QVariant(QStringLiteral("Not a JPEG file"))
        << QStringList{"running",      connecting, "connected",
                       "progress 4/4", "show 4",   "decode failed Not a JPEG file",
                       "rearmed"}
        << true << true;
    QTest::addRow("server error") << Answer(500, "Oops", "") << QVariant()
                                  << QStringList{"running", connecting, "connected",
                                                 "failed 500 Oops", "rearmed"}
                                  << true << true;
    // A server's 404 is tried again like a failure of the network, unless
    // retrying is off: then it halts.
    QTest::addRow("not found retries")
        << Answer(404, "Not Found", "") << QVariant()
        << QStringList{"running", connecting, "connected", "failed 404 Not Found", "rearmed"}
        << true << true;
    QTest::addRow("not found halts with retrying off")
        << Answer(404, "Not Found", "") << QVariant()
        << QStringList{"running", connecting, "connected", "failed 404 Not Found"} << false
        << false;
}

void TestCycle::outcomes()
{
    QFETCH(QByteArray, answer);
    QFETCH(QVariant, showResult);
    QFETCH(QStringList, expected);
    QFETCH(bool, timerRuns);
    QFETCH(bool, retry);
    m_cycle->setRetryNetworkFailures(retry);
    m_server->addScript(S::answer(answer));
    if (showResult.isValid())
        m_host->ShowResult = showResult.toString();

    m_cycle->StartFetching();
    // The step returned with its download under way; the rest comes later,
    // each part inside the guard.
    QVERIFY(m_cycle->StepPending());
    QCOMPARE(m_host->Events, expected.mid(0, 2));
    QVERIFY(Settle());
    QVERIFY(m_guarded >= 1);
    QCOMPARE(m_host->Events, expected);
    QCOMPARE(m_cycle->Timer()->isActive(), timerRuns);
    QCOMPARE(m_cycle->Running(), true);
    if (timerRuns)
        QCOMPARE(m_cycle->Countdown(), 30);
    QCOMPARE(m_caught, QStringList());
}

void TestCycle::countdownTicks()
{
    m_server->addScript(S::answer(Answer(200, "OK", "x")));
    m_host->Rate = 3;
    m_cycle->StartFetching();
    QVERIFY(Settle());
    m_host->Events.clear();
    m_cycle->Tick();
    m_cycle->Tick();
    QCOMPARE(m_host->Events, (QStringList{"countdown 2", "countdown 1"}));
    // The third tick fetches again.
    TickAndSettle();
    QCOMPARE(m_host->Events.at(2), QStringLiteral("connecting 127.0.0.1"));
    QCOMPARE(m_server->connectionCount(), 2);
}

void TestCycle::oddRatesFetchAtTheNextTick_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("zero") << 0;
    QTest::newRow("negative") << -5;
    QTest::newRow("lowest 32-bit") << std::numeric_limits<int>::min();
}

void TestCycle::oddRatesFetchAtTheNextTick()
{
    QFETCH(int, rate);
    m_server->addScript(S::answer(Answer(200, "OK", "x")));
    m_host->Rate = rate;
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QCOMPARE(m_cycle->Countdown(), rate);
    TickAndSettle();
    QCOMPARE(m_server->connectionCount(), 2);
    QCOMPARE(m_host->Events.count(QStringLiteral("ready")), 2);
}

void TestCycle::newerStepSupersedesOlder()
{
    // The first download is held open while the cycle is stopped and started
    // again (as choosing another camera does).
    m_server->addScript({S::waitRequest(), S::send("HTTP/1.0 200 OK\r\n\r\nold"), S::hold()});
    m_server->addScript(S::answer(Answer(200, "OK", "newer")));
    m_host->OnConnected = [this] {
        QTimer::singleShot(0, this, [this] {
            m_host->Rate = 7;
            m_cycle->StopFetching();
            m_cycle->StartFetching();
        });
    };
    m_cycle->StartFetching();
    QTRY_VERIFY(m_host->Events.contains(QStringLiteral("rearmed")));

    // Only the newer step showed its picture and re-armed; the older one ended
    // quietly, leaving the newer step's countdown.
    QCOMPARE(m_host->Shown, QList<QByteArray>{"newer"});
    QCOMPARE(m_host->Events.count(QStringLiteral("ready")), 1);
    QCOMPARE(m_host->Events.count(QStringLiteral("rearmed")), 1);
    QVERIFY(!m_host->Events.join(u'|').contains(QStringLiteral("failed")));
    QCOMPARE(m_host->Events.last(), QStringLiteral("rearmed"));
    QCOMPARE(m_cycle->Countdown(), 7);
    QVERIFY(m_cycle->Timer()->isActive());
}

void TestCycle::stopDuringDownload()
{
    m_server->addScript({S::waitRequest(), S::send("HTTP/1.0 200 OK\r\n\r\npartial"), S::hold()});
    m_host->OnConnected = [this] {
        QTimer::singleShot(0, this, [this] { m_cycle->StopFetching(); });
    };
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QVERIFY(m_host->Shown.isEmpty());
    QVERIFY(m_host->Events.contains(QStringLiteral("stopped")));
    QCOMPARE(m_host->Events.last(), QStringLiteral("failed 404 Connection aborted on request"));
    QVERIFY(!m_cycle->Running());
    QVERIFY(!m_cycle->Timer()->isActive());
}

void TestCycle::stopWhileShowingLeavesCycleStopped()
{
    // The download has ended and a stop arrives while the picture is being
    // shown: the step ends as it would, but the countdown does not start.
    m_server->addScript(S::answer(Answer(200, "OK", "pic")));
    m_host->OnShow = [this] { m_cycle->StopFetching(); };
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QVERIFY(m_host->Events.contains(QStringLiteral("ready")));
    QVERIFY(!m_host->Events.contains(QStringLiteral("rearmed")));
    QVERIFY(!m_cycle->Timer()->isActive());
}

void TestCycle::networkFailuresRetryWithBackoff_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<QList<int>>("waits");
    QTest::newRow("5 s") << 5 << QList<int>{5, 10, 20, 40, 80, 160, 320, 600, 600};
    QTest::newRow("7 s") << 7 << QList<int>{7, 14, 28, 56, 112, 224, 448, 600};
    QTest::newRow("longer than the cap") << 900 << QList<int>{900, 900};
    QTest::newRow("zero") << 0 << QList<int>{1, 2, 4};
}

void TestCycle::networkFailuresRetryWithBackoff()
{
    QFETCH(int, rate);
    QFETCH(QList<int>, waits);
    QVERIFY(m_refused.port() != 0);
    const QString refused = RefusedAddress();
    m_host->Address = refused;
    m_host->Rate = rate;
    m_cycle->StartFetching();
    QVERIFY(Settle());
    for (int i = 0; i < waits.size(); ++i) {
        QVERIFY2(m_host->Events.last().startsWith(QLatin1String("rearmed")),
                 qPrintable(m_host->Events.join(u'|')));
        QVERIFY2(
            m_host->Events.contains(QStringLiteral("failed 404 Connection refused (Error #10061)")),
            qPrintable(m_host->Events.join(u'|')));
        QCOMPARE(m_cycle->Countdown(), waits.at(i));
        QVERIFY(m_cycle->Timer()->isActive());
        // The panel counts the real wait down; the last tick fetches again.
        m_host->Events.clear();
        for (int tick = 1; tick < waits.at(i); ++tick)
            m_cycle->Tick();
        if (waits.at(i) > 1)
            QCOMPARE(m_host->Events.last(), QStringLiteral("countdown 1"));
        TickAndSettle();
    }

    // The camera is back: the first success returns to its own interval, and
    // a later failure starts the waits again from there.
    S good;
    QVERIFY(good.listenLoopback());
    good.addScript(S::answer(Answer(200, "OK", "pic")));
    m_host->Address = QStringLiteral("http://127.0.0.1:%1/cam.jpg").arg(good.port());
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QVERIFY(m_host->Events.contains(QStringLiteral("ready")));
    QCOMPARE(m_cycle->Countdown(), rate);
    m_host->Address = refused;
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QCOMPARE(m_cycle->Countdown(), waits.first());
}

void TestCycle::networkFailureHaltsWithRetryOff()
{
    QVERIFY(m_refused.port() != 0);
    m_host->Address = RefusedAddress();
    m_cycle->setRetryNetworkFailures(false);
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QCOMPARE(m_host->Events.last(), QStringLiteral("failed 404 Connection refused (Error #10061)"));
    QVERIFY(!m_cycle->Timer()->isActive());
    // Halted, but still in the running look: Start/Stop's next press stops.
    QVERIFY(m_cycle->Running());
}

void TestCycle::serversNotFoundBetweenPictures()
{
    // A server that replaces its picture file answers 404 now and then: asked
    // again after the interval, doubled after each further 404, and back to the
    // interval once a picture comes.
    for (const QByteArray& answer : {Answer(200, "OK", "one"), Answer(404, "Not Found", ""),
                                     Answer(404, "Not Found", ""), Answer(200, "OK", "two")})
        m_server->addScript(S::answer(answer));
    m_host->Rate = 3;
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QList<int> waits;
    for (int fetch = 0; fetch < 3; ++fetch) {
        waits << m_cycle->Countdown();
        m_host->Events.clear();
        for (int tick = 1; tick < waits.last(); ++tick)
            m_cycle->Tick();
        QCOMPARE(m_host->Events.last(), QStringLiteral("countdown 1"));
        TickAndSettle();
    }
    QCOMPARE(waits, (QList<int>{3, 3, 6}));
    QCOMPARE(m_server->connectionCount(), 4);
    QCOMPARE(m_host->Shown.last(), QByteArray("two"));
    QCOMPARE(m_cycle->Countdown(), 3);
}

void TestCycle::drippingServerMeetsTheDeadline()
{
    // A byte every 20 ms resets the silence rule for ever; the deadline ends
    // the download all the same, as a failure that is tried again.
    DrippingServer drip(20);
    QVERIFY(drip.listen(QHostAddress::LocalHost));
    m_host->Address = QStringLiteral("http://127.0.0.1:%1/cam.jpg").arg(drip.serverPort());
    m_host->Rate = 0;
    m_cycle->setDeadlineFloor(std::chrono::milliseconds(400));
    QCOMPARE(m_cycle->Deadline(0), std::chrono::milliseconds(400));
    QCOMPARE(m_cycle->Deadline(200), std::chrono::milliseconds(600000));
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QVERIFY(drip.Dripped() > 5);
    QVERIFY2(
        m_host->Events.contains(QStringLiteral("failed 504 The picture took longer than 400 ms")),
        qPrintable(m_host->Events.join(u'|')));
    QCOMPARE(m_host->Events.last(), QStringLiteral("rearmed"));
    QCOMPARE(m_cycle->Countdown(), 1);
    QVERIFY(m_host->Shown.isEmpty());
    QCOMPARE(TFetchCycle::DeadlineReason(std::chrono::seconds(60)),
             QStringLiteral("The picture took longer than 60 seconds"));
}

void TestCycle::sourceMayTakeLonger_data()
{
    // How long the source says a fetch may take, in ms; -1 for nothing said.
    QTest::addColumn<int>("longest");
    QTest::addColumn<QString>("via");
    QTest::addColumn<QStringList>("expected");
    // The floor is 100 ms, the fetch takes 400 ms and says after 50 ms that
    // it waits for a keyframe.
    QTest::addRow("no longer than the cycle's deadline")
        << -1 << QString()
        << QStringList{"waiting for a keyframe", "failed 504 The picture took longer than 100 ms"};
    QTest::addRow("longer, and shown")
        << 5000 << QString() << QStringList{"waiting for a keyframe", "show 7", "ready"};
    QTest::addRow("shorter than the cycle's own: the cycle's holds")
        << 10 << QString()
        << QStringList{"waiting for a keyframe", "failed 504 The picture took longer than 100 ms"};
    QTest::addRow("longer, over UDP")
        << 5000 << QStringLiteral("RTSP over UDP")
        << QStringList{"waiting for a keyframe", "show 7", "ready via RTSP over UDP"};
}

void TestCycle::sourceMayTakeLonger()
{
    QFETCH(int, longest);
    QFETCH(QString, via);
    QFETCH(QStringList, expected);
    SlowSource source;
    source.Takes = std::chrono::milliseconds(400);
    source.WaitsAfter = std::chrono::milliseconds(50);
    if (longest >= 0)
        source.Longest = std::chrono::milliseconds(longest);
    source.Via = via;
    TFetchCycle cycle(*m_host, source, [](const std::function<void()>& rest) { rest(); });
    cycle.setDeadlineFloor(std::chrono::milliseconds(100));
    m_host->Rate = 0;
    cycle.StartFetching();
    QVERIFY(QTest::qWaitFor([&] { return !cycle.StepPending(); }, 10000));
    QStringList seen;
    for (const QString& event : std::as_const(m_host->Events)) {
        if (!event.startsWith(QLatin1String("connecting")) && event != QLatin1String("running") &&
            event != QLatin1String("rearmed") && !event.startsWith(QLatin1String("countdown")))
            seen << event;
    }
    QCOMPARE(seen, expected);
    cycle.StopFetching();
}

void TestCycle::sameBytesAreMarked()
{
    const QByteArray a = Answer(200, "OK", "first");
    const QByteArray b = Answer(200, "OK", "other");
    for (const QByteArray& answer : {a, a, b, b})
        m_server->addScript(S::answer(answer));
    m_server->addScript(
        S::answer("HTTP/1.0 200 OK\r\nLast-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n\r\nother"));
    for (int i = 0; i < 5; ++i) {
        m_cycle->StartFetching();
        QVERIFY(Settle());
    }
    QCOMPARE(m_host->Same, (QList<bool>{false, true, false, true, true}));
    QVERIFY(!m_host->Modified.first().isValid());
    QCOMPARE(m_host->Modified.last(), QDateTime(QDate(1994, 11, 15), QTime(8, 12, 31), Qt::UTC));
    QCOMPARE(m_host->Events.count(QStringLiteral("ready")), 5);

    // Bytes that could not be shown are not the shown picture's.
    m_server->addScript(S::answer(Answer(200, "OK", "broken")));
    m_server->addScript(S::answer(Answer(200, "OK", "broken")));
    m_host->ShowResult = QStringLiteral("Not a JPEG file");
    for (int i = 0; i < 2; ++i) {
        m_cycle->StartFetching();
        QVERIFY(Settle());
    }
    QCOMPARE(m_host->Same.mid(5), (QList<bool>{false, false}));
}

void TestCycle::guardGetsWhatTheHostThrows()
{
    // What the host throws after the download reaches the guard, and the
    // step is over.
    m_server->addScript(S::answer(Answer(200, "OK", "boom")));
    m_host->OnShow = [] { throw std::runtime_error("cannot show"); };
    m_cycle->StartFetching();
    QTRY_COMPARE(m_caught, QStringList{"cannot show"});
    QVERIFY(m_cycle->Running());
}

void TestCycle::supersededStepIsDropped()
{
    // Stopped and started again while the download is under way: the older
    // step's end is dropped, the newer one shows and re-arms.
    m_server->addScript({S::waitRequest(), S::hold()});
    m_server->addScript(S::answer(Answer(200, "OK", "newer")));
    m_server->addScript(S::answer(Answer(200, "OK", "newest")));
    m_cycle->StartFetching();
    QTRY_VERIFY(m_server->holding());
    m_cycle->StopFetching();
    m_cycle->StartFetching();
    QVERIFY(Settle());
    QCOMPARE(m_host->Shown, QList<QByteArray>{"newer"});
    QVERIFY(!m_host->Events.join(u'|').contains(QStringLiteral("failed")));
    QCOMPARE(m_host->Events.last(), QStringLiteral("rearmed"));
    QVERIFY(m_cycle->Timer()->isActive());

    // A picture still being shown when a newer step starts: its ticket is no
    // longer current, and what it reports is dropped.
    m_host->Events.clear();
    m_host->HoldShow = true;
    m_cycle->StartFetching();
    QTRY_COMPARE(m_host->Tickets.size(), 2);
    const TShowTicket older = m_host->Tickets.last();
    QVERIFY(older.Current());
    m_host->HoldShow = false;
    m_server->addScript(S::answer(Answer(200, "OK", "after")));
    m_cycle->StopFetching();
    m_cycle->StartFetching();
    QVERIFY(!older.Current());
    QVERIFY(Settle());
    older.Done(QStringLiteral("late"));
    QCOMPARE(m_host->Events.count(QStringLiteral("ready")), 1);
    QVERIFY(!m_host->Events.contains(QStringLiteral("decode failed late")));
    QCOMPARE(m_host->Shown.last(), QByteArray("after"));
}

void TestCycle::earlierPictureMemoryIsReusedOnlyWhenFree()
{
    const QByteArray first(4000, 'a');
    const QByteArray second(4000, 'b');
    const QByteArray third(4000, 'c');
    m_server->addScript(S::answer(Answer(200, "OK", first)));
    m_server->addScript(S::answer(Answer(200, "OK", second)));
    m_server->addScript(S::answer(Answer(200, "OK", third)));
    m_server->addScript(S::answer(Answer(200, "OK", first)));
    m_server->addScript(S::answer(Answer(200, "OK", second)));
    m_host->Rate = 1;

    // The host lets go of every picture: the third arrives in the first's memory.
    m_cycle->StartFetching();
    QVERIFY(Settle());
    const quintptr firstAt = quintptr(m_host->Shown.last().constData());
    m_host->Shown.clear();
    TickAndSettle();
    m_host->Shown.clear();
    TickAndSettle();
    QCOMPARE(m_host->Shown.last(), third);
    QCOMPARE(quintptr(m_host->Shown.last().constData()), firstAt);

    // The host holds on to the third: its memory is not taken while held.
    const QByteArray kept = m_host->Shown.last();
    m_host->Shown.clear();
    TickAndSettle();
    TickAndSettle();
    QCOMPARE(m_host->Shown, (QList<QByteArray>{first, second}));
    QCOMPARE(kept, third);
    QVERIFY(m_host->Shown.last().constData() != kept.constData());
    QCOMPARE(m_server->connectionCount(), 5);
}

void TestCycle::sharedSparesLentOnlyWhenFree()
{
    // Many cycles' spares in one pool: a picture's memory receives another
    // only once nothing holds the picture any more.
    const QByteArray first(4000, 'a');
    const QByteArray second(4000, 'b');
    const QByteArray third(4000, 'c');
    for (const QByteArray& body : {first, second, third})
        m_server->addScript(S::answer(Answer(200, "OK", body)));
    auto pool = std::make_shared<TSparePool>(2, 64 * 1024);
    m_cycle->setSparePool(pool);
    m_host->Rate = 1;

    m_cycle->StartFetching();
    QVERIFY(Settle());
    const quintptr firstAt = quintptr(m_host->Shown.last().constData());
    // Still held elsewhere (the picture store writing it, say).
    QByteArray held = m_host->Shown.last();
    m_host->Shown.clear();
    TickAndSettle();
    QCOMPARE(m_host->Shown.last(), second);
    QVERIFY(quintptr(m_host->Shown.last().constData()) != firstAt);
    QCOMPARE(held, first);

    held = QByteArray();
    m_host->Shown.clear();
    TickAndSettle();
    QCOMPARE(m_host->Shown.last(), third);
    QCOMPARE(quintptr(m_host->Shown.last().constData()), firstAt);
    QCOMPARE(m_server->connectionCount(), 3);

    // Bounded in count and bytes, the oldest going first.
    TSparePool small(2, 10000);
    small.Give(QByteArray(20000, 'x'));
    QCOMPARE(small.Count(), 0);
    QByteArray oldest(3000, 'o');
    const char* oldestAt = oldest.constData();
    small.Give(std::move(oldest));
    small.Give(QByteArray(3000, 'p'));
    small.Give(QByteArray(3000, 'q'));
    QCOMPARE(small.Count(), 2);
    QVERIFY(small.Bytes() <= 10000);
    const QByteArray lent = small.Take();
    QVERIFY(lent.isEmpty() && lent.capacity() >= 3000);
    QVERIFY(lent.constData() != oldestAt);
}

QTEST_GUILESS_MAIN(TestCycle)
#include "test_cycle.moc"
