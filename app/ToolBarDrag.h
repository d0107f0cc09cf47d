#pragma once

#include <QObject>
#include <QPoint>

class QMainWindow;
class QRubberBand;
class QToolBar;

// Drags the toolbar to another edge of its window: pressed on a part of the
// bar that holds no button, moved more than 4 pixels across or at least 5
// down, the bar follows the pointer as an outline at the edge whose triangle
// of the client area (cut by its diagonals) holds the pointer, and docks
// there on release.
class TToolBarDrag : public QObject
{
public:
    TToolBarDrag(QMainWindow& window, QToolBar& bar);

    // The edge for a point of the window: the client area's diagonals cut it
    // into four triangles.
    Qt::ToolBarArea TargetFor(QPoint windowPoint) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowOutline(Qt::ToolBarArea area);

    QMainWindow& m_window;
    QToolBar& m_bar;
    QRubberBand* m_outline = nullptr;
    bool m_pressed = false;
    bool m_dragging = false;
    QPoint m_pressedAt;
};
