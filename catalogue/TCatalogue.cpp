/*
 * Holds the cameras by id, the groups as ordered lists of those ids, and the current camera.
 * Changes are made to the data first and announced afterwards: Added or Removed for each camera,
 * then one Changed for the whole call. The current camera is a copy with an optional id, so it
 * survives the removal of its entry.
 */
#include "catalogue/TCatalogue.h"

TCatalogue::TCatalogue(QObject* parent) : QObject(parent) {}

TCatalogue::TId TCatalogue::Insert(const TCameraEntry& entry)
{
    const QString key = LowerAZ(entry.Camera.GroupName);
    Group* group = nullptr;
    // The last group of that name, as a menu search that keeps the last match.
    for (Group& candidate : m_groups) {
        // Names match without regard to A-Z case, and the first spelling stays: "Alps" followed by
        // "ALPS" gives one group, "Alps".
        if (LowerAZ(candidate.Name) == key)
            group = &candidate;
    }
    if (!group) {
        m_groups.append({entry.Camera.GroupName, {}});
        group = &m_groups.last();
    }
    // Counts up and is not handed back on removal, so an old id does not come to mean a newer
    // camera.
    const TId id = ++m_lastId;
    group->Cameras.append(id);
    m_entries.insert(id, entry);
    return id;
}

TCatalogue::TId TCatalogue::AddCameraItem(const TCamera& camera, const QString& fileName)
{
    const TId id = Insert({camera, fileName});
    Q_EMIT Added(id);
    Q_EMIT Changed();
    return id;
}

void TCatalogue::AddCameraItems(const QList<TCameraEntry>& cameras)
{
    if (cameras.isEmpty())
        return;
    for (const TCameraEntry& entry : cameras)
        Q_EMIT Added(Insert(entry));
    Q_EMIT Changed();
}

void TCatalogue::RemoveCameraItem(const TCamera& camera)
{
    // The group name plays no part in the match. With "Harbour" twice in one group and once in
    // another, one camera leaves each group and one "Harbour" remains.
    const QString key = TrimRight(camera.CameraTitle);
    QList<TId> removed;
    for (Group& group : m_groups) {
        for (qsizetype i = 0; i < group.Cameras.size(); ++i) {
            const TId id = group.Cameras.at(i);
            if (TrimRight(m_entries.value(id).Camera.CameraTitle) == key) {
                group.Cameras.removeAt(i);
                m_entries.remove(id);
                removed.append(id);
                // Stops at the first match in this group; the outer loop goes on to the next. A
                // group left empty stays, so group indexes do not shift.
                break;
            }
        }
    }
    if (removed.isEmpty())
        return;
    // Signals wait until all groups are done, so listeners see the final state; the entries are
    // already gone and only the id is passed.
    for (const TId id : std::as_const(removed)) {
        if (m_currentId == id)
            m_currentId.reset();
        Q_EMIT Removed(id);
    }
    Q_EMIT Changed();
}

QStringList TCatalogue::Groups() const
{
    QStringList names;
    for (const Group& group : m_groups)
        names.append(group.Name);
    return names;
}

QList<TCatalogue::TId> TCatalogue::CamerasIn(int group) const
{
    return group >= 0 && group < m_groups.size() ? m_groups.at(group).Cameras : QList<TId>();
}

QList<TCatalogue::TId> TCatalogue::AllCameras() const
{
    QList<TId> all;
    for (const Group& group : m_groups)
        all.append(group.Cameras);
    return all;
}

std::optional<TCatalogue::TId> TCatalogue::FirstCamera() const
{
    if (m_groups.isEmpty() || m_groups.first().Cameras.isEmpty())
        return std::nullopt;
    return m_groups.first().Cameras.first();
}

void TCatalogue::SetCurrent(TId id)
{
    // An unknown id gives an empty entry and no current id, yet still counts as having a current
    // camera.
    m_current = m_entries.value(id);
    m_currentId = Contains(id) ? std::optional<TId>(id) : std::nullopt;
    m_hasCurrent = true;
    Q_EMIT CurrentChanged();
}

void TCatalogue::SetCurrentCamera(const TCameraEntry& entry)
{
    m_current = entry;
    // The entry is not looked up in the catalogue, so no id ties it to one there.
    m_currentId.reset();
    m_hasCurrent = true;
    Q_EMIT CurrentChanged();
}
