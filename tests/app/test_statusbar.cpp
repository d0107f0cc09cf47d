/*
 * Paints a status bar into an image and judges it by its pixels: where the text lands, how far the
 * gauge is filled, and what is cut off or shortened. The helpers set a palette of known colours,
 * grab the bar, then measure ink or count matching pixels inside the rectangle that PanelRect
 * reports. The palette has to be in place before the bar is grabbed, since the measurements
 * compare against those exact colours. A second test class draws the numbered pictures on a light
 * and a dark ground, using the same pixel counter. main runs both classes and returns their
 * failures added up.
 */
#include <functional>

#include <QImage>
#include <QPainter>
#include <QtTest>

#include "app/ImageList.h"
#include "app/TdfsStatusBar.h"
#include "core/Exception.h"

namespace {

// The thresholds in nearYellow and nearBlack depend on these values. With grey antialiasing, black
// on white gives equal channels, which cannot pass for yellow. Yellow on the blue fill cannot pass
// for black: red below 60 means less than a quarter yellow, and blue is then still above 150.
const QColor kBackground(255, 255, 255);
const QColor kTextColor(0, 0, 0);
const QColor kHighlight(0, 0, 200);
const QColor kHighlightText(255, 255, 0);

// A bar with colours that no antialiased blend can be mistaken for.
void usePlainColours(QWidget& widget)
{
    // Starts from the widget's own palette, so roles not named here keep their values.
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, kBackground);
    palette.setColor(QPalette::WindowText, kTextColor);
    palette.setColor(QPalette::Highlight, kHighlight);
    palette.setColor(QPalette::HighlightedText, kHighlightText);
    palette.setColor(QPalette::Dark, QColor(128, 128, 128));
    palette.setColor(QPalette::Light, QColor(250, 250, 250));
    widget.setPalette(palette);
}

// The bar 400 pixels wide in plain colours, its second panel a gauge at position.
TdfsStatusPanel* gaugeInSecondPanel(TdfsStatusBar& bar, int position)
{
    usePlainColours(bar);
    bar.resize(400, 19);
    TdfsStatusPanel* panel = bar.Panels(1);
    // Turning a panel into a gauge also centres its text, so callers get centred text without
    // asking for it.
    panel->setPanelType(sptGauge);
    panel->setPosition(position);
    return panel;
}

// grab() paints the bar even if it was never shown, so these tests need no window. The fixed
// format lets two results be compared with ==. Callers index the image with widget coordinates,
// which fits a device pixel ratio of 1.
QImage render(TdfsStatusBar& bar)
{
    return bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Bounding box of everything inside `area` that is not the plain background.
QRect inkBox(const QImage& image, const QRect& area, const QColor& background = kBackground)
{
    // A null rectangle united with a pixel gives that pixel, so the first ink sets the box. Ink at
    // 3,4 and 7,5 gives left 3, right 7 and a width of 5. Without ink the box stays null, which
    // callers test with isNull().
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y) != background)
                box |= QRect(x, y, 1, 1);
    return box;
}

// Both bounds are inclusive, as QRect's right() and bottom() name the last column and row; an
// empty area therefore counts 0.
int countPixels(const QImage& image, const QRect& area, const std::function<bool(QColor)>& match)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (match(image.pixelColor(x, y)))
                ++count;
    return count;
}

bool nearYellow(QColor c)
{
    return c.red() > 200 && c.green() > 200 && c.blue() < 80;
}

bool nearBlack(QColor c)
{
    return c.red() < 60 && c.green() < 60 && c.blue() < 60;
}

// Eighty wide letters overrun even a 300 pixel bar as soon as one takes 4 pixels.
QString longText()
{
    return QString(80, QLatin1Char('M'));
}

} // namespace

// Qt Test calls the private slots in turn and feeds each test the rows of the _data slot bearing
// its name. Every test builds its own bar, so no panel state passes from one to the next.
class TestStatusBar : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void layout();
    void gaugeFill_data();
    void gaugeFill();
    void gaugeTextColours();
    void gaugeEmptyTextShowsPercent();
    void alignment_data();
    void alignment();
    void switchToGaugeCentres();
    void normalTextIsCutAtPanelEdge();
    void ellipsis();
    void shortTextIsNotElided();
    void settersRepaint_data();
    void settersRepaint();
};

