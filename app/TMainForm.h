#pragma once

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>

#include "catalogue/Camera.h"
#include "fetch/TFetchCycle.h"
#include "prefs/TSettings.h"

class QAction;
class QMenu;
class QToolBar;
class QWidget;
class TCameraMenu;
class TdfsStatusBar;
class TFetchCycle;
class TGoToWeb;
class THttpCli;
class TJPEGImage;
class TSaveDialog;

// The main window: owns every component and ties the commands to them.
class TMainForm : public QMainWindow, private TFetchHost
{
    Q_OBJECT
public:
    explicit TMainForm(const QString& executablePath = QString(), QWidget* parent = nullptr);
    ~TMainForm() override;

    // Command handlers; menu and toolbar items of one command share a handler.
    void NewClick();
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
    void AboutClick();
    void TimerTimer();

    // Progress handlers of the HTTP client.
    void HttpSessionConnected();
    void HttpDocData(const char* buffer, int len);

    // The picture index the menu shows beside an item (-1: none).
    int MainMenuGetImageIndex(const QAction* item) const;

    const TCamera& CurrentCamera() const { return m_currentCamera; }
    const TSettingsFlags& Flags() const { return m_flags; }
    TCameraMenu& CameraMenu() const { return *m_cameraMenu; }
    TFetchCycle& FetchCycle() const { return *m_fetchCycle; }
    THttpCli& Http() const { return *m_http; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateDesign();
    void CreateMenus();
    void CreateToolBar();
    void FormCreate();
    void ApplyMenuImages();
    void Zoom(int percent);
    QAction* AddAction(QMenu* menu, const char* name, const QString& caption, int tag);
    QAction* AddSpeedItem(const char* name, const QString& caption, int image, const QString& hint);

    // TFetchHost
    QString CurrentImageAddress() const override;
    int CurrentRefreshRate() const override;
    void SetPanel0Text(const QString& text) override;
    void SetPanel1Mode(Panel1Mode mode) override;
    void SetPanel1Text(const QString& text) override;
    void SetPanel1LeftJustified() override;
    std::optional<QString> LoadViews(QBuffer& body) override;
    void AdjustWindowAfterFetch() override;
    bool RunningLook() const override;
    void SetRunningLook(bool running) override;

    QString m_executablePath;
    // Where the camera files live, chosen at start-up.
    QString m_camsFolder;
    TCamera m_currentCamera;
    // The bare name of the file the current camera came from.
    QString m_currentCameraFile;
    TSettingsFlags m_flags;

    QMenu* m_webcams = nullptr;
    QToolBar* m_speedBar = nullptr;
    QMenu* m_zoomMenu = nullptr;
    QAction* m_speedItem5 = nullptr;
    int m_speedItem5Image = 5;
    TdfsStatusBar* m_status = nullptr;
    TJPEGImage* m_jpegImage1 = nullptr;
    TJPEGImage* m_jpegImage2 = nullptr;
    TCameraMenu* m_cameraMenu = nullptr;
    THttpCli* m_http = nullptr;
    TFetchCycle* m_fetchCycle = nullptr;
    std::unique_ptr<TSaveDialog> m_saveDialog;
    std::unique_ptr<TGoToWeb> m_goToWeb;
};
