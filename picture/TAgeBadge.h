#pragma once

#include <QTimer>
#include <QWidget>

class TPictureAge;

// The picture's age drawn over the bottom-right corner of the widget it is
// placed in (its parent): a translucent dark rounded box with light text, or a
// warning-coloured box with a sign when the picture is stale. It is a widget of
// its own, so the picture underneath, and what is saved from it, never holds
// it. Sized from its font (the parent's), at most two thirds of the parent's width
// (longer text is elided), it follows the parent's size and updates itself
// every second. Mouse clicks pass through to the picture.
class TAgeBadge : public QWidget
{
    Q_OBJECT

public:
    // age must outlive the badge.
    TAgeBadge(const TPictureAge& age, QWidget* parent);

    // The setting that turns the badge off; on by default. Shown only while
    // switched on and a picture is there.
    bool SwitchedOn() const { return m_on; }
    void setSwitchedOn(bool on);

    // Reads the age again (the window calls it after feeding the age; the
    // timer calls it every second).
    void Refresh();

    // The text as drawn, the sign included when stale.
    QString ShownText() const { return m_text; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Place();

    const TPictureAge& m_age;
    QTimer m_timer;
    QString m_text;
    // m_text as it fits the badge.
    QString m_drawn;
    bool m_stale = false;
    bool m_on = true;
};
