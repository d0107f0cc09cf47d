#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QWidget>

#include "picture/TJPEGSettings.h"

class QBuffer;
class QPaintEvent;
struct TDecodedPicture;

// A picture view: keeps a private copy of the JPEG bytes it was last given,
// shows them decoded into a palette picture, and encodes that picture into a
// JPEG file. Without a picture it draws nothing, so the parent's background
// shows through.
class TJPEGImage : public QWidget
{
    Q_OBJECT

public:
    explicit TJPEGImage(QWidget* parent = nullptr);
    ~TJPEGImage() override;

    // Copies the whole content of the buffer, whatever its read position (which
    // ends at the end), then decodes it. An empty buffer removes the picture.
    // Fails with EJPEGException and keeps the previous picture.
    void LoadJpegBuffer(QBuffer& buffer);
    // Takes bytes with their picture as decoded elsewhere (a worker thread)
    // with this view's settings: the same outcome as loading them, without
    // decoding. Empty bytes remove the picture.
    void ShowDecoded(const QByteArray& bytes, const TDecodedPicture& decoded);
    // Encodes the picture at its decoded size into a new or replaced file.
    // Fails with EStreamError ("Cannot create file %s") or EJPEGException; an
    // existing file stays as it was when encoding fails.
    void SaveJpegFile(const QString& path) const;

    // Format_Indexed8 with the quantiser's colours as its colour table (RGB888
    // or Grayscale8 with TrueColor); null when there is no picture.
    const QImage& Picture() const { return m_picture; }
    const QByteArray& Buffer() const { return m_buffer; }

    bool Stretch() const { return m_stretch; }
    void setStretch(bool on);
    bool Center() const { return m_center; }
    void setCenter(bool on);
    bool AutoSize() const { return m_autoSize; }
    void setAutoSize(bool on);

    // Changing a setting that affects decoding decodes the buffer again (and
    // may fail with EJPEGException).
    const TJPEGSettings& Settings() const { return m_settings; }
    TNumOfColors NumOfColors() const { return m_settings.NumOfColors; }
    void setNumOfColors(TNumOfColors value);
    TDCTMethod DCTMethod() const { return m_settings.DCTMethod; }
    void setDCTMethod(TDCTMethod value);
    TDither Dither() const { return m_settings.Dither; }
    void setDither(TDither value);
    bool FastProcessing() const { return m_settings.FastProcessing; }
    void setFastProcessing(bool value);
    bool GrayScale() const { return m_settings.GrayScale; }
    void setGrayScale(bool value);
    bool NoSmooth() const { return m_settings.NoSmooth; }
    void setNoSmooth(bool value);
    bool OnePass() const { return m_settings.OnePass; }
    void setOnePass(bool value);
    int ProgressStep() const { return m_settings.ProgressStep; }
    void setProgressStep(int percent);
    int Quality() const { return m_settings.Quality; }
    void setQuality(int value);
    bool Progressive() const { return m_settings.Progressive; }
    void setProgressive(bool value);

Q_SIGNALS:
    void OnProgress();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Decode();
    void SetPicture(QImage picture, QSize pixelsPerMetre);
    template <typename T> void ChangeDecodeSetting(T TJPEGSettings::*field, T value);

    QByteArray m_buffer;
    QImage m_picture;
    QSize m_pixelsPerMetre;
    TJPEGSettings m_settings;
    bool m_stretch = false;
    bool m_center = false;
    bool m_autoSize = false;
};
