#pragma once

#include <QAbstractSlider>

#include "history/PictureIndex.h"

// The time line of the look-back window: the span from a camera's first kept
// picture to its last, with a mark where pictures were kept, day marks at
// local midnight and the shown picture. Its value is the index of the shown
// picture. Left and Right step one picture, Page Up and Page Down an hour
// back and on, Home and End go to the first and the last; a click or a drag
// goes to the picture nearest the pointer, the wheel steps a picture a notch
// (turned away: back).
class TTimeLine : public QAbstractSlider
{
    Q_OBJECT
public:
    explicit TTimeLine(QWidget* parent = nullptr);

    // Replaces the pictures; the value goes to the one nearest the picture shown before.
    void SetTimes(const TPictureTimes& times);
    // A picture kept since; the value stays on the picture it was on.
    void Insert(qint64 utcMsecs);
    // Forgets every picture up to and including this time.
    void RemoveThrough(qint64 utcMsecs);
    const TPictureTimes& Times() const { return m_times; }
    qsizetype Count() const { return m_times.size(); }
    // The time of the picture at the value; -1 when there is none.
    qint64 CurrentTime() const;

    static constexpr qint64 kHourMsecs = 3600 * 1000;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void sliderChange(SliderChange change) override;

private:
    QRect Track() const;
    int XOf(qint64 utcMsecs) const;
    qint64 TimeAt(int x) const;
    void GoTo(qsizetype index);
    void Describe();

    TPictureTimes m_times;
    int m_wheelRest = 0;
};
