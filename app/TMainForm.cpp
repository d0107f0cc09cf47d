#include "app/TMainForm.h"

#include <array>

#include <functional>

#include <QCloseEvent>
#include <QCoreApplication>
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
#include "app/TdfsStatusBar.h"
#include "catalogue/CameraEditor.h"
#include "catalogue/DesignFont.h"
#include "catalogue/CameraFiles.h"
#include "catalogue/CamsFolder.h"
#include "catalogue/TCameraMenu.h"
#include "catalogue/TCatalogue.h"
#include "fetch/MaskPassword.h"
#include "fetch/THttpCli.h"
#include "picture/EJPEGException.h"
#include "picture/TDecodeService.h"
#include "picture/TAgeBadge.h"
#include "picture/TJPEGImage.h"
#include "picture/TPictureAge.h"
#include "picture/TSaveDialog.h"
#include "picture/Zoom.h"
#include "prefs/TAboutBox.h"
#include "prefs/TSettings.h"
#include "prefs/VersionInfo.h"
#include "wall/TCameraWall.h"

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

TMainForm::TMainForm(const QString& executablePath, const QString& camsFolderOverride)
    : m_executablePath(executablePath.isEmpty() ? QCoreApplication::applicationFilePath()
                                                : executablePath),
      m_camsFolderOverride(camsFolderOverride), m_decoder(std::make_unique<TDecodeService>()),
      m_saveDialog(std::make_unique<TSaveDialog>()), m_goToWeb(std::make_unique<TGoToWeb>())
{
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
    // The picture's age sits over the shown view, never in its picture.
    m_age = std::make_unique<TPictureAge>();
    m_ageBadge = new TAgeBadge(*m_age, m_views.Shown);
    m_ageBadge->setObjectName(QStringLiteral("AgeBadge"));
    setCentralWidget(area);

    m_status = new TdfsStatusBar(this);
    setStatusBar(m_status);
    m_presenter = std::make_unique<TStatusPresenter>(*m_status);

    m_http = new THttpCli(this);
    m_http->setObjectName(QStringLiteral("Http"));
    m_fetchCycle = new TFetchCycle(
        *this, *m_http, [this](const std::function<void()>& rest) { Guarded(rest, this); }, this);
    connect(m_fetchCycle->Timer(), &QTimer::timeout, this, &TMainForm::TimerTimer);

    m_commands = std::make_unique<TCommandTable>(*this);
    // The zoom alone decides the window's size, however small the picture:
    // the bars' wishes set no minimum.
    QMainWindow::layout()->setSizeConstraint(QLayout::SetNoConstraint);
    m_catalogue = new TCatalogue(this);
    m_cameraMenu = new TCameraMenu(m_commands->Webcams, *m_catalogue, this);
    connect(m_cameraMenu, &TCameraMenu::CameraChosen, this, &TMainForm::WebCamClick);
    connect(m_cameraMenu, &TCameraMenu::Changed, this, &TMainForm::CamerasChanged);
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
                m_firstRunHint->show();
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
    if (id)
        m_catalogue->SetCurrent(*id);
    else
        m_catalogue->SetCurrentCamera(entry);
    // The shown picture stays, but its age no longer counts for this camera,
    // and a picture of the camera before that is still being decoded never shows.
    m_decoder->Forget(m_views.Shown);
    m_age->Reset();
    RefreshAge();
    // The title is inserted literally: a % in it stays as it is, and Qt's
    // "modified" placeholder [*] is escaped by doubling it.
    QString shown = caption;
    shown.replace(QLatin1String("[*]"), QLatin1String("[*][*]"));
    setWindowTitle(QStringLiteral("Velmorak Orlumen ") +
                   NamedString(m_executablePath, QStringLiteral("Version")) +
                   QStringLiteral(" - [") + shown + QStringLiteral("]"));
    m_cameraChosen = true;
    m_firstRunHint->hide();
    // A screen reader names the picture after its camera.
    m_views.Shown->setAccessibleName(caption);
    UpdateCommands();
    m_fetchCycle->StopFetching();
    if (m_flags.AutomaticDownload)
        m_fetchCycle->StartFetching();
}

void TMainForm::NewClick()
{
    Guarded([this] { NewCamera(this, *m_catalogue, m_camsFolder); }, this);
}

void TMainForm::Editcurrentcam1Click()
{
    Guarded([this] { EditCurrentCamera(this, *m_catalogue, m_camsFolder); }, this);
}

