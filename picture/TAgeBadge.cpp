#include "picture/TAgeBadge.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "picture/TPictureAge.h"

namespace {

// Light text on a dark box reads on light and dark pictures alike: the box
// darkens whatever is underneath enough for the text.
const QColor kFreshBox(0, 0, 0, 170);
const QColor kStaleBox(150, 40, 0, 215);
const QColor kText(255, 255, 255);

int Padding(const QFontMetrics& metrics)
{
    return qMax(2, metrics.height() / 4);
}

} // namespace

TAgeBadge::TAgeBadge(const TPictureAge& age, QWidget* parent) : QWidget(parent), m_age(age)
{
    setObjectName(QStringLiteral("AgeBadge"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &TAgeBadge::Refresh);
    m_timer.start();
    if (parent)
        parent->installEventFilter(this);
    Refresh();
}

void TAgeBadge::setSwitchedOn(bool on)
{
    m_on = on;
    Refresh();
}

void TAgeBadge::Refresh()
{
    const bool stale = m_age.IsStale();
    const QString text = m_age.Text();
    const QString shown = text.isEmpty() || !stale ? text : QStringLiteral("\u26A0 ") + text;
    const bool wanted = m_on && !shown.isEmpty();
    // Most ticks change the text; "2 min ago" stays for a minute and costs nothing.
    if (wanted && isVisible() && shown == m_text && stale == m_stale)
        return;
    m_stale = stale;
    m_text = shown;
    if (wanted) {
        Place();
        raise();
        update();
    }
    setVisible(wanted);
}

void TAgeBadge::Place()
{
    QWidget* area = parentWidget();
    if (!area)
        return;
    const QFontMetrics metrics(font());
    const int pad = Padding(metrics);
    // Wide enough for a stale reason beside the time; one line high.
    const int widest = qMax(0, area->width() * 2 / 3);
    // The advance of a whole string can fall a pixel short of what drawing it
    // takes; a pixel of slack keeps it from being elided.
    const int advance = metrics.horizontalAdvance(m_text);
    const int width = qMin(advance + 2 * pad + 2, widest);
    const int height = metrics.height() + pad;
    // Elided here, once, rather than at every paint.
    const int room = width - 2 * pad;
    m_drawn = advance + 2 <= room ? m_text : metrics.elidedText(m_text, Qt::ElideRight, room);
    setGeometry(area->width() - width - pad, area->height() - height - pad, width, height);
}

bool TAgeBadge::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        Place();
    return QWidget::eventFilter(watched, event);
}

void TAgeBadge::changeEvent(QEvent* event)
{
    // A larger window font makes a larger badge.
    if (event->type() == QEvent::FontChange && isVisible())
        Place();
    QWidget::changeEvent(event);
}

void TAgeBadge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics metrics(font());
    const int pad = Padding(metrics);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), pad, pad);
    painter.fillPath(box, m_stale ? kStaleBox : kFreshBox);
    painter.setPen(kText);
    const QRect textRect = rect().adjusted(pad, 0, -pad, 0);
    painter.drawText(textRect, Qt::AlignCenter, m_drawn);
}
