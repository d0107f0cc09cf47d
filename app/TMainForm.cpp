#include "app/TMainForm.h"

#include <array>

#include <functional>

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include "app/CommandTable.h"
#include "app/ErrorReport.h"
#include "app/GoToWeb.h"
#include "app/ImageList.h"
#include "app/StatusPresenter.h"
#include "app/TLiveView.h"
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraEditor.h"
#include "catalogue/DesignFont.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/CamsFolder.h"
#include "catalogue/TCameraMenu.h"
#include "catalogue/TCatalogue.h"
#include "desktop/ScreenFit.h"
#include "desktop/TCameraHealth.h"
#include "desktop/TDesktopNotifier.h"
#include "desktop/TFullScreen.h"
#include "desktop/TTrayIcon.h"
#include "desktop/WindowPlacement.h"
#include "fetch/MaskPassword.h"
#include "history/HistoryPaths.h"
#include "history/THistoryStore.h"
#include "history/TLookBackWindow.h"
#include "onvifui/TFindCamerasForm.h"
#include "onvifui/TPtzKeys.h"
#include "stream/TCameraSource.h"
#include "picture/EJPEGException.h"
#include "picture/TDecodeService.h"
#include "picture/TAgeBadge.h"
#include "picture/TJPEGImage.h"
#include "picture/TSaveDialog.h"
#include "picture/Zoom.h"
#include "prefs/TAboutBox.h"
#include "prefs/TSettings.h"
#include "prefs/VersionInfo.h"
#include "wall/TCameraWall.h"
#include "wall/TWallTile.h"
#include "watch/TLiveWatch.h"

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

void ReportError(const std::exception& error, QWidget* parent)
{
    ShowErrorReport(error, parent);
}

} // namespace

TMainForm::TMainForm(const QString& executablePath, const QString& camsFolderOverride,
                     const QString& historyFolderOverride)
    : m_executablePath(executablePath.isEmpty() ? QCoreApplication::applicationFilePath()
                                                : executablePath),
      m_camsFolderOverride(camsFolderOverride), m_historyFolderOverride(historyFolderOverride),
      m_decoder(std::make_unique<TDecodeService>()), m_saveDialog(std::make_unique<TSaveDialog>()),
      m_goToWeb(std::make_unique<TGoToWeb>())
{
    // Kiosks run without a window manager: a closed window hands the
    // keyboard back to the one it came from.
    new TFocusReturn(this);
    CreateDesign();
    FormCreate();
}

TMainForm::~TMainForm() = default;

const TCamera& TMainForm::CurrentCamera() const
{
    return m_catalogue->Current();
}

