#include "catalogue/CameraFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include "catalogue/CameraRecord.h"

namespace {

QString InFolder(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// A name inside the cams folder, never a path.
bool IsPlainFileName(const QString& name)
{
    return !name.contains(u'/') && !name.contains(QChar(u'\0'));
}

// Creates the folder and its missing parents, each for the owner only.
bool MakePrivateFolder(const QString& folder)
{
    const QString path = QDir::cleanPath(folder);
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).path();
    if (parent != path && !MakePrivateFolder(parent))
        return false;
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0)
        return errno == EEXIST && QFileInfo(path).isDir();
    // The umask may take more away, never less; 700 whatever it says.
    return ::chmod(name.constData(), 0700) == 0;
}

// Reads up to size bytes; fewer only at the end of the file.
qsizetype ReadUpTo(int fd, char* into, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, into + done, size_t(size - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 && done == 0 ? -1 : done;
        done += got;
    }
    return done;
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace

QString CameraBaseName(const TCamera& camera)
{
    return TrimRight(RecordText(camera.CameraTitle)) + QStringLiteral(".ovc");
}

QString CameraFileName(const QString& camsFolder, const TCamera& camera)
{
    return InFolder(camsFolder, CameraBaseName(camera));
}

QString SaveCamera(const QString& camsFolder, const TCamera& camera)
{
    return WriteCameraFile(camsFolder, CameraBaseName(camera), camera, true);
}

QString WriteCameraFile(const QString& camsFolder, const QString& baseName, const TCamera& camera,
                        bool mayReplace)
{
    const QString fileName = InFolder(camsFolder, baseName);
    if (!IsPlainFileName(baseName) || baseName == u"." || baseName == u"..")
        throw EStreamError::cannotCreate(fileName);
    if (!MakePrivateFolder(camsFolder))
        throw EStreamError::cannotCreate(fileName);

    // Like creating over it: a folder or a write-protected file of that name refuses.
    const QFileInfo existing(fileName);
    if (existing.isDir() || (existing.exists() && !existing.isWritable()))
        throw EStreamError::cannotCreate(fileName);
    if (!mayReplace && CameraFileExists(camsFolder, baseName))
        throw EStreamError::cannotCreate(fileName);

    // The pattern does not end in ".ovc", so a left-over never shows as a
    // camera. Camera files may hold passwords in their addresses: the file is
    // the owner's alone, also when it replaces a more open one.
    QTemporaryFile temp(InFolder(camsFolder, QStringLiteral(".orlumen-XXXXXX.tmp")));
    if (!temp.open() || !temp.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
        throw EStreamError::cannotCreate(fileName);

    QByteArray bytes(kCameraSignature, kCameraSignatureSize);
    bytes += TCameraRecord::FromCamera(camera).toBytes();
    bytes += TCameraExtension::ToBytes(camera);
    const bool written =
        temp.write(bytes) == bytes.size() && temp.flush() && ::fsync(temp.handle()) == 0;
    temp.close();
    if (!written || temp.error() != QFileDevice::NoError)
        throw ECameraWriteError(fileName);

    // rename() replaces the old file in one step, and a link of that name
    // itself rather than whatever it points to; a file that must stay is
    // kept by RENAME_NOREPLACE, or where the file system lacks it by link(),
    // which never replaces either.
    const QByteArray from = QFile::encodeName(temp.fileName());
    const QByteArray to = QFile::encodeName(fileName);
    bool moved = false;
    if (mayReplace) {
        moved = std::rename(from.constData(), to.constData()) == 0;
    } else if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(),
                           RENAME_NOREPLACE) == 0) {
        moved = true;
    } else if (errno == EINVAL || errno == ENOSYS) {
        moved = ::link(from.constData(), to.constData()) == 0;
        if (!moved)
            throw EStreamError::cannotCreate(fileName);
        return baseName; // temp goes with its object; the link holds the file
    }
    if (!moved)
        throw EStreamError::cannotCreate(fileName);
    temp.setAutoRemove(false);
    return baseName;
}

bool CameraFileExists(const QString& camsFolder, const QString& baseName)
{
    struct stat status
    {
    };
    return IsPlainFileName(baseName) &&
           ::lstat(QFile::encodeName(InFolder(camsFolder, baseName)).constData(), &status) == 0;
}

bool SameCameraFile(const QString& camsFolder, const QString& a, const QString& b)
{
    if (a == b)
        return true;
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    return ::stat(QFile::encodeName(InFolder(camsFolder, a)).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(InFolder(camsFolder, b)).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

TCameraExtensionRead LoadCamera(const QString& camsFolder, const QString& fileName, TCamera& out)
{
    out = TCamera{};
    const QString path = InFolder(camsFolder, fileName);
    // Non-blocking, so a pipe or device named like a camera file cannot hang
    // the open; anything but a regular file is then refused like a folder.
    const FileDescriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw EStreamError::cannotOpen(path);

    char head[kCameraSignatureSize];
    const qsizetype headSize = ReadUpTo(file.get(), head, kCameraSignatureSize);
    if (headSize < 0)
        throw EStreamError::readError();
    if (headSize != kCameraSignatureSize ||
        std::memcmp(head, kCameraSignature, kCameraSignatureSize) != 0)
        return TCameraExtensionRead::None;
    char record[TCameraRecord::RecordSize];
    if (ReadUpTo(file.get(), record, TCameraRecord::RecordSize) != TCameraRecord::RecordSize)
        throw EStreamError::readError();
    TCamera camera = TCameraRecord::fromBytes(record).ToCamera();
    // One byte more than an extension may hold tells one that is too long.
    QByteArray rest(TCameraExtension::MaxSize + 1, Qt::Uninitialized);
    const qsizetype restSize = ReadUpTo(file.get(), rest.data(), rest.size());
    // The record is whole; a failing read after it costs only the extras.
    rest.resize(std::max<qsizetype>(restSize, 0));
    const TCameraExtensionRead read = TCameraExtension::FromBytes(rest, camera);
    out = camera;
    return restSize < 0 ? TCameraExtensionRead::Refused : read;
}

bool DeleteCameraFile(const QString& camsFolder, const QString& fileName)
{
    if (fileName.isEmpty() || !IsPlainFileName(fileName) || fileName == u"." || fileName == u"..")
        return false;
    const QString path = InFolder(camsFolder, fileName);
    if (QFileInfo(path).isDir())
        return false;
    return QFile::remove(path);
}

QStringList ListCameraFiles(const QString& camsFolder)
{
    QStringList names;
    QDirIterator entries(camsFolder, {QStringLiteral("*.ovc")},
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        entries.next();
        names.append(entries.fileName());
    }
    // The order readdir gives depends on the file system and its history.
    // The folders the camera files came from listed them by their names in
    // upper case (so "_" comes after the letters); names alike but for
    // their case keep one order by their exact text.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        const int folded = a.toUpper().compare(b.toUpper());
        return folded != 0 ? folded < 0 : a < b;
    });
    return names;
}

TLoadedCameras LoadAllCameras(const QString& camsFolder)
{
    TLoadedCameras loaded;
    TCamera record;
    try {
        for (const QString& name : ListCameraFiles(camsFolder)) {
            LoadCamera(camsFolder, name, record);
            loaded.Cameras.append({record, name});
        }
    } catch (const EStreamError&) {
        loaded.Failure = std::current_exception();
    }
    return loaded;
}
