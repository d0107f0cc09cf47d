/*
 * Draws a fixed-height status bar made of panels, each showing plain text, shortened text or a
 * percentage gauge, and presents every panel to screen readers as a child of the bar. A panel's
 * setters end in changed(), which schedules a repaint and calls announce() on the owning bar.
 * Painting, hit testing and accessible rectangles share the geometry from panelFrame(), so what is
 * drawn and what is reported agree. Accessible objects refer to a panel by its index and are
 * registered on first need, so panels must keep their places; the destructor removes the ones that
 * were registered.
 */
#include "app/TdfsStatusBar.h"

#include <algorithm>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QWindow>

#include "core/Exception.h"

namespace {

constexpr int kFirstPanelWidth = 60;
constexpr int kLastPanelWidth = 50;
constexpr int kPanelGap = 2;
constexpr int kTopMargin = 2;
constexpr int kTextPadding = 2;

// Maps a panel alignment to its horizontal Qt flag only; paintPanel() adds the vertical centring.
// A value outside the three cases falls through to left.
Qt::Alignment horizontalFlag(TAlignment alignment)
{
    switch (alignment) {
    case taCenter:
        return Qt::AlignHCenter;
    case taRightJustify:
        return Qt::AlignRight;
    case taLeftJustify:
        break;
    }
    return Qt::AlignLeft;
}

// One panel as a screen reader sees it: a static text, or a progress bar
// while in gauge mode. It lives in the accessibility cache, owned by it; the
// bar deletes it from there when the bar goes.
class TPanelAccessible : public QAccessibleInterface, public QAccessibleValueInterface
{
public:
    TPanelAccessible(TdfsStatusBar* bar, int index) : m_bar(bar), m_index(index) {}

