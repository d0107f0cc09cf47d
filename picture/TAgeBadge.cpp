#include "picture/TAgeBadge.h"

#include <array>
#include <utility>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QHash>
#include <QHoverEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QCoreApplication>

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

void DrawMark(QPainter& painter, const QPointF& centre, int size)
{
    const qreal radius = size / 2.0;
    QPen pen(kText);
    pen.setWidthF(qMax<qreal>(1.0, size / 7.0));
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius - pen.widthF() / 2, radius - pen.widthF() / 2);
    painter.drawLine(centre, centre + QPointF(0, -radius * 0.6));
    painter.drawLine(centre, centre + QPointF(radius * 0.45, 0));
}

// A badge's text changes once a second. Ten shared one-second ticks, a tenth
// of a second apart, take turns: a wall of a thousand badges repaints a
// hundred at a time, ten times a second, rather than all of them in one pass
// that holds up everything else; and it keeps ten timers, not one a badge.
// Made with the first badge, gone with the application.
constexpr int kTickPhases = 10;

QTimer* SharedTick()
{
    static std::array<QPointer<QTimer>, kTickPhases> ticks;
    static int next = 0;
    if (!ticks[0]) {
        for (int phase = 0; phase < kTickPhases; ++phase) {
            auto* tick = new QTimer(QCoreApplication::instance());
            tick->setObjectName(QStringLiteral("AgeTick"));
            tick->setInterval(1000);
            // Precise: Qt moves a coarse one-second timer up to 50 ms towards
            // the nearest half second at every timeout, so within seconds
            // the ten turns would fall together into two of five hundred.
            tick->setTimerType(Qt::PreciseTimer);
            QTimer::singleShot(phase * 1000 / kTickPhases, tick, qOverload<>(&QTimer::start));
            ticks[phase] = tick;
        }
    }
    QTimer* tick = ticks[next];
    next = (next + 1) % kTickPhases;
    return tick;
}

// How a text is measured and elided in a font. A wall's badges show the same
// few texts ("3 s", "4 s", ...) in one font at one size, and each changes
// every second: measured and elided once for all of them rather than shaped
// again at every tick.
struct TTextCache
{
    QFont Font;
    QHash<QString, int> Widths;
    QHash<std::pair<QString, int>, QString> Elided;
    int CapHeight = -1;

    void Use(const QFont& font)
    {
        if (Font == font)
            return;
        Font = font;
        Widths.clear();
        Elided.clear();
        CapHeight = -1;
    }
};

TTextCache& TextCache(const QFont& font)
{
    static TTextCache cache;
    cache.Use(font);
    // A handful of texts a minute; bounded all the same.
    if (cache.Widths.size() + cache.Elided.size() >= 4096) {
        cache.Widths.clear();
        cache.Elided.clear();
    }
    return cache;
}

// A wall's badges share one font and ask for its cap height at every tick;
// the font engine works it out from the glyphs each time.
int CapHeight(const QFontMetrics& metrics, const QFont& font)
{
    TTextCache& cache = TextCache(font);
    if (cache.CapHeight < 0)
        cache.CapHeight = metrics.capHeight();
    return cache.CapHeight;
}

// The compact badge's clock mark: about as high as the digits beside it.
int MarkSize(const QFontMetrics& metrics, const QFont& font)
{
    return qMax(5, qRound(CapHeight(metrics, font) * 1.15));
}

// The mark with the gap after it.
int MarkSpace(const QFontMetrics& metrics, const QFont& font)
{
    return MarkSize(metrics, font) + qMax(2, Padding(metrics) / 2);
}

int Advance(const QFont& font, const QFontMetrics& metrics, const QString& text)
{
    TTextCache& cache = TextCache(font);
    const auto found = cache.Widths.constFind(text);
    if (found != cache.Widths.cend())
        return *found;
    const int width = metrics.horizontalAdvance(text);
    cache.Widths.insert(text, width);
    return width;
}

QString Elided(const QFont& font, const QFontMetrics& metrics, const QString& text, int room)
{
    TTextCache& cache = TextCache(font);
    const std::pair<QString, int> key(text, room);
    const auto found = cache.Elided.constFind(key);
    if (found != cache.Elided.cend())
        return *found;
    QString elided = metrics.elidedText(text, Qt::ElideRight, room);
    cache.Elided.insert(key, elided);
    return elided;
}