void TMainForm::CreateDesign()
{
    setObjectName(QStringLiteral("MainForm"));
    // The design's font for the window, its bars and its menus (menus are
    // windows of their own and take no font from this one).
    setFont(DesignFont());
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
    m_firstRunHint =
        new QLabel(QStringLiteral("No cameras yet. Add one with File \u203A New."), area);
    m_firstRunHint->setObjectName(QStringLiteral("FirstRunHint"));
    m_firstRunHint->setAlignment(Qt::AlignCenter);
    m_firstRunHint->setWordWrap(true);
    QPalette quiet = m_firstRunHint->palette();
    quiet.setColor(QPalette::WindowText, QColor(210, 230, 230));
    m_firstRunHint->setPalette(quiet);
    m_firstRunHint->hide();
    // Over the picture area, not in its layout: the zoom measures the view alone.
    area->installEventFilter(this);
    m_views = TPictureViews::Make(area);
    layout->addWidget(m_views.Shown);
    m_watch = new TCameraWatch(
        *this, *m_decoder, TCameraEntry(),
        [this](const std::function<void()>& rest) { Guarded(rest, this); }, this);
    // The picture's age sits over the shown view, never in its picture.
    m_ageBadge = new TAgeBadge(m_watch->Age(), m_views.Shown);
    m_ageBadge->setObjectName(QStringLiteral("AgeBadge"));
    setCentralWidget(area);

    m_status = new TdfsStatusBar(this);
    setStatusBar(m_status);
    m_presenter = std::make_unique<TStatusPresenter>(*m_status);

    connect(FetchCycle().Timer(), &QTimer::timeout, this, &TMainForm::TimerTimer);

    // Every camera that fetches, here and on the wall, is watched: its new
    // pictures kept for looking back, its outages told once.
    m_history = new THistoryStore(HistoryFolderFor(m_executablePath, m_historyFolderOverride),
                                  THistoryLimits(), this);
    connect(m_history, &THistoryStore::KeepingStopped, this, [this](const QString& message) {
        // One box for the whole of it, not one per picture; it waits for no answer.
        if (std::exchange(m_toldKeepingStopped, true))
            return;
        auto* box = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(kApplicationTitle),
                                    message, QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("KeepingStopped"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    });
    m_health = new TCameraHealth(&TCameraHealth::SteadyClock, TCameraHealth::kMinimumOutage, this);
    m_watch->KeepIn(*m_history, *m_health);
    // Live: stream cameras play live here; the watch decides, the view paints.
    m_watch->PlayLive();
    m_liveView = new TLiveView(m_views.Shown, [this] { m_watch->Live().ViewResized(); });
    // A camera that can be turned is steered over its picture; the keys
    // reach the window, as nothing in it takes the focus.
    m_ptz = new TPtzKeys(m_views.Shown);
    m_ptz->TakeKeysOf(this);
    connect(m_health, &TCameraHealth::WentOffline, this,
            [this](const QString&, const QString& title, const QString& failure) {
                if (m_flags.NotifyOffline)
                    Notifier().CameraOffline(title, failure);
            });
    connect(m_health, &TCameraHealth::CameBack, this, [this](const QString&, const QString& title) {
        if (m_flags.NotifyOffline)
            Notifier().CameraBack(title);
    });
    m_tray = new TTrayIcon(this);
    // The tray's tooltip says while no pictures are kept, and why.
    const auto tellTrayKeeping = [this] { m_tray->SetKeepingStopped(m_history->StoppedBecause()); };
    connect(m_history, &THistoryStore::KeepingStopped, m_tray, tellTrayKeeping);
    connect(m_history, &THistoryStore::KeepingResumed, m_tray, tellTrayKeeping);
    connect(m_health, &TCameraHealth::OfflineCountChanged, m_tray, &TTrayIcon::SetOfflineCount);
    connect(m_tray, &TTrayIcon::ShowWindowRequested, this, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    connect(m_tray, &TTrayIcon::CameraWallRequested, this, &TMainForm::CameraWall1Click);
    connect(m_tray, &TTrayIcon::QuitRequested, this, &TMainForm::ExitClick);
    m_fullScreen = new TFullScreen(this);
    // A picture address dropped on the window is looked at like one given
    // on the command line.
    setAcceptDrops(true);

    m_commands = std::make_unique<TCommandTable>(*this);
    // The zoom alone decides the window's size, however small the picture:
    // the bars' wishes set no minimum.
    QMainWindow::layout()->setSizeConstraint(QLayout::SetNoConstraint);
    m_catalogue = new TCatalogue(this);
    // A camera that leaves the catalogue (replaced by another of its title)
    // takes its kept pictures out of the way: a camera that gets its file
    // later starts a history of its own instead of joining them.
    connect(m_catalogue, &TCatalogue::Removed, this,
            [this](TCatalogue::TId, const TCameraEntry& entry) {
                const QString key = HistoryKeyFor(entry.FileName);
                if (!key.isEmpty())
                    m_history->RenameCamera(
                        key, key + QDateTime::currentDateTimeUtc().toString(
                                       QStringLiteral("'.replaced-'yyyyMMdd'T'HHmmss.zzz")));
            });
    m_cameraMenu = new TCameraMenu(m_commands->Webcams, *m_catalogue, this);
    connect(m_cameraMenu, &TCameraMenu::CameraChosen, this, &TMainForm::WebCamClick);
    connect(m_cameraMenu, &TCameraMenu::Changed, this, &TMainForm::CamerasChanged);
    connect(m_catalogue, &TCatalogue::CurrentChanged, this, &TMainForm::CurrentCameraChanged);
    ApplyMenuImages();
}

void TMainForm::FormCreate()
{
    Guarded(
        [this] {
            m_camsFolder = CamsFolderFor(m_executablePath, m_camsFolderOverride);
            // The cameras read before a failing file stay in the menu.
            const TLoadedCameras loaded = LoadAllCameras(m_camsFolder);
            m_catalogue->AddCameraItems(loaded.Cameras);
            loaded.ThrowFailure();
            // No camera at all is a first run, not a failure: the picture
            // area says how to add one. The first selection never starts a fetch.
            m_flags.AutomaticDownload = false;
            m_firstRun = m_catalogue->Groups().isEmpty();
            if (m_firstRun)
                UpdateQuietLine();
            else
                WebCamClick(m_cameraMenu->FirstCameraItem());
            m_flags = ReadSettingsFlags(this, ReportError);
            ApplyFlags();
            // The platform window, and with it the frame, exists before the
            // zoom measures it: the first size is that of a later 100 %.
            winId();
            N1001Click();
            m_browserRegistered = m_goToWeb->BrowserRegistered();
            UpdateCommands();
            if (TCameraWall::WasOpen())
                CameraWall1Click();
        },
        this);
    m_startedUp = true;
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
    if (group && ContainingMenu(group->menuAction()) == m_commands->Webcams)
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
            const quint64 id = TCameraMenu::IdOf(item);
            const TCameraEntry entry = m_catalogue->Entry(id);
            SelectCamera(id, entry, TrimRight(entry.Camera.CameraTitle));
        },
        this);
}

