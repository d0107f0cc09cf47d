/*
 * Draws kept pictures along a time axis and turns keys, clicks, drags and the wheel into moves
 * between them. The ascending list of times is the model and the slider's value is an index into
 * it, so whoever changes the list must also set range and value again, which happens here with
 * signals blocked. User moves go through GoTo to setValue, which emits valueChanged. Value and
 * range changes reach sliderChange, which refits the zoomed view, the accessible description and
 * the painting. Painting and pointer input share one mapping between times and pixels, XOf and
 * TimeAt.
 */
#include "history/TTimeLine.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolTip>
#include <QWheelEvent>

namespace {

constexpr int kMargin = 6;

QString LocalText(qint64 utcMsecs)
{
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(utcMsecs), QLocale::LongFormat);
}

} // namespace

TTimeLine::TTimeLine(QWidget* parent) : QAbstractSlider(parent)
{
    setOrientation(Qt::Horizontal);
    setFocusPolicy(Qt::StrongFocus);
    // QAbstractSlider starts out with the range 0 to 99; with no pictures the only index is 0.
    setRange(0, 0);
    setAccessibleName(QStringLiteral("Time line"));
    Describe();
}

qint64 TTimeLine::ViewFrom() const
{
    // Unless zoomed, the ends come straight from the list, so the axis follows inserted and
    // removed pictures by itself; m_viewFrom and m_viewTo count only while m_zoomed is set.
    return m_zoomed ? m_viewFrom : (m_times.isEmpty() ? 0 : m_times.first());
}

qint64 TTimeLine::ViewTo() const
{
    return m_zoomed ? m_viewTo : (m_times.isEmpty() ? 0 : m_times.last());
}

void TTimeLine::ZoomBy(double factor, qint64 aroundUtcMsecs)
{
    if (m_times.size() < 2 || factor <= 0)
        return;
    const qint64 from = ViewFrom();
    const qint64 to = ViewTo();
    const qint64 whole = m_times.last() - m_times.first();
    // The lower bound is the smaller of a minute and the whole, because std::clamp needs its
    // bounds in order even when all pictures lie within a few seconds.
    const qint64 span = std::clamp<qint64>(qint64(double(to - from) / factor),
                                           std::min(kMinViewMsecs, whole), whole);
    // The moment stays where it was on the axis.
    const double share = to > from ? double(aroundUtcMsecs - from) / double(to - from) : 0.5;
    // With 0 to 8 h shown, a factor of 2 around 2 h gives a span of 4 h and a share of 0.25, so
    // the view becomes 1 h to 5 h and 2 h is still a quarter along.
    m_viewFrom = aroundUtcMsecs - qint64(share * double(span));
    m_viewTo = m_viewFrom + span;
    m_zoomed = span < whole;
    FitView();
    update();
}

// Moves the view but keeps its span, except that a span covering all that is left, as after a
// removal, ends the zoom.
void TTimeLine::FitView()
{
    if (!m_zoomed || m_times.isEmpty())
        return;
    const qint64 span = m_viewTo - m_viewFrom;
    if (span >= m_times.last() - m_times.first()) {
        m_zoomed = false;
        return;
    }
    const qint64 shown = CurrentTime();
    if (shown < m_viewFrom || shown > m_viewTo)
        m_viewFrom = shown - span / 2;
    // The early return above leaves the span shorter than the whole, so the upper bound cannot
    // fall below the first picture.
    m_viewFrom = std::clamp(m_viewFrom, m_times.first(), m_times.last() - span);
    m_viewTo = m_viewFrom + span;
}

