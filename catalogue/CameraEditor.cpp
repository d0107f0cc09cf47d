#include "catalogue/CameraEditor.h"

#include <functional>
#include <optional>

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/TCatalogue.h"
#include "catalogue/TNew_webcam.h"
#include "core/ErrorText.h"

namespace {

void ShowWriteError(QWidget* parent)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("On error accurred writing the datafile. Operation aborted"),
                    QMessageBox::Ok, parent);
    box.exec();
}

// Where the editor writes a camera, decided when OK is pressed.
struct TTarget
{
    QString File;
    // The file is the camera's own, or the user chose to replace what it holds.
    bool MayReplace = false;
    // The cameras of the file that the user chose to replace.
    QList<TCatalogue::TId> Replaced;
};

// The edited camera: its id (none for New, or a camera in no catalogue) and
// the file it came from (empty for none).
struct TEdited
{
    std::optional<TCatalogue::TId> Id;
    QString File;
    TCamera Before;
};

// Asks whether to replace the camera a file holds; true for Replace. Esc,
// closing the box and Enter go back to the editor.
bool AskReplace(QWidget* parent, const QString& file, const TCamera* holder)
{
    const QString holds = holder ? QStringLiteral("This file holds the camera \"%1\" of the group "
                                                  "\"%2\".")
                                       .arg(TrimRight(holder->CameraTitle), holder->GroupName)
                                 : QStringLiteral("This file holds another camera.");
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(kApplicationTitle),
                    file + u'\n' + holds +
                        QStringLiteral("\nDo you want to replace that camera, or change the "
                                       "title?"),
                    QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("ReplaceCamera"));
    QPushButton* replace = box.addButton(QStringLiteral("&Replace"), QMessageBox::YesRole);
    QPushButton* back = box.addButton(QStringLiteral("&Change Title"), QMessageBox::NoRole);
    replace->setObjectName(QStringLiteral("Replace"));
    back->setObjectName(QStringLiteral("ChangeTitle"));
    box.setDefaultButton(back);
    box.setEscapeButton(back);
    box.exec();
    return box.clickedButton() == replace;
}

// Decides the file for camera; nothing when the user goes back to the editor.
// The title's file is taken when no other camera holds it. A camera keeps its
// own file whatever its title names; when its title stays (after trimming) and
// another camera holds the title's file, it stays in its own without a word.
std::optional<TTarget> ChooseTarget(QWidget* parent, const TCatalogue& catalogue,
                                    const QString& camsFolder, const TEdited& edited,
                                    const TCamera& camera)
{
    const QString titleFile = CameraBaseName(camera);
    if (!edited.File.isEmpty() && SameCameraFile(camsFolder, edited.File, titleFile))
        return TTarget{titleFile, true, {}};

    QList<TCatalogue::TId> holders = catalogue.CamerasInFile(camsFolder, titleFile);
    if (edited.Id)
        holders.removeAll(*edited.Id);
    const bool taken = !holders.isEmpty() || CameraFileExists(camsFolder, titleFile);
    if (!taken)
        return TTarget{titleFile, false, {}};
    if (!edited.File.isEmpty() && CameraBaseName(camera) == CameraBaseName(edited.Before))
        return TTarget{edited.File, true, {}};

    std::optional<TCamera> holder;
    if (!holders.isEmpty()) {
        holder = catalogue.Camera(holders.first());
    } else {
        try {
            TCamera onDisk;
            LoadCamera(camsFolder, titleFile, onDisk);
            holder = onDisk;
        } catch (const EStreamError&) {
        }
    }
    if (!AskReplace(parent, titleFile, holder ? &*holder : nullptr))
        return std::nullopt;
    return TTarget{titleFile, true, holders};
}

// Has dialog ask, when OK is pressed, where the camera goes; the edited camera
// is read then, as it is at that moment.
void CheckOnAccept(TNew_webcam& dialog, const TCatalogue& catalogue, const QString& camsFolder,
                   std::function<TEdited()> edited, TTarget& target)
{
    dialog.SetAcceptCheck([&dialog, &catalogue, camsFolder, edited, &target] {
        const std::optional<TTarget> chosen =
            ChooseTarget(&dialog, catalogue, camsFolder, edited(), dialog.BuildCamera());
        if (chosen)
            target = *chosen;
        return chosen.has_value();
    });
}

} // namespace

void NewCamera(QWidget* parent, TCatalogue& catalogue, const QString& camsFolder,
               const TCamera* proposed)
{
    TNew_webcam dialog(parent);
    dialog.SetGroups(catalogue.Groups());
    if (proposed)
        dialog.ShowCamera(*proposed);
    if (dialog.Group->count() > 0 && (!proposed || proposed->GroupName.isEmpty()))
        dialog.Group->setCurrentIndex(0);
    TTarget target;
    CheckOnAccept(
        dialog, catalogue, camsFolder, [] { return TEdited{}; }, target);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const TCamera camera = dialog.BuildCamera();
    QString file;
    bool written = false;
    try {
        file = WriteCameraFile(camsFolder, target.File, camera, target.MayReplace);
        written = true;
    } catch (const ECameraWriteError&) {
        // No file holds this camera; the menu lists it all the same.
        ShowWriteError(parent);
    }
    // A replaced camera goes only once its file holds the new one.
    if (written) {
        for (const TCatalogue::TId id : std::as_const(target.Replaced))
            catalogue.RemoveCameraItem(id);
    }
    catalogue.AddCameraItem(camera, file);
}

void EditCurrentCamera(QWidget* parent, TCatalogue& catalogue, const QString& camsFolder)
{
    TNew_webcam dialog(parent);
    dialog.SetGroups(catalogue.Groups());
    dialog.ShowCamera(catalogue.Current());
    // What is current when OK is pressed: the camera edited.
    const auto current = [&catalogue] {
        TEdited edited{catalogue.CurrentId(), catalogue.CurrentFile(), catalogue.Current()};
        if (edited.Id && !catalogue.Contains(*edited.Id))
            edited.Id.reset();
        return edited;
    };
    TTarget target;
    CheckOnAccept(dialog, catalogue, camsFolder, current, target);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const TCamera camera = dialog.BuildCamera();

    // The new file first: a save that fails keeps the old file, so the camera
    // is never lost, and the camera stays tied to that file.
    const TEdited edited = current();
    QString file = edited.File;
    bool written = false;
    try {
        const QString saved = WriteCameraFile(camsFolder, target.File, camera, target.MayReplace);
        if (!edited.File.isEmpty() && !SameCameraFile(camsFolder, edited.File, saved))
            DeleteCameraFile(camsFolder, edited.File);
        file = saved;
        written = true;
    } catch (const ECameraWriteError&) {
        ShowWriteError(parent);
    }
    if (written) {
        for (const TCatalogue::TId id : std::as_const(target.Replaced))
            catalogue.RemoveCameraItem(id);
    }
    if (edited.Id) {
        catalogue.UpdateCameraItem(*edited.Id, {camera, file});
        catalogue.SetCurrent(*edited.Id);
    } else {
        catalogue.SetCurrent(catalogue.AddCameraItem(camera, file));
    }
}
