// The picture's age: the stale rules with a controlled clock, and the badge
// drawn over a picture.
#include <functional>
#include <cmath>
#include <map>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "Oracle.h"
#include "picture/TAgeBadge.h"
#include "picture/TJPEGImage.h"
#include "tests/picture/ShowPicture.h"
#include "picture/TPictureAge.h"

using namespace Oracle;

namespace {

// 14:03:12 local time.
const QDateTime kT0(QDate(2024, 5, 6), QTime(14, 3, 12));

// The age's events at seconds after kT0, then the question asked at `now`.
using Feed = std::function<void(TPictureAge&)>;

// The flag same tells the age whether the fetch brought the bytes it already had. With the default
// interval of 60 s, three intervals are 180 s, the bound most rows are built around; a null
// lastModified stands for a server that sent no such time.
void Shown(TPictureAge& age, int at, bool same, int interval = 60, QDateTime lastModified = {})
{
    age.PictureShown(kT0.addSecs(at), same, lastModified, interval);
}

// The relative luminance of WCAG: each sRGB channel is made linear before weighting. The weights
// add up to 1, so black gives 0 and white gives 1.
double Luminance(QRgb c)
{
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

// The larger luminance goes on top, so the order of the arguments does not matter. The result runs
// from 1 for equal colours to 21 for black against white: 1.05 / 0.05.
double Contrast(QRgb a, QRgb b)
{
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// One flat colour lets a test take any single pixel of the decoded picture as the colour of the
// whole of it.
QByteArray SolidJpeg(QRgb colour)
{
    return Run("cjpeg", {"-quality", "100"}, SolidPpm(64, 48, colour));
}

bool Light(QRgb pixel, int threshold)
{
    return qGray(pixel) > threshold;
}

// How much of text, drawn white alone in font at shot's pixel ratio, is found
// light somewhere inside box: 1 when every light pixel of it is.
double TextFound(const QImage& shot, const QRect& box, const QString& text, const QFont& font)
{
    const qreal ratio = shot.devicePixelRatio();
    const QFontMetrics metrics(font);
    // The image is sized in device pixels but painted in the font's own units, hence the ratio
    // both here and in setDevicePixelRatio(). The extra 20 and 10 leave a margin of 10 at the
    // sides and 5 above and below, so no glyph is cut.
    QImage alone(QSize(metrics.horizontalAdvance(text) + 20, metrics.height() + 10) * ratio,
                 QImage::Format_RGB32);
    alone.setDevicePixelRatio(ratio);
    alone.fill(Qt::black);
    {
        // The block ends the painter before the pixels are read.
        QPainter painter(&alone);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QPointF(10, 5 + metrics.ascent()), text);
    }
    std::vector<QPoint> glyphs;
    QRect extent;
    for (int y = 0; y < alone.height(); ++y)
        for (int x = 0; x < alone.width(); ++x)
            if (Light(alone.pixel(x, y), 170)) {
                glyphs.emplace_back(x, y);
                // A null QRect united with another gives that other one, so the extent starts at
                // the first light pixel and grows to the tight bounds of the glyphs.
                extent |= QRect(x, y, 1, 1);
            }
    // Blank text has no light pixel; leaving here also keeps the division below from being by
    // zero.
    if (glyphs.empty())
        return 0;
    // The glyphs are slid over each position where their extent lies wholly inside the box, and
    // the best match counts. An extent larger than the box leaves no position to try, so text that
    // can't fit scores 0.
    double best = 0;
    // Edges land on other pixels at another offset: a lower threshold in the shot.
    for (int dy = box.top() - extent.top(); dy + extent.bottom() <= box.bottom(); ++dy)
        for (int dx = box.left() - extent.left(); dx + extent.right() <= box.right(); ++dx) {
            int hits = 0;
            for (const QPoint& p : glyphs)
                hits += Light(shot.pixel(p.x() + dx, p.y() + dy), 100) ? 1 : 0;
            // 180 of 200 glyph pixels found light gives 0.9, the least that
            // badgeFitsAtScaleFactors accepts.
            best = std::max(best, double(hits) / double(glyphs.size()));
        }
    return best;
}

// A picture that counts the mouse presses it gets.
class TPressCounter : public QWidget
{
public:
    using QWidget::QWidget;
    int Presses = 0;

protected:
    // The base class is not called, as it would ignore the press and let it travel on to the
    // parent. Here the press stops at the picture and is counted once.
    void mousePressEvent(QMouseEvent*) override { ++Presses; }
};

} // namespace

// QTest keeps column values in QVariant, so the function type has to be a known metatype before
// addColumn and QFETCH can use it. The macro must stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Feed)

class TestPictureAge : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rules_data();
    void rules();
    void durations();
    void badgeReadableOverLightAndDark_data();
    void badgeReadableOverLightAndDark();
    void badgeSwitchAndUpdates();
    void badgeScalesWithTheFont();
    void badgesFollowTheirTextAndRoom();
    void badgeCompactUnlessLookedAt_data();
    void badgeCompactUnlessLookedAt();
    void badgeFitsAtScaleFactors_data();
    void badgeFitsAtScaleFactors();
    void badgeGoesWithItsPicture();

private:
    // The clock of the tests. The ages get a lambda that reads this member at each call, so
    // assigning it moves their time without waiting. One object runs all the tests and the value
    // stays from one to the next, so each test sets it before use.
    QDateTime m_now = kT0;
};