void TestStatusBar::layout()
{
    TdfsStatusBar bar;
    // A height of 40 is asked for on purpose: the bar has to stay at 19 whatever it is given.
    bar.resize(500, 40);
    QCOMPARE(bar.objectName(), QStringLiteral("Status"));
    QCOMPARE(bar.height(), 19);
    QCOMPARE(bar.sizeHint().height(), 19);
    QCOMPARE(bar.PanelCount(), 2);
    QCOMPARE(bar.Panels(0)->Width(), 60);
    QVERIFY(bar.PanelRect(0).left() >= 0);
    QVERIFY(bar.PanelRect(0).right() < 60);
    QVERIFY(bar.PanelRect(1).left() >= 60);
    // The last panel reaches the right edge whatever its designed width.
    QVERIFY(bar.PanelRect(1).right() >= 500 - 2);
    // At a width of 900 the last column is 899, so a right edge of 898 or more leaves room for one
    // column of bevel.
    bar.resize(900, 19);
    QVERIFY(bar.PanelRect(1).right() >= 900 - 2);

    for (int i = 0; i < 2; ++i) {
        const TdfsStatusPanel* panel = bar.Panels(i);
        QCOMPARE(panel->PanelType(), sptNormal);
        QCOMPARE(panel->Text(), QString());
    }
    // Both neighbours of the valid range 0 to 1 have to throw rather than return a panel.
    QVERIFY_THROWS_EXCEPTION(Exception, bar.Panels(2));
    QVERIFY_THROWS_EXCEPTION(Exception, bar.Panels(-1));
}

// Five positions for each of the two panels, ten rows in all. shownPercent is what the painting is
// expected to show once the position is limited to 0 to 100.
void TestStatusBar::gaugeFill_data()
{
    QTest::addColumn<int>("panelIndex");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("shownPercent");
    for (int index : {0, 1}) {
        const QByteArray name = QByteArrayLiteral("panel ") + QByteArray::number(index);
        QTest::newRow(name + " 0") << index << 0 << 0;
        QTest::newRow(name + " 45") << index << 45 << 45;
        QTest::newRow(name + " 100") << index << 100 << 100;
        QTest::newRow(name + " above 100 fills the panel") << index << 150 << 100;
        QTest::newRow(name + " below 0 fills nothing") << index << -10 << 0;
    }
}

// Checks the whole image, not just the panel: inside it the fill ends at an exact column, and
// outside it nothing may differ from the bar before the gauge was set.
void TestStatusBar::gaugeFill()
{
    QFETCH(int, panelIndex);
    QFETCH(int, position);
    QFETCH(int, shownPercent);
    TdfsStatusBar bar;
    usePlainColours(bar);
    bar.resize(700, 19);
    // Has to be taken before the panel becomes a gauge, as it supplies the expected pixels outside
    // the panel.
    const QImage untouched = render(bar);
    TdfsStatusPanel* panel = bar.Panels(panelIndex);
    panel->setPanelType(sptGauge);
    // An empty text would not do, because a gauge then writes its percentage.
    panel->setText(QStringLiteral(" ")); // no ink over the bar
    panel->setPosition(position);
    // The setter keeps 150 or -10 as given; the limit applies to the drawing alone.
    QCOMPARE(panel->Position(), position);

    const QImage image = render(bar);
    const QRect area = bar.PanelRect(panelIndex);
    // A panel 55 pixels wide at 45 percent gives 24.75, rounded to 25 columns: left up to left +
    // 24 are filled.
    const int filled = qRound(area.width() * shownPercent / 100.0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            QColor expected = untouched.pixelColor(x, y);
            if (area.contains(x, y))
                expected = x < area.left() + filled ? kHighlight : kBackground;
            // QFAIL leaves the test at the first wrong pixel, so one shifted edge gives one
            // message instead of hundreds.
            if (image.pixelColor(x, y) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3, not %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(image.pixelColor(x, y).name(), expected.name())));
        }
    }
}