    // The accessibility cache can outlive the bar's last use, so the guarded pointer is the test
    // for life, and the other methods check it before they reach for the panel.
    bool isValid() const override { return !m_bar.isNull(); }
    // A panel is not a QObject, so Qt cannot tie this interface to an object's lifetime. That is
    // why the bar keeps the id and deletes the interface by hand.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_bar ? m_bar->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override
    {
        return m_bar ? QAccessible::queryAccessibleInterface(m_bar.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* focusChild() const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (!m_bar)
            return {};
        switch (t) {
        case QAccessible::Name:
            return panel()->AccessibleName();
        case QAccessible::Value:
            return panel()->ShownText();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!m_bar)
            return {};
        const QRect local = m_bar->PanelRect(m_index);
        // PanelRect() is in the bar's coordinates while accessibility clients expect screen
        // coordinates; only the corner needs mapping, as the size stays the same.
        return QRect(m_bar->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override
    {
        return m_bar && panel()->PanelType() == sptGauge ? QAccessible::ProgressBar
                                                         : QAccessible::StaticText;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.readOnly = true;
        s.invisible = !m_bar || !m_bar->isVisible();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast has to come before the conversion to void*: with two base classes the value
        // interface sits at a different address from this, and the caller casts the bare pointer
        // straight back.
        return type == QAccessible::ValueInterface ? static_cast<QAccessibleValueInterface*>(this)
                                                   : nullptr;
    }

    // A gauge's value is its position; a text panel's value is its text.
    QVariant currentValue() const override
    {
        if (!m_bar)
            return {};
        if (panel()->PanelType() == sptGauge)
            return std::clamp(panel()->Position(), 0, 100);
        return panel()->Text();
    }
    void setCurrentValue(const QVariant&) override {}
    // Text panels answer the range queries with an invalid QVariant, so only a gauge reports
    // limits and a step.
    QVariant maximumValue() const override { return isGauge() ? QVariant(100) : QVariant(); }
    QVariant minimumValue() const override { return isGauge() ? QVariant(0) : QVariant(); }
    QVariant minimumStepSize() const override { return isGauge() ? QVariant(1) : QVariant(); }

private:
    // Dereferences the bar unchecked; callers must have tested m_bar first.
    const TdfsStatusPanel* panel() const { return m_bar->Panels(m_index); }
    bool isGauge() const { return m_bar && panel()->PanelType() == sptGauge; }

    QPointer<TdfsStatusBar> m_bar;
    int m_index = 0;
};

// The bar itself: a status bar whose children are its panels.
class TStatusBarAccessible : public QAccessibleWidget
{
public:
    explicit TStatusBarAccessible(TdfsStatusBar* bar)
        : QAccessibleWidget(bar, QAccessible::StatusBar)
    {
    }

    int childCount() const override { return bar()->PanelCount(); }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= bar()->PanelCount())
            return nullptr;
        // Asking for the id registers the panel's interface if it has none yet, so children come
        // into being as a client walks the tree.
        return QAccessible::accessibleInterface(bar()->AccessibleId(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        for (int i = 0; i < bar()->PanelCount(); ++i)
            if (QAccessible::accessibleInterface(bar()->AccessibleId(i)) == child)
                return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // The point arrives in screen coordinates. PanelRect() leaves out the bevel and the gap
        // between panels, so a point there belongs to no child.
        const QPoint local = bar()->mapFromGlobal(QPoint(x, y));
        for (int i = 0; i < bar()->PanelCount(); ++i)
            if (bar()->PanelRect(i).contains(local))
                return child(i);
        return nullptr;
    }

private:
    TdfsStatusBar* bar() const { return static_cast<TdfsStatusBar*>(widget()); }
};

QAccessibleInterface* StatusBarFactory(const QString&, QObject* object)
{
    if (auto* bar = qobject_cast<TdfsStatusBar*>(object))
        return new TStatusBarAccessible(bar);
    // Null tells Qt that this factory does not handle the object, and it goes on to the others.
    return nullptr;
}

// Milliseconds since the first call, from a timer started once for the whole program. Only
// differences matter to announce(), and changes to the system's date and time should not disturb
// them.
std::int64_t SteadyMsecs()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

} // namespace

QString TdfsStatusPanel::AccessibleName() const
{
    // The count is tested first because Panels(0) throws on an empty bar. The name depends on
    // position alone: the first panel gets one name, all others share the second.
    if (m_owner && m_owner->PanelCount() > 0 && m_owner->Panels(0) == this)
        return QStringLiteral("Countdown");
    return QStringLiteral("Status");
}

QString TdfsStatusPanel::ShownText() const
{
    if (m_type == sptGauge && m_text.isEmpty())
        return QString::number(m_position) + QLatin1Char('%');
    return m_text;
}

// Switching to a gauge centres the text, so an alignment set earlier is lost and one set
// afterwards holds. Switching back to a text type leaves the panel centred.
void TdfsStatusPanel::setPanelType(TStatusPanelType type)
{
    m_type = type;
    if (type == sptGauge)
        m_alignment = taCenter;
    changed();
}

void TdfsStatusPanel::setText(const QString& text)
{
    m_text = text;
    changed();
}

void TdfsStatusPanel::setAlignment(TAlignment alignment)
{
    m_alignment = alignment;
    changed();
}

// The position is stored as given; the bar's fill and the accessible value clamp it to 0 to 100
// where they use it.
void TdfsStatusPanel::setPosition(int position)
{
    m_position = position;
    changed();
}

void TdfsStatusPanel::changed()
{
    if (m_owner) {
        m_owner->update();
        m_owner->announce(*this);
    }
}

TdfsStatusBar::TdfsStatusBar(QWidget* parent) : QStatusBar(parent), m_clock(SteadyMsecs)
{
    // A function-local static runs its initialiser once, so further bars do not install the
    // factory again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(StatusBarFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setObjectName(QStringLiteral("Status"));
    // The grip would cover the last panel, which must reach the right edge.
    setSizeGripEnabled(false);
    setFixedHeight(kHeight);
    // The order matters: index 0 decides the accessible name, and the last panel is stretched to
    // the right edge whatever its own width.
    m_panels.push_back(std::make_unique<TdfsStatusPanel>(this, kFirstPanelWidth));
    m_panels.push_back(std::make_unique<TdfsStatusPanel>(this, kLastPanelWidth));
}

TdfsStatusBar::~TdfsStatusBar()
{
    for (const auto& panel : m_panels)
        if (panel->m_accessibleId != 0)
            QAccessible::deleteAccessibleInterface(panel->m_accessibleId);
}

// Replaces the time source used to space out gauge announcements. The function must be callable,
// since announce() calls it without a test.
void TdfsStatusBar::SetClock(std::function<std::int64_t()> clock)
{
    m_clock = std::move(clock);
}

unsigned TdfsStatusBar::AccessibleId(int index)
{
    TdfsStatusPanel* panel = Panels(index);
    // Zero means not registered yet. The id is kept in the panel, so later calls return the same
    // interface instead of making another.
    if (panel->m_accessibleId == 0)
        panel->m_accessibleId =
            QAccessible::registerAccessibleInterface(new TPanelAccessible(this, index));
    return panel->m_accessibleId;
}

// Tells a screen reader what a panel now shows, as a live status would: every
// new text at once, but the gauge's steps at most once a second.
void TdfsStatusBar::announce(TdfsStatusPanel& panel)
{
    const QString shown = panel.ShownText();
    // Setters report changes of alignment and type too; comparing with the last announced text
    // keeps those silent when the words are the same.
    if (shown == panel.m_announced)
        return;
    const std::int64_t now = m_clock();
    // A skipped step is not recorded. With 10% announced at 5000 ms, 14% at 5400 ms is dropped,
    // and 20% at 6000 ms is announced. The first announcement has no earlier time and is not held
    // back.
    if (panel.m_type == sptGauge && panel.m_announcedAt &&
        now - *panel.m_announcedAt < kGaugeAnnounceMs)
        return;
    panel.m_announced = shown;
    panel.m_announcedAt = now;
    int index = 0;
    // Needs no end test: a panel of this bar is found, and for a foreign one Panels() would throw
    // past the last index.
    while (Panels(index) != &panel)
        ++index;
    QAccessibleInterface* iface = QAccessible::accessibleInterface(AccessibleId(index));
    QAccessibleValueChangeEvent event(iface, panel.m_type == sptGauge
                                                 ? QVariant(std::clamp(panel.m_position, 0, 100))
                                                 : QVariant(shown));
    if (m_announceObserver)
        m_announceObserver(&event);
    QAccessible::updateAccessibility(&event);
}

// The observer sees each event just before it goes to Qt; an empty function switches it off.
void TdfsStatusBar::SetAnnounceObserver(std::function<void(QAccessibleEvent*)> observer)
{
    m_announceObserver = std::move(observer);
}

TdfsStatusPanel* TdfsStatusBar::Panels(int index) const
{
    if (index < 0 || index >= PanelCount())
        throw Exception(QStringLiteral("List index out of bounds (%1)").arg(index));
    return m_panels[static_cast<size_t>(index)].get();
}

QSize TdfsStatusBar::sizeHint() const
{
    return {QStatusBar::sizeHint().width(), kHeight};
}

QSize TdfsStatusBar::minimumSizeHint() const
{
    // Zero width keeps the bar from limiting how narrow its window can become.
    return {0, kHeight};
}

// Returns a panel's outer frame, bevel included, without checking the index. In a bar 300 wide
// whose first panel is 60 wide, that panel covers x 0 to 57, leaving a gap of 2, and the last
// covers 60 to 299.
QRect TdfsStatusBar::panelFrame(int index) const
{
    int left = 0;
    for (int i = 0; i < index; ++i)
        left += m_panels[static_cast<size_t>(i)]->Width();
    const bool last = index == PanelCount() - 1;
    const int right =
        last ? width() : left + m_panels[static_cast<size_t>(index)]->Width() - kPanelGap;
    // QRect takes inclusive corners, hence the subtracted ones. The maximum keeps the frame one
    // pixel wide when the bar ends before the panel starts; its inside is then empty and
    // paintPanel() draws nothing.
    return QRect(QPoint(left, kTopMargin), QPoint(std::max(left, right - 1), height() - 1));
}

QRect TdfsStatusBar::PanelRect(int index) const
{
    // Called only for its bounds check, which throws before panelFrame() can index past the list.
    Panels(index);
    return panelFrame(index).adjusted(1, 1, -1, -1);
}

void TdfsStatusBar::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), palette().color(backgroundRole()));
    for (int i = 0; i < PanelCount(); ++i) {
        const QRect frame = panelFrame(i);
        if (!frame.intersects(event->rect()))
            continue;
        // A thin lowered bevel around each panel.
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawLine(frame.topLeft(), frame.topRight());
        painter.drawLine(frame.topLeft(), frame.bottomLeft());
        painter.setPen(palette().color(QPalette::Light));
        // The light lines come after the dark ones, so they own the two corners they share.
        painter.drawLine(frame.bottomLeft(), frame.bottomRight());
        painter.drawLine(frame.topRight(), frame.bottomRight());
        paintPanel(painter, *m_panels[static_cast<size_t>(i)], frame.adjusted(1, 1, -1, -1));
    }
}