void TestPictureAge::rules_data()
{
    QTest::addColumn<Feed>("feed");
    QTest::addColumn<int>("now"); // seconds after 14:03:12
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("stale");

    // One new picture at second 0 and nothing after it: fresh up to and including second 180.
    const Feed one = [](TPictureAge& a) { Shown(a, 0, false); };
    // A camera asked once a week: its picture stays fresh for three weeks.
    const Feed weekly = [](TPictureAge& a) { Shown(a, 0, false, 7 * 86400); };
    // Durations are cut to whole units, not rounded: 150 s is 2 min, and 3 h and 5 s is 3 h.
    QTest::newRow("seconds") << one << 5 << "14:03:12 \u00B7 5 s ago" << false;
    QTest::newRow("minutes") << one << 150 << "14:03:12 \u00B7 2 min ago" << false;
    QTest::newRow("hours") << weekly << 3 * 3600 + 5 << "14:03:12 \u00B7 3 h ago" << false;
    QTest::newRow("a day") << weekly << 86400 << "14:03:12 \u00B7 1 day ago" << false;
    QTest::newRow("days") << weekly << 3 * 86400 << "14:03:12 \u00B7 3 days ago" << false;

    // Nothing came for 3 intervals, at least a minute: stale, whatever the
    // download under way is doing.
    QTest::newRow("nothing for 3 intervals") << one << 180 << "14:03:12 \u00B7 3 min ago" << false;
    QTest::newRow("nothing for more than 3 intervals")
        << one << 181 << "14:03:12 \u00B7 no new picture for 3 min" << true;
    // Three intervals of 5 s are only 15 s, so the minimum of a minute decides: 60 s is still
    // fresh, 61 s is not.
    const Feed quick = [](TPictureAge& a) { Shown(a, 0, false, 5); };
    QTest::newRow("short interval: a minute")
        << quick << 60 << "14:03:12 \u00B7 1 min ago" << false;
    QTest::newRow("short interval: over a minute")
        << quick << 61 << "14:03:12 \u00B7 no new picture for 1 min" << true;
    // The repeat at 170 moves the time shown to 14:06:02 and restarts the wait: at 300 only 130 s
    // have passed. Counted from the first picture it would be 300 s, beyond the 180 allowed.
    QTest::newRow("the same bytes again are an answer") << Feed([](TPictureAge& a) {
        Shown(a, 0, false);
        Shown(a, 170, true);
    }) << 300 << "14:06:02 \u00B7 2 min ago" << false;
    // The clock reads 30 s before the picture came; the negative age is shown as 0 s.
    QTest::newRow("clock set back") << one << -30 << "14:03:12 \u00B7 0 s ago" << false;
    // A failure without a picture has no age to tell: the text stays empty and nothing is stale.
    QTest::newRow("nothing shown")
        << Feed([](TPictureAge& a) { a.FetchFailed(); }) << 60 << "" << false;
    QTest::newRow("reset") << Feed([](TPictureAge& a) {
        Shown(a, 0, false);
        a.FetchFailed();
        a.Reset();
    }) << 60 << "" << false;

    QTest::newRow("fetch failed") << Feed([](TPictureAge& a) {
        Shown(a, 0, false);
        a.FetchFailed();
    }) << 12 * 60 << "14:03:12 \u00B7 no new picture for 12 min"
                                  << true;
    // The new picture clears the failure, and the age counts from it: 80 - 70 = 10 s.
    QTest::newRow("failure, then a new picture") << Feed([](TPictureAge& a) {
        Shown(a, 0, false);
        a.FetchFailed();
        Shown(a, 70, false);
    }) << 80 << "14:04:22 \u00B7 10 s ago" << false;
    // The same bytes clear a failure as well, since the camera did answer.
    QTest::newRow("failure, then the same picture") << Feed([](TPictureAge& a) {
        Shown(a, 0, false);
        a.FetchFailed();
        Shown(a, 60, true);
    }) << 61 << "14:04:12 \u00B7 1 s ago" << false;
    // The two parts of the text count from different moments: the time is that of the last answer,
    // second 60, but the duration runs from second 0, when these bytes first came. So it says 5
    // min, not 4.
    QTest::newRow("no new picture counts from the last change") << Feed([](TPictureAge& a) {
        Shown(a, 0, false);
        Shown(a, 60, true);
        a.FetchFailed();
    }) << 300 << "14:04:12 \u00B7 no new picture for 5 min" << true;

    // Interval 60 s: stale once 3 more fetches brought the same bytes and 3
    // intervals have passed since they first came.
    const auto repeats = [](std::vector<int> at) {
        // The list is captured by value because the returned function runs in rules(), long after
        // this call has ended.
        return Feed([at](TPictureAge& a) {
            Shown(a, 0, false);
            for (int t : at)
                Shown(a, t, true);
        });
    };
    // This rule holds at exactly 180 s, while the rule for nothing arriving needs more than 180.
    QTest::newRow("same bytes: 3 fetches, 3 intervals")
        << repeats({60, 120, 180}) << 180 << "14:06:12 \u00B7 unchanged for 3 min" << true;
    // Only two repeats, so the age counts from the last of them: 200 - 120 = 80 s, told as 1 min.
    QTest::newRow("same bytes: 2 fetches, 3 intervals")
        << repeats({60, 120}) << 200 << "14:05:12 \u00B7 1 min ago" << false;
    QTest::newRow("same bytes: 3 quick fetches, 1 s short of 3 intervals")
        << repeats({10, 20, 30}) << 179 << "14:03:42 \u00B7 2 min ago" << false;
    // The last answer is only 150 s old, so it is the repeats that make this stale, and the 3 min
    // count from second 0, not from second 30.
    QTest::newRow("same bytes: 3 quick fetches, 3 intervals")
        << repeats({10, 20, 30}) << 180 << "14:03:42 \u00B7 unchanged for 3 min" << true;
    // Nothing has come for 1260 s either, so both rules hold; the unchanged bytes are what the
    // text tells.
    QTest::newRow("same bytes for 25 min")
        << repeats({60, 120, 180, 240}) << 1500 << "14:07:12 \u00B7 unchanged for 25 min" << true;
    // The new bytes at 240 drop the three repeats before them. One repeat follows, and at 400 the
    // last answer is 100 s old.
    QTest::newRow("new bytes start again") << Feed([](TPictureAge& a) {
        Shown(a, 0, false);
        for (int t : {60, 120, 180})
            Shown(a, t, true);
        Shown(a, 240, false);
        Shown(a, 300, true);
    }) << 400 << "14:08:12 \u00B7 1 min ago"
                                           << false;
    // With one second as the interval, three intervals are 3 s. The minimum of a minute does not
    // hold for unchanged bytes, or this row would still be fresh.
    QTest::newRow("zero interval counts as one second") << Feed([](TPictureAge& a) {
        Shown(a, 0, false, 0);
        for (int t : {1, 2, 3})
            Shown(a, t, true, 0);
    }) << 3 << "14:03:15 \u00B7 unchanged for 3 s" << true;

    // Last-Modified in UTC as servers send it; shown in local time.
    const auto modified = [](int before) {
        // A positive value puts Last-Modified before the moment the picture is shown, a negative
        // one after it.
        return Feed(
            [before](TPictureAge& a) { Shown(a, 0, false, 60, kT0.addSecs(-before).toUTC()); });
    };
    QTest::newRow("Last-Modified older than 3 intervals")
        << modified(181) << 0 << "14:03:12 \u00B7 server picture from 14:00" << true;
    // One second more, as in the row above, takes it over the limit: the bound itself is still
    // fresh.
    QTest::newRow("Last-Modified exactly 3 intervals old")
        << modified(180) << 0 << "14:03:12 \u00B7 0 s ago" << false;
    QTest::newRow("Last-Modified recent")
        << modified(10) << 0 << "14:03:12 \u00B7 0 s ago" << false;
    // The server's time is measured against the clock, not against the arrival: 100 s old on
    // arrival plus 81 s on show makes 181, just over 180.
    QTest::newRow("Last-Modified ages while shown")
        << modified(100) << 81 << "14:03:12 \u00B7 server picture from 14:01" << true;
    // The date is added only when the day differs from today's, and the year only when that
    // differs too.
    QTest::newRow("Last-Modified another day")
        << modified(2 * 86400) << 0 << "14:03:12 \u00B7 server picture from 4 May 14:03" << true;
    QTest::newRow("Last-Modified another year")
        << modified(400 * 86400) << 0 << "14:03:12 \u00B7 server picture from 2 Apr 2023 14:03"
        << true;
    // A server clock up to 60 s ahead is tolerated; from 61 s on the picture counts as stale.
    QTest::newRow("Last-Modified a minute ahead")
        << modified(-60) << 0 << "14:03:12 \u00B7 0 s ago" << false;
    QTest::newRow("Last-Modified more than a minute ahead")
        << modified(-61) << 0 << "14:03:12 \u00B7 server picture from 14:04, ahead of this clock"
        << true;
    // A picture an hour old by the server's time would be stale by itself; the failure takes over
    // the wording.
    QTest::newRow("a failure says more than Last-Modified") << Feed([](TPictureAge& a) {
        Shown(a, 0, false, 60, kT0.addSecs(-3600));
        a.FetchFailed();
    }) << 120 << "14:03:12 \u00B7 no new picture for 2 min" << true;
}