// Text lying across the end of the fill changes colour there: highlighted text colour over the
// fill, ordinary text colour beyond it.
void TestStatusBar::gaugeTextColours()
{
    TdfsStatusBar bar;
    TdfsStatusPanel* panel = gaugeInSecondPanel(bar, 50);
    panel->setText(QStringLiteral("MMMMMMMMMMMMMMMMMMMM")); // centred over the bar's edge

    const QImage image = render(bar);
    const QRect area = bar.PanelRect(1);
    // Rounded the same way as in gaugeFill. This column is the first unfilled one, so bar_ stops
    // at edge - 1 and the two halves share no column.
    const int edge = area.left() + qRound(area.width() * 0.5);
    const QRect bar_(QPoint(area.left(), area.top()), QPoint(edge - 1, area.bottom()));
    const QRect rest(QPoint(edge, area.top()), area.bottomRight());

    // Half-blended edge pixels match neither test, so only solid strokes count towards the 20. The
    // zero checks catch a letter painted in one colour across the edge.
    QVERIFY(countPixels(image, bar_, nearYellow) > 20);
    QCOMPARE(countPixels(image, bar_, nearBlack), 0);
    QVERIFY(countPixels(image, rest, nearBlack) > 20);
    QCOMPARE(countPixels(image, rest, nearYellow), 0);
}

void TestStatusBar::gaugeEmptyTextShowsPercent()
{
    TdfsStatusBar bar;
    TdfsStatusPanel* panel = gaugeInSecondPanel(bar, 45);

    panel->setText(QString());
    const QImage empty = render(bar);
    panel->setText(QStringLiteral("45%"));
    const QImage written = render(bar);
    // The blank gauge is the counter-check: if no text were drawn at all, empty and written would
    // be equal too.
    panel->setText(QStringLiteral(" "));
    const QImage blank = render(bar);

    QCOMPARE(empty, written);
    QVERIFY(empty != blank);
}

// Three panel types times three alignments give nine rows. Both enums travel as int and are cast
// back in alignment().
void TestStatusBar::alignment_data()
{
    QTest::addColumn<int>("alignment");
    QTest::addColumn<int>("type");
    for (int type : {sptNormal, sptEllipsisText, sptGauge}) {
        const QByteArray name = QByteArrayLiteral("type ") + QByteArray::number(type);
        QTest::newRow(name + " left") << int(taLeftJustify) << type;
        QTest::newRow(name + " centre") << int(taCenter) << type;
        QTest::newRow(name + " right") << int(taRightJustify) << type;
    }
}

// Where the text lands, and that it sits in the middle vertically.
void TestStatusBar::alignment()
{
    QFETCH(int, alignment);
    QFETCH(int, type);
    TdfsStatusBar bar;
    usePlainColours(bar);
    bar.resize(400, 19);
    TdfsStatusPanel* panel = bar.Panels(1);
    panel->setPanelType(TStatusPanelType(type));
    // Has to follow setPanelType, since switching to a gauge resets the alignment to centre and
    // would undo the left and right rows.
    panel->setAlignment(TAlignment(alignment));
    // Keeps the gauge unfilled; inkBox would otherwise count the fill as ink.
    panel->setPosition(0);
    panel->setText(QStringLiteral("Ready"));

    const QRect area = bar.PanelRect(1);
    const QRect ink = inkBox(render(bar), area);
    QVERIFY(!ink.isNull());
    switch (alignment) {
    case taLeftJustify:
        QVERIFY2(ink.left() - area.left() <= 5, qPrintable(QString::number(ink.left())));
        break;
    case taCenter:
        QVERIFY2(qAbs(ink.center().x() - area.center().x()) <= 3,
                 qPrintable(QString::number(ink.center().x())));
        break;
    case taRightJustify:
        QVERIFY2(area.right() - ink.right() <= 5, qPrintable(QString::number(ink.right())));
        break;
    }
    QVERIFY2(qAbs(ink.center().y() - area.center().y()) <= 3,
             qPrintable(QString::number(ink.center().y())));
}

