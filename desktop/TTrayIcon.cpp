/*
 * Keeps a tray icon visible while the wall is open or a camera is offline, and turns clicks and
 * menu choices into signals. Each setter stores its piece of state and calls Update(), which works
 * out tooltip and visibility afresh, so they may be called in any order. Whoever connects to the
 * signals does the actual showing or quitting.
 */
#include "desktop/TTrayIcon.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include "desktop/ProgramIcon.h"

TTrayIcon::TTrayIcon(QObject* parent)
    : QObject(parent), m_menu(new QMenu()), m_icon(new QSystemTrayIcon(ProgramIcon(), this))
{
    QAction* show = m_menu->addAction(QStringLiteral("&Show window"));
    show->setObjectName(QStringLiteral("TrayShowWindow"));
    connect(show, &QAction::triggered, this, &TTrayIcon::ShowWindowRequested);
    QAction* wall = m_menu->addAction(QStringLiteral("Camera &Wall"));
    wall->setObjectName(QStringLiteral("TrayCameraWall"));
    connect(wall, &QAction::triggered, this, &TTrayIcon::CameraWallRequested);
    m_menu->addSeparator();
    QAction* quit = m_menu->addAction(QStringLiteral("&Quit"));
    quit->setObjectName(QStringLiteral("TrayQuit"));
    connect(quit, &QAction::triggered, this, &TTrayIcon::QuitRequested);

    m_icon->setContextMenu(m_menu);
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Other reasons, such as the click that opens the context menu, emit nothing here.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    Q_EMIT ShowWindowRequested();
            });
    Update();
}

// The menu has no parent widget (a tray menu belongs to no window).
TTrayIcon::~TTrayIcon()
{
    // Deleting the icon by hand takes it off this object's child list, so it is not deleted twice;
    // it goes before the menu it uses.
    delete m_icon;
    delete m_menu;
}

void TTrayIcon::SetWallOpen(bool open)
{
    m_wallOpen = open;
    Update();
}

void TTrayIcon::SetOfflineCount(int count)
{
    m_offline = qMax(0, count);
    Update();
}

void TTrayIcon::SetKeepingStopped(const QString& why)
{
    // This alone does not bring the icon up: Wanted() ignores it.
    m_keepingStopped = why;
    Update();
}

QString TTrayIcon::ToolTip() const
{
    const QString offline = m_offline == 0 ? QStringLiteral("Orlumen: no camera offline")
                            : m_offline == 1
                                ? QStringLiteral("Orlumen: 1 camera offline")
                                : QStringLiteral("Orlumen: %1 cameras offline").arg(m_offline);
    return m_keepingStopped.isEmpty() ? offline : offline + u'\n' + m_keepingStopped;
}

void TTrayIcon::Update()
{
    m_icon->setToolTip(ToolTip());
    m_icon->setVisible(Wanted());
}
