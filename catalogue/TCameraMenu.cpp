#include "catalogue/TCameraMenu.h"

#include <QAction>
#include <QMenu>

#include "core/Exception.h"

TCameraMenu::TCameraMenu(QMenu* webcams, QObject* parent) : QObject(parent), m_webcams(webcams) {}

void TCameraMenu::AddCameraItem(TCamera camera)
{
    if (!m_webcams)
        return;
    const QString key = LowerAZ(camera.GroupName.text());
    QMenu* group = nullptr;
    for (QMenu* candidate : GroupMenus()) {
        if (LowerAZ(candidate->title()) == key)
            group = candidate;
    }
    if (!group) {
        group = new QMenu(camera.GroupName.text(), m_webcams);
        group->menuAction()->setData(GroupTag);
        m_webcams->addMenu(group);
    }

    auto* item = new QAction(camera.CameraTitle.text(), group);
    // A lone hyphen is a separator line, as in every menu caption; it cannot be chosen.
    if (camera.CameraTitle.text() == QStringLiteral("-")) {
        item->setSeparator(true);
        item->setEnabled(false);
    }
    item->setData(QVariant::fromValue(camera));
    connect(item, &QAction::triggered, this, [this, item] { Q_EMIT CameraChosen(item); });
    group->addAction(item);
    Q_EMIT Changed();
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
    return item ? item->data().value<TCamera>() : TCamera{};
}
