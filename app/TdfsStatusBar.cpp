#include "app/TdfsStatusBar.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

#include "core/Exception.h"

namespace {

constexpr int kFirstPanelWidth = 60;
constexpr int kLastPanelWidth = 50;
constexpr int kPanelGap = 2;
constexpr int kTopMargin = 2;
constexpr int kTextPadding = 2;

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

} // namespace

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

void TdfsStatusPanel::setPosition(int position)
{
    m_position = position;
    changed();
}

void TdfsStatusPanel::changed()
{
    if (m_owner)
        m_owner->update();
}

TdfsStatusBar::TdfsStatusBar(QWidget* parent) : QStatusBar(parent)
{
    setObjectName(QStringLiteral("Status"));
    // The grip would cover the last panel, which must reach the right edge.
    setSizeGripEnabled(false);
    setFixedHeight(kHeight);
    m_panels.push_back(std::make_unique<TdfsStatusPanel>(this, kFirstPanelWidth));
    m_panels.push_back(std::make_unique<TdfsStatusPanel>(this, kLastPanelWidth));
}

TdfsStatusBar::~TdfsStatusBar() = default;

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
    return {0, kHeight};
}

QRect TdfsStatusBar::panelFrame(int index) const
{
    int left = 0;
    for (int i = 0; i < index; ++i)
        left += m_panels[static_cast<size_t>(i)]->Width();
    const bool last = index == PanelCount() - 1;
    const int right =
        last ? width() : left + m_panels[static_cast<size_t>(index)]->Width() - kPanelGap;
    return QRect(QPoint(left, kTopMargin), QPoint(std::max(left, right - 1), height() - 1));
}

QRect TdfsStatusBar::PanelRect(int index) const
{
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
        painter.setClipRect(rest);
        painter.setPen(textColor);
        painter.drawText(textArea, flags, text);
        break;
    }
    }
    painter.restore();
}
