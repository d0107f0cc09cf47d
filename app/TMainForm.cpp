#include "app/TMainForm.h"

#include <array>

#include <QBuffer>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>
#include <QSignalBlocker>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/GoToWeb.h"
#include "app/ImageList.h"
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraEditor.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/CamsFolder.h"
#include "catalogue/TCameraMenu.h"
#include "core/ErrorReport.h"
#include "fetch/DocDataText.h"
#include "fetch/THttpCli.h"
#include "picture/EJPEGException.h"
#include "picture/TDecodeCache.h"
#include "picture/TJPEGImage.h"
#include "picture/TSaveDialog.h"
#include "picture/Zoom.h"
#include "prefs/TAboutBox.h"
#include "prefs/VersionInfo.h"

namespace {

QMenu* ContainingMenu(const QAction* action)
{
    const QList<QObject*> owners = action->associatedObjects();
    for (QObject* owner : owners) {
        if (auto* menu = qobject_cast<QMenu*>(owner))
            return menu;
    }
    return nullptr;
}

QMenu* AddMenu(QWidget* owner, const char* name, const QString& caption, int tag)
{
    auto* menu = new QMenu(caption, owner);
    menu->setObjectName(QLatin1String(name));
    menu->menuAction()->setObjectName(QLatin1String(name));
    menu->menuAction()->setData(tag);
    return menu;
}

} // namespace

TMainForm::TMainForm(const QString& executablePath, QWidget* parent)
    : QMainWindow(parent),
      m_executablePath(executablePath.isEmpty() ? QCoreApplication::applicationFilePath()
                                                : executablePath),
      m_saveDialog(std::make_unique<TSaveDialog>()), m_goToWeb(std::make_unique<TGoToWeb>())
{
    CreateDesign();
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::CreateDesign()
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(QStringLiteral("Velmorak Web-cams "));
    move(287, 152);
    resize(440, 368);

    // The picture area: teal wherever the picture does not cover it.
    auto* area = new QWidget(this);
    area->setObjectName(QStringLiteral("PictureArea"));
    QPalette teal = area->palette();
    teal.setColor(QPalette::Window, QColor(0, 128, 128));
    area->setPalette(teal);
    area->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    m_jpegImage1 = new TJPEGImage(area);
    m_jpegImage1->setObjectName(QStringLiteral("JPEGImage1"));
    m_jpegImage1->setCenter(true);
    m_jpegImage1->setStretch(false);
    m_jpegImage1->setAutoSize(false);
    layout->addWidget(m_jpegImage1);
    // Never shown: its size is the natural size of the last decoded picture.
    m_jpegImage2 = new TJPEGImage(area);
    m_jpegImage2->setObjectName(QStringLiteral("JPEGImage2"));
    m_jpegImage2->setAutoSize(true);
    m_jpegImage2->setGeometry(4, 33, 401, 264);
    m_jpegImage2->hide();
    // Both views decode the same bytes: the hidden one reuses the shown one's result.
    auto cache = std::make_shared<TDecodeCache>();
    m_jpegImage1->SetDecodeCache(cache);
    m_jpegImage2->SetDecodeCache(cache);
    setCentralWidget(area);

    m_status = new TdfsStatusBar(this);
    setStatusBar(m_status);

    m_http = new THttpCli(this);
    m_http->setObjectName(QStringLiteral("Http"));
    connect(m_http, &THttpCli::OnSessionConnected, this, &TMainForm::HttpSessionConnected);
    connect(m_http, &THttpCli::OnDocData, this, &TMainForm::HttpDocData);
    m_fetchCycle = new TFetchCycle(*this, *m_http, this);

    m_webcams = AddMenu(this, "Webcams", QStringLiteral("&Web-cams"), -1);
    m_cameraMenu = new TCameraMenu(m_webcams);
    m_cameraMenu->setParent(this);
    connect(m_cameraMenu, &TCameraMenu::CameraChosen, this, &TMainForm::WebCamClick);
    connect(m_cameraMenu, &TCameraMenu::Changed, this, &TMainForm::ApplyMenuImages);

    CreateMenus();
    CreateToolBar();
    ApplyMenuImages();
}

