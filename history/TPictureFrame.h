#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// Shows a picture scaled to fit, keeping its shape, or a line of text when
// there is none.
class TPictureFrame : public QWidget
{
    Q_OBJECT
public:
    explicit TPictureFrame(QWidget* parent = nullptr);

    void SetPicture(const QImage& picture);
    void SetText(const QString& text);
    const QImage& Picture() const { return m_picture; }
    QString Text() const { return m_text; }
    // The size, in device pixels, a picture is best decoded at.
    QSize DecodeSize() const;

    QSize sizeHint() const override { return {640, 480}; }

Q_SIGNALS:
    void Resized();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage m_picture;
    QString m_text;
};