void TestPictureAge::rules()
{
    QFETCH(Feed, feed);
    QFETCH(int, now);
    QFETCH(QString, text);
    QFETCH(bool, stale);

    // The events are fed with the clock at kT0 and only then is it moved to the moment of the
    // question.
    m_now = kT0;
    TPictureAge age([this] { return m_now; });
    feed(age);
    m_now = kT0.addSecs(now);
    QCOMPARE(age.Text(), text);
    QCOMPARE(age.IsStale(), stale);
    QCOMPARE(age.HasPicture(), !text.isEmpty());
    // The reason is the tail of the whole text, so the two can't drift apart in wording. A fresh
    // picture must give no reason at all.
    if (stale)
        QVERIFY(text.endsWith(age.StaleReason()));
    else
        QCOMPARE(age.StaleReason(), QString());
    // The short form is the age the whole text tells.
    if (!age.HasPicture())
        QCOMPARE(age.ShortText(), QString());
    else if (!stale)
        QVERIFY2(
            text.endsWith(QStringLiteral(" \u00B7 ") + age.ShortText() + QStringLiteral(" ago")),
            qPrintable(age.ShortText()));
}

void TestPictureAge::durations()
{
    // The cases sit on both sides of each change of unit, where a wrong comparison or rounding
    // would show; one day is singular, two are plural.
    const std::map<qint64, QString> cases{{0, "0 s"},       {59, "59 s"},      {60, "1 min"},
                                          {3599, "59 min"}, {3600, "1 h"},     {86399, "23 h"},
                                          {86400, "1 day"}, {172800, "2 days"}};
    for (const auto& [seconds, text] : cases)
        QCOMPARE(TPictureAge::Duration(seconds), text);
}