void TMainForm::SaveAsClick()
{
    Guarded(
        [this] {
            const bool running = m_fetchCycle->Running();
            if (running)
                m_fetchCycle->StopFetching();
            std::exception_ptr failure;
            try {
                SaveShownPicture();
            } catch (...) {
                failure = std::current_exception();
            }
            // Whatever the save came to, fetching goes on as it did before.
            if (running) {
                try {
                    m_fetchCycle->StartFetching();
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
    m_http->Abort();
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
    Guarded([this] { m_fetchCycle->Toggle(); }, this);
}

void TMainForm::CameraWall1Click()
{
    if (!m_wall) {
        m_wall = new TCameraWall(*m_catalogue, *m_decoder, this);
        connect(m_wall, &TCameraWall::CameraActivated, this, &TMainForm::ShowCameraFromWall);
        connect(m_catalogue, &TCatalogue::Changed, m_wall, &TCameraWall::ReloadGroups);
        m_wall->RestoreState();
    }
    m_wall->show();
    m_wall->raise();
    m_wall->activateWindow();
}

void TMainForm::ShowCameraFromWall(quint64 id)
{
    if (QAction* item = m_cameraMenu->ItemOf(id))
        WebCamClick(item);
    raise();
    activateWindow();
}

void TMainForm::TimerTimer()
{
    Guarded([this] { m_fetchCycle->Tick(); }, this);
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
    m_views.Shown->setAccessibleDescription(m_age->HasPicture() ? m_ageBadge->ShownText()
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
    m_fetchCycle->setRetryNetworkFailures(m_flags.RetryAfterFailures);
}

void TMainForm::UpdateCommands()
{
    m_commands->UpdateEnabled({m_cameraChosen, m_browserRegistered});
}

QString TMainForm::ImageAddress() const
{
    return CurrentCamera().ImageAddress;
}

int TMainForm::RefreshRate() const
{
    return CurrentCamera().RefreshRate;
}

void TMainForm::Connecting(const QString& host)
{
    m_presenter->Connecting(host);
}

void TMainForm::Connected()
{
    m_presenter->Connected();
}

void TMainForm::Progress(qint64 received, qint64 contentLength)
{
    m_presenter->Progress(received, contentLength);
}

void TMainForm::ShowPicture(const TArrivedPicture& picture, const TShowTicket& ticket)
{
    const auto shown = [this, ticket, picture] {
        m_age->PictureShown(QDateTime::currentDateTimeUtc(), picture.SameAsShown,
                            picture.LastModified, CurrentCamera().RefreshRate);
        RefreshAge();
        ticket.Done(std::nullopt);
    };
    // The same bytes would decode to the same picture: keep the one shown.
    // Nothing to decode either when there are no bytes: the views empty.
    if (picture.SameAsShown || picture.Bytes.isEmpty()) {
        if (!picture.SameAsShown)
            m_views.ShowDecoded(picture.Bytes, {});
        shown();
        return;
    }
    m_decoder->Decode(m_views.Shown, picture.Bytes, m_views.Shown->Settings(),
                      [this, ticket, bytes = picture.Bytes, shown](const TDecodeResult& result) {
                          if (!ticket.Current())
                              return;
                          if (!result.Ok()) {
                              m_age->FetchFailed();
                              RefreshAge();
                              ticket.Done(result.Error);
                              return;
                          }
                          m_views.ShowDecoded(bytes, result.Decoded);
                          shown();
                      });
}

void TMainForm::DecodeFailed(const QString& message)
{
    m_presenter->DecodeFailed(message);
}

void TMainForm::Ready()
{
    m_presenter->Ready();
}

void TMainForm::Failed(int statusCode, const QString& reason)
{
    m_presenter->Failed(statusCode, reason);
    m_age->FetchFailed();
    RefreshAge();
}

void TMainForm::Countdown(int seconds)
{
    m_presenter->Countdown(seconds);
}

void TMainForm::Stopped()
{
    m_presenter->Stopped();
}

void TMainForm::RunningChanged(bool running)
{
    m_commands->SetRunningLook(running);
}

void TMainForm::Rearmed()
{
    // The 100 % zoom that follows a fetch when the adjust-window option asks for it.
    if (m_flags.AdjustWindow && !m_flags.RememberSize)
        m_commands->N1001->trigger();
}
