#pragma once

#include <QKeySequence>
#include <QString>

class QAction;
class QMenu;
class QToolBar;
class QToolButton;
class TMainForm;

// What decides which commands can be used.
struct TCommandState
{
    bool CameraChosen = false;
    bool BrowserRegistered = true;
};

// Every command of the main window: the menu bar, the zoom pop-up and the
// toolbar, each item wired to the window's handler. A command with a menu item
// and a toolbar item has two actions (both names exist in the design) that
// share one handler.
class TCommandTable
{
public:
    explicit TCommandTable(TMainForm& form);

    // Keys of the toolbar-only commands and of the zoom pop-up.
    static QKeySequence StartStopKey();
    static QKeySequence StretchKey();
    static QKeySequence ZoomMenuKey();

    // The one place that decides what is enabled.
    void UpdateEnabled(const TCommandState& state);
    // The look of Start/Stop: its picture index (5 stopped, 6 running) is
    // kept as the item's data.
    void SetRunningLook(bool running);

    QMenu* Webcams = nullptr;
    QMenu* ZoomMenu = nullptr;
    QToolBar* SpeedBar = nullptr;

    QAction* New = nullptr;
    QAction* FindCameras = nullptr;
    QAction* SaveAs = nullptr;
    QAction* Editcurrentcam1 = nullptr;
    QAction* Exit = nullptr;
    QAction* N502 = nullptr;
    QAction* N1001 = nullptr;
    QAction* N1501 = nullptr;
    QAction* N2001 = nullptr;
    QAction* Gotocamerahomepage1 = nullptr;
    QAction* CameraWall1 = nullptr;
    QAction* LookBack1 = nullptr;
    // Keys without a menu item: copying the picture.
    QAction* Copy1 = nullptr;
    QAction* Settings1 = nullptr;
    QAction* Contents = nullptr;
    QAction* SearchforHelpOn = nullptr;
    QAction* HowtoUseHelp = nullptr;
    QAction* About = nullptr;
    // The zoom pop-up's own items.
    QAction* N501 = nullptr;
    QAction* N1002 = nullptr;
    QAction* N1502 = nullptr;
    QAction* N2002 = nullptr;
    // The toolbar.
    QAction* SpeedItem1 = nullptr;
    QAction* SpeedItem2 = nullptr;
    QAction* SpeedItem5 = nullptr;
    QAction* SpeedItem6 = nullptr;
    QAction* SpeedItem7 = nullptr;
    QAction* SpeedItem8 = nullptr;

private:
    void CreateMenus();
    void CreateToolBar();
    QAction* AddAction(QMenu* menu, const char* name, const QString& caption, int tag);
    QAction* AddSpeedItem(const char* name, const QString& caption, int image, const QString& hint);

    TMainForm& m_form;
};