void TestPictureAge::badgeReadableOverLightAndDark_data()
{
    QTest::addColumn<QRgb>("colour");
    QTest::addColumn<bool>("failed");
    QTest::newRow("white") << qRgb(255, 255, 255) << false;
    QTest::newRow("black") << qRgb(0, 0, 0) << false;
    QTest::newRow("white, stale") << qRgb(255, 255, 255) << true;
    QTest::newRow("black, stale") << qRgb(0, 0, 0) << true;
    QTest::newRow("mid grey, stale") << qRgb(128, 128, 128) << true;
}

void TestPictureAge::badgeReadableOverLightAndDark()
{
    QFETCH(QRgb, colour);
    QFETCH(bool, failed);

    const QByteArray bytes = SolidJpeg(colour);
    TJPEGImage plain;
    QCOMPARE(Load(plain, bytes), QString());

    m_now = kT0.addSecs(5);
    TPictureAge age([this] { return m_now; });
    age.PictureShown(kT0, false, {}, 60);
    if (failed)
        age.FetchFailed();
    TJPEGImage view;
    view.setStretch(true);
    view.resize(640, 480);
    QCOMPARE(Load(view, bytes), QString());
    TAgeBadge badge(age, &view);
    badge.Refresh();
    QVERIFY(badge.isVisibleTo(&view));
    QCOMPARE(badge.ShownText().startsWith(QStringLiteral("\u26A0 ")), failed);

    // A small box in the bottom-right corner.
    const QRect box = badge.geometry();
    QVERIFY(view.rect().contains(box));
    QVERIFY(box.right() >= view.width() - 12 && box.bottom() >= view.height() - 12);
    QVERIFY(box.left() > view.width() / 2 && box.top() > view.height() * 3 / 4);
    QVERIFY(box.width() * box.height() < view.width() * view.height() / 50);

    const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb picture = AsRgb(view.Picture()).pixel(0, 0);
    // Everything outside the box is the picture.
    for (int y = 0; y < shot.height(); y += 3)
        for (int x = 0; x < shot.width(); x += 3)
            if (!box.contains(x, y))
                QCOMPARE(shot.pixel(x, y), picture);

    // Inside: the box colour (the commonest) against the text (the most distant).
    std::map<QRgb, int> counts;
    const QRect inner = box.adjusted(4, 2, -4, -2);
    for (int y = inner.top(); y <= inner.bottom(); ++y)
        for (int x = inner.left(); x <= inner.right(); ++x)
            ++counts[shot.pixel(x, y)];
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    double best = 1;
    for (const auto& [pixel, count] : counts)
        best = qMax(best, Contrast(pixel, background));
    QVERIFY2(best >= 4.5, qPrintable(QStringLiteral("text contrast %1").arg(best)));

    // The picture and what is saved from it hold no badge.
    QCOMPARE(AsRgb(view.Picture()), AsRgb(plain.Picture()));
    QTemporaryDir dir;
    view.SaveJpegFile(dir.filePath("badge.jpg"));
    plain.SaveJpegFile(dir.filePath("plain.jpg"));
    QCOMPARE(ReadAll(dir.filePath("badge.jpg")), ReadAll(dir.filePath("plain.jpg")));
}

