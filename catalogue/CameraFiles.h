#pragma once

#include <QString>

class QWidget;
class TCameraMenu;
struct TCamera;

// The executable path, recorded once by start-up; the cams folder lies beside it.
void SetExecutablePath(const QString& path);
QString ExecutablePath();

// A folder chosen on the command line (--cams-folder); empty: none.
void SetCamsFolderOverride(const QString& folder);

// The override when set, else the executable's folder with one trailing
// separator, then "cams/". Always ends with a separator.
QString CamsFolder();

// Full path of a camera's file: cams folder + title trimmed at the right + ".ovc".
QString CameraFileName(const TCamera& camera);

// The first 16 bytes of every camera file.
inline constexpr char kCameraSignature[] = "Velmorak Webcams";
inline constexpr int kCameraSignatureSize = 16;

// Writes the camera's file through a temporary file that replaces the old one
// only when complete. Throws EStreamError ("Cannot create file %s") when the
// file cannot be made, a title holding '/' or NUL included. A failure while
// writing is shown in an "Error" message box and leaves any old file intact;
// the function then returns false. Returns true when the file was written.
bool SaveCamera(const TCamera& camera, QWidget* dialogParent = nullptr);

// Reads a camera file named by its bare name inside the cams folder. A file
// without the signature yields the empty record. Throws EStreamError on a
// file that cannot be opened or a record cut short.
void LoadCamera(const QString& fileName, TCamera& out);

// Deletes the file named after the camera's title; never a file outside the
// cams folder. Returns whether a file was deleted.
bool DeleteCameraFile(const TCamera& camera);

// Hands every camera file of the cams folder, in the system's listing order,
// to the menu. The first failing file ends the listing with its error.
void LoadAllCameras(TCameraMenu& menu);
