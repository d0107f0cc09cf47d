/*
 * Holds one decoded picture, paints it and writes it out again as JPEG. ShowDecoded replaces the
 * picture; stretching, centring and auto-size affect only the painting and the widget's size, so
 * SaveJpegFile encodes the same pixels whatever they are set to.
 */
#include "picture/TJPEGImage.h"

#include <QPaintEvent>
#include <QPainter>
#include <QSaveFile>

#include "core/Exception.h"
#include "picture/EJPEGException.h"
#include "picture/JpegCodec.h"

TJPEGImage::TJPEGImage(QWidget* parent) : QWidget(parent) {}

TJPEGImage::~TJPEGImage() = default;

void TJPEGImage::ShowDecoded(const TDecodedPicture& decoded)
{
    m_picture = decoded.picture;
    m_pixelsPerMetre = decoded.picture.isNull() ? QSize() : decoded.pixelsPerMetre;
    // A null picture has no width or height, so the widget keeps its size when the picture is
    // cleared.
    if (m_autoSize && m_picture.width() > 0 && m_picture.height() > 0)
        resize(m_picture.size());
    update();
}

void TJPEGImage::SaveJpegFile(const QString& path) const
{
    // QSaveFile replaces the file at path only on commit: if EncodeJpeg throws, the earlier file
    // stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw EStreamError::cannotCreate(path);
    EncodeJpeg(m_picture, m_pixelsPerMetre, m_settings, file, {});
    if (!file.commit())
        throw EJPEGException(QStringLiteral("Output file write error --- out of disk space?"));
}

void TJPEGImage::setStretch(bool on)
{
    m_stretch = on;
    update();
}

void TJPEGImage::setCenter(bool on)
{
    m_center = on;
    update();
}

void TJPEGImage::setAutoSize(bool on)
{
    m_autoSize = on;
    // Switching auto-size off leaves the widget at its present size.
    if (m_autoSize && m_picture.width() > 0 && m_picture.height() > 0)
        resize(m_picture.size());
}

void TJPEGImage::paintEvent(QPaintEvent*)
{
    if (m_picture.isNull())
        return;
    // Drawn straight from the decoded picture: a full-colour copy for drawing
    // would take four bytes a pixel, 400 MB for the largest picture.
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Stretching wins over centring when both are on, and fills the widget without keeping the
    // aspect.
    if (m_stretch) {
        painter.drawImage(rect(), m_picture);
    } else if (m_center) {
        // Integer division truncates toward zero, also for a picture larger than the view.
        painter.drawImage((width() - m_picture.width()) / 2, (height() - m_picture.height()) / 2,
                          m_picture);
    } else {
        painter.drawImage(0, 0, m_picture);
    }
}
