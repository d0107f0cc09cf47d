/*
 * Lets the user drag a toolbar to another edge of its main window. An event filter on the bar
 * turns press, move and release into a small state machine held in two flags and the press point.
 * While a drag runs, each move maps the pointer into window coordinates, picks an edge and draws
 * the outline there. The release works out the edge afresh from its own position and docks the
 * bar.
 */
#include "app/ToolBarDrag.h"

#include <QAbstractButton>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QRubberBand>
#include <QToolBar>

namespace {

constexpr int kThickness = 29;

} // namespace

// The bar owns this object, so the filter goes when the bar does. The outline is the window's
// child, so its geometry is in window coordinates.
TToolBarDrag::TToolBarDrag(QMainWindow& window, QToolBar& bar)
    : QObject(&bar), m_window(window), m_bar(bar),
      m_outline(new QRubberBand(QRubberBand::Rectangle, &window))
{
    m_outline->setObjectName(QStringLiteral("DragOutline"));
    bar.installEventFilter(this);
}

Qt::ToolBarArea TToolBarDrag::TargetFor(QPoint windowPoint) const
{
    // The client area: the window below its menu bar.
    const int top = m_window.menuBar() ? m_window.menuBar()->geometry().bottom() + 1 : 0;
    // At least 1, so that an empty client area cannot cause a division by zero.
    const double width = std::max(1, m_window.width());
    const double height = std::max(1, m_window.height() - top);
    const double x = (windowPoint.x()) / width;
    const double y = (windowPoint.y() - top) / height;
    // Above both diagonals: top; below both: bottom; else left or right.
    if (y <= x && y <= 1 - x)
        return Qt::TopToolBarArea;
    if (y >= x && y >= 1 - x)
        return Qt::BottomToolBarArea;
    // With a client area of 800 by 580 below a 20 pixel menu bar, point (200, 310) gives x 0.25
    // and y 0.5: between the diagonals, hence left.
    return x < 0.5 ? Qt::LeftToolBarArea : Qt::RightToolBarArea;
}

void TToolBarDrag::ShowOutline(Qt::ToolBarArea area)
{
    const int top = m_window.menuBar() ? m_window.menuBar()->geometry().bottom() + 1 : 0;
    const QRect client(0, top, m_window.width(), m_window.height() - top);
    QRect outline;
    switch (area) {
    case Qt::LeftToolBarArea:
        outline = QRect(client.left(), client.top(), kThickness, client.height());
        break;
    case Qt::RightToolBarArea:
        // QRect::right() is the last pixel inside, hence the + 1: for a width of 800 the strip
        // covers 771 to 799.
        outline = QRect(client.right() - kThickness + 1, client.top(), kThickness, client.height());
        break;
    case Qt::BottomToolBarArea:
        outline =
            QRect(client.left(), client.bottom() - kThickness + 1, client.width(), kThickness);
        break;
    default:
        outline = QRect(client.left(), client.top(), client.width(), kThickness);
        break;
    }
    m_outline->setGeometry(outline);
    m_outline->show();
    m_outline->raise();
}

bool TToolBarDrag::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != &m_bar)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Only where the bar holds no button.
        if (mouse->button() == Qt::LeftButton &&
            !qobject_cast<QAbstractButton*>(m_bar.childAt(mouse->position().toPoint()))) {
            m_pressed = true;
            m_dragging = false;
            m_pressedAt = mouse->globalPosition().toPoint();
            // Consumed, so the toolbar's own handling does not see the press; a press on a button
            // passes through.
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        if (!m_pressed)
            break;
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint global = mouse->globalPosition().toPoint();
        const QPoint moved = global - m_pressedAt;
        // Once set, the drag lasts until release, even if the pointer returns to where it started.
        if (!m_dragging && (std::abs(moved.x()) > 4 || std::abs(moved.y()) >= 5)) {
            m_dragging = true;
            m_bar.setCursor(Qt::SizeAllCursor);
        }
        if (m_dragging)
            ShowOutline(TargetFor(m_window.mapFromGlobal(global)));
        return true;
    }
    case QEvent::MouseButtonRelease: {
        if (!m_pressed)
            break;
        auto* mouse = static_cast<QMouseEvent*>(event);
        const bool dragged = m_dragging;
        m_pressed = false;
        m_dragging = false;
        m_outline->hide();
        m_bar.unsetCursor();
        if (dragged) {
            const Qt::ToolBarArea target =
                TargetFor(m_window.mapFromGlobal(mouse->globalPosition().toPoint()));
            // Adding the bar again to the area it is already in would reinsert it there, so that
            // is skipped.
            if (m_window.toolBarArea(&m_bar) != target)
                m_window.addToolBar(target, &m_bar);
        }
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