// What assistive technology is told of a badge: its whole text as its name.
class TAgeBadgeAccessible : public QAccessibleWidget
{
public:
    explicit TAgeBadgeAccessible(QWidget* badge) : QAccessibleWidget(badge, QAccessible::Client) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<const TAgeBadge*>(widget())->ShownText();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* BadgeAccessible(const QString& key, QObject* object)
{
    if (key == QLatin1String(TAgeBadge::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new TAgeBadgeAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

TAgeBadge::TAgeBadge(const TPictureAge& age, QWidget* parent) : QWidget(parent), m_age(age)
{
    static const bool accessible = [] {
        QAccessible::installFactory(&BadgeAccessible);
        return true;
    }();
    Q_UNUSED(accessible);
    setObjectName(QStringLiteral("AgeBadge"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    connect(SharedTick(), &QTimer::timeout, this, &TAgeBadge::Refresh);
    if (parent) {
        parent->installEventFilter(this);
        // The mouse passes through the badge, so the picture says where it is.
        parent->setAttribute(Qt::WA_Hover);
        m_focused = parent->hasFocus();
    }
    Refresh();
}

void TAgeBadge::setSwitchedOn(bool on)
{
    m_on = on;
    Refresh();
}

void TAgeBadge::Refresh()
{
    TPictureAge::TTexts texts = m_age.Texts();
    const QString whole =
        texts.Text.isEmpty() || !texts.Stale ? texts.Text : QStringLiteral("\u26A0 ") + texts.Text;
    // Compact or not, a screen reader hears the whole text: the badge's
    // accessible name is read from it (see TAgeBadgeAccessible), and a change
    // is told while anyone is there to hear it. Setting the name on the widget
    // would look up its accessible interface at every tick of every badge.
    if (whole != m_text) {
        m_text = whole;
        if (QAccessible::isActive()) {
            QAccessibleEvent changed(this, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&changed);
        }
    }
    // The clock goes first where the whole text does not fit: the age says
    // more, and the camera prints its own time.
    m_noClock = texts.Age.isEmpty() || !texts.Stale ? std::move(texts.Age)
                                                    : QStringLiteral("\u26A0 ") + texts.Age;
    m_short = std::move(texts.Short);
    m_stale = texts.Stale;
    Apply();
}

void TAgeBadge::Apply()
{
    const bool compact = !m_stale && !m_hovered && !m_focused;
    const QString full = compact ? m_short : m_text;
    const bool wanted = m_on && !m_text.isEmpty();
    // Most ticks change the text; "2 min ago" stays for a minute and costs nothing.
    // A stale text carries the sign: the box never changes colour alone.
    if (wanted && isVisible() && full == m_full && compact == m_compact)
        return;
    m_compact = compact;
    m_full = full;
    if (wanted) {
        Place();
        // Over whatever else the picture area holds; once, as it shows.
        if (!isVisible())
            raise();
        update();
    }
    setVisible(wanted);
    if (!wanted)
        m_hovered = false;
}

void TAgeBadge::Hover(bool over)
{
    if (over == m_hovered)
        return;
    m_hovered = over;
    Apply();
}

void TAgeBadge::Place()
{
    QWidget* area = parentWidget();
    if (!area)
        return;
    const QFont& shownFont = font();
    const QFontMetrics metrics(shownFont);
    const int pad = Padding(metrics);
    const int mark = m_compact ? MarkSpace(metrics, shownFont) : 0;
    // Wide enough for a stale reason beside the time; one line high.
    const int widest = qMax(0, area->width() * 2 / 3);
    // The advance of a whole string can fall a pixel short of what drawing it
    // takes; a pixel of slack keeps it from being elided.
    const auto needed = [&](const QString& text) {
        return mark + Advance(shownFont, metrics, text) + 2 * pad + 2;
    };
    QString shown = m_full;
    if (needed(shown) > widest && !m_compact && !m_noClock.isEmpty())
        shown = m_noClock;
    const int width = qMin(needed(shown), widest);
    // Never out of the picture, however small it is.
    const int height = qMin(metrics.height() + pad, area->height());
    // Elided here, once, rather than at every paint.
    const int room = width - 2 * pad - mark;
    m_drawn = needed(shown) <= width ? shown : Elided(shownFont, metrics, shown, qMax(0, room));
    // Setting a geometry, even the same one, has every ancestor work out again
    // which of its children are opaque: on a wall, a pass over all the tiles
    // at every badge's tick.
    const QRect placed(qMax(0, area->width() - width - pad), qMax(0, area->height() - height - pad),
                       width, height);
    if (placed != geometry())
        setGeometry(placed);
}

bool TAgeBadge::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != parentWidget())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Resize:
        // Also while the picture is hidden (a wall row, a tile behind the
        // large one): shown again, it is in place.
        if (!isHidden())
            Place();
        break;
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        Hover(isVisible() &&
              geometry().contains(static_cast<QHoverEvent*>(event)->position().toPoint()));
        break;
    case QEvent::HoverLeave:
        Hover(false);
        break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        m_focused = event->type() == QEvent::FocusIn;
        Apply();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TAgeBadge::changeEvent(QEvent* event)
{
    // A larger window font makes a larger badge.
    if (event->type() == QEvent::FontChange && !isHidden())
        Place();
    QWidget::changeEvent(event);
}

void TAgeBadge::paintEvent(QPaintEvent*)
{
    const QFontMetrics metrics(font());
    const int pad = Padding(metrics);
    // The box and the mark change far less often than the age in them: drawn
    // once (a wall repaints hundreds of badges every second).
    const qreal ratio = devicePixelRatioF();
    const QSize wanted = (QSizeF(size()) * ratio).toSize();
    if (m_ground.size() != wanted || m_ground.devicePixelRatio() != ratio ||
        m_groundStale != m_stale || m_groundCompact != m_compact) {
        m_ground = QPixmap(wanted);
        m_ground.setDevicePixelRatio(ratio);
        m_ground.fill(Qt::transparent);
        QPainter ground(&m_ground);
        ground.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()), pad, pad);
        ground.fillPath(box, m_stale ? kStaleBox : kFreshBox);
        if (m_compact) {
            // Level with the middle of the digits.
            const qreal top = (height() - metrics.height()) / 2.0;
            const qreal middle = top + metrics.ascent() - CapHeight(metrics, font()) / 2.0;
            const int size = MarkSize(metrics, font());
            DrawMark(ground, QPointF(pad + size / 2.0, middle), size);
        }
        m_groundStale = m_stale;
        m_groundCompact = m_compact;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_ground);
    QRect textRect = rect().adjusted(pad, 0, -pad, 0);
    int align = Qt::AlignCenter;
    if (m_compact) {
        textRect.setLeft(pad + MarkSpace(metrics, font()));
        align = Qt::AlignVCenter | Qt::AlignLeft;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(kText);
    painter.drawText(textRect, align, m_drawn);
}