// Walks one panel through several types to pin down when its alignment changes: on entering the
// gauge, but not on leaving it or on switching to sptEllipsisText.
void TestStatusBar::switchToGaugeCentres()
{
    TdfsStatusBar bar;
    usePlainColours(bar);
    bar.resize(400, 19);
    const QRect area = bar.PanelRect(1);
    TdfsStatusPanel* panel = bar.Panels(1);
    panel->setText(QStringLiteral("Ready"));
    panel->setAlignment(taLeftJustify);
    QVERIFY(inkBox(render(bar), area).left() - area.left() <= 5);

    panel->setPanelType(sptGauge);
    QCOMPARE(panel->Alignment(), taCenter);
    QVERIFY(qAbs(inkBox(render(bar), area).center().x() - area.center().x()) <= 3);

    // Leaving the gauge keeps whatever alignment it had.
    panel->setPanelType(sptNormal);
    QCOMPARE(panel->Alignment(), taCenter);
    QVERIFY(qAbs(inkBox(render(bar), area).center().x() - area.center().x()) <= 3);
    panel->setAlignment(taRightJustify);
    panel->setPanelType(sptEllipsisText);
    QCOMPARE(panel->Alignment(), taRightJustify);
    QVERIFY(area.right() - inkBox(render(bar), area).right() <= 5);
    QCOMPARE(panel->Text(), QStringLiteral("Ready"));

    // Switching to the gauge again centres again, even from the right.
    panel->setPanelType(sptGauge);
    QCOMPARE(panel->Alignment(), taCenter);
}

void TestStatusBar::normalTextIsCutAtPanelEdge()
{
    TdfsStatusBar bar;
    usePlainColours(bar);
    bar.resize(400, 19);
    bar.Panels(0)->setText(longText());
    const QImage image = render(bar);
    // Nothing past panel 0's bevel: not in the gap, not in panel 1.
    const QRect gap(QPoint(bar.PanelRect(0).right() + 2, 0),
                    QPoint(bar.PanelRect(1).left() - 2, bar.height() - 1));
    // An empty gap would make the next check pass without looking at a single pixel. With panel 0
    // ending at 57 and panel 1 starting at 61, only column 59 is examined.
    QVERIFY(gap.width() > 0);
    QVERIFY(inkBox(image, gap).isNull());
    // Panel 1 has no text of its own, so ink here could only have spilled over from panel 0.
    QVERIFY(inkBox(image, bar.PanelRect(1)).isNull());
    // The text itself runs to the panel's edge, cut there rather than shortened.
    const QRect textInk = inkBox(image, bar.PanelRect(0));
    // Allows 3 pixels because the cut may fall in the space between two letters.
    QVERIFY(textInk.right() >= bar.PanelRect(0).right() - 3);
}

// Draws the same long text in the same panel twice, first cut and then elided, so that differences
// between the images come from the panel type alone.
void TestStatusBar::ellipsis()
{
    TdfsStatusBar bar;
    usePlainColours(bar);
    bar.resize(300, 19);
    TdfsStatusPanel* panel = bar.Panels(1);
    const QRect area = bar.PanelRect(1);
    panel->setText(longText());

    const QImage cut = render(bar);
    panel->setPanelType(sptEllipsisText);
    const QImage elided = render(bar);
    // The shortening happens while painting; the stored text stays whole.
    QCOMPARE(panel->Text(), longText());

    const QRect cutInk = inkBox(cut, area);
    const QRect elidedInk = inkBox(elided, area);
    QVERIFY(cutInk.right() >= area.right() - 3);
    QVERIFY(elidedInk.right() < cutInk.right());
    // Both start with the same letters.
    const QRect start(area.left(), area.top(), area.width() / 2, area.height());
    QCOMPARE(cut.copy(start), elided.copy(start));
    // The elided text ends in dots: its last few columns hold ink only low down,
    // where a capital M has ink from its top to its baseline.
    const QRect tail(elidedInk.right() - 2, area.top(), 3, area.height());
    const QRect tailInk = inkBox(elided, tail);
    QVERIFY(!tailInk.isNull());
    QVERIFY2(tailInk.height() <= elidedInk.height() / 3,
             qPrintable(QStringLiteral("%1 of %2").arg(tailInk.height()).arg(elidedInk.height())));
    const QRect cutTail(cutInk.right() - 2, area.top(), 3, area.height());
    // The same three-column measure on the cut text has to find tall ink, which shows that the low
    // tail above really means dots.
    QVERIFY(inkBox(cut, cutTail).height() > elidedInk.height() / 2);
}

// A text that fits has to look identical in both types. The double space and the text's own
// trailing dots would show up any rewriting of it.
void TestStatusBar::shortTextIsNotElided()
{
    TdfsStatusBar bar;
    usePlainColours(bar);
    bar.resize(300, 19);
    TdfsStatusPanel* panel = bar.Panels(1);
    panel->setText(QStringLiteral("Connecting to example.com  ..."));
    const QImage normal = render(bar);
    panel->setPanelType(sptEllipsisText);
    QCOMPARE(render(bar), normal);
}

