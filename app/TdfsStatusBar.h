#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QStatusBar>
#include <QString>

class QAccessibleEvent;
class QPainter;
class QRect;
class TdfsStatusBar;

enum TStatusPanelType
{
    sptNormal,
    sptEllipsisText,
    sptGauge
};

enum TAlignment
{
    taLeftJustify,
    taCenter,
    taRightJustify
};

// One panel of the status bar, owned by its bar. Every setter repaints the bar.
class TdfsStatusPanel
{
public:
    TdfsStatusPanel(TdfsStatusBar* owner, int width) : m_owner(owner), m_width(width) {}

    TStatusPanelType PanelType() const { return m_type; }
    // Switching to the gauge centres its text; other switches keep the alignment.
    void setPanelType(TStatusPanelType type);

    const QString& Text() const { return m_text; }
    void setText(const QString& text);

    TAlignment Alignment() const { return m_alignment; }
    void setAlignment(TAlignment alignment);

    // Gauge position in percent, kept as set; the bar itself is drawn within 0..100.
    int Position() const { return m_position; }
    void setPosition(int position);

    // Designed width; the last panel always reaches the bar's right edge.
    int Width() const { return m_width; }

    // What a screen reader is told: the panel's name and its shown text or
    // gauge position.
    QString AccessibleName() const;
    QString ShownText() const;

private:
    friend class TdfsStatusBar;
    void changed();

    TdfsStatusBar* m_owner = nullptr;
    int m_width = 0;
    TStatusPanelType m_type = sptNormal;
    QString m_text;
    TAlignment m_alignment = taLeftJustify;
    int m_position = 0;
    // Accessibility bookkeeping: the registered interface and what was last
    // announced (a panel starts empty, which needs no announcement).
    unsigned m_accessibleId = 0;
    QString m_announced;
    std::optional<std::int64_t> m_announcedAt;
};

// The main window's two-panel status bar. It paints every panel itself; the
// temporary messages of QStatusBar are not shown.
class TdfsStatusBar : public QStatusBar
{
    Q_OBJECT

public:
    static constexpr int kHeight = 19;

    explicit TdfsStatusBar(QWidget* parent = nullptr);
    ~TdfsStatusBar() override;

    // Throws Exception for an index outside 0..PanelCount()-1.
    TdfsStatusPanel* Panels(int index) const;
    int PanelCount() const { return static_cast<int>(m_panels.size()); }

    // The panel's drawing area inside its bevel, in widget coordinates.
    QRect PanelRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Monotonic milliseconds that pace the gauge's announcements; tests inject their own.
    void SetClock(std::function<std::int64_t()> clock);
    // Gauge steps are announced at most this often; text changes always are.
    static constexpr std::int64_t kGaugeAnnounceMs = 1000;

    // Sees every change event the bar sends to the screen reader. Qt hands
    // events to an update handler only while a platform bridge is active,
    // which the offscreen platform never is; tests watch here instead.
    void SetAnnounceObserver(std::function<void(QAccessibleEvent*)> observer);

    // The accessible element of one panel (created on first use).
    unsigned AccessibleId(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect panelFrame(int index) const;
    void paintPanel(QPainter& painter, const TdfsStatusPanel& panel, const QRect& area) const;
    friend class TdfsStatusPanel;
    void announce(TdfsStatusPanel& panel);

    std::function<std::int64_t()> m_clock;
    std::function<void(QAccessibleEvent*)> m_announceObserver;
    std::vector<std::unique_ptr<TdfsStatusPanel>> m_panels;
};
