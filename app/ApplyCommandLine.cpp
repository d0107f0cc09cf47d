// The window's command-line entry points, written against TMainForm's public
// commands: choosing a camera is what its menu item does, starting is what
// Start/Stop does.

#include "app/CommandLine.h"

#include <QAction>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "app/ErrorReport.h"
#include "app/TMainForm.h"
#include "catalogue/Camera.h"
#include "desktop/TFullScreen.h"
#include "fetch/TFetchCycle.h"
#include "wall/TCameraWall.h"

namespace {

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
        form.ViewAddress(commandLine.address);
    } else if (!commandLine.cameraTitle.isEmpty() &&
               !form.SelectCameraByTitle(commandLine.cameraTitle)) {
        message = QStringLiteral("orlumen: there is no camera titled \"%1\"; showing the first "
                                 "camera instead.")
                      .arg(commandLine.cameraTitle);
    }
    if (commandLine.start)
        QTimer::singleShot(0, &form, [&form] { StartFromCommandLine(form); });

    int screen = commandLine.screen;
    if (screen >= QGuiApplication::screens().size()) {
        message +=
            QStringLiteral("%1orlumen: there is no screen %2; using the one the window is on.")
                .arg(message.isEmpty() ? QString() : QStringLiteral("\n"))
                .arg(screen + 1);
        screen = -1;
    }
    if (commandLine.wall) {
        form.CameraWall1Click();
        TCameraWall* wall = form.CameraWall();
        // A group by its name, letters in any case; all cameras without one.
        const int index =
            commandLine.wallGroup.isEmpty()
                ? 0
                : int(wall->GroupChooser()->findText(commandLine.wallGroup, Qt::MatchFixedString));
        if (index < 0)
            message += QStringLiteral("%1orlumen: there is no group \"%2\"; the wall shows "
                                      "the group it showed last.")
                           .arg(message.isEmpty() ? QString() : QStringLiteral("\n"),
                                commandLine.wallGroup);
        else
            wall->ChooseGroup(index);
        if (commandLine.fullScreen)
            wall->FullScreen().Enter(screen >= 0 ? screen : wall->StoredScreen());
    } else if (commandLine.fullScreen) {
        form.FullScreen().Enter(screen);
    }
    return message;
}
