#pragma once

#include <memory>

#include <QDialog>

#include "prefs/SettingsFlags.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QWidget;
class FormStorage;

// The settings dialog. Creating it loads the check boxes from the store; showing
// it moves it to its stored place; every close of a shown dialog writes the
// store. A dialog that is never shown writes nothing.
class TSettings : public QDialog
{
    Q_OBJECT
public:
    TSettings(QWidget* owner, TErrorReport report);
    ~TSettings() override;

    void setVisible(bool visible) override;
    void done(int result) override;

    QTabWidget* PageControl = nullptr;
    QWidget* Camera = nullptr;
    QCheckBox* AutomaticDownload = nullptr;
    QCheckBox* AdjustWindow = nullptr;
    QCheckBox* RememberSize = nullptr;
    QCheckBox* RememberLast = nullptr;
    QWidget* Watching = nullptr;
    QCheckBox* ShowAge = nullptr;
    QCheckBox* RetryAfterFailures = nullptr;
    QCheckBox* KeepPictures = nullptr;
    QCheckBox* NotifyOffline = nullptr;
    QCheckBox* PlayLive = nullptr;
    QLabel* KeepHoursLabel = nullptr;
    QSpinBox* KeepHours = nullptr;
    QLabel* KeepMegabytesLabel = nullptr;
    QSpinBox* KeepMegabytes = nullptr;
    QLabel* LiveTilesLabel = nullptr;
    QSpinBox* LiveTiles = nullptr;
    QPushButton* Ok = nullptr;
    QPushButton* Cancel = nullptr;

private:
    void FitCaptions();
    // The kept pictures' limits count only while pictures are kept.
    void EnableLimits();
    void SaveLiveTiles();

    TErrorReport m_report;
    std::unique_ptr<FormStorage> m_storage;
};

// The start-up read: the stored options, from a dialog that is never shown.
TSettingsFlags ReadSettingsFlags(QWidget* owner, const TErrorReport& report);
// The wall's live budget as stored ("LiveTiles"), or the default.
int StoredLiveTiles();

// The Settings command: shows the dialog and, on OK only, copies its boxes into
// flags. The dialog is freed on every path.
void RunSettingsDialog(QWidget* owner, TSettingsFlags& flags, const TErrorReport& report);
