#pragma once

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

// The program's icon in the desktop's tray while there is something to come
// back to: the camera wall is open or a camera is offline. Its tooltip counts
// the cameras offline and says while no pictures are kept, and why; its menu and a click bring the
// program back. Where the desktop has no tray nothing shows; Qt docks the icon when one appears.
class TTrayIcon : public QObject
{
    Q_OBJECT
public:
    explicit TTrayIcon(QObject* parent = nullptr);
    ~TTrayIcon() override;

    void SetWallOpen(bool open);
    void SetOfflineCount(int count);
    // Why pictures are not kept for looking back; empty while they are.
    void SetKeepingStopped(const QString& why);

    // The icon is wanted in the tray now.
    bool Wanted() const { return m_wallOpen || m_offline > 0; }
    // "Orlumen: 2 cameras offline", and why pictures are not kept on a line
    // of its own.
    QString ToolTip() const;
    QSystemTrayIcon& Icon() const { return *m_icon; }
    QMenu& Menu() const { return *m_menu; }

Q_SIGNALS:
    void ShowWindowRequested();
    void CameraWallRequested();
    void QuitRequested();

private:
    void Update();

    QMenu* m_menu = nullptr;
    QSystemTrayIcon* m_icon = nullptr;
    bool m_wallOpen = false;
    int m_offline = 0;
    QString m_keepingStopped;
};