QAction* TMainForm::AddAction(QMenu* menu, const char* name, const QString& caption, int tag)
{
    // A "-" caption is a separator line, drawn without the hyphen.
    const bool separator = caption == QLatin1String("-");
    auto* action = new QAction(separator ? QString() : caption, this);
    action->setObjectName(QLatin1String(name));
    action->setData(tag);
    action->setSeparator(separator);
    menu->addAction(action);
    return action;
}

void TMainForm::CreateMenus()
{
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu"));

    QMenu* file = AddMenu(this, "File1", QStringLiteral("&File"), -1);
    connect(AddAction(file, "New", QStringLiteral("&New"), 0), &QAction::triggered, this,
            &TMainForm::NewClick);
    QAction* saveAs = AddAction(file, "SaveAs", QStringLiteral("Save &As..."), 1);
    saveAs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    connect(saveAs, &QAction::triggered, this, &TMainForm::SaveAsClick);
    AddAction(file, "N2", QStringLiteral("-"), 0);
    connect(AddAction(file, "Editcurrentcam1", QStringLiteral("&Edit Current Cam"), -1),
            &QAction::triggered, this, &TMainForm::Editcurrentcam1Click);
    AddAction(file, "N1", QStringLiteral("-"), 0);
    QAction* exit = AddAction(file, "Exit", QStringLiteral("E&xit"), -1);
    exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    connect(exit, &QAction::triggered, this, &TMainForm::ExitClick);
    bar->addMenu(file);

    bar->addMenu(m_webcams);

    QMenu* tools = AddMenu(this, "Tools1", QStringLiteral("&Tools"), -1);
    QMenu* zoom = AddMenu(this, "Resize1", QStringLiteral("&Zoom"), 10);
    connect(AddAction(zoom, "N502", QStringLiteral("50%"), 0), &QAction::triggered, this,
            &TMainForm::N501Click);
    connect(AddAction(zoom, "N1001", QStringLiteral("100%"), -1), &QAction::triggered, this,
            &TMainForm::N1001Click);
    connect(AddAction(zoom, "N1501", QStringLiteral("150%"), -1), &QAction::triggered, this,
            &TMainForm::N1501Click);
    connect(AddAction(zoom, "N2001", QStringLiteral("200%"), -1), &QAction::triggered, this,
            &TMainForm::N2001Click);
    tools->addMenu(zoom);
    connect(AddAction(tools, "Gotocamerahomepage1", QStringLiteral("Go To Camera &Homepage"), 9),
            &QAction::triggered, this, &TMainForm::SpeedItem7Click);
    AddAction(tools, "N4", QStringLiteral("-"), 0);
    connect(AddAction(tools, "Settings1", QStringLiteral("&Settings"), 11), &QAction::triggered,
            this, &TMainForm::Settings1Click);
    bar->addMenu(tools);

    QMenu* help = AddMenu(this, "Help1", QStringLiteral("&Help"), -1);
    AddAction(help, "Contents", QStringLiteral("&Contents"), -1)->setEnabled(false);
    AddAction(help, "SearchforHelpOn", QStringLiteral("&Search for Help On..."), -1)
        ->setEnabled(false);
    AddAction(help, "HowtoUseHelp", QStringLiteral("&How to Use Help"), -1)->setEnabled(false);
    AddAction(help, "N5", QStringLiteral("-"), 0);
    connect(AddAction(help, "About", QStringLiteral("&About..."), -1), &QAction::triggered, this,
            &TMainForm::AboutClick);
    bar->addMenu(help);

    // The toolbar's zoom pop-up; its entries carry no pictures.
    m_zoomMenu = new QMenu(this);
    m_zoomMenu->setObjectName(QStringLiteral("ZoomMenu"));
    connect(AddAction(m_zoomMenu, "N501", QStringLiteral("50%"), -1), &QAction::triggered, this,
            &TMainForm::N501Click);
    connect(AddAction(m_zoomMenu, "N1002", QStringLiteral("100%"), -1), &QAction::triggered,
            this, &TMainForm::N1001Click);
    connect(AddAction(m_zoomMenu, "N1502", QStringLiteral("150%"), -1), &QAction::triggered,
            this, &TMainForm::N1501Click);
    connect(AddAction(m_zoomMenu, "N2002", QStringLiteral("200%"), -1), &QAction::triggered,
            this, &TMainForm::N2001Click);
}

