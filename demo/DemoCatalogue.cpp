#include "demo/DemoCatalogue.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"
#include "core/Exception.h"

namespace {

struct DemoCamera
{
    const char* title;
    qint32 refreshRate;
};

constexpr DemoCamera kDemoCameras[] = {{"Demo clock", 5}, {"Demo clock (slow)", 30}};

QString pictureAddress(quint16 port)
{
    return QStringLiteral("http://127.0.0.1:%1/clock.jpg").arg(port);
}

QString homepageAddress(quint16 port)
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port);
}

// Only addresses of a demo server are ours to rewrite; one the user has
// pointed elsewhere stays.
const QRegularExpression kOurPicture(QStringLiteral(R"(^http://127\.0\.0\.1:\d{1,5}/clock\.jpg$)"));
const QRegularExpression kOurHomepage(QStringLiteral(R"(^http://127\.0\.0\.1:\d{1,5}/$)"));

void save(const QString& cams, const TCamera& camera)
{
    try {
        SaveCamera(cams, camera);
    } catch (const ECameraWriteError& error) {
        throw Exception(QStringLiteral("Cannot write %1").arg(error.FileName()));
    }
}

void updatePort(const QString& cams, const QString& title, quint16 port)
{
    const QString fileName = title + QStringLiteral(".ovc");
    TCamera camera;
    try {
        LoadCamera(cams, fileName, camera);
    } catch (const EStreamError&) {
        return; // missing, or not a file we wrote; the viewer reports it
    }
    if (camera.CameraTitle.text() != title ||
        !kOurPicture.match(camera.ImageAddress.text()).hasMatch())
        return;

    TCamera updated = camera;
    updated.ImageAddress.setText(pictureAddress(port));
    if (kOurHomepage.match(camera.HomepageAddress.text()).hasMatch())
        updated.HomepageAddress.setText(homepageAddress(port));
    if (!(updated == camera))
        save(cams, updated);
}

} // namespace

QList<TCamera> DemoCatalogue::cameras(quint16 port)
{
    QList<TCamera> list;
    for (const DemoCamera& demo : kDemoCameras) {
        TCamera camera;
        camera.CameraTitle.setText(QString::fromLatin1(demo.title));
        camera.ImageAddress.setText(pictureAddress(port));
        camera.HomepageAddress.setText(homepageAddress(port));
        camera.GroupName.setText(QString::fromLatin1(kGroup));
        camera.RefreshRate = demo.refreshRate;
        list.append(camera);
    }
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
    for (const DemoCamera& demo : kDemoCameras)
        updatePort(cams, QString::fromLatin1(demo.title), port);
}
