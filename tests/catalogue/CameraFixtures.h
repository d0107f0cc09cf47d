#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "catalogue/Camera.h"

// A camera with every field filled, its addresses derived from the title.
inline TCamera MakeCamera(const QString& title, const QString& group = QStringLiteral("Europe"),
                          qint32 rate = 30)
{
    TCamera camera;
    camera.CameraTitle.setText(title);
    camera.ImageAddress.setText(QStringLiteral("http://cam.example/") + title + ".jpg");
    camera.HomepageAddress.setText(QStringLiteral("http://example.org/"));
    camera.GroupName.setText(group);
    camera.RefreshRate = rate;
    return camera;
}

// A file's bytes, or nothing when it cannot be read.
inline QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
