#include "history/THistoryWorker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHashFunctions>

#include "history/HistoryPaths.h"
#include "history/THistoryReports.h"

namespace {

// A file bigger than this is not read back to compare with a new picture.
constexpr qint64 kMaxCompareBytes = 64 * 1024 * 1024;

QByteArray Local(const QString& path)
{
    return QFile::encodeName(path);
}

QString ErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Tells a picture from the last one kept. Equal fingerprints are confirmed by
// comparing the file, so a few bytes of every stretch of the picture do: two
// pictures of a camera differ all through their compressed data, and hashing
// every byte of each picture cost the keeping as much again as writing it.
size_t HashOf(const QByteArray& bytes)
{
    constexpr qsizetype kStretch = 4096;
    constexpr qsizetype kTaken = 64;
    const qsizetype size = bytes.size();
    if (size <= 4 * kStretch)
        return qHashBits(bytes.constData(), size_t(size));
    size_t hash = qHash(size);
    for (qsizetype at = 0; at < size; at += kStretch)
        hash = qHashBits(bytes.constData() + at, size_t(std::min(kTaken, size - at)), hash);
    return qHashBits(bytes.constData() + size - kTaken, size_t(kTaken), hash);
}

QByteArray ReadSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxCompareBytes)
        return {};
    return file.readAll();
}

} // namespace

THistoryWorker::THistoryWorker(THistoryReports& reports, QString folder, QString lockFile,
                               THistoryLimits limits, THistoryClock clock,
                               TDiskSpaceProbe diskSpace)
    : m_reports(reports), m_folder(std::move(folder)), m_lockFile(std::move(lockFile)),
      m_limits(limits), m_clock(std::move(clock)), m_diskSpace(std::move(diskSpace))
{
}

THistoryWorker::~THistoryWorker()
{
    ReleaseLock();
}

