#pragma once

#include <exception>

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include "catalogue/Camera.h"
#include "catalogue/CameraRecord.h"
#include "core/Exception.h"

using TCameraExtensionRead = TCameraExtension::TRead;

// A camera as the catalogue holds it: its record and the bare name of the
// file inside the cams folder that holds it. The name is usually the trimmed
// title + ".ovc", but a file renamed by hand keeps its own name, and edits
// replace that file.
struct TCameraEntry
{
    TCamera Camera;
    QString FileName;

    friend bool operator==(const TCameraEntry&, const TCameraEntry&) = default;
};

Q_DECLARE_METATYPE(TCameraEntry)

// Writing a camera file failed after it was created (a full disk, for
// instance). Any old file of that name is left as it was.
class ECameraWriteError : public EStreamError
{
public:
    explicit ECameraWriteError(QString fileName)
        : EStreamError(QStringLiteral("Stream write error")), m_fileName(std::move(fileName))
    {
    }
    const QString& FileName() const noexcept { return m_fileName; }

private:
    QString m_fileName;
};

// What loading the catalogue yields: the cameras read, in the system's
// listing order, and the error that ended the listing early, if any.
struct TLoadedCameras
{
    QList<TCameraEntry> Cameras;
    std::exception_ptr Failure;

    // Throws the error that ended the listing; does nothing when there was none.
    void ThrowFailure() const
    {
        if (Failure)
            std::rethrow_exception(Failure);
    }
};

// The first 16 bytes of every camera file.
inline constexpr char kCameraSignature[] = "Velmorak Webcams";
inline constexpr int kCameraSignatureSize = 16;

// The bare name of a camera's file: the title trimmed at the right + ".ovc".
QString CameraBaseName(const TCamera& camera);
// Full path of a camera's file inside camsFolder.
QString CameraFileName(const QString& camsFolder, const TCamera& camera);

// Writes the camera's file (owner-only, 600) through a temporary file that
// replaces the old one only when complete, and returns its bare name. A
// missing cams folder is created first (700, parents as needed). Throws
// EStreamError "Cannot create file %s" when the file cannot be made (a title
// holding '/' or NUL included), and ECameraWriteError when writing it fails.
// A camera without a small stream and PTZ fields is written as the 824 bytes
// of old; one with them gets the extension after them.
QString SaveCamera(const QString& camsFolder, const TCamera& camera);

// The same into the file baseName. Unless mayReplace, a file of that name is
// never replaced, also one made while this one was written: "Cannot create
// file %s" instead.
QString WriteCameraFile(const QString& camsFolder, const QString& baseName, const TCamera& camera,
                        bool mayReplace);

// Whether anything of that bare name is in the folder (a dangling link too).
bool CameraFileExists(const QString& camsFolder, const QString& baseName);
// Whether two bare names are one file: equal, or two names of one file (a
// case-blind file system, a link).
bool SameCameraFile(const QString& camsFolder, const QString& a, const QString& b);

// Reads a camera file named by its bare name inside camsFolder. A file
// without the signature yields the empty camera. Throws EStreamError on an
// entry that cannot be opened or is no regular file (a folder, a pipe, a
// device), and on a record cut short. What follows the record is read only
// as far as an extension may go (TCameraExtension::MaxSize); the result says
// what was found there. An extension refused, or bytes that are none, leave
// the camera as its record says, without its extra fields.
TCameraExtensionRead LoadCamera(const QString& camsFolder, const QString& fileName, TCamera& out);

// Deletes a camera file named by its bare name; never a file outside the
// folder, never a folder. Returns whether a file was deleted.
bool DeleteCameraFile(const QString& camsFolder, const QString& fileName);

// The names of every "*.ovc" entry of camsFolder (files, hidden ones and
// folders alike), sorted by name without regard to letter case, as the
// platform the camera files come from listed them: one order on every
// machine. A missing folder yields none.
QStringList ListCameraFiles(const QString& camsFolder);

// Reads every entry ListCameraFiles() yields, in its order. The
// first failing entry ends the listing; the cameras before it are returned
// with the error. A missing folder yields no cameras and no error.
TLoadedCameras LoadAllCameras(const QString& camsFolder);
