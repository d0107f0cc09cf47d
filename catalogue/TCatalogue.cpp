/*
 * Holds the cameras by id, sorts the ids into groups, and tells listeners of each change. Entries
 * and groups are both updated before a signal goes out, so a listener can query the new state; the
 * signal for the camera comes first, then Changed, then CurrentChanged where it applies. The
 * current camera is a separate copy with an optional id, so it can outlast its entry or never have
 * had one.
 */
#include "catalogue/TCatalogue.h"

TCatalogue::TCatalogue(QObject* parent) : QObject(parent) {}

// Reads the group name from m_entries, so the entry must be stored before this is called. A new
// group takes its caption from the camera that opens it and goes to the end of the list.
void TCatalogue::Place(TId id)
{
    const QString name = m_entries.value(id).Camera.GroupName;
    const QString key = LowerAZ(name);
    Group* group = nullptr;
    // The last group of that name, as a menu search that keeps the last match.
    for (Group& candidate : m_groups) {
        if (LowerAZ(candidate.Name) == key)
            group = &candidate;
    }
    if (!group) {
        m_groups.append({name, {}});
        group = &m_groups.last();
    }
    group->Cameras.append(id);
}

// An emptied group stays in the list, which keeps the indexes of the others unchanged.
void TCatalogue::Unplace(TId id)
{
    for (Group& group : m_groups)
        group.Cameras.removeOne(id);
}

// Emits nothing; the callers signal once the camera is in place.
TCatalogue::TId TCatalogue::Insert(const TCameraEntry& entry)
{
    const TId id = ++m_lastId;
    m_entries.insert(id, entry);
    Place(id);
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
    // Three cameras give three Added signals but a single Changed.
    for (const TCameraEntry& entry : cameras)
        Q_EMIT Added(Insert(entry));
    Q_EMIT Changed();
}

void TCatalogue::UpdateCameraItem(TId id, const TCameraEntry& entry)
{
    if (!Contains(id))
        return;
    // Copied before the entry is overwritten, because Updated hands the old one to listeners.
    const TCameraEntry before = m_entries.value(id);
    Unplace(id);
    m_entries.insert(id, entry);
    Place(id);
    const bool current = m_currentId == id;
    // m_current is a copy and would otherwise keep showing the old values.
    if (current)
        m_current = entry;
    Q_EMIT Updated(id, before);
    Q_EMIT Changed();
    if (current)
        Q_EMIT CurrentChanged();
}

void TCatalogue::RemoveCameraItem(TId id)
{
    if (!Contains(id))
        return;
    const TCameraEntry entry = m_entries.take(id);
    Unplace(id);
    const bool current = m_currentId == id;
    if (current) {
        // Still shown, but its file is another camera's from now on.
        m_currentId.reset();
        m_current.FileName.clear();
    }
    Q_EMIT Removed(id, entry);
    Q_EMIT Changed();
    if (current)
        Q_EMIT CurrentChanged();
}

QList<TCatalogue::TId> TCatalogue::CamerasInFile(const QString& camsFolder,
                                                 const QString& fileName) const
{
    QList<TId> found;
    if (fileName.isEmpty())
        return found;
    for (const TId id : AllCameras()) {
        const QString& file = m_entries.value(id).FileName;
        if (!file.isEmpty() && SameCameraFile(camsFolder, file, fileName))
            found.append(id);
    }
    return found;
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
    // The order is by group, not by id: a camera added last to the first group comes before all of
    // the second group's.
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
    m_current = m_entries.value(id);
    // An id not in the catalogue leaves an empty entry without an id, yet still counts as having a
    // current camera.
    m_currentId = Contains(id) ? std::optional<TId>(id) : std::nullopt;
    m_hasCurrent = true;
    Q_EMIT CurrentChanged();
}

void TCatalogue::SetCurrentCamera(const TCameraEntry& entry)
{
    m_current = entry;
    // With no id, later updates and removals in the catalogue leave this camera as it is.
    m_currentId.reset();
    m_hasCurrent = true;
    Q_EMIT CurrentChanged();
}