bool THistoryWorker::TakeLock()
{
    if (m_lockFd >= 0)
        return true;
    // The kernel lets go of a lock when its holder ends, however it ends: a
    // lock file left behind by a program that is gone holds nobody out.
    QString error;
    MakeFolder(m_lockFile.left(m_lockFile.lastIndexOf(u'/')), &error);
    const int fd =
        ::open(Local(m_lockFile).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // The number in it is only for the other program's message: a failure to
    // write it changes nothing.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0) [[maybe_unused]]
        const ssize_t written = ::write(fd, pid.constData(), size_t(pid.size()));
    m_lockFd = fd;
    if (m_loadedWithoutLock)
        LoadAll(); // the other program kept and pruned meanwhile
    return true;
}

void THistoryWorker::ReleaseLock()
{
    if (m_lockFd < 0)
        return;
    ::close(m_lockFd);
    m_lockFd = -1;
}

QString THistoryWorker::LockedMessage() const
{
    const QString holder = QString::fromLatin1(ReadSmallFile(m_lockFile).trimmed());
    return QStringLiteral("Pictures are not kept for looking back while another copy of the "
                          "program%1 keeps them in %2.")
        .arg(holder.isEmpty() ? QString() : QStringLiteral(" (process %1)").arg(holder),
             QDir::toNativeSeparators(m_folder));
}

bool THistoryWorker::RetryDue()
{
    const qint64 now = m_clock();
    return now - m_lastTry >= kKeepRetryMsecs || now < m_lastTry;
}

QString THistoryWorker::PathOf(const QString& key, qint64 utcMsecs) const
{
    return PicturePath(m_folder, key, utcMsecs);
}

void THistoryWorker::LoadAll()
{
    m_cameras.clear();
    m_totalBytes = 0;
    ForgetOldest();
    m_loadedWithoutLock = m_lockFd < 0;
    const QStringList keys = HistoryKeys(m_folder);
    for (const QString& key : keys) {
        if (Quitting())
            return;
        const std::vector<TKeptPicture> found = ScanCameraHistory(m_folder, key, &m_quit);
        Camera& camera = m_cameras[key];
        for (const TKeptPicture& picture : found) {
            camera.Pictures.push_back(picture);
            m_totalBytes += picture.DiskBytes;
        }
    }
}

TPictureTimes THistoryWorker::Times(const QString& key)
{
    if (m_lockFd < 0 && IsUsableHistoryKey(key)) {
        // Another program may be keeping: what is on disk now is the answer.
        Camera& camera = m_cameras[key];
        for (const TKeptPicture& picture : camera.Pictures)
            m_totalBytes -= picture.DiskBytes;
        camera.Pictures.clear();
        ForgetOldest();
        for (const TKeptPicture& picture : ScanCameraHistory(m_folder, key, &m_quit)) {
            camera.Pictures.push_back(picture);
            m_totalBytes += picture.DiskBytes;
        }
    }
    TPictureTimes times;
    const auto found = m_cameras.find(key);
    if (found == m_cameras.end())
        return times;
    times.reserve(qsizetype(found->second.Pictures.size()));
    for (const TKeptPicture& picture : found->second.Pictures)
        times.append(picture.Time);
    return times;
}

// Compares the cheapest thing first: the size, then the hash, then the bytes on disk. A picture
// whose file is gone or over the compare limit counts as different.
bool THistoryWorker::SameAsLastKept(const QString& key, Camera& camera, const QByteArray& jpeg)
{
    // After a start the newest kept file stands for the last kept picture.
    if (!camera.LastKeptLooked) {
        // Set before the file is read, so an unreadable file is not tried again for each new
        // picture.
        camera.LastKeptLooked = true;
        if (!camera.Pictures.empty()) {
            const qint64 newest = camera.Pictures.back().Time;
            const QByteArray kept = ReadSmallFile(PathOf(key, newest));
            if (!kept.isEmpty())
                camera.LastKept = Fingerprint{newest, kept.size(), HashOf(kept)};
        }
    }
    if (!camera.LastKept || camera.LastKept->Size != jpeg.size() ||
        camera.LastKept->Hash != HashOf(jpeg))
        return false;
    // Equal fingerprints: the file decides. A pruned file no longer counts.
    return ReadSmallFile(PathOf(key, camera.LastKept->Time)) == jpeg;
}

void THistoryWorker::Write(const QString& key, const QByteArray& jpeg, qint64 utcMsecs)
{
    if (!m_limits.Keep || (m_stopped && !RetryDue()))
        return;
    if (!TakeLock()) {
        StopKeeping(LockedMessage());
        return;
    }
    if (SameAsLastKept(key, m_cameras[key], jpeg))
        return;
    const qint64 use = DiskUse(jpeg.size());
    if (use > m_limits.MaxDiskBytes)
        return;

    PruneAged();
    PruneToDisk(use);
    const bool room = MakeRoomOnDisk(use);
    PostRemovals();
    if (!room) {
        StopKeeping(QStringLiteral("Pictures are no longer kept for looking back: less than "
                                   "%1 % of the disk holding %2 is free.")
                        .arg(m_limits.MinFreePercent)
                        .arg(QDir::toNativeSeparators(m_folder)));
        return;
    }

    Camera& camera = m_cameras[key];
    // A second picture within the same millisecond goes a millisecond later.
    qint64 time = utcMsecs;
    const auto byTime = [](const TKeptPicture& picture, qint64 t) { return picture.Time < t; };
    auto at = std::lower_bound(camera.Pictures.begin(), camera.Pictures.end(), time, byTime);
    while (at != camera.Pictures.end() && at->Time == time) {
        ++time;
        ++at;
    }

    const QString path = PathOf(key, time);
    const QString dayFolder = path.left(path.lastIndexOf(u'/'));
    // The day's folder is made when the first picture finds it missing.
    QString error;
    int failure = WriteFile(path, jpeg);
    if (failure == ENOENT && MakeFolder(dayFolder, &error))
        failure = WriteFile(path, jpeg);
    if (failure != 0 && error.isEmpty())
        error = ErrorText(failure);
    if (!error.isEmpty()) {
        StopKeeping(
            QStringLiteral("Pictures are no longer kept for looking back: cannot write to %1: %2.")
                .arg(QDir::toNativeSeparators(dayFolder), error));
        return;
    }
    const bool newOldest = at == camera.Pictures.begin();
    if (newOldest && m_oldestKnown && !camera.Pictures.empty())
        m_oldest.erase({camera.Pictures.front().Time, key});
    camera.Pictures.insert(at, {time, use});
    if (newOldest && m_oldestKnown)
        m_oldest.emplace(time, key);
    m_totalBytes += use;
    m_noneBefore = std::min(m_noneBefore, time);
    camera.LastKept = Fingerprint{time, jpeg.size(), HashOf(jpeg)};
    camera.LastKeptLooked = true;
    m_reports.OnKept(key, time);
    if (std::exchange(m_stopped, false))
        m_reports.OnResumed(m_generation);
}

// Goes from the root down: for /a/b it tries /a, then /a/b. EEXIST is the normal answer for a part
// that is there already.
bool THistoryWorker::MakeFolder(const QString& path, QString* error)
{
    // Each missing part is made private (700); existing parts stay as they are.
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    QString sofar = path.startsWith(u'/') ? QStringLiteral("/") : QString();
    for (const QString& part : parts) {
        sofar += part;
        if (::mkdir(Local(sofar).constData(), 0700) != 0 && errno != EEXIST) {
            *error = ErrorText(errno);
            return false;
        }
        sofar += u'/';
    }
    return true;
}

int THistoryWorker::WriteFile(const QString& path, const QByteArray& bytes)
{
    // Written under a temporary name and renamed when complete, so a crash
    // never leaves half a picture under a picture's name.
    const qsizetype slash = path.lastIndexOf(u'/');
    const QByteArray temporary =
        Local(path.left(slash + 1) + QLatin1String(kPartialPrefix) + path.mid(slash + 1));
    // The temporary file lies in the target folder, as rename cannot cross file systems. O_TRUNC
    // clears what a broken-off write left behind, and O_NOFOLLOW refuses a symbolic link in its
    // place.
    const int fd =
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    int failure = 0;
    // A write may take fewer bytes than asked: of 10000 with 4096 taken, 5904 are left for the
    // next round. An interrupted call matches no branch and is tried again, while a result of 0
    // becomes EIO so that the loop cannot spin without progress.
    while (left > 0 && failure == 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written > 0) {
            data += written;
            left -= written;
        } else if (written < 0 && errno != EINTR) {
            failure = errno;
        } else if (written == 0) {
            failure = EIO;
        }
    }
    // Some file systems report a failed write only on close, so its result counts too, unless an
    // earlier error is already known.
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && ::rename(temporary.constData(), Local(path).constData()) != 0)
        failure = errno;
    if (failure != 0)
        ::unlink(temporary.constData());
    return failure;
}

