/*
 * Shows the catalogue as submenus and items, and passes a chosen item on as a signal. Catalogue
 * signals drive every change after construction. Each item carries its camera's id as data, and
 * lookups of records and files go through that id to the catalogue, which is held by reference and
 * must outlive this object.
 */
#include "catalogue/TCameraMenu.h"

#include <QAction>
#include <QMenu>

#include "core/Exception.h"

TCameraMenu::TCameraMenu(QMenu* webcams, TCatalogue& catalogue, QObject* parent)
    : QObject(parent), m_webcams(webcams), m_catalogue(catalogue)
{
    for (const TCatalogue::TId id : m_catalogue.AllCameras())
        AddItem(id);
    connect(&m_catalogue, &TCatalogue::Added, this, &TCameraMenu::AddItem);
    connect(&m_catalogue, &TCatalogue::Removed, this, &TCameraMenu::RemoveItem);
    // An edited camera's item goes to the end of its group, under its new title.
    connect(&m_catalogue, &TCatalogue::Updated, this, [this](TCatalogue::TId id) {
        RemoveItem(id);
        AddItem(id);
    });
    // TCatalogue emits Changed after Added, Removed or Updated, so whoever listens here finds the
    // items already brought up to date.
    connect(&m_catalogue, &TCatalogue::Changed, this, &TCameraMenu::Changed);
}

void TCameraMenu::AddItem(TCatalogue::TId id)
{
    // The QPointer turns null when the menu is destroyed, while catalogue signals may still
    // arrive.
    if (!m_webcams)
        return;
    // The catalogue's groups and the submenus are in the same order.
    const QStringList groups = m_catalogue.Groups();
    int g = 0;
    while (g < groups.size() && !m_catalogue.CamerasIn(g).contains(id))
        ++g;
    QList<QMenu*> menus = GroupMenus();
    // Adds the submenus missing up to index g: with two submenus and g = 2, one is made. A camera
    // in no group leaves g at groups.size(), and the check below then returns without an item.
    while (menus.size() <= g && menus.size() < groups.size()) {
        auto* group = new QMenu(groups.at(menus.size()), m_webcams);
        // Drawn in the font of the menu it opens from.
        group->setAttribute(Qt::WA_WindowPropagation);
        group->menuAction()->setData(GroupTag);
        m_webcams->addMenu(group);
        menus.append(group);
    }
    if (g >= menus.size())
        return;

    const TCamera camera = m_catalogue.Camera(id);
    auto* item = new QAction(camera.CameraTitle, menus.at(g));
    // A lone hyphen is a separator line, as in every menu caption; it cannot be chosen.
    if (camera.CameraTitle == QStringLiteral("-")) {
        item->setSeparator(true);
        item->setEnabled(false);
    }
    // Set on separators too, since ItemOf finds an item by this id alone.
    item->setData(QVariant::fromValue(id));
    connect(item, &QAction::triggered, this, [this, item] { Q_EMIT CameraChosen(item); });
    menus.at(g)->addAction(item);
}

void TCameraMenu::RemoveItem(TCatalogue::TId id)
{
    // Deleting the action also takes it out of its submenu; a null result is harmless. The submenu
    // stays even when empty, as the catalogue keeps its empty groups and the two are matched by
    // index.
    delete ItemOf(id);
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
    // Only the first group counts: if it is empty this throws, even when later groups hold
    // cameras.
    if (groups.isEmpty() || groups.first()->actions().isEmpty())
        throw EMenuError();
    return groups.first()->actions().first();
}

QAction* TCameraMenu::ItemOf(TCatalogue::TId id) const
{
    for (const QMenu* group : GroupMenus()) {
        const QList<QAction*> items = group->actions();
        for (QAction* item : items) {
            if (IdOf(item) == id)
                return item;
        }
    }
    return nullptr;
}

TCatalogue::TId TCameraMenu::IdOf(const QAction* item)
{
    return item ? item->data().value<TCatalogue::TId>() : 0;
}

TCamera TCameraMenu::RecordOf(const QAction* item) const
{
    return m_catalogue.Camera(IdOf(item));
}

QString TCameraMenu::FileOf(const QAction* item) const
{
    return m_catalogue.Entry(IdOf(item)).FileName;
}
