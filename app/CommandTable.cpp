/*
 * Builds the main window's menus, toolbar and zoom pop-up out of QActions, and connects them to
 * the window's click handlers. A command offered in both the menu and the toolbar is two separate
 * actions that lead to one handler, so enabling or disabling it has to reach both. The constructor
 * creates the menus first, then the toolbar, and only then applies an enabled state, which touches
 * actions from both. Later changes of state come in through UpdateEnabled and SetRunningLook,
 * which alter the look and availability of commands but run none of them.
 */
#include "app/CommandTable.h"

#include <QAction>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QProxyStyle>
#include <QToolButton>

#include "app/ImageList.h"
#include "app/ToolBarDrag.h"
#include "app/TMainForm.h"

namespace {

// Creates a menu without placing it; the caller adds it to the bar or to another menu. The name
// goes on the menu and also on its menuAction, the entry that stands for it in its parent, so
// either can be found by name. The tag is kept as that entry's data.
QMenu* AddMenu(QWidget* owner, const char* name, const QString& caption, int tag)
{
    auto* menu = new QMenu(caption, owner);
    // A menu is a window of its own: it takes the main window's font only when asked.
    menu->setAttribute(Qt::WA_WindowPropagation);
    menu->setObjectName(QLatin1String(name));
    menu->menuAction()->setObjectName(QLatin1String(name));
    menu->menuAction()->setData(tag);
    return menu;
}

// Keeps a plain Space for the menu bar while it is in keyboard mode (an item
// highlighted), instead of letting the window-wide Start/Stop key take it.
// The bar can keep the focus after a menu closes; Space is Start/Stop then.
class TKeepSpace : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt sends ShortcutOverride to the focused widget before it looks for a matching shortcut.
        // Accepting it makes the key arrive as an ordinary key press, so the menu bar gets the
        // Space and Start/Stop does not fire.
        if (event->type() == QEvent::ShortcutOverride) {
            auto* key = static_cast<QKeyEvent*>(event);
            auto* bar = qobject_cast<QMenuBar*>(watched);
            // activeAction is null while no item is highlighted, and then the event goes on to the
            // shortcut. Space with a modifier is passed on too.
            if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && bar &&
                bar->activeAction()) {
                key->accept();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// The bar's buttons sit 3 pixels from its edges, with no frame or grip
// taking room before the first one.
class TSpeedBarStyle : public QProxyStyle
{
public:
    // Answers three measurements itself and leaves the others to the underlying style.
    // CreateToolBar's fixed sizes count on these values.
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override
    {
        switch (metric) {
        case PM_ToolBarFrameWidth:
            return 0;
        case PM_ToolBarItemMargin:
            return 3;
        case PM_ToolBarItemSpacing:
            return 0;
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
        }
    }
};

} // namespace

QKeySequence TCommandTable::StartStopKey()
{
    return QKeySequence(Qt::Key_Space);
}

QKeySequence TCommandTable::StretchKey()
{
    return QKeySequence(Qt::CTRL | Qt::Key_E);
}

QKeySequence TCommandTable::ZoomMenuKey()
{
    return QKeySequence(Qt::CTRL | Qt::Key_M);
}

TCommandTable::TCommandTable(TMainForm& form) : m_form(form)
{
    // Created ahead of CreateMenus, which puts it on the bar between File and Tools. It has no
    // entries at this point.
    Webcams = AddMenu(&form, "Webcams", QStringLiteral("&Web-cams"), -1);
    CreateMenus();
    CreateToolBar();
    // Has to come last, since it uses actions made by both of the calls above. It also disables
    // the help entries from the start.
    UpdateEnabled({});
}

QAction* TCommandTable::AddAction(QMenu* menu, const char* name, const QString& caption, int tag)
{
    // A "-" caption is a separator line, drawn without the hyphen.
    const bool separator = caption == QLatin1String("-");
    // The window owns the action. Adding it to a menu does not pass on ownership, so the action
    // lives on independently of that menu.
    auto* action = new QAction(separator ? QString() : caption, &m_form);
    action->setObjectName(QLatin1String(name));
    action->setData(tag);
    action->setSeparator(separator);
    menu->addAction(action);
    return action;
}

void TCommandTable::CreateMenus()
{
    TMainForm* form = &m_form;
    QMenuBar* bar = form->menuBar();
    bar->setObjectName(QStringLiteral("MainMenu"));
    // The filter is a child of the bar and goes away with it.
    bar->installEventFilter(new TKeepSpace(bar));

    QMenu* file = AddMenu(form, "File1", QStringLiteral("&File"), -1);
    New = AddAction(file, "New", QStringLiteral("&New"), 0);
    FindCameras = AddAction(file, "FindCameras", QStringLiteral("&Find Cameras\u2026"), -1);
    SaveAs = AddAction(file, "SaveAs", QStringLiteral("Save &As..."), 1);
    // Only the menu's action has the key, not the toolbar's SpeedItem2. Qt regards one key on two
    // enabled actions of a window as ambiguous and triggers neither.
    SaveAs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    AddAction(file, "N2", QStringLiteral("-"), 0);
    Editcurrentcam1 = AddAction(file, "Editcurrentcam1", QStringLiteral("&Edit Current Cam"), -1);
    AddAction(file, "N1", QStringLiteral("-"), 0);
    Exit = AddAction(file, "Exit", QStringLiteral("E&xit"), -1);
    // Ctrl+Q beside it, as every Linux desktop program quits; the menu shows Ctrl+X.
    Exit->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_X), QKeySequence(Qt::CTRL | Qt::Key_Q)});
    bar->addMenu(file);

    bar->addMenu(Webcams);

    QMenu* tools = AddMenu(form, "Tools1", QStringLiteral("&Tools"), -1);
    QMenu* zoom = AddMenu(form, "Resize1", QStringLiteral("&Zoom"), 10);
    N502 = AddAction(zoom, "N502", QStringLiteral("50%"), 0);
    N1001 = AddAction(zoom, "N1001", QStringLiteral("100%"), -1);
    N1501 = AddAction(zoom, "N1501", QStringLiteral("150%"), -1);
    N2001 = AddAction(zoom, "N2001", QStringLiteral("200%"), -1);
    tools->addMenu(zoom);
    Gotocamerahomepage1 =
        AddAction(tools, "Gotocamerahomepage1", QStringLiteral("Go To Camera &Homepage"), 9);
    CameraWall1 = AddAction(tools, "CameraWall1", QStringLiteral("Camera &Wall"), -1);
    CameraWall1->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W));
    LookBack1 = AddAction(tools, "LookBack1", QStringLiteral("Look &Back"), -1);
    LookBack1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    AddAction(tools, "N4", QStringLiteral("-"), 0);
    Settings1 = AddAction(tools, "Settings1", QStringLiteral("&Settings"), 11);
    bar->addMenu(tools);

    QMenu* help = AddMenu(form, "Help1", QStringLiteral("&Help"), -1);
    // These three help entries are connected to nothing; UpdateEnabled keeps them disabled.
    Contents = AddAction(help, "Contents", QStringLiteral("&Contents"), -1);
    SearchforHelpOn =
        AddAction(help, "SearchforHelpOn", QStringLiteral("&Search for Help On..."), -1);
    HowtoUseHelp = AddAction(help, "HowtoUseHelp", QStringLiteral("&How to Use Help"), -1);
    AddAction(help, "N5", QStringLiteral("-"), 0);
    About = AddAction(help, "About", QStringLiteral("&About..."), -1);
    bar->addMenu(help);

    // The toolbar's zoom pop-up; its entries carry no pictures.
    ZoomMenu = new QMenu(form);
    ZoomMenu->setAttribute(Qt::WA_WindowPropagation);
    ZoomMenu->setObjectName(QStringLiteral("ZoomMenu"));
    // Separate actions from those in the Tools menu, with the same captions. The loops below tie
    // each pair to one handler, such as N502 and N501 for 50%.
    N501 = AddAction(ZoomMenu, "N501", QStringLiteral("50%"), -1);
    N1002 = AddAction(ZoomMenu, "N1002", QStringLiteral("100%"), -1);
    N1502 = AddAction(ZoomMenu, "N1502", QStringLiteral("150%"), -1);
    N2002 = AddAction(ZoomMenu, "N2002", QStringLiteral("200%"), -1);

    QObject::connect(New, &QAction::triggered, form, &TMainForm::NewClick);
    QObject::connect(FindCameras, &QAction::triggered, form, &TMainForm::FindCamerasClick);
    QObject::connect(SaveAs, &QAction::triggered, form, &TMainForm::SaveAsClick);
    QObject::connect(Editcurrentcam1, &QAction::triggered, form, &TMainForm::Editcurrentcam1Click);
    QObject::connect(Exit, &QAction::triggered, form, &TMainForm::ExitClick);
    for (QAction* item : {N502, N501})
        QObject::connect(item, &QAction::triggered, form, &TMainForm::N501Click);
    for (QAction* item : {N1001, N1002})
        QObject::connect(item, &QAction::triggered, form, &TMainForm::N1001Click);
    for (QAction* item : {N1501, N1502})
        QObject::connect(item, &QAction::triggered, form, &TMainForm::N1501Click);
    for (QAction* item : {N2001, N2002})
        QObject::connect(item, &QAction::triggered, form, &TMainForm::N2001Click);
    // Shares its handler with the toolbar's SpeedItem7, so both behave alike.
    QObject::connect(Gotocamerahomepage1, &QAction::triggered, form, &TMainForm::SpeedItem7Click);
    QObject::connect(CameraWall1, &QAction::triggered, form, &TMainForm::CameraWall1Click);
    QObject::connect(LookBack1, &QAction::triggered, form, &TMainForm::LookBack1Click);

    Copy1 = new QAction(QStringLiteral("&Copy Picture"), form);
    Copy1->setObjectName(QStringLiteral("Copy1"));
    Copy1->setShortcut(QKeySequence::Copy);
    Copy1->setShortcutContext(Qt::WindowShortcut);
    // This action is on no menu or toolbar here, and a shortcut works only while its action
    // belongs to a widget. Adding it to the window is what makes the copy key respond.
    form->addAction(Copy1);
    QObject::connect(Copy1, &QAction::triggered, form, &TMainForm::Copy1Click);
    QObject::connect(Settings1, &QAction::triggered, form, &TMainForm::Settings1Click);
    QObject::connect(About, &QAction::triggered, form, &TMainForm::AboutClick);
}

