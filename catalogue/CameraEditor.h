#pragma once

class QString;
struct TCamera;
class QWidget;
class TCatalogue;

// Both commands write the camera into the file its title names. When another
// camera holds that file (or a file of that name is there), OK asks whether to
// replace that camera or to go back and change the title; nothing is written
// before the answer, and Esc goes back. A replaced camera leaves the
// catalogue (Removed) once its file holds the new one. A failed write is shown
// in the "Error" box and the command goes on; other errors (EStreamError) go
// to the caller with nothing changed.

// New: asks for a camera, saves its file in camsFolder and adds it to the
// catalogue. The current camera is untouched.
// proposed, when given, fills the fields first (a camera found on the
// network); its group is kept only when it names one, else the first group's.
void NewCamera(QWidget* parent, TCatalogue& catalogue, const QString& camsFolder,
               const TCamera* proposed = nullptr);

// Edit Current Cam: edits the catalogue's current camera in place (Updated):
// writes its file, then removes the file the camera came from when that is
// another file. A camera whose title stays keeps its own file when the
// title's file is another camera's. A failed write keeps the old file, and
// the camera stays tied to it.
void EditCurrentCamera(QWidget* parent, TCatalogue& catalogue, const QString& camsFolder);
