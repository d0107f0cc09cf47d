// The window's command-line entry points, written against TMainForm's public
// commands: choosing a camera is what its menu item does, starting is what
// Start/Stop does.

#include "app/CommandLine.h"

#include <QAction>
#include <QTimer>

#include "app/ErrorReport.h"
#include "app/TMainForm.h"
#include "catalogue/Camera.h"
#include "fetch/TFetchCycle.h"

namespace {

// The refresh interval the camera editor proposes for a new camera.
constexpr int kTemporaryRefreshRate = 30;

// A camera that lives only in this run, without a title: File > Edit Current
// Cam asks for one when the user wants to keep it.
TCamera TemporaryCamera(const QString& address)
{
    TCamera camera;
    camera.ImageAddress = RecordText(address);
    camera.RefreshRate = kTemporaryRefreshRate;
    return camera;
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
        form.ViewTemporaryCamera(TemporaryCamera(commandLine.address));
    } else if (!commandLine.cameraTitle.isEmpty() &&
               !form.SelectCameraByTitle(commandLine.cameraTitle)) {
        message = QStringLiteral("orlumen: there is no camera titled \"%1\"; showing the first "
                                 "camera instead.")
                      .arg(commandLine.cameraTitle);
    }
    if (commandLine.start)
        QTimer::singleShot(0, &form, [&form] { StartFromCommandLine(form); });
    return message;
}