void THistoryWorker::StopKeeping(const QString& message)
{
    m_lastTry = m_clock();
    if (!std::exchange(m_stopped, true))
        m_reports.OnStopped(m_generation, message);
}

void THistoryWorker::SetLimits(const THistoryLimits& limits, int generation)
{
    m_limits = limits;
    m_generation = generation;
    m_stopped = false;
    if (!limits.Keep) {
        // Nothing is pruned while keeping is off, and another program may keep.
        ReleaseLock();
        return;
    }
    if (!TakeLock()) {
        StopKeeping(LockedMessage());
        return;
    }
    Prune();
}

void THistoryWorker::Prune()
{
    if (!m_limits.Keep || m_stopped || !TakeLock())
        return;
    PruneAged();
    PruneToDisk(0);
    MakeRoomOnDisk(0);
    PostRemovals();
}

void THistoryWorker::RemoveFirst(const QString& key)
{
    Camera& camera = m_cameras[key];
    const TKeptPicture picture = camera.Pictures.front();
    camera.Pictures.pop_front();
    if (m_oldestKnown) {
        m_oldest.erase({picture.Time, key});
        if (!camera.Pictures.empty())
            m_oldest.emplace(camera.Pictures.front().Time, key);
    }
    const QString path = PathOf(key, picture.Time);
    ::unlink(Local(path).constData());
    m_totalBytes -= picture.DiskBytes;
    m_removedThrough[key] = picture.Time;
    // An emptied day and camera folder go too; one holding anything else stays.
    const bool lastOfDay = camera.Pictures.empty() || DayFolderName(camera.Pictures.front().Time) !=
                                                          DayFolderName(picture.Time);
    if (lastOfDay) {
        ::rmdir(Local(path.left(path.lastIndexOf(u'/'))).constData());
        if (camera.Pictures.empty())
            ::rmdir(Local(m_folder + key).constData());
    }
}

bool THistoryWorker::RemoveOldest()
{
    if (!m_oldestKnown) {
        m_oldest.clear();
        for (const auto& [key, camera] : m_cameras) {
            if (!camera.Pictures.empty())
                m_oldest.emplace(camera.Pictures.front().Time, key);
        }
        m_oldestKnown = true;
    }
    if (m_oldest.empty())
        return false;
    // A copy: removing the picture replaces the entry.
    const QString key = m_oldest.begin()->second;
    RemoveFirst(key);
    return true;
}

void THistoryWorker::ForgetOldest()
{
    m_noneBefore = kUnknownOldest;
    m_oldestKnown = false;
    m_oldest.clear();
}

void THistoryWorker::PruneAged()
{
    const qint64 cutoff = m_clock() - m_limits.MaxAgeMsecs;
    if (cutoff <= m_noneBefore)
        return;
    qint64 oldest = std::numeric_limits<qint64>::max();
    for (auto& [key, camera] : m_cameras) {
        while (!camera.Pictures.empty() && camera.Pictures.front().Time < cutoff && !Quitting())
            RemoveFirst(key);
        if (!camera.Pictures.empty())
            oldest = std::min(oldest, camera.Pictures.front().Time);
    }
    m_noneBefore = Quitting() ? kUnknownOldest : oldest;
}