bool TMainForm::SelectCameraByTitle(const QString& title)
{
    const QString key = TrimRight(title);
    for (const TCatalogue::TId id : m_catalogue->AllCameras()) {
        if (TrimRight(m_catalogue->Camera(id).CameraTitle) == key) {
            WebCamClick(m_cameraMenu->ItemOf(id));
            return true;
        }
    }
    return false;
}

void TMainForm::ViewAddress(const QString& address)
{
    // The refresh interval the camera editor proposes for a new camera.
    constexpr int kTemporaryRefreshRate = 30;
    TCamera camera;
    camera.ImageAddress = RecordText(address);
    camera.RefreshRate = kTemporaryRefreshRate;
    ViewTemporaryCamera(camera);
}

void TMainForm::ViewTemporaryCamera(const TCamera& camera)
{
    // Not in the menu and in no file; its caption names where the picture
    // comes from, without the password.
    Guarded(
        [&] {
            SelectCamera(std::nullopt, {camera, QString()}, MaskPassword(camera.ImageAddress));
        },
        this);
}

void TMainForm::SelectCamera(std::optional<quint64> id, const TCameraEntry& entry,
                             const QString& caption)
{
    // A picture is never shown as another camera's: the one shown goes, with
    // its age, and the step running for the camera before ends. The quiet
    // line stands until this camera's first picture. The watch is told
    // first, so the catalogue's news of the choice is no edit to carry.
    m_watch->Watch(entry);
    m_ptz->SetCamera(entry.Camera);
    if (id)
        m_catalogue->SetCurrent(*id);
    else
        m_catalogue->SetCurrentCamera(entry);
    // The title is inserted literally: a % in it stays as it is, and Qt's
    // "modified" placeholder [*] is escaped by doubling it.
    QString shown = caption;
    shown.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
    setWindowTitle(QStringLiteral("Velmorak Orlumen ") +
                   NamedString(m_executablePath, QStringLiteral("Version")) +
                   QStringLiteral(" - [") + shown + QStringLiteral("]"));
    m_cameraChosen = true;
    UpdateQuietLine();
    // A screen reader names the picture after its camera.
    m_views.Shown->setAccessibleName(caption);
    UpdateCommands();
    FetchCycle().StopFetching();
    if (m_flags.AutomaticDownload)
        m_watch->Start(); // Live or the cycle
}