void TestPictureAge::badgeSwitchAndUpdates()
{
    m_now = kT0;
    TPictureAge age([this] { return m_now; });
    QWidget area;
    area.resize(400, 300);
    TAgeBadge badge(age, &area);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    QVERIFY(!badge.isVisible()); // no picture yet

    age.PictureShown(kT0, false, {}, 60);
    badge.Refresh();
    QVERIFY(badge.isVisible());
    QCOMPARE(badge.ShownText(), QStringLiteral("14:03:12 \u00B7 0 s ago"));

    // It reads the clock again on every tick: what the tick calls is run
    // here, rather than waited for.
    m_now = kT0.addSecs(6);
    badge.Refresh();
    QCOMPARE(badge.ShownText(), QStringLiteral("14:03:12 \u00B7 6 s ago"));
    age.FetchFailed();
    m_now = kT0.addSecs(120);
    badge.Refresh();
    QCOMPARE(badge.ShownText(), QStringLiteral("\u26A0 14:03:12 \u00B7 no new picture for 2 min"));

    // The tick itself reaches the badge: the application's one-second
    // badge ticks, fired at once. They take turns a tenth of a second apart,
    // so within that all of them run.
    m_now = kT0.addSecs(180);
    int ticks = 0;
    const auto running = [] {
        int active = 0;
        for (QTimer* timer : QCoreApplication::instance()->findChildren<QTimer*>(
                 QStringLiteral("AgeTick"), Qt::FindDirectChildrenOnly))
            active += timer->isActive() && timer->interval() == 1000;
        return active;
    };
    QTRY_COMPARE_WITH_TIMEOUT(running(), 10, 2000);
    for (QTimer* timer : QCoreApplication::instance()->findChildren<QTimer*>(
             QStringLiteral("AgeTick"), Qt::FindDirectChildrenOnly)) {
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        ++ticks;
    }
    QVERIFY2(ticks > 0, "no one-second tick runs");
    QCOMPARE(badge.ShownText(), QStringLiteral("\u26A0 14:03:12 \u00B7 no new picture for 3 min"));

    badge.setSwitchedOn(false);
    QVERIFY(!badge.isVisible());
    QVERIFY(!badge.SwitchedOn());
    m_now = kT0.addSecs(200);
    badge.Refresh(); // what every tick does: switched off, it must not show
    QVERIFY(!badge.isVisible());
    badge.setSwitchedOn(true);
    QVERIFY(badge.isVisible());

    // It follows the area's corner, at the same small distance from it.
    const auto margins = [&] {
        return QSize(area.width() - 1 - badge.geometry().right(),
                     area.height() - 1 - badge.geometry().bottom());
    };
    const QSize before = margins();
    QVERIFY(before.width() >= 0 && before.width() < 12 && before.height() < 12);
    area.resize(500, 350);
    QCOMPARE(margins(), before);

    age.Reset();
    badge.Refresh();
    QVERIFY(!badge.isVisible());
}