void THistoryWorker::PruneToDisk(qint64 incoming)
{
    // With 900 bytes kept, 200 coming in and a limit of 1000, removing an oldest picture of 150 is
    // enough, as 750 + 200 is 950.
    while (m_totalBytes + incoming > m_limits.MaxDiskBytes && !Quitting() && RemoveOldest()) {
    }
}

bool THistoryWorker::MakeRoomOnDisk(qint64 incoming)
{
    // Re-measured after each batch: the disk is shared with everything else.
    for (int round = 0; round < 100 && !Quitting(); ++round) {
        const TDiskSpace space = m_diskSpace(m_folder);
        if (space.Total <= 0 || space.Available < 0)
            return true;
        qint64 deficit = space.Total / 100 * m_limits.MinFreePercent + incoming - space.Available;
        if (deficit <= 0)
            return true;
        // What others fill cannot be made up for by forgetting pictures.
        if (deficit > m_totalBytes)
            return false;
        const qint64 before = m_totalBytes;
        while (before - m_totalBytes < deficit && RemoveOldest()) {
        }
        if (m_totalBytes == before)
            return false;
    }
    return false;
}

void THistoryWorker::PostRemovals()
{
    for (const auto& [key, through] : m_removedThrough) {
        m_reports.OnRemoved(key, through);
    }
    m_removedThrough.clear();
}

void THistoryWorker::Rename(const QString& oldKey, const QString& newKey)
{
    if (oldKey == newKey)
        return;
    MoveHistory(oldKey, newKey);
    // With keeping off the lock is held only for the move.
    if (!m_limits.Keep)
        ReleaseLock();
}

void THistoryWorker::MoveHistory(const QString& oldKey, const QString& newKey)
{
    const QString oldFolder = m_folder + oldKey;
    const QString newFolder = m_folder + newKey;
    const auto failed = [&](const QString& error) {
        const QString message =
            QStringLiteral("The pictures kept of \"%1\" could not move to \"%2\": %3.")
                .arg(oldKey, newKey, error);
        m_reports.OnRenameFailed(message);
    };
    if (!TakeLock()) {
        failed(QStringLiteral("another copy of the program keeps them"));
        return;
    }
    struct stat status
    {
    };
    // A camera folder that is a link to one elsewhere moves as the link.
    if (::stat(Local(oldFolder).constData(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        // Nothing kept yet: the camera simply goes on under its new key.
        m_reports.OnRenamed(oldKey, newKey);
        return;
    }
    // Pictures moved may get new times.
    ForgetOldest();
    Camera moving = std::move(m_cameras[oldKey]);
    m_cameras.erase(oldKey);
    Camera& target = m_cameras[newKey];
    if (::lstat(Local(newFolder).constData(), &status) != 0) {
        if (::rename(Local(oldFolder).constData(), Local(newFolder).constData()) != 0) {
            failed(ErrorText(errno));
            m_cameras[oldKey] = std::move(moving);
            return;
        }
        target = std::move(moving);
    } else {
        // Both have pictures: they are moved one by one beside the others.
        const auto byTime = [](const TKeptPicture& picture, qint64 t) { return picture.Time < t; };
        while (!moving.Pictures.empty()) {
            TKeptPicture picture = moving.Pictures.front();
            const QString from = PathOf(oldKey, picture.Time);
            auto at = std::lower_bound(target.Pictures.begin(), target.Pictures.end(), picture.Time,
                                       byTime);
            while (at != target.Pictures.end() && at->Time == picture.Time) {
                ++picture.Time;
                ++at;
            }
            const QString to = PathOf(newKey, picture.Time);
            QString error;
            if (MakeFolder(to.left(to.lastIndexOf(u'/')), &error) &&
                ::rename(Local(from).constData(), Local(to).constData()) != 0)
                error = ErrorText(errno);
            if (!error.isEmpty()) {
                failed(error);
                break;
            }
            ::rmdir(Local(from.left(from.lastIndexOf(u'/'))).constData());
            target.Pictures.insert(at, picture);
            moving.Pictures.pop_front();
        }
        ::rmdir(Local(oldFolder).constData());
        // The renamed camera goes on from its own last picture.
        if (moving.LastKept)
            target.LastKept = moving.LastKept;
        target.LastKeptLooked = target.LastKeptLooked || moving.LastKeptLooked;
        if (!moving.Pictures.empty()) {
            moving.LastKept.reset();
            m_cameras[oldKey] = std::move(moving);
        }
    }
    m_reports.OnRenamed(oldKey, newKey);
}