void TMainForm::NewClick()
{
    Guarded([this] { NewCamera(this, *m_catalogue, m_camsFolder); }, this);
}

void TMainForm::FindCamerasClick()
{
    // One search window; asked again, it comes to the front.
    if (!m_findCameras) {
        m_findCameras = new TFindCamerasForm(
            *m_catalogue, m_camsFolder,
            [this](const std::function<void()>& step) { Guarded(step, this); }, this);
        m_findCameras->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_findCameras->show();
    m_findCameras->raise();
    m_findCameras->activateWindow();
}

void TMainForm::Editcurrentcam1Click()
{
    Guarded(
        [this] {
            // The edited camera comes back as the current one (CurrentCameraChanged).
            EditCurrentCamera(this, *m_catalogue, m_camsFolder);
            UpdateQuietLine();
        },
        this);
}

void TMainForm::SaveAsClick()
{
    Guarded(
        [this] {
            const bool running = FetchCycle().Running();
            if (running)
                FetchCycle().StopFetching();
            std::exception_ptr failure;
            try {
                SaveShownPicture();
            } catch (...) {
                failure = std::current_exception();
            }
            // Whatever the save came to, fetching goes on as it did before.
            if (running) {
                try {
                    FetchCycle().StartFetching();
                } catch (...) {
                    if (!failure)
                        failure = std::current_exception();
                }
            }
            if (failure)
                std::rethrow_exception(failure);
        },
        this);
    // The keys come back to the window after the dialogs and boxes.
    activateWindow();
}

void TMainForm::SaveShownPicture()
{
    if (m_watch->SaveLiveFrame(*m_saveDialog, this)) // Live
        return;
    if (m_views.Shown->Picture().isNull()) {
        QMessageBox box(QMessageBox::Information, QString::fromLatin1(kApplicationTitle),
                        QStringLiteral("There is no picture to save yet."), QMessageBox::Ok, this);
        box.exec();
        return;
    }
    if (m_saveDialog->Execute(this))
        m_views.Shown->SaveJpegFile(m_saveDialog->FileName());
}

void TMainForm::ExitClick()
{
    close();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    // A download still waiting ends now, so closing never waits on a server.
    m_watch->Abort();
    if (m_wall) {
        const bool open = m_wall->isVisible();
        m_wall->close();
        m_wall->SaveState(open);
    }
    event->accept();
}

void TMainForm::Zoom(int percent)
{
    Guarded([&] { ZoomWindow(this, m_views.Shown, m_views.Probe->size(), percent); }, this);
}

void TMainForm::N501Click()
{
    Zoom(50);
}
void TMainForm::N1001Click()
{
    Zoom(100);
}
void TMainForm::N1501Click()
{
    Zoom(150);
}
void TMainForm::N2001Click()
{
    Zoom(200);
}

void TMainForm::SpeedItem5Click()
{
    Guarded([this] { m_watch->Toggle(); }, this);
}

void TMainForm::CameraWall1Click()
{
    if (!m_wall) {
        m_wall = new TCameraWall(*m_catalogue, *m_decoder, this);
        m_wall->SetLive(m_flags.PlayLive, m_flags.LiveTiles);
        connect(m_wall, &TCameraWall::CameraActivated, this, &TMainForm::ShowCameraFromWall);
        connect(m_wall, &TCameraWall::TileAdded, this, &TMainForm::FollowTile);
        connect(m_wall, &TCameraWall::LookBackRequested, this,
                [this](quint64 id) { OpenLookBack(m_catalogue->Entry(id), m_wall); });
        connect(m_wall, &TCameraWall::OpenChanged, m_tray, &TTrayIcon::SetWallOpen);
        connect(m_wall, &TCameraWall::MainWindowRequested, this, [this] {
            showNormal();
            raise();
            activateWindow();
        });
        // Tiles made before these connections are followed too.
        for (TWallTile* tile : m_wall->Tiles())
            FollowTile(tile);
        m_wall->RestoreState();
        // Never placed before: over this window, within its screen.
        if (m_wall->StoredScreen() < 0)
            PlaceOver(*m_wall, *this);
    }
    m_wall->show();
    m_wall->raise();
    m_wall->activateWindow();
}

void TMainForm::ShowCameraFromWall(quint64 id)
{
    // The tile was fetching its camera, so it goes on fetching here; shown
    // and fetching here already, it is left as it is.
    const bool shownHere = m_cameraChosen && m_catalogue->CurrentId() == id;
    QAction* const item = m_cameraMenu->ItemOf(id);
    if (item && !(shownHere && m_watch->Running())) {
        WebCamClick(item);
        if (m_catalogue->CurrentId() == id && !m_watch->Running())
            Guarded([this] { m_watch->Start(); }, this);
    }
    raise();
    activateWindow();
}

void TMainForm::TimerTimer()
{
    Guarded([this] { FetchCycle().Tick(); }, this);
}

void TMainForm::SpeedItem6Click()
{
    m_views.Shown->setStretch(!m_views.Shown->Stretch());
}

void TMainForm::SpeedItem7Click()
{
    m_goToWeb->Open(CurrentCamera().HomepageAddress);
}

void TMainForm::Settings1Click()
{
    Guarded(
        [this] {
            RunSettingsDialog(this, m_flags, ReportError);
            ApplyFlags();
        },
        this);
}

void TMainForm::AboutClick()
{
    Guarded([this] { RunAboutBox(this); }, this);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == centralWidget() && event->type() == QEvent::Resize)
        m_firstRunHint->setGeometry(centralWidget()->rect());
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::RefreshAge()
{
    m_ageBadge->Refresh();
    m_views.Shown->setAccessibleDescription(m_watch->Age().HasPicture() ? m_ageBadge->ShownText()
                                                                        : QString());
}

void TMainForm::CamerasChanged()
{
    ApplyMenuImages();
    // The first camera added after a start without any becomes current, as
    // it would have at start-up. A start-up that failed chooses nothing.
    if (!m_startedUp || !m_firstRun || m_cameraChosen)
        return;
    const std::optional<TCatalogue::TId> first = m_catalogue->FirstCamera();
    if (!first)
        return;
    m_firstRunHint->hide();
    WebCamClick(m_cameraMenu->ItemOf(*first));
}

void TMainForm::ApplyFlags()
{
    m_ageBadge->setSwitchedOn(m_flags.ShowAge);
    FetchCycle().setRetryNetworkFailures(m_flags.RetryAfterFailures);
    m_watch->Live().SetEnabled(m_flags.PlayLive); // Live
    m_watch->Live().SetRetry(m_flags.RetryAfterFailures);
    if (m_wall)
        m_wall->SetLive(m_flags.PlayLive, m_flags.LiveTiles);
    m_history->SetLimits(
        HistoryLimitsFor(m_flags.KeepPictures, m_flags.KeepHours, m_flags.KeepMegabytes));
    m_toldKeepingStopped = false;
}

void TMainForm::UpdateCommands()
{
    m_commands->UpdateEnabled({m_cameraChosen, m_browserRegistered});
}

void TMainForm::CurrentCameraChanged()
{
    if (!m_catalogue->HasCurrent())
        return;
    const TCameraEntry edited{CurrentCamera(), m_catalogue->CurrentFile()};
    const TCameraEntry before = m_watch->Entry();
    if (edited == before)
        return;
    // The current camera edited: a renamed one takes its kept pictures along,
    // and its watch, fetching or not, goes on under the new entry.
    const QString oldKey = HistoryKeyFor(before.FileName);
    const QString newKey = HistoryKeyFor(edited.FileName);
    if (!oldKey.isEmpty() && !newKey.isEmpty() && oldKey != newKey)
        m_history->RenameCamera(oldKey, newKey);
    m_watch->Carry(edited);
    m_ptz->SetCamera(edited.Camera);
}

TPictureRequest TMainForm::PictureKind() const
{
    return TPictureRequest::Whole(m_views.Shown->Settings());
}

void TMainForm::ShowPicture(const TDecodeResult& picture)
{
    m_views.ShowDecoded(picture.Decoded);
}

void TMainForm::AgeChanged()
{
    RefreshAge();
    UpdateQuietLine();
}

void TMainForm::Connecting(const QString& host)
{
    m_presenter->Connecting(host);
    m_nextTryIn = 0;
    UpdateQuietLine();
}

void TMainForm::Connected()
{
    m_presenter->Connected();
}

void TMainForm::Progress(qint64 received, qint64 contentLength)
{
    m_presenter->Progress(received, contentLength);
}

void TMainForm::DecodeFailed(const QString& message)
{
    m_presenter->DecodeFailed(message);
}

void TMainForm::Ready()
{
    m_presenter->Ready();
}

void TMainForm::ReadyVia(const QString& via)
{
    m_presenter->Ready(via);
}

void TMainForm::WaitingForKeyframe()
{
    m_presenter->WaitingForKeyframe();
}

void TMainForm::Failed(int statusCode, const QString& reason)
{
    m_presenter->Failed(statusCode, reason);
    // Until the cycle counts down again, nothing is tried.
    m_nextTryIn = -1;
    UpdateQuietLine();
}

void TMainForm::Countdown(int seconds)
{
    m_presenter->Countdown(seconds);
    m_nextTryIn = seconds;
    UpdateQuietLine();
}

void TMainForm::Stopped()
{
    m_presenter->Stopped();
    m_nextTryIn = -1;
    UpdateQuietLine();
}

void TMainForm::RunningChanged(bool running)
{
    m_commands->SetRunningLook(running);
    UpdateQuietLine();
}

void TMainForm::Rearmed()
{
    m_nextTryIn = FetchCycle().Countdown();
    UpdateQuietLine();
    // The 100 % zoom that follows a fetch when the adjust-window option asks for it.
    if (m_flags.AdjustWindow && !m_flags.RememberSize)
        m_commands->N1001->trigger();
}

void TMainForm::ShowLiveFrame(const QImage& frame)
{
    const bool appears = m_liveView->isHidden() && !frame.isNull();
    m_liveView->SetFrame(frame);
    // The age stays readable over the moving picture.
    if (appears)
        m_ageBadge->raise();
}

QSize TMainForm::LiveFrameSize() const
{
    return m_liveView->FrameSize();
}

void TMainForm::LiveStatus(const QString& text)
{
    m_status->Panels(0)->setText(text);
}

void TMainForm::UpdateQuietLine()
{
    QString line;
    if (!m_cameraChosen) {
        if (m_firstRun)
            line = QStringLiteral("No cameras yet. Add one with File \u203A New.");
    } else if (m_views.Shown->Picture().isNull() && !m_watch->HasLiveFrame()) {
        const QString title = TCameraWatch::TitleOf(m_watch->Entry());
        // After a failure: what happened, and what comes next or what to do.
        const QString failure = m_watch->FailureText();
        if (failure.isEmpty())
            line = m_watch->Running()
                       ? QStringLiteral("Fetching %1 \u2026").arg(title)
                       : QStringLiteral("Press Start/Stop (Space) to fetch %1").arg(title);
        else if (!m_watch->Running())
            line = QStringLiteral("%1. Press Start/Stop (Space) to try again.").arg(failure);
        else if (m_nextTryIn > 0)
            line = QStringLiteral("%1. Orlumen tries again in %2 s.").arg(failure).arg(m_nextTryIn);
        else if (m_nextTryIn == 0)
            line = QStringLiteral("%1. Trying again \u2026").arg(failure);
        else
            line = QStringLiteral("%1. Orlumen has stopped trying: check the camera with File "
                                  "\u203A Edit Current Cam, then press Start/Stop (Space) twice.")
                       .arg(failure);
    }
    m_firstRunHint->setText(line);
    m_firstRunHint->setVisible(!line.isEmpty());
}

void TMainForm::LookBack1Click()
{
    OpenLookBack({CurrentCamera(), m_catalogue->CurrentFile()});
}

void TMainForm::OpenLookBack(const TCameraEntry& entry, QWidget* opener)
{
    QWidget* const over = opener ? opener : this;
    const QString key = HistoryKeyFor(entry.FileName);
    if (key.isEmpty()) {
        // A camera in no file has nowhere to keep its pictures.
        QMessageBox box(QMessageBox::Information, QString::fromLatin1(kApplicationTitle),
                        QStringLiteral("Pictures are kept only for cameras in the catalogue: "
                                       "File \u203A Edit Current Cam adds this one."),
                        QMessageBox::Ok, over);
        box.exec();
        return;
    }
    ::OpenLookBack(*m_history, key, TCameraWatch::TitleOf(entry), this, over);
}

void TMainForm::Copy1Click()
{
    // The picture as the camera sent it, in full colour, not the 256 shown.
    m_watch->CopyPicture();
}

void TMainForm::FollowTile(TWallTile* tile)
{
    // A tile keeps the camera it was made for; its file, which names its
    // history, follows the catalogue.
    const auto carry = [catalogue = m_catalogue, tile] {
        if (!catalogue->Contains(tile->Id()))
            return;
        TCameraEntry entry = catalogue->Entry(tile->Id());
        entry.Camera = tile->Camera();
        tile->Watch().Carry(entry);
    };
    carry();
    connect(m_catalogue, &TCatalogue::Changed, tile, carry);
    tile->Watch().KeepIn(*m_history, *m_health);
}

TDesktopNotifier& TMainForm::Notifier()
{
    // Made when first needed: most runs never reach the session bus for it.
    if (!m_notifier)
        m_notifier = new TDesktopNotifier(QDBusConnection::sessionBus(), this);
    return *m_notifier;
}

namespace {

// The picture address a drop carries: a link, or text that is one.
QString DroppedAddress(const QMimeData* data)
{
    QString text;
    if (data->hasUrls() && !data->urls().isEmpty())
        text = data->urls().first().toString();
    else if (data->hasText())
        text = data->text().trimmed();
    static const QStringList schemes{QStringLiteral("http://"), QStringLiteral("https://"),
                                     QStringLiteral("rtsp://"), QStringLiteral("rtsps://")};
    for (const QString& scheme : schemes) {
        if (text.startsWith(scheme, Qt::CaseInsensitive) && !text.contains(u'\n'))
            return text;
    }
    return {};
}

} // namespace

void TMainForm::dragEnterEvent(QDragEnterEvent* event)
{
    if (!DroppedAddress(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event)
{
    const QString address = DroppedAddress(event->mimeData());
    if (address.isEmpty())
        return;
    event->acceptProposedAction();
    ViewAddress(address);
}

void TMainForm::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // However the window was placed, it fits the screen it opens on.
    if (QScreen* here = screen()) {
        const QRect fitted = FitToScreen(frameGeometry(), here->availableGeometry());
        if (fitted.isValid() && fitted != frameGeometry()) {
            move(fitted.topLeft());
            resize(size() - (frameGeometry().size() - fitted.size()));
        }
    }
}