void TestPictureAge::badgeScalesWithTheFont()
{
    m_now = kT0;
    TPictureAge age([this] { return m_now; });
    age.PictureShown(kT0, false, {}, 60);
    QWidget area;
    area.resize(1200, 800);
    TAgeBadge badge(age, &area);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    // The gaps between the badge and the area's bottom-right corner.
    const auto margins = [&] {
        const QRect box = badge.geometry();
        return QSize(area.rect().right() - box.right(), area.rect().bottom() - box.bottom());
    };
    const QSize small = badge.size();
    const QSize smallMargins = margins();
    QVERIFY2(smallMargins.width() > 0 && smallMargins.width() == smallMargins.height(),
             qPrintable(
                 QStringLiteral("%1 by %2").arg(smallMargins.width()).arg(smallMargins.height())));

    QFont font = area.font();
    font.setPointSizeF(font.pointSizeF() * 2);
    area.setFont(font);
    badge.Refresh();
    QVERIFY(badge.height() >= small.height() * 3 / 2);
    QVERIFY(badge.width() >= small.width() * 3 / 2);
    // After the font grows, the badge keeps its corner margin: the same on
    // both sides, grown about as much as the badge's height (whole pixels
    // round the two apart a little).
    const QSize large = margins();
    const QString grown =
        QStringLiteral("margins %1 by %2 for a badge %3 high, were %4 by %5 for %6")
            .arg(large.width())
            .arg(large.height())
            .arg(badge.height())
            .arg(smallMargins.width())
            .arg(smallMargins.height())
            .arg(small.height());
    QVERIFY2(large.width() == large.height(), qPrintable(grown));
    const double growth = (double(large.height()) / smallMargins.height()) /
                          (double(badge.height()) / small.height());
    QVERIFY2(growth >= 2.0 / 3 && growth <= 1.5, qPrintable(grown));
    QVERIFY2(large.height() < badge.height() / 2, qPrintable(grown));
    QVERIFY(area.rect().contains(badge.geometry()));

    // A narrow area: never wider than two thirds of it.
    area.resize(120, 90);
    QVERIFY(badge.width() <= 80);
}

// Badges of one font share what their texts measure; each still fits its own
// room, and one whose text grows wider, or whose room grows, is laid out anew.
void TestPictureAge::badgesFollowTheirTextAndRoom()
{
    m_now = kT0;
    TPictureAge age([this] { return m_now; });
    QWidget wide;
    wide.resize(400, 300);
    QWidget narrow;
    narrow.resize(40, 30);
    TAgeBadge inWide(age, &wide);
    TAgeBadge inNarrow(age, &narrow);
    wide.show();
    narrow.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wide));
    QVERIFY(QTest::qWaitForWindowExposed(&narrow));
    age.PictureShown(kT0, false, {}, 60);

    m_now = kT0.addSecs(9);
    inWide.Refresh();
    inNarrow.Refresh();
    QVERIFY(inWide.Compact() && inNarrow.Compact());
    QCOMPARE(inWide.DrawnText(), age.ShortText());
    // Too narrow for the age: elided, and the wide badge's text is not.
    QVERIFY2(inNarrow.DrawnText() != age.ShortText(), qPrintable(inNarrow.DrawnText()));
    QVERIFY(inNarrow.width() <= narrow.width() * 2 / 3);
    inWide.Refresh();
    QCOMPARE(inWide.DrawnText(), age.ShortText());
    const int nine = inWide.width();

    m_now = kT0.addSecs(10);
    inNarrow.Refresh();
    inWide.Refresh();
    QCOMPARE(inWide.DrawnText(), age.ShortText());
    QVERIFY2(inWide.width() > nine,
             qPrintable(QStringLiteral("%1 against %2").arg(inWide.width()).arg(nine)));

    // Given room, the narrow one shows the whole age as the other does.
    narrow.resize(400, 300);
    QCOMPARE(inNarrow.DrawnText(), age.ShortText());
    QCOMPARE(inNarrow.geometry(), inWide.geometry());

    // The same long text elided in two rooms: each as its own allows.
    age.FetchFailed();
    m_now = kT0.addSecs(120);
    wide.resize(200, 150);
    narrow.resize(120, 90);
    inWide.Refresh();
    inNarrow.Refresh();
    QVERIFY(!inWide.Compact() && !inNarrow.Compact());
    const QString narrowText = inNarrow.DrawnText();
    const QString wideText = inWide.DrawnText();
    QVERIFY2(narrowText.size() < wideText.size(),
             qPrintable(QStringLiteral("%1 | %2").arg(narrowText, wideText)));
    for (const TAgeBadge* badge : {&inWide, &inNarrow}) {
        const int drawn = QFontMetrics(badge->font()).horizontalAdvance(badge->DrawnText());
        QVERIFY2(drawn <= badge->width(), qPrintable(badge->DrawnText()));
    }
}

// A fresh picture's badge is small, the age alone beside a clock mark, so it
// covers little of the camera's own caption; pointing at it, giving the
// picture the keyboard focus or the picture going stale shows the whole text.
// A screen reader always hears the whole text, and clicks reach the picture.
void TestPictureAge::badgeCompactUnlessLookedAt_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("whole");
    QTest::newRow("mouse over it") << "hover"
                                   << "14:03:12 \u00B7 5 s ago";
    QTest::newRow("keyboard focus") << "focus"
                                    << "14:03:12 \u00B7 5 s ago";
    QTest::newRow("stale") << "stale"
                           << "\u26A0 14:03:12 \u00B7 no new picture for 5 s";
}

