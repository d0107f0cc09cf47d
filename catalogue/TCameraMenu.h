#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "catalogue/TCatalogue.h"

class QAction;
class QMenu;

// The "&Web-cams" menu as a view of the catalogue: one submenu per group,
// each holding one item per camera, kept in step with the catalogue.
class TCameraMenu : public QObject
{
    Q_OBJECT

public:
    // The tag of a group submenu, read by the window's picture rule.
    static constexpr int GroupTag = 7;

    TCameraMenu(QMenu* webcams, TCatalogue& catalogue, QObject* parent = nullptr);

    TCatalogue& Catalogue() const { return m_catalogue; }
    QList<QMenu*> GroupMenus() const;
    QStringList GroupCaptions() const;
    // The first item of the first group; throws EMenuError when there is none.
    QAction* FirstCameraItem() const;
    // The item of a camera; null when it has none.
    QAction* ItemOf(TCatalogue::TId id) const;
    // The camera an item stands for; 0 for no item.
    static TCatalogue::TId IdOf(const QAction* item);
    TCamera RecordOf(const QAction* item) const;
    // The bare name of the item's camera file; empty for no item.
    QString FileOf(const QAction* item) const;

Q_SIGNALS:
    void CameraChosen(QAction* item);
    // The menu has changed with the catalogue.
    void Changed();

private:
    void AddItem(TCatalogue::TId id);
    void RemoveItem(TCatalogue::TId id);

    QPointer<QMenu> m_webcams;
    TCatalogue& m_catalogue;
};
