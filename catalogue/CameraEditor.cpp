#include "catalogue/CameraEditor.h"

#include <sys/stat.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCatalogue.h"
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

void ShowWriteError(QWidget* parent)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("On error accurred writing the datafile. Operation aborted"),
                    QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

void NewCamera(QWidget* parent, TCatalogue& catalogue, const QString& camsFolder)
{
    TNew_webcam dialog(parent);
    dialog.SetGroups(catalogue.Groups());
    if (dialog.Group->count() > 0)
        dialog.Group->setCurrentIndex(0);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const TCamera camera = dialog.BuildCamera();
    QString file;
    try {
        file = SaveCamera(camsFolder, camera);
    } catch (const ECameraWriteError&) {
        // No file holds this camera; the menu lists it all the same.
        ShowWriteError(parent);
    }
    catalogue.AddCameraItem(camera, file);
}

void EditCurrentCamera(QWidget* parent, TCatalogue& catalogue, const QString& camsFolder)
{
    TNew_webcam dialog(parent);
    dialog.SetGroups(catalogue.Groups());
    dialog.ShowCamera(catalogue.Current());
    if (dialog.exec() != QDialog::Accepted)
        return;
    const TCamera camera = dialog.BuildCamera();

    // The new file first: a save that fails keeps the old file, so the camera
    // is never lost, and the camera stays tied to that file.
    // Read after the dialog: the current camera is what it is when OK is pressed.
    const TCamera current = catalogue.Current();
    const QString currentFile = catalogue.CurrentFile();
    QString file = currentFile;
    try {
        const QString written = SaveCamera(camsFolder, camera);
        const QDir folder(camsFolder);
        if (!currentFile.isEmpty() && currentFile != written &&
            !SameFile(folder.filePath(currentFile), folder.filePath(written)))
            DeleteCameraFile(camsFolder, currentFile);
        file = written;
    } catch (const ECameraWriteError&) {
        ShowWriteError(parent);
    }

    // Removing first keeps the new item when the title stays and the group
    // changes; otherwise the outcome is that of adding first.
    catalogue.RemoveCameraItem(current);
    catalogue.SetCurrent(catalogue.AddCameraItem(camera, file));
}