void TdfsStatusBar::paintPanel(QPainter& painter, const TdfsStatusPanel& panel,
                               const QRect& area) const
{
    if (area.isEmpty())
        return;
    painter.save();
    const QRect textArea = area.adjusted(kTextPadding, 0, -kTextPadding, 0);
    const int flags =
        static_cast<int>(horizontalFlag(panel.Alignment()) | Qt::AlignVCenter) | Qt::TextSingleLine;
    const QColor textColor = palette().color(foregroundRole());

    switch (panel.PanelType()) {
    case sptNormal:
    case sptEllipsisText: {
        QString text = panel.Text();
        if (panel.PanelType() == sptEllipsisText) {
            // Newlines would be drawn as blanks; measure the text as it will be drawn.
            text.replace(QLatin1Char('\n'), QLatin1Char(' '));
            text = QFontMetrics(font()).elidedText(text, Qt::ElideRight, textArea.width(),
                                                   Qt::TextSingleLine);
        }
        // drawText clips to the text area, which cuts a long text at the panel's edge.
        painter.setPen(textColor);
        painter.drawText(textArea, flags, text);
        break;
    }
    case sptGauge: {
        const int percent = std::clamp(panel.Position(), 0, 100);
        // Adding 50 rounds to the nearest pixel: an area 48 wide at 33 percent gives 1634 / 100 =
        // 16. The rest begins exactly where the bar ends, so the two rectangles neither overlap
        // nor leave a gap.
        const int filled = (area.width() * percent + 50) / 100;
        const QRect bar(area.left(), area.top(), filled, area.height());
        const QRect rest(area.left() + filled, area.top(), area.width() - filled, area.height());
        painter.fillRect(bar, palette().color(QPalette::Highlight));
        painter.fillRect(rest, palette().color(backgroundRole()));
        const QString text = panel.Text().isEmpty()
                                 ? QString::number(panel.Position()) + QLatin1Char('%')
                                 : panel.Text();
        // The same text twice, each pass clipped to its half, so a glyph on the
        // bar's edge changes colour exactly there.
        painter.setClipRect(bar);
        painter.setPen(palette().color(QPalette::HighlightedText));
        painter.drawText(textArea, flags, text);
        // Setting a clip replaces the former one, so this pass is limited to the unfilled part
        // alone.
        painter.setClipRect(rest);
        painter.setPen(textColor);
        painter.drawText(textArea, flags, text);
        break;
    }
    }
    // Drops the gauge's clip and pen; otherwise the clip would cut off the panels painted next.
    painter.restore();
}