void TestPictureAge::badgeCompactUnlessLookedAt()
{
    QFETCH(QString, how);
    QFETCH(QString, whole);

    m_now = kT0.addSecs(5);
    TPictureAge age([this] { return m_now; });
    age.PictureShown(kT0, false, {}, 60);
    QWidget window;
    window.resize(480, 360);
    // The line edit takes the focus first, so that the picture starts without it and the badge
    // starts compact.
    auto* other = new QLineEdit(&window);
    other->setGeometry(0, 0, 100, 24);
    auto* picture = new TPressCounter(&window);
    picture->setGeometry(0, 30, 480, 330);
    picture->setFocusPolicy(Qt::StrongFocus);
    auto* badge = new TAgeBadge(age, picture);
    window.show();
    // Focus is only given within an active window, so the window must be active before any
    // setFocus() can be checked.
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());

    const auto accessibleName = [badge] {
        return QAccessible::queryAccessibleInterface(badge)->text(QAccessible::Name);
    };
    // Worked out anew at each call, because the badge changes its width, and with it its centre,
    // during the test.
    const auto centre = [&] { return badge->mapTo(&window, badge->rect().center()); };
    const auto corner = [&] {
        return QPoint(picture->width() - badge->geometry().right(),
                      picture->height() - badge->geometry().bottom());
    };
    QVERIFY(badge->isVisible());
    QVERIFY(badge->Compact());
    QCOMPARE(badge->DrawnText(), QStringLiteral("5 s"));
    QCOMPARE(badge->ShownText(), QStringLiteral("14:03:12 \u00B7 5 s ago"));
    QCOMPARE(accessibleName(), badge->ShownText());
    const QRect compact = badge->geometry();
    const QPoint compactCorner = corner();
    QVERIFY(picture->rect().contains(compact));

    if (how == "hover") {
        // The mouse events go to the window, not to the badge, so Qt finds the widget under the
        // pointer as it would for a user.
        QTest::mouseMove(window.windowHandle(), centre());
    } else if (how == "focus") {
        QTest::keyClick(other, Qt::Key_Tab);
        QTRY_VERIFY(picture->hasFocus());
    } else {
        age.FetchFailed();
        badge->Refresh();
    }
    QTRY_VERIFY(!badge->Compact());
    QCOMPARE(badge->DrawnText(), whole);
    QCOMPARE(badge->ShownText(), whole);
    QCOMPARE(accessibleName(), whole);
    // The same corner, grown to the left; the compact one is far smaller.
    QCOMPARE(corner(), compactCorner);
    QCOMPARE(badge->height(), compact.height());
    // The same as compact width below 40 % of the whole width, in whole numbers.
    QVERIFY2(compact.width() * 5 < badge->width() * 2,
             qPrintable(QStringLiteral("%1 against %2").arg(compact.width()).arg(badge->width())));

    // Looking away (the mouse off the badge, the focus elsewhere) makes a
    // fresh badge compact again; a stale one stays whole.
    if (how == "hover") {
        QTest::mouseMove(window.windowHandle(), picture->mapTo(&window, QPoint(10, 10)));
        QTRY_VERIFY(badge->Compact());
    }
    // In every row the pointer is now on the badge, so leaving it is tried for focused and stale
    // badges too.
    QTest::mouseMove(window.windowHandle(), centre());
    QTRY_VERIFY(!badge->Compact());
    // Straight from the badge out of the picture.
    QTest::mouseMove(window.windowHandle(), other->mapTo(&window, other->rect().center()));
    // The focus alone would keep the badge whole after the mouse has gone, so it has to go back to
    // the line edit as well.
    if (how == "focus") {
        QTest::keyClick(picture, Qt::Key_Backtab);
        QTRY_VERIFY(other->hasFocus());
    }
    QTRY_COMPARE(badge->Compact(), how != "stale");
    if (how == "stale") {
        QCOMPARE(badge->DrawnText(), whole);
    } else {
        QCOMPARE(badge->DrawnText(), QStringLiteral("5 s"));
        QCOMPARE(badge->geometry(), compact);
    }
    QCOMPARE(accessibleName(), whole);

    // A click on the badge is a click on the picture.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, centre());
    QCOMPARE(picture->Presses, 1);
}

