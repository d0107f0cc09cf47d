#include "watch/TCameraWatch.h"

#include <chrono>

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>

#include "desktop/TCameraHealth.h"
#include "fetch/FailureWords.h"
#include "fetch/MaskPassword.h"
#include "fetch/SplitAddress.h"
#include "history/HistoryPaths.h"
#include "history/THistoryStore.h"
#include "picture/TDecodeService.h"
#include "stream/TCameraSource.h"
#include "watch/TLiveWatch.h"
#include "watch/TWatchView.h"

TCameraWatch::TCameraWatch(TWatchView& view, TDecodeService& decoder, const TCameraEntry& entry,
                           TFetchCycle::TStepGuard guard, QObject* parent)
    : QObject(parent), m_view(view), m_decoder(decoder), m_entry(entry),
      m_source(new TCameraSource(this)),
      m_cycle(new TFetchCycle(*this, *m_source, std::move(guard), this))
{
    connect(m_cycle, &TFetchCycle::PictureArrived, this,
            [this](const QByteArray& bytes, bool same) {
                if (!m_health)
                    return;
                m_health->PictureArrived(KeyOf(m_entry));
                // Only a camera in a file has a history; the same bytes again
                // are kept once.
                const QString key = HistoryKeyFor(m_entry.FileName);
                if (!same && !key.isEmpty() && m_history)
                    m_history->Keep(key, bytes, QDateTime::currentDateTimeUtc());
            });
}

TCameraWatch::~TCameraWatch()
{
    StoppedWatching();
}

void TCameraWatch::KeepIn(THistoryStore& history, TCameraHealth& health)
{
    m_history = &history;
    m_health = &health;
    if (m_cycle->Running())
        StartedWatching();
}

QString TCameraWatch::KeyOf(const TCameraEntry& entry)
{
    const QString key = HistoryKeyFor(entry.FileName);
    return key.isEmpty() ? QStringLiteral("address:") + entry.Camera.ImageAddress : key;
}

QString TCameraWatch::TitleOf(const TCameraEntry& entry)
{
    const QString title = TrimRight(entry.Camera.CameraTitle);
    return title.isEmpty() ? MaskPassword(entry.Camera.ImageAddress) : title;
}

void TCameraWatch::Watch(const TCameraEntry& entry)
{
    // A live session of the camera before ends here, its frame with it.
    if (m_live)
        m_live->Forget();
    StoppedWatching();
    m_entry = entry;
    // Nothing of the camera before reaches the view from here on: its step
    // ends, and a decode still running for it is dropped.
    m_cycle->AnotherCamera();
    m_decoder.Forget(this);
    ++m_number;
    m_shownBytes = QByteArray();
    m_failureText.clear();
    m_hasPicture = false;
    if (m_copySource)
        m_copySource->Abort();
    m_view.ShowPicture(TDecodeResult());
    m_age.Reset();
    m_view.AgeChanged();
    if (m_cycle->Running())
        StartedWatching();
}

void TCameraWatch::Carry(const TCameraEntry& entry)
{
    const bool rekeyed = KeyOf(entry) != KeyOf(m_entry) || TitleOf(entry) != TitleOf(m_entry);
    if (rekeyed)
        StoppedWatching();
    m_entry = entry;
    if (m_live)
        m_live->Carry(entry);
    if (rekeyed && m_cycle->Running())
        StartedWatching();
}

void TCameraWatch::StartedWatching()
{
    if (!m_health)
        return;
    m_healthKey = KeyOf(m_entry);
    m_health->FetchingStarted(m_healthKey, TitleOf(m_entry),
                              std::chrono::seconds(qMax(1, m_entry.Camera.RefreshRate)), this);
}

void TCameraWatch::StoppedWatching()
{
    if (m_health && !m_healthKey.isEmpty())
        m_health->FetchingStopped(std::exchange(m_healthKey, QString()), this);
}

void TCameraWatch::setKeepShownBytes(bool keep)
{
    m_keepShownBytes = keep;
    if (!keep)
        m_shownBytes = QByteArray();
}

void TCameraWatch::PlayLive()
{
    if (!m_live)
        m_live = new TLiveWatch(*this);
}

void TCameraWatch::Start()
{
    if (!m_live || !m_live->Start())
        m_cycle->StartFetching();
}

void TCameraWatch::Toggle()
{
    if (!m_live || !m_live->Toggle())
        m_cycle->Toggle();
}

bool TCameraWatch::Running() const
{
    return m_cycle->Running() || (m_live && m_live->Running());
}

void TCameraWatch::Abort()
{
    m_source->Abort();
    if (m_live)
        m_live->Stop();
}

bool TCameraWatch::SaveLiveFrame(TSaveDialog& dialog, QWidget* parent) const
{
    return m_live && m_live->SaveFrame(dialog, parent);
}

bool TCameraWatch::HasLiveFrame() const
{
    return m_live && m_live->HasFrame();
}