QList<TTimeLine::TDayLabel> TTimeLine::DayLabels() const
{
    QList<TDayLabel> labels;
    if (m_times.isEmpty())
        return labels;
    const QRect track = Track();
    const QFontMetrics metrics = fontMetrics();
    const QDate first = QDateTime::fromMSecsSinceEpoch(ViewFrom()).date();
    const QDate last = QDateTime::fromMSecsSinceEpoch(ViewTo()).date();
    // Each day's label within the part of the axis that day takes, as long
    // a form as fits there.
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        // The first day usually began before the view, so its part starts at the track's edge.
        // startOfDay also copes with time zones where a clock change skips midnight.
        const int left = day == first ? track.left() : XOf(day.startOfDay().toMSecsSinceEpoch());
        const int right =
            day == last ? track.right() : XOf(day.addDays(1).startOfDay().toMSecsSinceEpoch());
        for (const char* format : {"ddd d MMM", "ddd d", "d"}) {
            const QString text = QLocale().toString(day, QLatin1String(format));
            const int width = metrics.horizontalAdvance(text);
            // Three pixels stay free on both sides: a 40 pixel text in a day starting at 100 needs
            // the day to reach 146 and takes 103 to 143. A day too narrow even for its number gets
            // no label.
            if (left + 3 + width + 3 <= right) {
                labels.append({day, text, left + 3, left + 3 + width});
                break;
            }
        }
    }
    return labels;
}

bool TTimeLine::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && !m_times.isEmpty()) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const qsizetype nearest = NearestPicture(m_times, TimeAt(help->pos().x()));
        QToolTip::showText(help->globalPos(), LocalText(m_times.at(nearest)), this);
        return true;
    }
    return QAbstractSlider::event(event);
}

QSize TTimeLine::sizeHint() const
{
    // Two rows of text plus 40 pixels: 12 go to the margins, and the bars under the labels get
    // about 22.
    return {600, fontMetrics().height() * 2 + 40};
}

QSize TTimeLine::minimumSizeHint() const
{
    return {120, fontMetrics().height() * 2 + 40};
}

qint64 TTimeLine::CurrentTime() const
{
    // The clamp matters while the list shrinks: setRange calls sliderChange before it brings the
    // old value into the new range, so value() can briefly lie past the end.
    return m_times.isEmpty() ? -1 : m_times.at(std::clamp<qsizetype>(value(), 0, Count() - 1));
}

void TTimeLine::SetTimes(const TPictureTimes& times)
{
    // Read before the list is replaced, as the old index means nothing in the new one. With no
    // picture shown before, the value goes to the newest.
    const qint64 shown = CurrentTime();
    m_times = times;
    m_zoomed = false;
    // Blocks valueChanged, so a caller has to refresh what it shows by itself; the virtual
    // sliderChange still runs.
    const QSignalBlocker quiet(this);
    setRange(0, int(std::max<qsizetype>(Count() - 1, 0)));
    setValue(shown < 0 ? int(std::max<qsizetype>(Count() - 1, 0))
                       : int(std::max<qsizetype>(NearestPicture(m_times, shown), 0)));
    Describe();
    update();
}

void TTimeLine::Insert(qint64 utcMsecs)
{
    const qint64 shown = CurrentTime();
    const auto at = std::lower_bound(m_times.begin(), m_times.end(), utcMsecs);
    if (at != m_times.end() && *at == utcMsecs)
        return;
    m_times.insert(at, utcMsecs);
    const QSignalBlocker quiet(this);
    setRange(0, int(Count() - 1));
    // Times 10, 20, 30 with the value at 1: inserting 15 moves the value to 2, which is still 20.
    // A first picture leaves the value at 0.
    if (shown >= 0)
        setValue(int(std::lower_bound(m_times.cbegin(), m_times.cend(), shown) - m_times.cbegin()));
    // Needed besides sliderChange: going from none to one picture leaves range and value at 0, so
    // the slider sees no change.
    Describe();
    update();
}

void TTimeLine::RemoveThrough(qint64 utcMsecs)
{
    const qsizetype gone =
        std::upper_bound(m_times.cbegin(), m_times.cend(), utcMsecs) - m_times.cbegin();
    if (gone == 0)
        return;
    // Taken before setRange, which may pull the value down to the new maximum. With 3 pictures
    // gone, value 5 becomes 2 and stays on its picture, while value 1 becomes 0 and is announced
    // below, even if the list is now empty.
    const qsizetype before = value();
    m_times.remove(0, gone);
    {
        const QSignalBlocker quiet(this);
        setRange(0, int(std::max<qsizetype>(Count() - 1, 0)));
        setValue(int(std::max<qsizetype>(before - gone, 0)));
    }
    Describe();
    update();
    // The shown picture itself went: the nearest one left takes its place.
    if (before < gone)
        Q_EMIT valueChanged(value());
}

