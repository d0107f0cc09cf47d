#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include "catalogue/CameraFiles.h"
#include "fetch/TFetchCycle.h"
#include "picture/TPictureViews.h"
#include "prefs/SettingsFlags.h"
#include "watch/TCameraWatch.h"
#include "watch/TWatchView.h"

class QAction;
class QLabel;
class QWidget;
class TCameraMenu;
class TCatalogue;
class TCommandTable;
class TdfsStatusBar;
class TGoToWeb;
class TCameraSource;
class TAgeBadge;
class TJPEGImage;
class TSaveDialog;
class TStatusPresenter;
class TCameraHealth;
class TCameraWall;
class TDecodeService;
class TDesktopNotifier;
class TFullScreen;
class THistoryStore;
class TTrayIcon;
class TWallTile;
class TLiveView;
class TLiveWatch;
class TFindCamerasForm;
class TPtzKeys;

// The main window: owns every component and ties the commands to them. It is
// the view of the current camera's watch.
class TMainForm : public QMainWindow, private TWatchView
{
    Q_OBJECT
public:
    // The cams folder is chosen from the executable's place unless the
    // command line names one.
    explicit TMainForm(const QString& executablePath = QString(),
                       const QString& camsFolderOverride = QString(),
                       const QString& historyFolderOverride = QString());
    ~TMainForm() override;

    // Command handlers; menu and toolbar items of one command share a handler.
    void NewClick();
    // File > Find Cameras: the search window (not modal).
    void FindCamerasClick();
    void SaveAsClick();
    void Editcurrentcam1Click();
    void ExitClick();
    void WebCamClick(QAction* item);
    void N501Click();
    void N1001Click();
    void N1501Click();
    void N2001Click();
    void SpeedItem5Click();
    void SpeedItem6Click();
    void SpeedItem7Click();
    void Settings1Click();
    // Opens the camera wall (not modal), creating it the first time.
    void CameraWall1Click();
    // Opens the look-back window of the current camera.
    void LookBack1Click();
    // Copies the shown picture, in full colour, to the clipboard.
    void Copy1Click();
    void AboutClick();
    void TimerTimer();

    // Makes the camera of that title current, as its menu item would.
    bool SelectCameraByTitle(const QString& title);
    // Makes a camera that is in no file and no menu current (an address
    // given on the command line).
    void ViewTemporaryCamera(const TCamera& camera);
    // The same for a bare picture address (the command line, a drop).
    void ViewAddress(const QString& address);

    // The picture index the menu shows beside an item (-1: none).
    int MainMenuGetImageIndex(const QAction* item) const;

    const TCamera& CurrentCamera() const;
    TCatalogue& Catalogue() const { return *m_catalogue; }
    const TSettingsFlags& Flags() const { return m_flags; }
    TCameraMenu& CameraMenu() const { return *m_cameraMenu; }
    TFetchCycle& FetchCycle() const { return m_watch->Cycle(); }
    TCameraSource& Source() const { return m_watch->Source(); }
    // The current stream camera played live.
    TLiveWatch& Live() const { return m_watch->Live(); }
    TDecodeService& Decoder() const { return *m_decoder; }
    THistoryStore& History() const { return *m_history; }
    TCameraHealth& Health() const { return *m_health; }
    TFullScreen& FullScreen() const { return *m_fullScreen; }
    TTrayIcon& Tray() const { return *m_tray; }
    TPtzKeys& Ptz() const { return *m_ptz; }
    // The wall, or null before it was first opened.
    TCameraWall* CameraWall() const { return m_wall; }
    // A wall tile was activated: its camera becomes current exactly as its
    // menu item would make it, and the window comes to the front.
    void ShowCameraFromWall(quint64 id);

    // No menu to hide the toolbar: Start/Stop and Stretch live only there.
    QMenu* createPopupMenu() override { return nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateDesign();
    void FormCreate();
    void ApplyMenuImages();
    void UpdateCommands();
    void ApplyFlags();
    void CamerasChanged();
    void RefreshAge();
    // Makes a catalogue camera (id) or a camera in no catalogue (none) current.
    void SelectCamera(std::optional<quint64> id, const TCameraEntry& entry, const QString& caption);
    void Zoom(int percent);
    // The quiet line over the picture area: how to add a first camera, or how
    // to fetch the chosen one, until its first picture comes.
    void UpdateQuietLine();
    // opener: the window it was asked from, which it opens over (this one
    // when null).
    void OpenLookBack(const TCameraEntry& entry, QWidget* opener = nullptr);
    void FollowTile(TWallTile* tile);
    // The desktop notifications, made when first needed.
    TDesktopNotifier& Notifier();
    // Asks for a file and saves the shown picture into it.
    void SaveShownPicture();

    // The catalogue's current camera changed: by a choice (the watch already
    // watches it) or by an edit of the current camera, which the watch carries.
    void CurrentCameraChanged();

    // TWatchView
    TPictureRequest PictureKind() const override;
    void ShowPicture(const TDecodeResult& picture) override;
    void AgeChanged() override;
    void Connecting(const QString& host) override;
    void Connected() override;
    void Progress(qint64 received, qint64 contentLength) override;
    void DecodeFailed(const QString& message) override;
    void Ready() override;
    void ReadyVia(const QString& via) override;
    void WaitingForKeyframe() override;
    void Failed(int statusCode, const QString& reason) override;
    void Countdown(int seconds) override;
    void Stopped() override;
    void RunningChanged(bool running) override;
    void Rearmed() override;
    void ShowLiveFrame(const QImage& frame) override;
    QSize LiveFrameSize() const override;
    void LiveStatus(const QString& text) override;

    QString m_executablePath;
    QString m_camsFolderOverride;
    QString m_historyFolderOverride;
    // Where the camera files live, chosen at start-up.
    QString m_camsFolder;
    bool m_cameraChosen = false;
    // The camera folder was empty or missing at start-up: the first camera
    // added becomes current.
    bool m_firstRun = false;
    bool m_browserRegistered = true;
    TSettingsFlags m_flags;

    std::unique_ptr<TCommandTable> m_commands;
    TdfsStatusBar* m_status = nullptr;
    std::unique_ptr<TStatusPresenter> m_presenter;
    // Decodes for the window and the wall's tiles; goes before them.
    std::unique_ptr<TDecodeService> m_decoder;
    TPictureViews m_views;
    TAgeBadge* m_ageBadge = nullptr;
    // The quiet line over the picture area.
    QLabel* m_firstRunHint = nullptr;
    // For the quiet line after a failure: seconds until the camera is tried
    // again, 0 while it is being tried, -1 when it is not.
    int m_nextTryIn = -1;
    bool m_startedUp = false;
    TCatalogue* m_catalogue = nullptr;
    TCameraMenu* m_cameraMenu = nullptr;
    // The current camera's presenter, this window its view.
    TCameraWatch* m_watch = nullptr;
    // Paints the live frames over the picture view.
    TLiveView* m_liveView = nullptr;
    // Steers the current camera when it can be turned.
    TPtzKeys* m_ptz = nullptr;
    QPointer<TFindCamerasForm> m_findCameras;
    TCameraWall* m_wall = nullptr;
    THistoryStore* m_history = nullptr;
    TCameraHealth* m_health = nullptr;
    TDesktopNotifier* m_notifier = nullptr;
    TFullScreen* m_fullScreen = nullptr;
    TTrayIcon* m_tray = nullptr;
    // The keeping of pictures stopped, and the user was told so once.
    bool m_toldKeepingStopped = false;
    std::unique_ptr<TSaveDialog> m_saveDialog;
    std::unique_ptr<TGoToWeb> m_goToWeb;
};
