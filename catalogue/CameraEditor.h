#pragma once

class QString;
class QWidget;
class TCatalogue;

// New: asks for a camera, saves its file in camsFolder and adds it to the
// catalogue. The current camera is untouched. A failed write is shown in the
// "Error" box and the command goes on; other errors (EStreamError) go to the
// caller with nothing changed.
void NewCamera(QWidget* parent, TCatalogue& catalogue, const QString& camsFolder);

// Edit Current Cam: edits the catalogue's current camera, writes its file and
// then removes the file the camera came from when that is another file;
// replaces the camera in the catalogue and as the current one. A failed write
// is shown in the "Error" box and the command goes on, keeping the old file;
// other errors (EStreamError) go to the caller with nothing changed.
void EditCurrentCamera(QWidget* parent, TCatalogue& catalogue, const QString& camsFolder);