QAction* TMainForm::AddSpeedItem(const char* name, const QString& caption, int image,
                                 const QString& hint)
{
    auto* action = new QAction(ImageListIcon(image), caption, this);
    action->setObjectName(QLatin1String(name));
    // A toolbar item's data is its picture index.
    action->setData(image);
    action->setToolTip(hint.section(u'|', 0, 0));
    m_speedBar->addAction(action);
    m_speedBar->widgetForAction(action)->setFixedSize(24, 23);
    return action;
}

void TMainForm::CreateToolBar()
{
    m_speedBar = new QToolBar(this);
    m_speedBar->setObjectName(QStringLiteral("SpeedBar"));
    m_speedBar->setMovable(true);
    m_speedBar->setFloatable(false);
    m_speedBar->setAllowedAreas(Qt::AllToolBarAreas);
    m_speedBar->setIconSize(QSize(16, 16));
    m_speedBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_speedBar->setFixedHeight(29);
    m_speedBar->layout()->setSpacing(0);
    addToolBar(Qt::TopToolBarArea, m_speedBar);

    auto gap = [this] {
        auto* spacer = new QWidget(m_speedBar);
        spacer->setFixedSize(8, 8);
        m_speedBar->addWidget(spacer);
    };
    connect(AddSpeedItem("SpeedItem1", QStringLiteral("New"), 0, QStringLiteral("New|")),
            &QAction::triggered, this, &TMainForm::NewClick);
    connect(AddSpeedItem("SpeedItem2", QStringLiteral("Save as..."), 1, QStringLiteral("Save as")),
            &QAction::triggered, this, &TMainForm::SaveAsClick);
    gap();
    m_speedItem5 =
        AddSpeedItem("SpeedItem5", QStringLiteral("Start/Stop"), 5, QStringLiteral("Start/Stop|"));
    m_speedItem5->setEnabled(false);
    connect(m_speedItem5, &QAction::triggered, this, &TMainForm::SpeedItem5Click);
    connect(AddSpeedItem("SpeedItem6", QStringLiteral("Stretch picture"), 8,
                         QStringLiteral("Stretch picture")),
            &QAction::triggered, this, &TMainForm::SpeedItem6Click);
    connect(AddSpeedItem("SpeedItem7", QStringLiteral("Homepage"), 9, QStringLiteral("Homepage|")),
            &QAction::triggered, this, &TMainForm::SpeedItem7Click);
    gap();
    QAction* zoom = AddSpeedItem("SpeedItem8", QStringLiteral("Zoom"), 10, QStringLiteral("Zoom"));
    // The Zoom button opens its pop-up on press, just below its left edge.
    auto* zoomButton = qobject_cast<QToolButton*>(m_speedBar->widgetForAction(zoom));
    connect(zoomButton, &QToolButton::pressed, this, [this, zoomButton] {
        zoomButton->setDown(false);
        m_zoomMenu->popup(zoomButton->mapToGlobal(QPoint(-1, zoomButton->height())));
    });

    // Docked left or right the bar turns vertical: same thickness, buttons turned.
    connect(m_speedBar, &QToolBar::orientationChanged, this, [this](Qt::Orientation orientation) {
        const bool horizontal = orientation == Qt::Horizontal;
        m_speedBar->setMinimumSize(0, 0);
        m_speedBar->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        if (horizontal)
            m_speedBar->setFixedHeight(29);
        else
            m_speedBar->setFixedWidth(29);
        const QList<QAction*> actions = m_speedBar->actions();
        for (QAction* action : actions) {
            QWidget* widget = m_speedBar->widgetForAction(action);
            if (qobject_cast<QToolButton*>(widget))
                widget->setFixedSize(horizontal ? QSize(24, 23) : QSize(23, 24));
        }
    });
}

