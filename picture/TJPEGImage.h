#pragma once

#include <QImage>
#include <QSize>
#include <QWidget>

#include "picture/TJPEGSettings.h"

class QPaintEvent;
struct TDecodedPicture;

// A picture view: shows a picture decoded elsewhere (a palette picture in the
// main window) and encodes it into a JPEG file. Without a picture it draws
// nothing, so the parent's background shows through.
class TJPEGImage : public QWidget
{
    Q_OBJECT

public:
    explicit TJPEGImage(QWidget* parent = nullptr);
    ~TJPEGImage() override;

    // Takes a picture as decoded with Settings(); a null picture removes the
    // one shown.
    void ShowDecoded(const TDecodedPicture& decoded);
    // Encodes the picture at its decoded size into a new or replaced file.
    // Fails with EStreamError ("Cannot create file %s") or EJPEGException; an
    // existing file stays as it was when encoding fails.
    void SaveJpegFile(const QString& path) const;

    // Format_Indexed8 with the quantiser's colours as its colour table (RGB888
    // or Grayscale8 with TrueColor); null when there is no picture.
    const QImage& Picture() const { return m_picture; }

    bool Stretch() const { return m_stretch; }
    void setStretch(bool on);
    bool Center() const { return m_center; }
    void setCenter(bool on);
    bool AutoSize() const { return m_autoSize; }
    void setAutoSize(bool on);

    // How its pictures are decoded and saved: the program's settings.
    const TJPEGSettings& Settings() const { return m_settings; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_picture;
    QSize m_pixelsPerMetre;
    const TJPEGSettings m_settings;
    bool m_stretch = false;
    bool m_center = false;
    bool m_autoSize = false;
};