void TTimeLine::GoTo(qsizetype index)
{
    if (m_times.isEmpty())
        return;
    // Callers may pass an index one past either end. Setting the value it already has emits
    // nothing.
    setValue(int(std::clamp<qsizetype>(index, 0, Count() - 1)));
}

void TTimeLine::sliderChange(SliderChange change)
{
    QAbstractSlider::sliderChange(change);
    FitView();
    Describe();
    update();
}

void TTimeLine::Describe()
{
    setAccessibleDescription(m_times.isEmpty() ? QStringLiteral("No pictures kept")
                                               : QStringLiteral("Picture %1 of %2, %3")
                                                     .arg(value() + 1)
                                                     .arg(Count())
                                                     .arg(LocalText(CurrentTime())));
}

QRect TTimeLine::Track() const
{
    return rect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
}

int TTimeLine::XOf(qint64 utcMsecs) const
{
    const QRect track = Track();
    const qint64 from = ViewFrom();
    const qint64 to = ViewTo();
    if (m_times.size() < 2 || to == from)
        return track.left() + track.width() / 2;
    const double share = double(utcMsecs - from) / double(to - from);
    // Scaled by the width less one, so the view's end falls on the track's last pixel: on a track
    // 101 wide from 6, the middle lands on 56.
    return track.left() + int(share * (track.width() - 1) + 0.5);
}

qint64 TTimeLine::TimeAt(int x) const
{
    const QRect track = Track();
    if (m_times.isEmpty())
        return 0;
    // A pointer dragged outside the track counts as at its nearer end, and the divisor of at least
    // 1 covers a track without width.
    const double share =
        std::clamp(double(x - track.left()) / std::max(track.width() - 1, 1), 0.0, 1.0);
    return ViewFrom() + qint64(share * double(ViewTo() - ViewFrom()));
}

void TTimeLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPalette& colours = palette();
    const QRect track = Track();
    painter.fillRect(track, colours.color(QPalette::Base));
    painter.setPen(colours.color(QPalette::Mid));
    painter.drawRect(track.adjusted(0, 0, -1, -1));
    if (m_times.isEmpty())
        return;

    // Two rows of labels (days, hours), then where pictures were kept: a
    // column wherever one falls into its span.
    const QFontMetrics metrics = fontMetrics();
    const int barTop = std::min(track.top() + 2 * metrics.height() + 4, track.bottom() - 6);
    const QColor kept = isEnabled() ? colours.color(QPalette::Highlight).lighter(150)
                                    : colours.color(QPalette::Mid);
    painter.setPen(kept);
    auto next = m_times.cbegin();
    for (int x = track.left() + 1; x < track.right() && next != m_times.cend(); ++x) {
        const qint64 end = TimeAt(x + 1);
        // Times and columns both ascend, so the search goes on from the last hit. Over a gap, next
        // waits at the first picture after it and the columns between stay empty.
        next = std::lower_bound(next, m_times.cend(), TimeAt(x));
        if (next != m_times.cend() && (*next < end || x == track.right() - 1))
            painter.drawLine(x, barTop, x, track.bottom() - 2);
    }

    // Day marks at local midnight, and each day's label.
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(ViewFrom());
    const QDateTime last = QDateTime::fromMSecsSinceEpoch(ViewTo());
    painter.setPen(colours.color(QPalette::Text));
    for (QDate day = first.date().addDays(1); day <= last.date(); day = day.addDays(1)) {
        const int x = XOf(day.startOfDay().toMSecsSinceEpoch());
        painter.drawLine(x, track.top() + 1, x, track.bottom() - 1);
    }
    const QList<TDayLabel> labels = DayLabels();
    for (const TDayLabel& label : labels)
        painter.drawText(label.Left, track.top() + metrics.ascent() + 2, label.Text);

    // Hour marks over a week or less, labelled as often as there is room.
    const qint64 span = ViewTo() - ViewFrom();
    if (span > 0 && span <= 8 * 24 * kHourMsecs) {
        const double hourWidth = double(track.width()) * double(kHourMsecs) / double(span);
        const int labelWidth = metrics.horizontalAdvance(QStringLiteral("00:00")) + 8;
        int every = 24;
        // These steps divide 24, so labels fall on the same hours every day. At 24.5 pixels an
        // hour and labels 43 wide, 1 is too tight and 2 (49) fits; if none fits, only midnight is
        // labelled.
        for (const int step : {1, 2, 3, 6, 12}) {
            if (hourWidth * step >= labelWidth) {
                every = step;
                break;
            }
        }
        const int hourRow = track.top() + metrics.height() + metrics.ascent() + 2;
        int hourLabelEnd = track.left();
        // Rounded down to the full hour; the loop's first step then gives the first full hour
        // after the view's start.
        QDateTime hour(first.date(), QTime(first.time().hour(), 0));
        for (hour = hour.addSecs(3600); hour <= last; hour = hour.addSecs(3600)) {
            const int x = XOf(hour.toMSecsSinceEpoch());
            painter.setPen(colours.color(QPalette::Mid));
            if (hourWidth >= 3)
                painter.drawLine(x, barTop - 4, x, barTop - 1);
            if (hour.time().hour() % every != 0)
                continue;
            const QString label = hour.time().toString(QStringLiteral("HH:mm"));
            const int left = x - metrics.horizontalAdvance(label) / 2;
            // Keeps labels apart where the step alone does not, as when a clock change repeats an
            // hour.
            if (left >= hourLabelEnd && left + labelWidth < track.right()) {
                painter.setPen(colours.color(QPalette::Text));
                painter.drawText(left, hourRow, label);
                hourLabelEnd = left + labelWidth;
            }
        }
    }

    // The shown picture.
    const int x = XOf(CurrentTime());
    painter.fillRect(QRect(x - 1, track.top() + 1, 3, track.height() - 2),
                     colours.color(QPalette::Highlight));

    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(1, 1, -1, -1);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

