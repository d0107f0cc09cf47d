/*
 * Displays a JPEG and keeps its bytes, so that a changed decode setting can be applied by decoding
 * them again. Bytes arrive either to be decoded here, on the calling thread, or with a picture
 * already decoded; both ways end in SetPicture, which resizes and repaints. Saving encodes the
 * decoded picture, not the stored bytes, so the decode settings show in the saved file.
 */
#include "picture/TJPEGImage.h"

#include <QBuffer>
#include <QPaintEvent>
#include <QPainter>
#include <QSaveFile>

#include "core/Exception.h"
#include "picture/EJPEGException.h"
#include "picture/JpegCodec.h"

TJPEGImage::TJPEGImage(QWidget* parent) : QWidget(parent) {}

TJPEGImage::~TJPEGImage() = default;

void TJPEGImage::LoadJpegBuffer(QBuffer& buffer)
{
    m_buffer = buffer.data();
    if (buffer.isOpen())
        buffer.seek(buffer.size());
    Decode();
}

// DecodeJpeg throws before SetPicture is reached, so a failure leaves the old picture on show
// while m_buffer already holds the new bytes. OnProgress is emitted in the middle of the decode,
// when Picture() is still the previous one.
void TJPEGImage::Decode()
{
    if (m_buffer.isEmpty()) {
        SetPicture(QImage(), QSize());
        return;
    }
    const TProgressCallback progress = [this] { Q_EMIT OnProgress(); };
    TDecodedPicture decoded = DecodeJpeg(m_buffer, m_settings, progress);
    SetPicture(std::move(decoded.picture), decoded.pixelsPerMetre);
}

// The view's settings are not compared with those used for the decode; matching them is up to the
// caller.
void TJPEGImage::ShowDecoded(const QByteArray& bytes, const TDecodedPicture& decoded)
{
    m_buffer = bytes;
    if (bytes.isEmpty())
        SetPicture(QImage(), QSize());
    else
        SetPicture(decoded.picture, decoded.pixelsPerMetre);
}

void TJPEGImage::SetPicture(QImage picture, QSize pixelsPerMetre)
{
    m_picture = std::move(picture);
    m_pixelsPerMetre = pixelsPerMetre;
    // A null picture has no size, so removing the picture leaves the widget as large as it was.
    if (m_autoSize && m_picture.width() > 0 && m_picture.height() > 0)
        resize(m_picture.size());
    update();
}

void TJPEGImage::SaveJpegFile(const QString& path) const
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(). An exception
    // from EncodeJpeg skips the commit, and the target stays untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw EStreamError::cannotCreate(path);
    const TProgressCallback progress = [this] {
        Q_EMIT const_cast<TJPEGImage*>(this)->OnProgress();
    };
    EncodeJpeg(m_picture, m_pixelsPerMetre, m_settings, file, progress);
    // Also false when an earlier write failed, since QSaveFile remembers such errors.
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
    if (m_autoSize && m_picture.width() > 0 && m_picture.height() > 0)
        resize(m_picture.size());
}

// Takes the setting as a member pointer, so one body serves every setter that affects decoding. An
// equal value returns early, which saves a full decode. The value is stored first because Decode
// reads m_settings.
template <typename T> void TJPEGImage::ChangeDecodeSetting(T TJPEGSettings::*field, T value)
{
    if (m_settings.*field == value)
        return;
    m_settings.*field = value;
    if (!m_buffer.isEmpty())
        Decode();
}

void TJPEGImage::setNumOfColors(TNumOfColors value)
{
    ChangeDecodeSetting(&TJPEGSettings::NumOfColors, value);
}

void TJPEGImage::setDCTMethod(TDCTMethod value)
{
    ChangeDecodeSetting(&TJPEGSettings::DCTMethod, value);
}

void TJPEGImage::setDither(TDither value)
{
    ChangeDecodeSetting(&TJPEGSettings::Dither, value);
}

void TJPEGImage::setFastProcessing(bool value)
{
    ChangeDecodeSetting(&TJPEGSettings::FastProcessing, value);
}

void TJPEGImage::setGrayScale(bool value)
{
    ChangeDecodeSetting(&TJPEGSettings::GrayScale, value);
}

void TJPEGImage::setNoSmooth(bool value)
{
    ChangeDecodeSetting(&TJPEGSettings::NoSmooth, value);
}

void TJPEGImage::setOnePass(bool value)
{
    ChangeDecodeSetting(&TJPEGSettings::OnePass, value);
}

void TJPEGImage::setProgressStep(int percent)
{
    // Stored without decoding again, as it only sets how often progress is reported; 0 becomes 1
    // and 150 becomes 100.
    m_settings.ProgressStep = qBound(1, percent, 100);
}

void TJPEGImage::setQuality(int value)
{
    // Needs no new decode: it goes to the encoder at the next save.
    m_settings.Quality = qBound(0, value, 100);
}

void TJPEGImage::setProgressive(bool value)
{
    m_settings.Progressive = value;
}

void TJPEGImage::paintEvent(QPaintEvent*)
{
    if (m_picture.isNull())
        return;
    // Drawn straight from the decoded picture: a full-colour copy for drawing
    // would take four bytes a pixel, 400 MB for the largest picture.
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // Stretching wins over centring and ignores the aspect. A centred picture 161 wide in a view
    // 100 wide starts at -30, so both sides are cropped.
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
