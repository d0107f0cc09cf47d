#pragma once

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "catalogue/Camera.h"
#include "fetch/TFetchCycle.h"
#include "picture/TPictureAge.h"

class TAgeBadge;
class TDecodeService;
class TDownloadSlots;
class THttpCli;
class TCameraSource;

// One camera on the wall: its own client and fetch cycle, the last picture
// scaled to fit with its aspect kept, the title, the picture's age, a thin
// progress line while fetching and the failure text when a fetch failed.
// Pictures are decoded by the decode service; a result for an older fetch or
// for a tile that is gone is dropped.
class TWallTile : public QWidget, private TFetchHost
{
    Q_OBJECT
public:
    // id: the camera's in the catalogue.
    TWallTile(const TCamera& camera, quint64 id, TDownloadSlots& slots, TDecodeService& decoder,
              QWidget* parent);
    ~TWallTile() override;

    void Start();
    // Aborts a running download at once and stops the cycle.
    void Stop();
    // Stops and deletes the tile as soon as no fetch step of it is running.
    void Retire();

    QString Title() const { return m_title; }
    quint64 Id() const { return m_id; }
    const TCamera& Camera() const { return m_camera; }
    // Copies the picture the tile shows, in full colour and at its full size,
    // to the clipboard.
    void CopyPicture();
    THttpCli& Http() const;
    TCameraSource& Source() const { return *m_source; }
    TFetchCycle& Cycle() const { return *m_cycle; }
    const QImage& Picture() const { return m_picture; }
    // Runs the next try of a halted cycle.
    const QTimer& RetryTimer() const { return m_retry; }
    QString FailureText() const { return m_failure; }
    bool Fetching() const { return m_fetching; }
    // The number of the latest fetch that brought a picture.
    quint64 FetchNumber() const { return m_fetchNumber; }
    // Takes a decoded picture; false (and dropped) when it belongs to an
    // older fetch than the latest.
    // fitted is the picture already scaled to the tile, or null to scale it
    // when painting.
    bool AcceptDecoded(quint64 fetchNumber, const QImage& picture, const QString& error,
                       const QImage& fitted = QImage());
    // Where the picture is drawn.
    QRect PictureArea() const;
    // The progress line as it stands.
    QRect ProgressLine() const;
    // Asks for the strip the progress line runs in to be drawn again.
    void UpdateProgressLine();

Q_SIGNALS:
    void Activated(TWallTile* tile);
    // An arrow key: move the selection by columns and rows.
    void MoveRequested(TWallTile* tile, int dx, int dy);
    void PictureDecoded(TWallTile* tile);
    void LookBackRequested(TWallTile* tile);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void Due();
    void RunStep();
    // After a step, or after the download of a step that did not wait.
    void AfterStep();
    void Guard(const std::function<void()>& step);

    // TFetchHost
    QString ImageAddress() const override;
    int RefreshRate() const override;
    void Connecting(const QString& host) override;
    void Progress(qint64 received, qint64 contentLength) override;
    void ShowPicture(const TArrivedPicture& picture, const TShowTicket& ticket) override;
    void DecodeFailed(const QString& message) override;
    void Ready() override;
    void Failed(int statusCode, const QString& reason) override;
    void Stopped() override;

    TCamera m_camera;
    QString m_title;
    quint64 m_id = 0;
    // The server, as the download slots tell them apart.
    QString m_host;
    TDownloadSlots& m_slots;
    TDecodeService& m_decoder;
    TCameraSource* m_source = nullptr;
    TFetchCycle* m_cycle = nullptr;
    // A halted cycle's next try; at most a day away.
    static constexpr int kLongestRetry = 24 * 60 * 60;
    QTimer m_retry;
    TPictureAge m_age;
    TAgeBadge* m_badge = nullptr;
    QImage m_picture;
    // The bytes of the picture shown, as they came.
    QByteArray m_shownBytes;
    // Decodes for the clipboard, apart from the tile's own pictures.
    QObject m_copier;
    // m_picture scaled to the tile as it is drawn.
    QImage m_fitted;
    QString m_failure;
    qint64 m_received = 0;
    qint64 m_total = -1;
    int m_drawnProgress = -1;
    quint64 m_fetchNumber = 0;
    int m_inStep = 0;
    bool m_fetching = false;
    // The latest decoded bytes gave no picture.
    bool m_decodeFailed = false;
    bool m_waiting = false;
    bool m_wanted = false;
    bool m_retired = false;
};