// The numbers select the case in settersRepaint. Each row gets a fresh bar, so a repaint caused by
// one setter cannot count for another.
void TestStatusBar::settersRepaint_data()
{
    QTest::addColumn<int>("setter");
    QTest::newRow("type") << 0;
    QTest::newRow("text") << 1;
    QTest::newRow("alignment") << 2;
    QTest::newRow("position") << 3;
}

// Counts paint events on their way to the widget it is installed on.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False passes the event on, so the bar still paints itself.
        return false;
    }
};

void TestStatusBar::settersRepaint()
{
    QFETCH(int, setter);
    TdfsStatusBar bar;
    bar.resize(300, 19);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    // The paints that belong to showing the window have to be over before the counter goes in, or
    // they would be counted as the setter's.
    QCoreApplication::processEvents();
    PaintCounter counter;
    bar.installEventFilter(&counter);
    TdfsStatusPanel* panel = bar.Panels(1);
    switch (setter) {
    case 0:
        panel->setPanelType(sptGauge);
        break;
    case 1:
        panel->setText(QStringLiteral("Ready"));
        break;
    case 2:
        panel->setAlignment(taRightJustify);
        break;
    case 3:
        // The panel is still an sptNormal one here; a repaint is expected all the same.
        panel->setPosition(30);
        break;
    }
    // Repaints are posted and may be merged, so this waits for at least one rather than an exact
    // number.
    QTRY_VERIFY(counter.paints > 0);
}

// The toolbar's and menus' pictures: each one drawn, distinct, and visible on a
// light and on a dark bar.
class TestImageList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outOfRangeIsEmpty();
    void picturesRender();
};

// Valid indexes run from 0 to kImageListCount - 1; one step outside at either end gives a null
// icon.
void TestImageList::outOfRangeIsEmpty()
{
    QVERIFY(ImageListIcon(-1).isNull());
    QVERIFY(ImageListIcon(kImageListCount).isNull());
}

void TestImageList::picturesRender()
{
    // Pins the count, as the loop below would pass without testing anything if it were 0.
    QCOMPARE(kImageListCount, 12);
    QList<QImage> seen;
    for (int i = 0; i < kImageListCount; ++i) {
        const QIcon icon = ImageListIcon(i);
        QVERIFY2(!icon.isNull(), qPrintable(QString::number(i)));
        const QImage picture =
            icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // pixmap() may return something smaller than asked for, which would show as a small
        // picture in its slot.
        QCOMPARE(picture.size(), QSize(16, 16));
        // Compared with the earlier pictures only, which still covers each pair once: 66
        // comparisons for 12 pictures.
        for (const QImage& other : std::as_const(seen))
            QVERIFY2(picture != other, qPrintable(QString::number(i)));
        seen.append(picture);

        for (const QColor background : {QColor(255, 255, 255), QColor(0x2b, 0x2b, 0x2b)}) {
            QImage onBar(16, 16, QImage::Format_RGB32);
            onBar.fill(background);
            // The temporary painter ends with this statement, so the drawing is finished before
            // the pixels are counted.
            QPainter(&onBar).drawImage(0, 0, picture);
            // More than 60 grey levels away means below 195 on white and above 103 on the dark
            // ground, whose grey is 43. A mid-grey of 150 is visible on both.
            const int visible = countPixels(onBar, onBar.rect(), [&](QColor c) {
                return qAbs(qGray(c.rgb()) - qGray(background.rgb())) > 60;
            });
            // 25 of the 256 pixels is about a tenth of the picture.
            QVERIFY2(visible >= 25, qPrintable(QStringLiteral("picture %1 on %2: %3 pixels")
                                                   .arg(i)
                                                   .arg(background.name())
                                                   .arg(visible)));
        }
    }
}

// Written out instead of using QTEST_MAIN because two test objects share one application. The exit
// code is 0 only when neither reports a failure.
int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    TestStatusBar statusBar;
    TestImageList imageList;
    int failed = QTest::qExec(&statusBar, argc, argv);
    failed += QTest::qExec(&imageList, argc, argv);
    return failed;
}

#include "test_statusbar.moc"
