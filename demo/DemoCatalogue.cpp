#include "demo/DemoCatalogue.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "core/Exception.h"
#include "demo/DemoScenes.h"
#include "demo/DemoStream.h"

namespace {

struct DemoCamera
{
    const char* title;
    const char* path;
    qint32 refreshRate;
    // The first version of the demo catalogue that had this camera.
    int since;
};

constexpr DemoCamera kDemoCameras[] = {
    {"Demo clock", "/clock.jpg", 5, 1},
    {"Demo clock (slow)", "/clock.jpg", 30, 1},
    {"Demo harbour", "/harbour.jpg", 5, 2},
    {"Demo valley road", "/road.jpg", 7, 2},
    {"Demo ski lift", "/skilift.jpg", 10, 2},
    {"Demo harbour (stream)", "/harbour.m3u8", 5, 3},
    {"Demo harbour (live)", "/harbour.mjpg", 5, 4},
};

QString pictureAddress(quint16 port, const QString& path)
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
}

QString homepageAddress(quint16 port)
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port);
}

QString fileName(const DemoCamera& demo)
{
    return QString::fromLatin1(demo.title) + QStringLiteral(".ovc");
}

// Only addresses of a demo server are ours to rewrite; one the user has
// pointed elsewhere stays. The picture's path is kept: any scene the demo
// camera serves counts as ours.
const QRegularExpression
    kOurPicture(QStringLiteral(R"(^http://127\.0\.0\.1:\d{1,5}(/[a-z]+\.(?:jpg|m3u8|mjpg))$)"));

bool servedByUs(const QString& path)
{
    const QByteArray bytes = path.toLatin1();
    return FindDemoScene(bytes) || bytes == DemoStream::kPlaylistPath || bytes == "/harbour.mjpg";
}
const QRegularExpression kOurHomepage(QStringLiteral(R"(^http://127\.0\.0\.1:\d{1,5}/$)"));

void save(const QString& cams, const TCamera& camera)
{
    try {
        SaveCamera(cams, camera);
    } catch (const ECameraWriteError& error) {
        throw Exception(QStringLiteral("Cannot write %1").arg(error.FileName()));
    }
}

// The demo camera's file as a demo server left it: its title, and its picture
// on a demo server. Any other file of that name is the user's.
bool loadOurs(const QString& cams, const DemoCamera& demo, TCamera& camera, QString& path)
{
    try {
        LoadCamera(cams, fileName(demo), camera);
    } catch (const EStreamError&) {
        return false; // missing, or not a file we wrote; the viewer reports it
    }
    const QRegularExpressionMatch ours = kOurPicture.match(camera.ImageAddress);
    if (camera.CameraTitle != QLatin1String(demo.title) || !ours.hasMatch() ||
        !servedByUs(ours.captured(1)))
        return false;
    path = ours.captured(1);
    return true;
}

void updatePort(const QString& cams, const DemoCamera& demo, quint16 port)
{
    TCamera camera;
    QString path;
    if (!loadOurs(cams, demo, camera, path))
        return;
    TCamera updated = camera;
    updated.ImageAddress = RecordText(pictureAddress(port, path));
    if (kOurHomepage.match(camera.HomepageAddress).hasMatch())
        updated.HomepageAddress = RecordText(homepageAddress(port));
    if (!(updated == camera))
        save(cams, updated);
}

TCamera demoCamera(const DemoCamera& demo, quint16 port)
{
    TCamera camera;
    camera.CameraTitle = RecordText(QString::fromLatin1(demo.title));
    camera.ImageAddress = RecordText(pictureAddress(port, QString::fromLatin1(demo.path)));
    camera.HomepageAddress = RecordText(homepageAddress(port));
    camera.GroupName = RecordText(QString::fromLatin1(DemoCatalogue::kGroup));
    camera.RefreshRate = demo.refreshRate;
    return camera;
}

} // namespace

QList<TCamera> DemoCatalogue::cameras(quint16 port)
{
    QList<TCamera> list;
    for (const DemoCamera& demo : kDemoCameras)
        list.append(demoCamera(demo, port));
    return list;
}

void DemoCatalogue::ensure(const QString& camsDir, quint16 port)
{
    const QFileInfo folder(QDir::cleanPath(QDir(camsDir).absolutePath()));
    if (folder.fileName() != QStringLiteral("cams"))
        throw Exception(
            QStringLiteral("The camera folder must be named \"cams\": %1").arg(folder.filePath()));

    const QString cams = folder.filePath();
    if (!folder.exists()) {
        for (const TCamera& camera : cameras(port))
            save(cams, camera);
        return;
    }
    if (!folder.isDir())
        throw Exception(QStringLiteral("Not a folder: %1").arg(cams));
    // The newest demo camera still there as we wrote it tells which version
    // laid the folder out. Cameras that came later are added; one the user
    // deleted from that version's set stays deleted, and a folder without any
    // demo camera is the user's own.
    int version = 0;
    for (const DemoCamera& demo : kDemoCameras) {
        TCamera camera;
        QString path;
        if (loadOurs(cams, demo, camera, path))
            version = std::max(version, demo.since);
    }
    for (const DemoCamera& demo : kDemoCameras) {
        if (demo.since <= version)
            updatePort(cams, demo, port);
        else if (version > 0 && !QFileInfo::exists(cams + u'/' + fileName(demo)))
            save(cams, demoCamera(demo, port));
    }
}
