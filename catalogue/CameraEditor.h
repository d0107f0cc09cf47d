#pragma once

class QWidget;
class TCameraMenu;
struct TCamera;

// New: asks for a camera, saves its file and adds it to the menu. The current
// camera is untouched. Errors (EStreamError) go to the caller.
void NewCamera(QWidget* parent, TCameraMenu& menu);

// Edit Current Cam: edits the current camera, writes its file (removing the
// file of its old title when the name changed), replaces its menu item and
// the current camera. Errors (EStreamError) go to the caller, with nothing
// changed.
void EditCurrentCamera(QWidget* parent, TCameraMenu& menu, TCamera& current);
