#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"

class QAction;
class QMenu;

// The catalogue in memory: the "&Web-cams" menu holds one submenu per group,
// each holding one item per camera. Every camera item owns a copy of its record
// and knows the file it came from.
class TCameraMenu : public QObject
{
    Q_OBJECT

public:
    // The tag of a group submenu, read by the window's picture rule.
    static constexpr int GroupTag = 7;

    explicit TCameraMenu(QMenu* webcams, QObject* parent = nullptr);

    // Appends an item to the group whose name matches (A to Z ignoring case),
    // creating the group at the end when there is none. fileName is the bare
    // name of the camera's file in the cams folder.
    void AddCameraItem(TCamera camera, QString fileName = QString());
    // Adds the cameras in order, with one Changed at the end.
    void AddCameraItems(const QList<TCameraEntry>& cameras);
    // Removes, from every group, the first item whose right-trimmed title
    // equals the record's. Emptied groups stay.
    void RemoveCameraItem(TCamera camera);

    QList<QMenu*> GroupMenus() const;
    QStringList GroupCaptions() const;
    // The first item of the first group; throws EMenuError when there is none.
    QAction* FirstCameraItem() const;
    static TCamera RecordOf(const QAction* item);
    // The bare name of the item's camera file; empty for no item.
    static QString FileOf(const QAction* item);

Q_SIGNALS:
    void CameraChosen(QAction* item);
    void Changed();

private:
    void AddItem(const TCameraEntry& entry);

    QPointer<QMenu> m_webcams;
};