void TTimeLine::keyPressEvent(QKeyEvent* event)
{
    if (m_times.isEmpty()) {
        // QWidget's handler leaves the key to the parent, where QAbstractSlider's would act on it.
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Left:
        GoTo(value() - 1);
        break;
    case Qt::Key_Right:
        GoTo(value() + 1);
        break;
    case Qt::Key_PageUp:
        GoTo(StepByTime(m_times, value(), -kHourMsecs));
        break;
    case Qt::Key_PageDown:
        GoTo(StepByTime(m_times, value(), kHourMsecs));
        break;
    case Qt::Key_Home:
        GoTo(0);
        break;
    case Qt::Key_End:
        GoTo(Count() - 1);
        break;
    case Qt::Key_Plus:
    // On many keyboards + is Shift and =, so = zooms without Shift.
    case Qt::Key_Equal:
        ZoomBy(2, CurrentTime());
        break;
    case Qt::Key_Minus:
        ZoomBy(0.5, CurrentTime());
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void TTimeLine::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_times.isEmpty()) {
        QWidget::mousePressEvent(event);
        return;
    }
    GoTo(NearestPicture(m_times, TimeAt(event->position().toPoint().x())));
    event->accept();
}

void TTimeLine::mouseMoveEvent(QMouseEvent* event)
{
    // Asks for the held buttons, since in a move event button() is Qt::NoButton.
    if (!(event->buttons() & Qt::LeftButton) || m_times.isEmpty()) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    GoTo(NearestPicture(m_times, TimeAt(event->position().toPoint().x())));
    event->accept();
}

void TTimeLine::wheelEvent(QWheelEvent* event)
{
    if (m_times.isEmpty()) {
        event->ignore();
        return;
    }
    // A notch (120) steps one picture, away from the user back in time like
    // Page Up; finer wheels add up to one. With Ctrl it zooms, away from the
    // user in, around the pointer.
    m_wheelRest += event->angleDelta().y();
    // Division towards zero works in both directions: three turns of 50 add up to 150, one step
    // with 30 left over, and three of -50 give -1 and -30.
    const int steps = m_wheelRest / 120;
    m_wheelRest -= steps * 120;
    if (steps != 0 && (event->modifiers() & Qt::ControlModifier))
        ZoomBy(std::pow(2.0, steps), TimeAt(event->position().toPoint().x()));
    else if (steps != 0)
        GoTo(value() - steps);
    event->accept();
}
