#pragma once

#include <QAbstractSlider>
#include <QDate>
#include <QList>
#include <QString>

#include "history/PictureIndex.h"

// The time line of the look-back window: the span from a camera's first kept
// picture to its last, with a mark where pictures were kept, day marks at
// local midnight and the shown picture. Its value is the index of the shown
// picture. Left and Right step one picture, Page Up and Page Down an hour
// back and on, Home and End go to the first and the last; a click or a drag
// goes to the picture nearest the pointer, the wheel steps a picture a notch
// (turned away: back). + and - (or Ctrl and the wheel) zoom in and out; the
// shown picture stays in view. Every day the axis shows is labelled, as long
// as its label fits into the day; the pointer's tooltip tells the time of
// the picture under it.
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

    // The span the axis shows (the whole of it unless zoomed in).
    qint64 ViewFrom() const;
    qint64 ViewTo() const;
    // Shows a factor times less (more, below 1) of the time around a moment.
    void ZoomBy(double factor, qint64 aroundUtcMsecs);

    struct TDayLabel
    {
        QDate Day;
        QString Text;
        int Left = 0; // where the text starts and ends
        int Right = 0;
    };
    // The days' labels as the axis draws them at its present width.
    QList<TDayLabel> DayLabels() const;

    static constexpr qint64 kHourMsecs = 3600 * 1000;
    // The least span zooming shows.
    static constexpr qint64 kMinViewMsecs = 60 * 1000;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void sliderChange(SliderChange change) override;
    bool event(QEvent* event) override;

private:
    QRect Track() const;
    int XOf(qint64 utcMsecs) const;
    qint64 TimeAt(int x) const;
    void GoTo(qsizetype index);
    void Describe();
    // Keeps the view inside the pictures' span and the shown picture in view.
    void FitView();

    TPictureTimes m_times;
    int m_wheelRest = 0;
    bool m_zoomed = false;
    qint64 m_viewFrom = 0;
    qint64 m_viewTo = 0;
};
