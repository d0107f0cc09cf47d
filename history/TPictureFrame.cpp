/*
 * Paints either a picture, scaled to fit and centred on black, or a text; setting one drops the
 * other and asks for a repaint.
 */
#include "history/TPictureFrame.h"

#include <QPainter>

TPictureFrame::TPictureFrame(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(160, 120);
    // Qt no longer clears the widget first, so paintEvent must fill its whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TPictureFrame::SetPicture(const QImage& picture)
{
    m_picture = picture;
    m_text.clear();
    update();
}

void TPictureFrame::SetText(const QString& text)
{
    m_picture = QImage();
    m_text = text;
    update();
}

QSize TPictureFrame::DecodeSize() const
{
    return size() * devicePixelRatioF();
}

void TPictureFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_picture.isNull()) {
        painter.setPen(Qt::white);
        painter.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, m_text);
        return;
    }
    QSize fitted = m_picture.size();
    // A 1920 x 1080 picture in a 640 x 480 widget becomes 640 x 360, with black above and below.
    fitted.scale(size(), Qt::KeepAspectRatio);
    QRect place(QPoint(), fitted);
    place.moveCenter(rect().center());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(place, m_picture);
}

void TPictureFrame::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Q_EMIT Resized();
}
