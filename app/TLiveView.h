#pragma once

#include <functional>
#include <utility>

#include <QEvent>
#include <QImage>
#include <QPainter>
#include <QWidget>

// Paints the newest live frame over the picture view it covers, centred on
// the teal; the frame is made at this widget's size by the live session, so
// painting is a copy. It follows its parent's size and says when it changed.
class TLiveView : public QWidget
{
public:
    TLiveView(QWidget* parent, std::function<void()> resized)
        : QWidget(parent), m_resized(std::move(resized))
    {
        setObjectName(QStringLiteral("LiveView"));
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(parent->rect());
        hide();
        parent->installEventFilter(this);
    }

    // A null frame hides the view, and the picture under it shows again.
    void SetFrame(const QImage& frame)
    {
        m_frame = frame;
        // A screen reader names it after the picture it stands for.
        setAccessibleName(parentWidget()->accessibleName());
        setVisible(!frame.isNull());
        update();
    }

    QSize FrameSize() const { return size() * devicePixelRatioF(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            m_resized();
        }
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = rect();
        QRect target(QPoint(), m_frame.size().scaled(area.size(), Qt::KeepAspectRatio));
        target.moveCenter(area.center());
        // A frame made for the size before a resize is drawn fitted until
        // the next one comes.
        painter.fillRect(area, QColor(0, 128, 128));
        if (!m_frame.isNull())
            painter.drawImage(target, m_frame);
    }

private:
    QImage m_frame;
    std::function<void()> m_resized;
};
