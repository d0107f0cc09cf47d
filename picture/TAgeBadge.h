#pragma once

#include <QPixmap>
#include <QWidget>

class TPictureAge;

// The picture's age drawn over the bottom-right corner of the widget it is
// placed in (its parent): a translucent dark rounded box with light text, or a
// warning-coloured box with a sign when the picture is stale. It is a widget of
// its own, so the picture underneath, and what is saved from it, never holds
// it. Sized from its font (the parent's), at most two thirds of the parent's width
// and never out of the parent (a text too long drops the clock, then is elided),
// it follows the parent's size and updates itself every second. Mouse clicks
// pass through to the picture.
//
// Cameras print their own time in a corner, so while the picture is fresh the
// badge is compact, a small clock mark and the age ("3 s"); it shows its whole
// text while the mouse is over it, while the picture has the keyboard focus
// and whenever the picture is stale.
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

    // The whole text, the sign included when stale, also while the badge is
    // compact: what a screen reader is told (it is the badge's accessible name).
    QString ShownText() const { return m_text; }
    // Whether the badge shows its short form.
    bool Compact() const { return m_compact; }
    // The text as drawn: the age alone when compact, elided when it does not fit.
    QString DrawnText() const { return m_drawn; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Shows the text last read for the mouse and focus as they are now. It
    // reads nothing from the age: the picture's owner may be destroying it
    // when the picture loses the focus on its way out.
    void Apply();
    void Place();
    void Hover(bool over);

    const TPictureAge& m_age;
    // The box (and the mark) as last drawn, and what it was drawn for.
    QPixmap m_ground;
    bool m_groundStale = false;
    bool m_groundCompact = false;
    QString m_text;
    // The age alone, as last read.
    QString m_short;
    // The whole text without the clock, for a badge that has no room for it.
    QString m_noClock;
    // What the badge shows before eliding: m_text, or the age alone.
    QString m_full;
    // m_full as it fits the badge.
    QString m_drawn;
    bool m_stale = false;
    bool m_compact = false;
    bool m_hovered = false;
    bool m_focused = false;
    bool m_on = true;
};
