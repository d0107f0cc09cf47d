#pragma once

#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "catalogue/Camera.h"
#include "catalogue/CameraFiles.h"

// The catalogue in memory: every camera with the file it came from, in groups
// in menu order, and the current camera. The camera menu, the wall, the editor
// and the window are its views. A camera is its entry: edits, renames and
// removal go by its id, never by its title, and each is told by a signal of
// its own so that a view changes that camera only.
//
// Groups: a camera joins the group whose name matches its own (A to Z
// ignoring case); a camera of a new group opens that group at the end. A group
// keeps its place, and stays, when its cameras are gone.
class TCatalogue : public QObject
{
    Q_OBJECT
public:
    // A camera's identity for as long as it is in the catalogue; never 0.
    using TId = quint64;

    explicit TCatalogue(QObject* parent = nullptr);

    // Appends a camera to its group. fileName is the bare name of its camera
    // file in the cams folder (empty: no file holds it).
    TId AddCameraItem(const TCamera& camera, const QString& fileName = QString());
    // Adds the cameras in order, with one Changed at the end.
    void AddCameraItems(const QList<TCameraEntry>& cameras);
    // Gives a camera a new record and file (an edit, a rename); it keeps its
    // id and goes to the end of its group, a new one when its group name
    // changed. Emits Updated. The current camera follows when it is this one.
    void UpdateCameraItem(TId id, const TCameraEntry& entry);
    // Removes one camera. Emits Removed. When it is the current camera, the
    // copy stays current but belongs to no file any more.
    void RemoveCameraItem(TId id);

    // The group names in menu order, as their first camera gave them.
    QStringList Groups() const;
    // The cameras of group g (an index into Groups()), in order.
    QList<TId> CamerasIn(int group) const;
    // Every camera, group after group.
    QList<TId> AllCameras() const;
    // The first camera of the first group; none when that group is empty or
    // there is no group.
    std::optional<TId> FirstCamera() const;
    bool Contains(TId id) const { return m_entries.contains(id); }
    // The cameras kept in that file (bare name): by name, or by another name
    // of the same file in camsFolder. None for an empty name.
    QList<TId> CamerasInFile(const QString& camsFolder, const QString& fileName) const;
    // The camera and its file; the empty entry for an id that is gone.
    TCameraEntry Entry(TId id) const { return m_entries.value(id); }
    TCamera Camera(TId id) const { return m_entries.value(id).Camera; }

    // The current camera: a copy of the camera chosen last (or of one in no
    // file), read by fetching, the homepage and the editor. Empty until the
    // first choice.
    const TCamera& Current() const { return m_current.Camera; }
    // The bare name of the file the current camera came from (empty for none).
    const QString& CurrentFile() const { return m_current.FileName; }
    // The catalogue camera the current one was chosen from; none for a camera
    // in no catalogue or before the first choice.
    std::optional<TId> CurrentId() const { return m_currentId; }
    bool HasCurrent() const { return m_hasCurrent; }
    // Chooses a catalogue camera (a copy becomes current).
    void SetCurrent(TId id);
    // Makes a camera that is in no catalogue current.
    void SetCurrentCamera(const TCameraEntry& entry);

Q_SIGNALS:
    void Added(TCatalogue::TId id);
    // entry: the camera as it was, with the file it was kept in.
    void Removed(TCatalogue::TId id, const TCameraEntry& entry);
    // The camera now is Entry(id); before is what it was. A rename shows as
    // before.FileName differing from the entry's file.
    void Updated(TCatalogue::TId id, const TCameraEntry& before);
    // Any change of the cameras or groups, after Added, Removed and Updated;
    // once for a whole AddCameraItems().
    void Changed();
    void CurrentChanged();

private:
    struct Group
    {
        QString Name;
        QList<TId> Cameras;
    };
    TId Insert(const TCameraEntry& entry);
    // Puts id at the end of the group its entry names.
    void Place(TId id);
    void Unplace(TId id);

    QList<Group> m_groups;
    QHash<TId, TCameraEntry> m_entries;
    TId m_lastId = 0;
    TCameraEntry m_current;
    std::optional<TId> m_currentId;
    bool m_hasCurrent = false;
};