// The badge is laid out in the picture's own units; at every device pixel
// ratio its text and mark are drawn whole inside its box, and the box inside
// the picture.
void TestPictureAge::badgeFitsAtScaleFactors_data()
{
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<bool>("stale");
    for (const qreal ratio : {1.0, 1.5, 2.0}) {
        QTest::addRow("compact, %g", ratio) << ratio << false;
        QTest::addRow("whole, %g", ratio) << ratio << true;
    }
}

void TestPictureAge::badgeFitsAtScaleFactors()
{
    QFETCH(qreal, ratio);
    QFETCH(bool, stale);

    m_now = kT0.addSecs(5);
    TPictureAge age([this] { return m_now; });
    age.PictureShown(kT0, false, {}, 60);
    if (stale)
        age.FetchFailed();
    QWidget picture;
    picture.resize(480, 360);
    QPalette grey = picture.palette();
    // Mid grey has a qGray of 128, under the threshold of 170 used below, so the light pixels
    // found are those of the badge's text and mark.
    grey.setColor(QPalette::Window, QColor(128, 128, 128));
    picture.setPalette(grey);
    picture.setAutoFillBackground(true);
    TAgeBadge badge(age, &picture);
    picture.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picture));
    QCOMPARE(badge.Compact(), !stale);
    QCOMPARE(badge.DrawnText(), stale ? badge.ShownText() : QStringLiteral("5 s"));
    QVERIFY(picture.rect().contains(badge.geometry()));

    // Rendering into an image with its own ratio tries each scale without needing a screen that
    // has it.
    QImage shot(picture.size() * ratio, QImage::Format_RGB32);
    shot.setDevicePixelRatio(ratio);
    picture.render(&shot);
    // The box in device pixels, less its outermost ones.
    const QRect box =
        QRectF(QRectF(badge.geometry()).topLeft() * ratio, QSizeF(badge.size()) * ratio)
            .toAlignedRect()
            .adjusted(1, 1, -1, -1);
    QRect light;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (Light(shot.pixel(x, y), 170))
                light |= QRect(x, y, 1, 1);
    QVERIFY(!light.isEmpty());
    // Nothing light reaches the box's edge, which would cut it.
    QVERIFY2(box.contains(light),
             qPrintable(QStringLiteral("drawn %1,%2 %3x%4 in a box %5,%6 %7x%8")
                            .arg(light.x())
                            .arg(light.y())
                            .arg(light.width())
                            .arg(light.height())
                            .arg(box.x())
                            .arg(box.y())
                            .arg(box.width())
                            .arg(box.height())));
    // The text, drawn alone at the same ratio, is all there.
    const double found = TextFound(shot, box, badge.DrawnText(), badge.font());
    // A tenth may be missing, since the glyphs can fall on the pixel grid differently in the two
    // images.
    QVERIFY2(found >= 0.9, qPrintable(QString::number(found)));
}

// A wall tile holds the age and the picture the badge sits on: its focus
// leaves while it is destroyed, after the age has gone, and the badge must not
// read it then.
void TestPictureAge::badgeGoesWithItsPicture()
{
    // The order of destruction is the point: the destructor body sets the flag, then the members
    // go, Age among them, and only then does QWidget delete its children, the badge included. Age
    // must stay declared before Badge, whose initialiser uses it.
    struct TOwner : QWidget
    {
        TOwner(TPictureAge::Clock clock, bool& gone) : Age(std::move(clock)), Gone(gone) {}
        ~TOwner() override { Gone = true; }
        TPictureAge Age;
        TAgeBadge* Badge = new TAgeBadge(Age, this);
        bool& Gone;
    };
    bool gone = false;
    int lateReads = 0;
    m_now = kT0;
    auto owner = std::make_unique<TOwner>(
        [&] {
            // Each read of the clock after the owner's destructor has run is counted; reads before
            // that are expected.
            lateReads += gone ? 1 : 0;
            return m_now;
        },
        gone);
    owner->setFocusPolicy(Qt::StrongFocus);
    owner->resize(320, 240);
    owner->Age.PictureShown(kT0, false, {}, 60);
    owner->Badge->Refresh();
    owner->show();
    QApplication::setActiveWindow(owner.get());
    QVERIFY(QTest::qWaitForWindowActive(owner.get()));
    owner->setFocus();
    // The whole text proves that the focus has arrived; without it, destroying the owner would
    // cause no loss of focus to test.
    QTRY_VERIFY(!owner->Badge->Compact());
    // The QPointer turns null when the badge is deleted, which shows that it went with its parent.
    const QPointer<TAgeBadge> badge = owner->Badge;
    owner.reset();
    QVERIFY(gone);
    QVERIFY(badge.isNull());
    QCOMPARE(lateReads, 0);
}

QTEST_MAIN(TestPictureAge)
#include "test_picture_age.moc"
