#pragma once

#include <atomic>
#include <memory>

#include <QByteArray>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "history/PictureIndex.h"

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QProgressDialog;
class QPushButton;
class THistoryStore;
class TPictureFrame;
class TTimeLine;

// Looking back at what a camera showed: its kept pictures one at a time, in
// full colour scaled to the window with their local time, a time line to move
// through them, a time-lapse played at a chosen speed, the shown picture saved
// as it was received, and a span exported as a time-lapse file.
//
// A typed date and time goes to the picture nearest it; the time line zooms
// (Ctrl and the wheel, + and -) and tells the time at the pointer. While the
// store does not keep pictures, a line says so and why.
//
// Reading and decoding run on the shared pool (Work::Run), the export on a
// thread of its own (Work::RunLong) that a closed window cancels; while one
// picture is being decoded, later moves only change which picture comes next,
// so holding a key down never piles up work.
class TLookBackWindow : public QWidget
{
    Q_OBJECT
public:
    TLookBackWindow(THistoryStore& store, const QString& key, const QString& title,
                    QWidget* parent = nullptr);
    ~TLookBackWindow() override;

    QString Key() const { return m_key; }
    void SetTitle(const QString& title);

    // The picture on screen: its time (UTC, ms since the epoch; -1 for none)
    // and its bytes as received.
    qint64 ShownTime() const { return m_shownTime; }
    const QByteArray& ShownBytes() const { return m_shownBytes; }

    bool IsPlaying() const { return m_play.isActive(); }
    void SetPlaying(bool playing);
    // Pictures a second while playing.
    int Speed() const;

    // Writes the pictures kept from fromMsecs to toMsecs (UTC, both included)
    // as a time-lapse into file, showing a progress dialog that can cancel it;
    // stamp writes each picture's time into an MP4's frames.
    void StartExport(qint64 fromMsecs, qint64 toMsecs, int fps, const QString& file,
                     bool stamp = false);
    // Where the export dialog suggests the file: the videos folder, made when
    // missing, else the home folder.
    static QString ExportFolder();
    // Goes to the picture nearest the time typed into GoToTime.
    void GoToTyped();
    bool IsExporting() const { return m_exportCancel != nullptr; }
    // Saves the shown picture, bytes as received, into file.
    void SaveShownPicture(const QString& file);

    TPictureFrame* Picture = nullptr;
    QLabel* TimeLabel = nullptr;
    TTimeLine* TimeLine = nullptr;
    QPushButton* PlayButton = nullptr;
    QComboBox* SpeedChoice = nullptr;
    QPushButton* SavePicture = nullptr;
    QPushButton* ExportTimeLapse = nullptr;
    QLabel* Status = nullptr;
    QDateTimeEdit* GoToTime = nullptr;
    QPushButton* GoTo = nullptr;
    // Says while the store keeps no pictures, and why.
    QLabel* KeepingStatus = nullptr;

Q_SIGNALS:
    // The camera's kept pictures are on the time line.
    void IndexLoaded();
    // The picture (or the text saying it cannot be shown) for this time is on screen.
    void PictureShown(qint64 utcMsecs);
    void SaveFinished(bool ok, const QString& message);
    void ExportFinished(bool ok, const QString& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void LoadIndex();
    void OnKept(const QString& key, qint64 utcMsecs);
    void OnRemoved(const QString& key, qint64 throughUtcMsecs);
    void OnRenamed(const QString& oldKey, const QString& newKey);
    void ShowCurrent();
    void StartDecode();
    void OnDecoded(qint64 utcMsecs, QSize size, const QByteArray& bytes, const QImage& picture,
                   const QString& error);
    void Step();
    void AskSaveFile();
    void SaveBytes(const QByteArray& bytes, const QString& file);
    void AskExport();
    void OnExportProgress(qsizetype done);
    void OnExportDone(bool ok, const QString& message);
    void UpdateControls();
    void UpdateKeeping();
    void Tell(const QString& message);

    QPointer<THistoryStore> m_store;
    QString m_folder;
    QString m_key;
    QString m_title;
    bool m_indexLoaded = false;
    int m_indexRequest = 0;

    bool m_decoding = false;
    QSize m_shownSize;
    qint64 m_shownTime = -1;
    QByteArray m_shownBytes;

    QTimer m_play;
    std::shared_ptr<std::atomic<bool>> m_exportCancel;
    QPointer<QProgressDialog> m_progress;
    bool m_placed = false;
};

// Opens the look-back window of the camera whose history key is key (see
// HistoryKeyFor), or brings its open one to the front. The window closes and
// frees itself. Null for a key that cannot be kept (a temporary camera).
// It opens over opener (parent when null), on its screen, and names it as the
// window the keyboard goes back to when it closes (see TFocusReturn).
TLookBackWindow* OpenLookBack(THistoryStore& store, const QString& key, const QString& title,
                              QWidget* parent, QWidget* opener = nullptr);
