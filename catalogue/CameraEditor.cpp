#include "catalogue/CameraEditor.h"

#include <sys/stat.h>

#include <QComboBox>
#include <QFile>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCameraMenu.h"
#include "catalogue/TNew_webcam.h"

namespace {

// Two names of one file (a case-blind file system, a link): deleting the old
// name would delete the new file.
bool SameFile(const QString& a, const QString& b)
{
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

void NewCamera(QWidget* parent, TCameraMenu& menu)
{
    TNew_webcam dialog(parent);
    dialog.SetGroups(menu.GroupCaptions());
    if (dialog.Group->count() > 0)
        dialog.Group->setCurrentIndex(0);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const TCamera camera = dialog.BuildCamera();
    SaveCamera(camera, parent);
    menu.AddCameraItem(camera);
}

void EditCurrentCamera(QWidget* parent, TCameraMenu& menu, TCamera& current)
{
    TNew_webcam dialog(parent);
    dialog.SetGroups(menu.GroupCaptions());
    dialog.ShowCamera(current);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const TCamera camera = dialog.BuildCamera();

    // The new file first: a save that fails keeps the old file, so the camera
    // is never lost.
    const QString oldName = CameraFileName(current);
    const QString newName = CameraFileName(camera);
    if (SaveCamera(camera, parent) && oldName != newName && !SameFile(oldName, newName))
        DeleteCameraFile(current);

    // Removing first keeps the new item when the title stays and the group
    // changes; otherwise the outcome is that of adding first.
    menu.RemoveCameraItem(current);
    menu.AddCameraItem(camera);
    current = camera;
}
