#pragma once

#include <QSettings>
#include <QSize>
#include <QString>

#include "app/TMainForm.h"
#include "wall/TCameraWall.h"

// The program's own main window with its wall open on every camera of the
// cams folder, sized as given; keeping pictures to look back on or off (they
// go to the history folder given). Ends the run when the wall does not show
// one tile per camera.
inline TCameraWall* OpenBenchWall(TMainForm& form, QSize size, int cameras)
{
    form.show();
    form.CameraWall1Click();
    TCameraWall* wall = form.CameraWall();
    wall->resize(size);
    wall->ChooseGroup(0);
    if (wall->Tiles().size() != cameras)
        qFatal("the wall shows %d tiles for %d cameras", int(wall->Tiles().size()), cameras);
    return wall;
}

// Stored as the Settings dialog stores it, before the window reads it.
inline void SetKeepPictures(bool keep)
{
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Velmorak Software"),
              QStringLiteral("Orlumen"))
        .setValue(QStringLiteral("TSettings/KeepPictures_Checked"),
                  keep ? QStringLiteral("True") : QStringLiteral("False"));
}
