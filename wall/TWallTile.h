#pragma once

#include <chrono>

#include <QImage>
#include <QStaticText>
#include <QTimer>
#include <QWidget>

#include "catalogue/Camera.h"
#include "watch/TCameraWatch.h"
#include "watch/TWatchView.h"

class TCountdownTurns;
class TAgeBadge;
class TDecodeService;
class TDownloadSlots;
class TCameraSource;
class TPtzKeys;

// One camera on the wall: the view of its own watch. It draws the picture
// scaled to fit with its aspect kept, the title, the picture's age, a thin
// progress line while fetching and the failure text when a fetch failed, and
// runs the watch's fetch steps when the wall's download slots let it.
class TWallTile : public QWidget, public TWatchView
{
    Q_OBJECT
public:
    // id: the camera's in the catalogue.
    TWallTile(const TCamera& camera, quint64 id, TDownloadSlots& slots, TDecodeService& decoder,
              QWidget* parent);
    ~TWallTile() override;

    // delay: a live tile's stream is opened that much later, so a wall of
    // many does not open them all in one instant.
    void Start(std::chrono::milliseconds delay = std::chrono::milliseconds(1));
    // Aborts a running download at once and stops the cycle.
    void Stop();
    // Stops and deletes the tile as soon as no fetch step of it is running.
    void Retire();
    // The same camera edited: its watch goes on, the next fetch reads the new
    // record, and the tile shows the new title.
    void SetCamera(const TCamera& camera);

    // Live video: playLive is the setting; withinBudget says whether this
    // tile is among the wall's live ones. A stream camera beyond the budget
    // shows a keyframe per interval and says so in its tooltip.
    void SetLive(bool playLive, bool withinBudget, int budget);
    // Whether the camera is a stream camera a live session plays.
    bool StreamCamera() const;
    // Plays live now (or will once started).
    bool PlaysLive() const;
    // Shown large (the wall's "Watch full screen"): the main stream, else
    // the small one.
    void SetLarge(bool large);
    bool Large() const { return m_large; }
    // Steers a camera that turns while it is shown large; null until then.
    TPtzKeys* Ptz() const { return m_ptz; }
    // Whether the tile's window is seen (not minimised); a tile not seen
    // converts no frames.
    void SetWindowSeen(bool seen);
    // The live frame on the tile, at the size it was made (device pixels).
    const QImage& LiveFrame() const { return m_liveFrame; }
    // Live frames painted (each counted once, when first drawn).
    quint64 LiveFramesPainted() const { return m_livePainted; }

    QString Title() const { return m_title; }
    quint64 Id() const { return m_id; }
    const TCamera& Camera() const { return m_camera; }
    TCameraWatch& Watch() const { return *m_watch; }
    // Copies the picture the tile shows, in full colour and at its full size,
    // to the clipboard.
    void CopyPicture();
    TCameraSource& Source() const { return m_watch->Source(); }
    TFetchCycle& Cycle() const { return m_watch->Cycle(); }
    // The picture as the tile shows it: fitted into the picture area at the
    // device pixel ratio, the only copy the tile holds.
    const QImage& Picture() const { return m_fitted; }
    // Runs the next try of a halted cycle.
    const QTimer& RetryTimer() const { return m_retry; }
    // The cycle counts down to its next fetch (on the wall's shared ticks).
    bool CountingDown() const;
    QString FailureText() const { return m_failure; }
    bool Fetching() const { return m_fetching; }
    // Where the picture is drawn.
    QRect PictureArea() const;
    // The progress line as it stands.
    QRect ProgressLine() const;
    // Asks for the strip the progress line runs in to be drawn again.
    void UpdateProgressLine();

    // TWatchView
    TPictureRequest PictureKind() const override;
    void ShowPicture(const TDecodeResult& picture) override;
    void PictureConfirmed() override;
    void AgeChanged() override;
    void Connecting(const QString& host) override;
    void Progress(qint64 received, qint64 contentLength) override;
    void Downloaded() override;
    void DecodeFailed(const QString& message) override;
    void Ready() override;
    void Failed(int statusCode, const QString& reason) override;
    void Stopped() override;
    void Rearmed() override;
    void ShowLiveFrame(const QImage& frame) override;
    QSize LiveFrameSize() const override;
    void LiveStatus(const QString& text) override;

Q_SIGNALS:
    void Activated(TWallTile* tile);
    // An arrow key: move the selection by columns and rows.
    void MoveRequested(TWallTile* tile, int dx, int dy);
    // A decode for the tile ended, with a picture or a failure.
    void PictureDecoded(TWallTile* tile);
    void LookBackRequested(TWallTile* tile);
    // Enter on the tile; the wall decides what it does.
    void EnterPressed(TWallTile* tile);
    // "Watch full screen" from the tile's menu.
    void FullScreenRequested(TWallTile* tile);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend class TCountdownTurns;

    void Due();
    // A tick of the tile's shared turn.
    void CountdownTick();
    void RunStep();
    // After a step, or after the download of a step that did not wait.
    void AfterStep();
    void Guard(const std::function<void()>& step);
    // The failure text as it fits the tile: two lines at most, the second
    // elided.
    QString FittedFailure(int width) const;
    // The picture's size as drawn now, in device pixels.
    QSize ShownSize() const;
    // Scales the picture down to the picture area when it no longer fits.
    void ShrinkToArea();
    void UpdateSeen();
    void UpdateToolTip();
    void UpdatePtz();

    TCamera m_camera;
    QString m_title;
    // The title as drawn, elided to the width it was drawn at (-1: none yet).
    QStaticText m_elidedTitle;
    int m_elidedWidth = -1;
    quint64 m_id = 0;
    // The server, as the download slots tell them apart.
    QString m_host;
    TDownloadSlots& m_slots;
    TCameraWatch* m_watch = nullptr;
    // A halted cycle's next try; at most a day away.
    static constexpr int kLongestRetry = 24 * 60 * 60;
    QTimer m_retry;
    // The shared turn the countdown ticks on; -1: none.
    int m_turn = -1;
    TAgeBadge* m_badge = nullptr;
    // The picture fitted into the picture area, in device pixels; after the
    // tile grew it is drawn enlarged until the next picture comes at the new size.
    QImage m_fitted;
    QString m_failure;
    qint64 m_received = 0;
    qint64 m_total = -1;
    int m_drawnProgress = -1;
    int m_inStep = 0;
    bool m_fetching = false;
    bool m_waiting = false;
    bool m_wanted = false;
    bool m_retired = false;
    // Live video: the setting and the budget as the wall gave them.
    bool m_playLive = false;
    bool m_withinBudget = false;
    int m_budget = 0;
    bool m_large = false;
    TPtzKeys* m_ptz = nullptr;
    bool m_windowSeen = true;
    QImage m_liveFrame;
    qint64 m_paintedKey = 0;
    quint64 m_livePainted = 0;
};
