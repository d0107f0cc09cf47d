#pragma once

#include <QAction>
#include <QByteArray>
#include <QMenu>
#include <QString>
#include <QStringList>

#include "catalogue/Camera.h"
#include "catalogue/CameraRecord.h"
#include "catalogue/TCameraMenu.h"
#include "catalogue/TCatalogue.h"
#include "tests/support/Files.h"

// A camera with every field filled, its addresses derived from the title.
inline TCamera MakeCamera(const QString& title, const QString& group = QStringLiteral("Europe"),
                          qint32 rate = 30)
{
    TCamera camera;
    camera.CameraTitle = RecordText(title);
    camera.ImageAddress = RecordText(QStringLiteral("http://cam.example/") + title + ".jpg");
    camera.HomepageAddress = RecordText(QStringLiteral("http://example.org/"));
    camera.GroupName = RecordText(group);
    camera.RefreshRate = rate;
    return camera;
}

// The same, its picture at address (a loopback server's, say).
inline TCamera MakeCameraAt(const QString& title, const QString& address,
                            const QString& group = QStringLiteral("Europe"), qint32 rate = 30)
{
    TCamera camera = MakeCamera(title, group, rate);
    camera.ImageAddress = RecordText(address);
    return camera;
}

// The 808 bytes a camera file holds for the camera.
inline QByteArray RecordBytes(const TCamera& camera)
{
    return TCameraRecord::FromCamera(camera).toBytes();
}

// The catalogue with its menu, as the window has them.
struct CatalogueWithMenu
{
    QMenu Webcams;
    TCatalogue Cameras;
    TCameraMenu Menu{&Webcams, Cameras};
};

// A camera record written field by field, independently of TCameraRecord,
// as a program on another system would write it: four texts of a length byte
// and 200 characters, then the rate, little-endian.
inline QByteArray CameraRecordBytes(const QByteArray& title, const QByteArray& image,
                                    const QByteArray& home, const QByteArray& group, qint32 rate)
{
    QByteArray bytes;
    for (const QByteArray& text : {title, image, home, group}) {
        bytes += char(text.size());
        bytes += text;
        bytes += QByteArray(200 - text.size(), '\0');
    }
    const quint32 r = quint32(rate);
    for (int shift = 0; shift < 32; shift += 8)
        bytes += char((r >> shift) & 0xFF);
    return bytes;
}

// A whole camera file: the signature, then one record.
inline QByteArray CameraFileBytes(const QByteArray& title, const QByteArray& image,
                                  const QByteArray& home = {}, const QByteArray& group = "Europe",
                                  qint32 rate = 30)
{
    return QByteArray("Velmorak Webcams") + CameraRecordBytes(title, image, home, group, rate);
}

// "Group:Title" of every item of the menu, empty groups as "Group:".
inline QStringList MenuContents(const TCameraMenu& menu)
{
    QStringList contents;
    for (const QMenu* group : menu.GroupMenus()) {
        if (group->actions().isEmpty())
            contents << group->title() + ":";
        for (const QAction* item : group->actions())
            contents << group->title() + ":" + item->text();
    }
    return contents;
}
