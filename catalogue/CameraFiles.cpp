#include "catalogue/CameraFiles.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryFile>

#include "catalogue/Camera.h"
#include "catalogue/TCameraMenu.h"
#include "core/Exception.h"

namespace {

QString g_executablePath;
QString g_camsFolderOverride;

// A title names a file inside the cams folder, never a path.
bool IsPlainFileName(const QString& baseName)
{
    return !baseName.contains(u'/') && !baseName.contains(QChar(u'\0'));
}

void ShowWriteError(QWidget* parent)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                    QStringLiteral("On error accurred writing the datafile. Operation aborted"),
                    QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

void SetExecutablePath(const QString& path)
{
    g_executablePath = path;
}

QString ExecutablePath()
{
    return g_executablePath;
}

void SetCamsFolderOverride(const QString& folder)
{
    g_camsFolderOverride = folder;
}

QString CamsFolder()
{
    if (!g_camsFolderOverride.isEmpty()) {
        QString folder = QFileInfo(g_camsFolderOverride).absoluteFilePath();
        if (!folder.endsWith(u'/'))
            folder += u'/';
        return folder;
    }
    QString folder = QFileInfo(g_executablePath).absolutePath();
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder + QStringLiteral("cams/");
}

QString CameraFileName(const TCamera& camera)
{
    return CamsFolder() + TrimRight(camera.CameraTitle.text()) + QStringLiteral(".ovc");
}

bool SaveCamera(const TCamera& camera, QWidget* dialogParent)
{
    const QString fileName = CameraFileName(camera);
    if (!IsPlainFileName(TrimRight(camera.CameraTitle.text())))
        throw EStreamError::cannotCreate(fileName);

    // Like creating over it: a folder or a write-protected file of that name refuses.
    const QFileInfo existing(fileName);
    if (existing.isDir() || (existing.exists() && !existing.isWritable()))
        throw EStreamError::cannotCreate(fileName);

    // The pattern does not end in ".ovc", so a left-over never shows as a camera.
    QTemporaryFile temp(CamsFolder() + QStringLiteral(".orlumen-XXXXXX.tmp"));
    if (!temp.open())
        throw EStreamError::cannotCreate(fileName);
    temp.setPermissions(existing.exists() ? existing.permissions()
                                          : QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther);

    QByteArray bytes(kCameraSignature, kCameraSignatureSize);
    bytes += camera.toBytes();
    const bool written =
        temp.write(bytes) == bytes.size() && temp.flush() && ::fsync(temp.handle()) == 0;
    temp.close();
    if (!written || temp.error() != QFileDevice::NoError) {
        ShowWriteError(dialogParent);
        return false;
    }

    // rename() replaces the old file in one step, and a link of that name
    // itself rather than whatever it points to.
    if (std::rename(QFile::encodeName(temp.fileName()).constData(),
                    QFile::encodeName(fileName).constData()) != 0)
        throw EStreamError::cannotCreate(fileName);
    temp.setAutoRemove(false);
    return true;
}

void LoadCamera(const QString& fileName, TCamera& out)
{
    out = TCamera{};
    const QString path = CamsFolder() + fileName;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EStreamError::cannotOpen(path);

    const QByteArray head = file.read(kCameraSignatureSize);
    if (head != QByteArray(kCameraSignature, kCameraSignatureSize))
        return;
    const QByteArray record = file.read(TCamera::RecordSize);
    if (record.size() != TCamera::RecordSize)
        throw EStreamError::readError();
    out = TCamera::fromBytes(record.constData());
}

bool DeleteCameraFile(const TCamera& camera)
{
    if (!IsPlainFileName(TrimRight(camera.CameraTitle.text())))
        return false;
    const QString fileName = CameraFileName(camera);
    if (QFileInfo(fileName).isDir())
        return false;
    return QFile::remove(fileName);
}

void LoadAllCameras(TCameraMenu& menu)
{
    // QDirIterator yields the system's order; QDir's listings would sort it.
    QDirIterator entries(CamsFolder(), {QStringLiteral("*.ovc")},
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    TCamera record;
    while (entries.hasNext()) {
        entries.next();
        LoadCamera(entries.fileName(), record);
        menu.AddCameraItem(record);
    }
}