// Needs SpeedBar to exist. Of the hint, only the part before "|" is used, as both tool tip and
// accessible name: "Start/Stop|" gives "Start/Stop", and "Save as", having no bar, is used whole.
QAction* TCommandTable::AddSpeedItem(const char* name, const QString& caption, int image,
                                     const QString& hint)
{
    auto* action = new QAction(ImageListIcon(image), caption, &m_form);
    action->setObjectName(QLatin1String(name));
    // A toolbar item's data is its picture index.
    action->setData(image);
    action->setToolTip(hint.section(u'|', 0, 0));
    SpeedBar->addAction(action);
    // The toolbar makes the button when the action is added, so it can be fetched only after
    // addAction.
    QWidget* button = SpeedBar->widgetForAction(action);
    // The orientation handler in CreateToolBar sets the same size again when the bar turns
    // horizontal; the two places must agree.
    button->setFixedSize(24, 23);
    // The button shows only a picture; a screen reader reads its hint.
    button->setAccessibleName(hint.section(u'|', 0, 0));
    return action;
}

void TCommandTable::CreateToolBar()
{
    TMainForm* form = &m_form;
    SpeedBar = new QToolBar(form);
    SpeedBar->setObjectName(QStringLiteral("SpeedBar"));
    // Qt's own grip and drag would shift every button; the bar is dragged
    // from any part that holds no button instead.
    SpeedBar->setMovable(false);
    auto* style = new TSpeedBarStyle;
    // setStyle does not take ownership, so the style is made a child of the bar to be deleted with
    // it.
    style->setParent(SpeedBar);
    SpeedBar->setStyle(style);
    SpeedBar->setFloatable(false);
    SpeedBar->setAllowedAreas(Qt::AllToolBarAreas);
    SpeedBar->setIconSize(QSize(16, 16));
    SpeedBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // 29 is the button height of 23 plus the 3-pixel item margin above and below, with a frame
    // width of 0.
    SpeedBar->setFixedHeight(29);
    SpeedBar->layout()->setSpacing(0);
    form->addToolBar(Qt::TopToolBarArea, SpeedBar);
    new TToolBarDrag(*form, *SpeedBar);

    // Adds a space between groups of buttons. The spacer is square, so it fits either direction of
    // the bar, and being no QToolButton it is left alone when the buttons are turned.
    auto gap = [this] {
        auto* spacer = new QWidget(SpeedBar);
        spacer->setFixedSize(8, 8);
        SpeedBar->addWidget(spacer);
    };
    SpeedItem1 = AddSpeedItem("SpeedItem1", QStringLiteral("New"), 0, QStringLiteral("New|"));
    SpeedItem2 =
        AddSpeedItem("SpeedItem2", QStringLiteral("Save as..."), 1, QStringLiteral("Save as"));
    gap();
    // Picture 5 is also what SetRunningLook shows while not running.
    SpeedItem5 =
        AddSpeedItem("SpeedItem5", QStringLiteral("Start/Stop"), 5, QStringLiteral("Start/Stop|"));
    SpeedItem6 = AddSpeedItem("SpeedItem6", QStringLiteral("Stretch picture"), 8,
                              QStringLiteral("Stretch picture"));
    SpeedItem7 =
        AddSpeedItem("SpeedItem7", QStringLiteral("Homepage"), 9, QStringLiteral("Homepage|"));
    gap();
    SpeedItem8 = AddSpeedItem("SpeedItem8", QStringLiteral("Zoom"), 10, QStringLiteral("Zoom"));

    // Keys for the commands that otherwise only the mouse reaches. The actions
    // also belong to the window, so the keys work while the toolbar is hidden.
    const std::pair<QAction*, QKeySequence> keys[] = {
        {SpeedItem5, StartStopKey()},
        {SpeedItem6, StretchKey()},
        {SpeedItem8, ZoomMenuKey()},
    };
    // The tool tip gains the key, so "Start/Stop" becomes "Start/Stop (Space)" in English. The
    // accessible name was set earlier and stays without it. Toolbar and window hold the same
    // action, so the key is not ambiguous.
    for (const auto& [action, key] : keys) {
        action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        action->setToolTip(QStringLiteral("%1 (%2)").arg(action->toolTip(),
                                                         key.toString(QKeySequence::NativeText)));
        form->addAction(action);
    }

    QObject::connect(SpeedItem1, &QAction::triggered, form, &TMainForm::NewClick);
    QObject::connect(SpeedItem2, &QAction::triggered, form, &TMainForm::SaveAsClick);
    QObject::connect(SpeedItem5, &QAction::triggered, form, &TMainForm::SpeedItem5Click);
    QObject::connect(SpeedItem6, &QAction::triggered, form, &TMainForm::SpeedItem6Click);
    QObject::connect(SpeedItem7, &QAction::triggered, form, &TMainForm::SpeedItem7Click);

    // The Zoom button opens its pop-up on press, just below its left edge; its
    // key opens it there too (at the window's top-left while the bar is hidden).
    auto* zoomButton = qobject_cast<QToolButton*>(SpeedBar->widgetForAction(SpeedItem8));
    // The button is raised before the pop-up opens, since the pop-up takes over the mouse and the
    // button could otherwise stay drawn as pressed.
    QObject::connect(zoomButton, &QToolButton::pressed, form, [this, zoomButton] {
        zoomButton->setDown(false);
        ZoomMenu->popup(zoomButton->mapToGlobal(QPoint(-1, zoomButton->height())));
    });
    QObject::connect(SpeedItem8, &QAction::triggered, form, [this, zoomButton, form] {
        const QPoint place = zoomButton->isVisible()
                                 ? zoomButton->mapToGlobal(QPoint(-1, zoomButton->height()))
                                 : form->mapToGlobal(QPoint(0, 0));
        // popup returns at once, unlike exec, so the first entry can be highlighted while the menu
        // is open. value(0) gives null for an empty menu, which just highlights nothing.
        ZoomMenu->popup(place);
        // Opened by key, the first entry is ready for the arrow keys.
        ZoomMenu->setActiveAction(ZoomMenu->actions().value(0));
    });

    // Docked left or right the bar turns vertical: same thickness, buttons turned.
    QObject::connect(SpeedBar, &QToolBar::orientationChanged, form,
                     [this](Qt::Orientation orientation) {
                         const bool horizontal = orientation == Qt::Horizontal;
                         // A fixed height is a minimum and a maximum in one, and it would survive
                         // the turn. Both limits are lifted first; otherwise a bar turned vertical
                         // would be held to 29 by 29 pixels.
                         SpeedBar->setMinimumSize(0, 0);
                         SpeedBar->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
                         if (horizontal)
                             SpeedBar->setFixedHeight(29);
                         else
                             SpeedBar->setFixedWidth(29);
                         const QList<QAction*> actions = SpeedBar->actions();
                         for (QAction* action : actions) {
                             QWidget* widget = SpeedBar->widgetForAction(action);
                             // The swapped size keeps 23 pixels across the bar, so 23 plus two
                             // margins of 3 again makes 29.
                             if (qobject_cast<QToolButton*>(widget))
                                 widget->setFixedSize(horizontal ? QSize(24, 23) : QSize(23, 24));
                         }
                     });
}

// Start/Stop and Look Back depend on a current camera, the two homepage commands on a browser. A
// disabled action ignores its shortcut as well, so Space does nothing without a camera.
// StartFromCommandLine also reads SpeedItem5's enabled state to decide whether it may start.
void TCommandTable::UpdateEnabled(const TCommandState& state)
{
    SpeedItem5->setEnabled(state.CameraChosen);
    LookBack1->setEnabled(state.CameraChosen);
    SpeedItem7->setEnabled(state.BrowserRegistered);
    Gotocamerahomepage1->setEnabled(state.BrowserRegistered);
    // There is no help file.
    for (QAction* item : {Contents, SearchforHelpOn, HowtoUseHelp})
        item->setEnabled(false);
}

// Changes the picture only; starting and stopping happen elsewhere. Data and icon are set together
// because a toolbar item's data must name the picture it shows: 6 while running, 5 otherwise.
void TCommandTable::SetRunningLook(bool running)
{
    const int image = running ? 6 : 5;
    SpeedItem5->setData(image);
    SpeedItem5->setIcon(ImageListIcon(image));
}
