// The window's command-line entry points, written against TMainForm's public
// commands: choosing a camera is what its menu item does, starting is what
// Start/Stop does.

#include "app/CommandLine.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

#include "app/TMainForm.h"
#include "catalogue/Camera.h"
#include "catalogue/TCameraMenu.h"
#include "core/ErrorReport.h"
#include "fetch/MaskPassword.h"
#include "fetch/TFetchCycle.h"

namespace {

// The refresh interval the camera editor proposes for a new camera.
constexpr int kTemporaryRefreshRate = 30;

QAction* FindCameraItem(const TCameraMenu& menu, const QString& title)
{
    const QString key = TrimRight(title);
    const QList<QMenu*> groups = menu.GroupMenus();
    for (const QMenu* group : groups) {
        const QList<QAction*> items = group->actions();
        for (QAction* item : items) {
            if (TrimRight(TCameraMenu::RecordOf(item).CameraTitle.text()) == key)
                return item;
        }
    }
    return nullptr;
}

bool SelectCameraByTitle(TMainForm& form, const QString& title)
{
    QAction* item = FindCameraItem(form.CameraMenu(), title);
    if (!item)
        return false;
    form.WebCamClick(item);
    return true;
}

// A camera that lives only in this run: its title is the address with any
// password masked, so the caption shows where the picture comes from and
// File > Edit Current Cam starts from it when the user wants to keep it.
TCamera TemporaryCamera(const QString& address)
{
    TCamera camera;
    camera.CameraTitle.setText(MaskPassword(address));
    camera.ImageAddress.setText(address);
    camera.RefreshRate = kTemporaryRefreshRate;
    return camera;
}

void ViewTemporaryCamera(TMainForm& form, const TCamera& camera)
{
    // An item outside the menu: selection reads the record from the item only.
    QAction item;
    item.setData(QVariant::fromValue(camera));
    form.WebCamClick(&item);
}

void StartFromCommandLine(TMainForm& form)
{
    // Start/Stop is enabled once a camera is current; with none there is
    // nothing to fetch.
    const auto* startStop = form.findChild<QAction*>(QStringLiteral("SpeedItem5"));
    if (startStop && startStop->isEnabled())
        Guarded([&form] { form.FetchCycle().StartFetching(); }, &form);
}

} // namespace

QString ApplyCommandLine(TMainForm& form, const TCommandLine& commandLine)
{
    QString message;
    if (!commandLine.address.isEmpty()) {
        ViewTemporaryCamera(form, TemporaryCamera(commandLine.address));
    } else if (!commandLine.cameraTitle.isEmpty() &&
               !SelectCameraByTitle(form, commandLine.cameraTitle)) {
        message = QStringLiteral("orlumen: there is no camera titled \"%1\"; showing the first "
                                 "camera instead.")
                      .arg(commandLine.cameraTitle);
    }
    if (commandLine.start)
        QTimer::singleShot(0, &form, [&form] { StartFromCommandLine(form); });
    return message;
}
