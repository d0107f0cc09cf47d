#include "catalogue/TCameraMenu.h"

#include <QAction>
#include <QMenu>

#include "core/Exception.h"

TCameraMenu::TCameraMenu(QMenu* webcams, QObject* parent) : QObject(parent), m_webcams(webcams) {}

void TCameraMenu::AddCameraItem(TCamera camera, QString fileName)
{
    if (!m_webcams)
        return;
    AddItem({std::move(camera), std::move(fileName)});
    Q_EMIT Changed();
}

void TCameraMenu::AddCameraItems(const QList<TCameraEntry>& cameras)
{
    if (!m_webcams || cameras.isEmpty())
        return;
    for (const TCameraEntry& entry : cameras)
        AddItem(entry);
    // One pass over the menu's pictures, not one per camera.
    Q_EMIT Changed();
}

void TCameraMenu::AddItem(const TCameraEntry& entry)
{
    const TCamera& camera = entry.Camera;
    const QString key = LowerAZ(camera.GroupName.text());
    QMenu* group = nullptr;
    for (QMenu* candidate : GroupMenus()) {
        if (LowerAZ(candidate->title()) == key)
            group = candidate;
    }
    if (!group) {
        group = new QMenu(camera.GroupName.text(), m_webcams);
        // Drawn in the font of the menu it opens from.
        group->setAttribute(Qt::WA_WindowPropagation);
        group->menuAction()->setData(GroupTag);
        m_webcams->addMenu(group);
    }

    auto* item = new QAction(camera.CameraTitle.text(), group);
    // A lone hyphen is a separator line, as in every menu caption; it cannot be chosen.
    if (camera.CameraTitle.text() == QStringLiteral("-")) {
        item->setSeparator(true);
        item->setEnabled(false);
    }
    item->setData(QVariant::fromValue(entry));
    connect(item, &QAction::triggered, this, [this, item] { Q_EMIT CameraChosen(item); });
    group->addAction(item);
}

void TCameraMenu::RemoveCameraItem(TCamera camera)
{
    const QString key = TrimRight(camera.CameraTitle.text());
    bool removed = false;
    for (QMenu* group : GroupMenus()) {
        const QList<QAction*> items = group->actions();
        for (QAction* item : items) {
            if (TrimRight(RecordOf(item).CameraTitle.text()) == key) {
                delete item;
                removed = true;
                break;
            }
        }
    }
    if (removed)
        Q_EMIT Changed();
}

QList<QMenu*> TCameraMenu::GroupMenus() const
{
    QList<QMenu*> groups;
    if (!m_webcams)
        return groups;
    const QList<QAction*> actions = m_webcams->actions();
    for (QAction* action : actions) {
        if (action->menu() && action->data().toInt() == GroupTag)
            groups.append(action->menu());
    }
    return groups;
}

QStringList TCameraMenu::GroupCaptions() const
{
    QStringList captions;
    for (const QMenu* group : GroupMenus())
        captions.append(group->title());
    return captions;
}

QAction* TCameraMenu::FirstCameraItem() const
{
    const QList<QMenu*> groups = GroupMenus();
    if (groups.isEmpty() || groups.first()->actions().isEmpty())
        throw EMenuError();
    return groups.first()->actions().first();
}

TCamera TCameraMenu::RecordOf(const QAction* item)
{
    return item ? item->data().value<TCameraEntry>().Camera : TCamera{};
}

QString TCameraMenu::FileOf(const QAction* item)
{
    return item ? item->data().value<TCameraEntry>().FileName : QString();
}
