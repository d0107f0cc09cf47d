/*
 * Steps a number up and down by mouse or keyboard and writes it into a linked line edit. Mouse
 * presses, timer ticks and the edit's Up and Down keys all end in stepUp() or stepDown(), which
 * pick the next position and hand it to setValue(). The value lives here and the edit only
 * displays it; text changed in the edit is not read back.
 */
#include "catalogue/TUpDown.h"

#include <algorithm>

#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace {

constexpr int kFirstRepeatMs = 400;
constexpr int kRepeatMs = 100;

} // namespace

TUpDown::TUpDown(QWidget* parent) : QWidget(parent)
{
    // Clicking an arrow leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    connect(&m_repeat, &QTimer::timeout, this, &TUpDown::repeatStep);
}

void TUpDown::setRange(int minimum, int maximum)
{
    m_minimum = minimum;
    m_maximum = std::max(minimum, maximum);
}

void TUpDown::setSingleStep(int step)
{
    // A step of at least 1 keeps the divisions in stepUp() and stepDown() from dividing by zero.
    m_step = std::max(1, step);
}

// The value is not clamped to the range. The edit is rewritten even when the value is the same,
// and before the signal goes out, so listeners find the new text in place.
void TUpDown::setValue(int value)
{
    const bool changed = value != m_value;
    m_value = value;
    if (m_buddy)
        m_buddy->setText(QString::number(value));
    if (changed)
        Q_EMIT valueChanged(value);
}

void TUpDown::setBuddy(QLineEdit* edit)
{
    if (m_buddy)
        m_buddy->removeEventFilter(this);
    m_buddy = edit;
    if (m_buddy) {
        m_buddy->installEventFilter(this);
        m_buddy->setText(QString::number(m_value));
    }
}

// Positions count from the minimum. With range 5 to 300 and step 5, 7 goes to 10, a value below 5
// goes to 5, and 300 stays because 305 is too high. The 64-bit sum is compared with the maximum
// before it is narrowed.
void TUpDown::stepUp()
{
    const qint64 value = m_value;
    qint64 next = m_minimum;
    if (value >= m_minimum)
        next = m_minimum + ((value - m_minimum) / m_step + 1) * qint64(m_step);
    if (next <= m_maximum)
        setValue(int(next));
}

void TUpDown::stepDown()
{
    const qint64 value = m_value;
    // The highest reachable position, which can lie below the maximum: range 0 to 100 with step 30
    // gives 90.
    const qint64 top = m_minimum + qint64(m_maximum - m_minimum) / m_step * m_step;
    if (value > top)
        setValue(int(top));
    else if (value > m_minimum)
        setValue(int(m_minimum + (value - m_minimum - 1) / m_step * m_step));
}

QSize TUpDown::sizeHint() const
{
    return {15, 21};
}

bool TUpDown::eventFilter(QObject* watched, QEvent* event)
{
    // Type first: a buddy being destroyed still sends events, and is no QLineEdit then.
    if (event->type() == QEvent::KeyPress && watched == m_buddy) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            key == Qt::Key_Up ? stepUp() : stepDown();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TUpDown::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int half = height() / 2;
    // The lower half takes the odd pixel: a height of 21 splits into 10 and 11.
    const QRect halves[2] = {QRect(0, 0, width(), half), QRect(0, half, width(), height() - half)};
    for (int i = 0; i < 2; ++i) {
        QStyleOptionButton button;
        button.initFrom(this);
        button.rect = halves[i];
        const bool down = m_pressed == (i == 0 ? 1 : -1);
        button.state |= down ? QStyle::State_Sunken : QStyle::State_Raised;
        style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &button, &painter, this);
        QStyleOption arrow;
        arrow.initFrom(this);
        arrow.rect = halves[i].adjusted(3, 2, -3, -2);
        style()->drawPrimitive(i == 0 ? QStyle::PE_IndicatorArrowUp : QStyle::PE_IndicatorArrowDown,
                               &arrow, &painter, this);
    }
}

void TUpDown::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Must be set before repeatStep(), which does nothing while no arrow is held.
    m_pressed = event->position().y() < height() / 2 ? 1 : -1;
    repeatStep();
    m_repeat.start(kFirstRepeatMs);
    update();
}

void TUpDown::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_pressed = 0;
    m_repeat.stop();
    update();
}

void TUpDown::repeatStep()
{
    if (m_pressed == 0)
        return;
    // The first tick after the long delay switches to the short interval, so steps come at about
    // 0, 400, 500 and 600 ms. The direct call on a press finds the timer stopped and leaves it
    // alone.
    if (m_repeat.interval() != kRepeatMs && m_repeat.isActive())
        m_repeat.start(kRepeatMs);
    m_pressed > 0 ? stepUp() : stepDown();
}