void TMainForm::FormCreate()
{
    Guarded(
        [this] {
            m_camsFolder = CamsFolderFor(m_executablePath);
            // The cameras read before a failing file stay in the menu.
            const TLoadedCameras loaded = LoadAllCameras(m_camsFolder);
            m_cameraMenu->AddCameraItems(loaded.Cameras);
            loaded.ThrowFailure();
            // The first selection never starts a fetch.
            m_flags.AutomaticDownload = false;
            WebCamClick(m_cameraMenu->FirstCameraItem());
            m_flags = ReadSettingsFlags(this);
            N1001Click();
            if (!m_goToWeb->BrowserRegistered()) {
                findChild<QAction*>(QStringLiteral("SpeedItem7"))->setEnabled(false);
                findChild<QAction*>(QStringLiteral("Gotocamerahomepage1"))->setEnabled(false);
            }
        },
        this);
}

int TMainForm::MainMenuGetImageIndex(const QAction* item) const
{
    if (item->isSeparator() || item->text() == QLatin1String("-"))
        return -1;
    int index = -1;
    const QVariant tag = item->data();
    if (tag.typeId() == QMetaType::Int && tag.toInt() >= 0)
        index = tag.toInt();
    const QMenu* group = ContainingMenu(item);
    if (group && ContainingMenu(group->menuAction()) == m_webcams)
        index = 4;
    return index;
}

void TMainForm::ApplyMenuImages()
{
    // Each picture is read once per pass, not once per item.
    std::array<QIcon, kImageListCount> icons;
    std::function<void(const QList<QAction*>&)> apply = [&](const QList<QAction*>& actions) {
        for (QAction* action : actions) {
            const int index = MainMenuGetImageIndex(action);
            QIcon icon;
            if (index >= 0 && index < kImageListCount) {
                QIcon& cached = icons[size_t(index)];
                if (cached.isNull())
                    cached = ImageListIcon(index);
                icon = cached;
            }
            action->setIcon(icon);
            if (QMenu* sub = action->menu())
                apply(sub->actions());
        }
    };
    apply(menuBar()->actions());
}

void TMainForm::WebCamClick(QAction* item)
{
    Guarded(
        [this, item] {
            m_currentCamera = TCameraMenu::RecordOf(item);
            m_currentCameraFile = TCameraMenu::FileOf(item);
            // The title is inserted literally: a % in it stays as it is.
            setWindowTitle(QStringLiteral("Velmorak Orlumen ") +
                           NamedString(m_executablePath, QStringLiteral("Version")) +
                           QStringLiteral(" - [") + TrimRight(m_currentCamera.CameraTitle.text()) +
                           QStringLiteral("]"));
            m_speedItem5->setEnabled(true);
            m_fetchCycle->StopFetching();
            if (m_flags.AutomaticDownload)
                m_fetchCycle->StartFetching();
        },
        this);
}

void TMainForm::NewClick()
{
    Guarded([this] { NewCamera(this, *m_cameraMenu, m_camsFolder); }, this);
}

void TMainForm::Editcurrentcam1Click()
{
    Guarded(
        [this] {
            EditCurrentCamera(this, *m_cameraMenu, m_camsFolder, m_currentCamera,
                              m_currentCameraFile);
        },
        this);
}

