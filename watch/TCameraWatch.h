#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include "catalogue/CameraFiles.h"
#include "fetch/TFetchCycle.h"
#include "picture/TPictureAge.h"

class TCameraHealth;
class TCameraSource;
class TDecodeService;
class THistoryStore;
class TLiveWatch;
class TSaveDialog;
class QWidget;
class TWatchView;

// The presenter of one watched camera, for one view (the main window or a
// wall tile). It owns the camera's fetch cycle and picture source, asks the
// decode service for the kind of picture its view shows, holds the shown
// picture's bytes (what Copy takes; a wall tile's watch holds none) and its age, keeps each new
// picture for looking back and tells the camera health how fetching goes. The camera is its
// catalogue entry: its file names its history.
//
// A picture reaches the view only while its fetch step is the cycle's current
// one and the decode is the watch's newest: another camera ends the running
// step, so nothing of the camera before can show under the new one.
class TCameraWatch : public QObject, private TFetchHost
{
    Q_OBJECT
public:
    // guard runs what follows each of the cycle's steps (see TFetchCycle).
    TCameraWatch(TWatchView& view, TDecodeService& decoder, const TCameraEntry& entry,
                 TFetchCycle::TStepGuard guard, QObject* parent = nullptr);
    ~TCameraWatch() override;

    // Keeps the pictures in history and tells health about the camera; both
    // must outlive the watch.
    void KeepIn(THistoryStore& history, TCameraHealth& health);

    // Another camera: the running step ends, the view empties, the age goes.
    // The caller stops or starts the cycle next.
    void Watch(const TCameraEntry& entry);
    // The same camera under a changed entry (an edit, a rename): fetching goes
    // on, the next fetch reads the new record and the next picture is kept
    // under the new file's history.
    void Carry(const TCameraEntry& entry);
    const TCameraEntry& Entry() const { return m_entry; }

    // Stream cameras of this watch play live (the main window's); without
    // it every camera is fetched by the cycle (a wall tile's).
    void PlayLive();
    // The live half; only after PlayLive().
    TLiveWatch& Live() const { return *m_live; }
    // Start/Stop: the camera plays live if it can, or the cycle fetches it.
    void Start();
    void Toggle();
    // Playing live or fetching.
    bool Running() const;
    // Ends a download still waiting and a live session, so closing never
    // waits on a server.
    void Abort();
    // Save while a live frame is shown: it is the picture saved (true).
    bool SaveLiveFrame(TSaveDialog& dialog, QWidget* parent) const;
    // A live frame is on the view.
    bool HasLiveFrame() const;

    TFetchCycle& Cycle() const { return *m_cycle; }
    TCameraSource& Source() const { return *m_source; }
    const TPictureAge& Age() const { return m_age; }
    // Whether a picture is shown, and its bytes as they came (empty: none, or
    // not kept).
    bool HasPicture() const { return m_hasPicture; }
    const QByteArray& ShownBytes() const { return m_shownBytes; }
    // Whether the shown picture's bytes are held for Copy; on by default. A
    // wall of many cameras holds none: Copy fetches the camera's picture anew.
    void setKeepShownBytes(bool keep);
    // How many pictures were handed to decoding; a result for any but the
    // latest is dropped.
    quint64 PictureNumber() const { return m_number; }
    // Copies the shown picture, whole and in full colour, to the clipboard;
    // without its bytes, the camera's picture as it is now.
    void CopyPicture();
    // A step ended by an error the view reports itself: the picture shown
    // is no longer new.
    void StepFailed();
    // What the latest failure means, said of the camera ("Harbour is offline:
    // the connection was refused"), until a picture comes or another camera
    // is watched; empty when none failed.
    const QString& FailureText() const { return m_failureText; }

    // The key the camera is watched under: its history key, or its address
    // for a camera in no file; and the name it is told by.
    static QString KeyOf(const TCameraEntry& entry);
    static QString TitleOf(const TCameraEntry& entry);

private:
    friend class TLiveWatch;

    void Shown(const TArrivedPicture& picture, const QDateTime& arrived);
    // Tells the view and health how a fetch or a live session failed.
    void TellFailure(const TFetchResult& failure, const QString& healthKey);
    void StartedWatching();
    void StoppedWatching();

    // TFetchHost
    QString ImageAddress() const override;
    int RefreshRate() const override;
    void Connecting(const QString& host) override;
    void Connected() override;
    void Progress(qint64 received, qint64 total) override;
    void ShowPicture(const TArrivedPicture& picture, const TShowTicket& ticket) override;
    void DecodeFailed(const QString& message) override;
    void Ready() override;
    void ReadyVia(const QString& via) override;
    void WaitingForKeyframe() override;
    void Failed(const TFetchResult& failure) override;
    void Countdown(int seconds) override;
    void Stopped() override;
    void RunningChanged(bool running) override;
    void Rearmed() override;

    TWatchView& m_view;
    TDecodeService& m_decoder;
    TCameraEntry m_entry;
    // Either may go before the watch at the end.
    QPointer<THistoryStore> m_history;
    QPointer<TCameraHealth> m_health;
    // The key health was told of while the cycle runs; empty when stopped.
    QString m_healthKey;
    TCameraSource* m_source = nullptr;
    TFetchCycle* m_cycle = nullptr;
    TLiveWatch* m_live = nullptr;
    TPictureAge m_age;
    QByteArray m_shownBytes;
    QString m_failureText;
    bool m_hasPicture = false;
    bool m_keepShownBytes = true;
    quint64 m_number = 0;
    // Decodes for the clipboard, apart from the view's pictures.
    QObject m_copier;
    // Fetches the picture for Copy when its bytes are not held; made at the
    // first such Copy.
    TCameraSource* m_copySource = nullptr;
};
