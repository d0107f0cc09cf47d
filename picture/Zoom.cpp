/*
 * Scales picture lengths in integers and resizes a window around its picture view. Width is set
 * first, then height, each less the frame, because resize() takes sizes without it.
 */
#include "picture/Zoom.h"

#include <QLayout>
#include <QSize>
#include <QWidget>

#include "picture/TJPEGImage.h"

int ScaleLength(int n, int percent)
{
    switch (percent) {
    case 50:
        return n / 2;
    case 150:
        // Multiplying before dividing keeps the half: 5 gives 15 / 2 = 7.
        return 3 * n / 2;
    case 200:
        return 2 * n;
    default:
        return n * percent / 100;
    }
}

void ZoomWindow(QWidget* window, TJPEGImage* shown, QSize natural, int percent)
{
    shown->setStretch(true);
    // A window not shown yet has not laid out its children: lay out every
    // level from the window down to the view.
    QList<QWidget*> levels;
    for (QWidget* w = shown->parentWidget(); w && w != window; w = w->parentWidget())
        levels.prepend(w);
    levels.prepend(window);
    for (QWidget* level : levels) {
        if (QLayout* layout = level->layout())
            layout->activate();
    }
    // All of the outer height that is not the view: outer 400 with a 300-high view leaves 100.
    const int extraHeight = window->frameGeometry().height() - shown->height();

    const int frameWidth = window->frameGeometry().width() - window->width();
    window->resize(ScaleLength(natural.width(), percent) - frameWidth, window->height());

    const int frameHeight = window->frameGeometry().height() - window->height();
    window->resize(window->width(),
                   ScaleLength(natural.height(), percent) + extraHeight - frameHeight);
}