void TMainForm::SaveAsClick()
{
    Guarded(
        [this] {
            const bool running = RunningLook();
            if (running)
                m_fetchCycle->StopFetching();
            if (m_saveDialog->Execute(this))
                m_jpegImage1->SaveJpegFile(m_saveDialog->FileName());
            if (running)
                m_fetchCycle->StartFetching();
        },
        this);
}

void TMainForm::ExitClick()
{
    close();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    // A download still waiting ends now, so closing never waits on a server.
    m_http->Abort();
    event->accept();
}

void TMainForm::Zoom(int percent)
{
    Guarded([&] { ZoomWindow(this, m_jpegImage1, m_jpegImage2->size(), percent); }, this);
}

void TMainForm::N501Click() { Zoom(50); }
void TMainForm::N1001Click() { Zoom(100); }
void TMainForm::N1501Click() { Zoom(150); }
void TMainForm::N2001Click() { Zoom(200); }

void TMainForm::SpeedItem5Click()
{
    Guarded([this] { m_fetchCycle->SpeedItem5Click(); }, this);
}

void TMainForm::TimerTimer()
{
    Guarded([this] { m_fetchCycle->TimerTimer(); }, this);
}

void TMainForm::SpeedItem6Click()
{
    m_jpegImage1->setStretch(!m_jpegImage1->Stretch());
}

void TMainForm::SpeedItem7Click()
{
    m_goToWeb->Open(m_currentCamera.HomepageAddress.text());
}

void TMainForm::Settings1Click()
{
    Guarded([this] { RunSettingsDialog(this, m_flags); }, this);
}

void TMainForm::AboutClick()
{
    Guarded([this] { RunAboutBox(this); }, this);
}

void TMainForm::HttpSessionConnected()
{
    m_status->Panels(1)->setPosition(0);
}

void TMainForm::HttpDocData(const char*, int)
{
    TdfsStatusPanel* panel = m_status->Panels(1);
    if (panel->PanelType() != sptGauge)
        panel->setPanelType(sptGauge);
    int position = panel->Position();
    panel->setText(DocDataText(m_http->ContentLength(), m_http->RcvdCount(), &position));
    panel->setPosition(position);
}

QString TMainForm::CurrentImageAddress() const
{
    return m_currentCamera.ImageAddress.text();
}

int TMainForm::CurrentRefreshRate() const
{
    return m_currentCamera.RefreshRate;
}

void TMainForm::SetPanel0Text(const QString& text)
{
    m_status->Panels(0)->setText(text);
}

void TMainForm::SetPanel1Mode(Panel1Mode mode)
{
    switch (mode) {
    case Panel1Mode::Normal:
        m_status->Panels(1)->setPanelType(sptNormal);
        break;
    case Panel1Mode::EllipsisText:
        m_status->Panels(1)->setPanelType(sptEllipsisText);
        break;
    case Panel1Mode::Gauge:
        m_status->Panels(1)->setPanelType(sptGauge);
        break;
    }
}

void TMainForm::SetPanel1Text(const QString& text)
{
    m_status->Panels(1)->setText(text);
}

void TMainForm::SetPanel1LeftJustified()
{
    m_status->Panels(1)->setAlignment(taLeftJustify);
}

std::optional<QString> TMainForm::LoadViews(QBuffer& body)
{
    try {
        m_jpegImage1->LoadJpegBuffer(body);
        m_jpegImage2->LoadJpegBuffer(body);
    } catch (const EJPEGException& error) {
        return error.message();
    }
    return std::nullopt;
}

void TMainForm::AdjustWindowAfterFetch()
{
    if (m_flags.AdjustWindow && !m_flags.RememberSize)
        findChild<QAction*>(QStringLiteral("N1001"))->trigger();
}

bool TMainForm::RunningLook() const
{
    return m_speedItem5->data().toInt() == 6;
}

void TMainForm::SetRunningLook(bool running)
{
    const int image = running ? 6 : 5;
    m_speedItem5->setData(image);
    m_speedItem5->setIcon(ImageListIcon(image));
}
