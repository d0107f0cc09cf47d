/*
 * Walks the history tree through open directory descriptors, each level opened relative to its
 * parent, so a folder renamed during the walk does not divert the later steps. The camera scan
 * goes from key folder to day folders to files, cleaning up as it passes, while the key listing
 * reads the top level only. A folder that cannot be opened counts as empty, and no error is
 * reported.
 */
#include "history/HistoryScan.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include "history/HistoryPaths.h"

namespace {

constexpr qint64 kBlock = 4096;

struct DirCloser
{
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a folder, without following a symbolic link in its last part unless
// asked to.
DirHandle OpenFolder(int parent, const char* name, bool followLink = false)
{
    const int fd =
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and closedir() releases both; only a failed
    // fdopendir() leaves it to be closed here.
    DIR* dir = ::fdopendir(fd);
    if (!dir)
        ::close(fd);
    return DirHandle(dir);
}

bool Stopped(const std::atomic<bool>* stop)
{
    // Relaxed order is enough because the flag guards no other data; a null pointer means the scan
    // cannot be stopped.
    return stop && stop->load(std::memory_order_relaxed);
}

} // namespace

qint64 DiskUse(qint64 bytes)
{
    // Rounds up to whole blocks: 4096 bytes stay 4096, 4097 become 8192, and an empty file still
    // counts as one block.
    return (std::max<qint64>(bytes, 1) + kBlock - 1) / kBlock * kBlock;
}

std::vector<TKeptPicture> ScanCameraHistory(const QString& folder, const QString& key,
                                            const std::atomic<bool>* stop)
{
    std::vector<TKeptPicture> pictures;
    if (!IsUsableHistoryKey(key))
        return pictures;
    const DirHandle root = OpenFolder(AT_FDCWD, QFile::encodeName(folder).constData());
    if (!root)
        return pictures;
    // A camera's folder may be a link to one elsewhere (another disk): the
    // store writes and prunes through it as well. Its day folders and
    // pictures are never links.
    const DirHandle camera =
        OpenFolder(::dirfd(root.get()), QFile::encodeName(key).constData(), true);
    if (!camera)
        return pictures;
    while (const dirent* dayEntry = ::readdir(camera.get())) {
        const QString dayName = QFile::decodeName(dayEntry->d_name);
        if (!DayStart(dayName) || Stopped(stop))
            continue;
        const DirHandle day = OpenFolder(::dirfd(camera.get()), dayEntry->d_name);
        if (!day)
            continue;
        const int dayFd = ::dirfd(day.get());
        while (const dirent* entry = ::readdir(day.get())) {
            if (Stopped(stop))
                break;
            // The array's size includes its terminating NUL, hence the minus one: nine characters
            // are compared.
            if (std::strncmp(entry->d_name, kPartialPrefix, sizeof kPartialPrefix - 1) == 0) {
                ::unlinkat(dayFd, entry->d_name, 0);
                continue;
            }
            const std::optional<qint64> time =
                PictureTime(dayName, QString::fromLatin1(entry->d_name));
            if (!time)
                continue;
            struct stat status
            {
            };
            // Without following links, a symbolic link reports its own type and so fails the
            // regular-file test.
            if (::fstatat(dayFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode))
                continue;
            pictures.push_back({*time, DiskUse(status.st_size)});
        }
    }
    // readdir() gives no useful order, so sorting comes last; a stopped scan's partial result is
    // sorted too.
    std::sort(pictures.begin(), pictures.end());
    return pictures;
}

QStringList HistoryKeys(const QString& folder)
{
    QStringList keys;
    const DirHandle root = OpenFolder(AT_FDCWD, QFile::encodeName(folder).constData());
    if (!root)
        return keys;
    while (const dirent* entry = ::readdir(root.get())) {
        const QString key = QFile::decodeName(entry->d_name);
        struct stat status
        {
        };
        // Here links are followed, so a camera folder linked from elsewhere is listed, just as the
        // scan accepts it.
        if (IsUsableHistoryKey(key) &&
            ::fstatat(::dirfd(root.get()), entry->d_name, &status, 0) == 0 &&
            S_ISDIR(status.st_mode))
            keys.append(key);
    }
    return keys;
}