void TCameraWatch::CopyPicture()
{
    // While playing live, the frame on screen.
    if (m_live && m_live->CopyFrame())
        return;
    if (!m_hasPicture)
        return;
    // The picture as the camera sent it, in full colour and at its full size.
    const auto copy = [this](const QByteArray& bytes) {
        TJPEGSettings colour;
        colour.NumOfColors = TNumOfColors::TrueColor;
        m_decoder.Decode(&m_copier, bytes, TPictureRequest::Whole(colour),
                         [](const TDecodeResult& result) {
                             if (result.Ok())
                                 QGuiApplication::clipboard()->setImage(result.Decoded.picture);
                         });
    };
    if (!m_shownBytes.isEmpty()) {
        copy(m_shownBytes);
        return;
    }
    // Bytes not held: one fetch of its own, beside the cycle's; a Copy asked
    // again while it runs replaces it.
    if (!m_copySource)
        m_copySource = new TCameraSource(this);
    m_copySource->Abort();
    auto body = std::make_shared<QByteArray>();
    try {
        m_copySource->Fetch(m_entry.Camera.ImageAddress, body,
                            [body, copy](const TFetchResult& result) {
                                if (!result.Failed && !body->isEmpty())
                                    copy(*body);
                            });
    } catch (const std::exception&) {
        // The address the cycle fetches from cannot be fetched now: no copy.
    }
}

void TCameraWatch::StepFailed()
{
    m_age.FetchFailed();
    m_view.AgeChanged();
}

QString TCameraWatch::ImageAddress() const
{
    return m_entry.Camera.ImageAddress;
}

int TCameraWatch::RefreshRate() const
{
    return m_entry.Camera.RefreshRate;
}

void TCameraWatch::Connecting(const QString& host)
{
    m_view.Connecting(host);
}

void TCameraWatch::Connected()
{
    m_view.Connected();
}

void TCameraWatch::Progress(qint64 received, qint64 total)
{
    m_view.Progress(received, total);
}

void TCameraWatch::ShowPicture(const TArrivedPicture& picture, const TShowTicket& ticket)
{
    m_view.Downloaded();
    // The badge tells a picture's age from its arrival.
    const QDateTime arrived = QDateTime::currentDateTimeUtc();
    const TPictureRequest kind = m_view.PictureKind();
    // The same bytes would decode to the same picture: the one shown stays.
    if (picture.SameAsShown) {
        m_view.PictureConfirmed();
        Shown(picture, arrived);
        ticket.Done(std::nullopt);
        return;
    }
    const quint64 number = ++m_number;
    // An empty answer empties a view of the whole picture; a tile's decoder
    // tells what it is.
    if (picture.Bytes.isEmpty() && kind.Kind == TPictureRequest::TKind::Whole) {
        m_decoder.Forget(this);
        m_shownBytes = QByteArray();
        m_hasPicture = false;
        m_view.ShowPicture(TDecodeResult());
        Shown(picture, arrived);
        ticket.Done(std::nullopt);
        return;
    }
    m_decoder.Decode(this, picture.Bytes, kind,
                     [this, number, ticket, picture, arrived](const TDecodeResult& result) {
                         // Superseded since: another camera, a newer picture.
                         if (number != m_number || !ticket.Current())
                             return;
                         if (!result.Ok()) {
                             m_age.FetchFailed();
                             m_view.AgeChanged();
                             ticket.Done(result.Error);
                             return;
                         }
                         m_hasPicture = true;
                         m_shownBytes = m_keepShownBytes ? picture.Bytes : QByteArray();
                         m_view.ShowPicture(result);
                         Shown(picture, arrived);
                         ticket.Done(std::nullopt);
                     });
}

void TCameraWatch::Shown(const TArrivedPicture& picture, const QDateTime& arrived)
{
    m_failureText.clear();
    if (!m_hasPicture)
        m_age.Reset();
    else
        m_age.PictureShown(arrived, picture.SameAsShown, picture.LastModified,
                           m_entry.Camera.RefreshRate);
    m_view.AgeChanged();
}

void TCameraWatch::DecodeFailed(const QString& message)
{
    m_failureText =
        QStringLiteral("%1: its picture cannot be read (%2)").arg(TitleOf(m_entry), message);
    m_view.DecodeFailed(message);
    if (m_health)
        m_health->FetchFailed(KeyOf(m_entry), message);
}

void TCameraWatch::Ready()
{
    m_view.Ready();
}

void TCameraWatch::ReadyVia(const QString& via)
{
    m_view.ReadyVia(via);
}

void TCameraWatch::WaitingForKeyframe()
{
    m_view.WaitingForKeyframe();
}

void TCameraWatch::Failed(const TFetchResult& failure)
{
    TellFailure(failure, KeyOf(m_entry));
    m_age.FetchFailed();
    m_view.AgeChanged();
}

void TCameraWatch::TellFailure(const TFetchResult& failure, const QString& healthKey)
{
    const QString host = SplitAddress(m_entry.Camera.ImageAddress).Host;
    const QString words = FailureWords(failure, host);
    // A stop is no failure to explain: what failed before still stands.
    if (failure.Failure != THttpFailure::Aborted)
        m_failureText = CameraFailureText(TitleOf(m_entry), failure, host);
    // The HTTP client's status and reason are the status bar's; a stream's
    // status is the grabber's own, so only its words are told.
    if (failure.Stream)
        m_view.Failed(0, words);
    else
        m_view.Failed(failure.StatusCode, failure.Reason);
    if (m_health && failure.Failure != THttpFailure::Aborted)
        m_health->FetchFailed(healthKey, FailureSentence(failure, host));
}

void TCameraWatch::Countdown(int seconds)
{
    m_view.Countdown(seconds);
}

void TCameraWatch::Stopped()
{
    m_view.Stopped();
}

void TCameraWatch::RunningChanged(bool running)
{
    if (running) {
        if (m_healthKey.isEmpty())
            StartedWatching();
    } else {
        StoppedWatching();
    }
    m_view.RunningChanged(running);
}

void TCameraWatch::Rearmed()
{
    m_view.Rearmed();
}
