#pragma once

class QString;
class QWidget;
class TCameraMenu;
struct TCamera;

// New: asks for a camera, saves its file in camsFolder and adds it to the
// menu. The current camera is untouched. A failed write is shown in the
// "Error" box and the command goes on; other errors (EStreamError) go to the
// caller with nothing changed.
void NewCamera(QWidget* parent, TCameraMenu& menu, const QString& camsFolder);

// Edit Current Cam: edits the current camera, writes its file and then
// removes currentFile (the bare name of the file the camera came from) when
// that is another file; replaces its menu item, the current camera and
// currentFile. A failed write is shown in the "Error" box and the command
// goes on, keeping the old file; other errors (EStreamError) go to the
// caller with nothing changed.
void EditCurrentCamera(QWidget* parent, TCameraMenu& menu, const QString& camsFolder,
                       TCamera& current, QString& currentFile);
