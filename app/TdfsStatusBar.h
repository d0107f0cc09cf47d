#pragma once

#include <memory>
#include <vector>

#include <QStatusBar>
#include <QString>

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

private:
    void changed();

    TdfsStatusBar* m_owner = nullptr;
    int m_width = 0;
    TStatusPanelType m_type = sptNormal;
    QString m_text;
    TAlignment m_alignment = taLeftJustify;
    int m_position = 0;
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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect panelFrame(int index) const;
    void paintPanel(QPainter& painter, const TdfsStatusPanel& panel, const QRect& area) const;

    std::vector<std::unique_ptr<TdfsStatusPanel>> m_panels;
};
