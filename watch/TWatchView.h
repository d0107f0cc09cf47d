#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include "picture/TDecodeService.h"

// A view of a camera's watch (the main window, a wall tile): it says which
// kind of picture it shows, paints what the watch hands it and shows how
// fetching goes. What is current, when a picture is stale and what a failure
// says are the watch's to decide.
class TWatchView
{
public:
    virtual ~TWatchView() = default;

    // The kind of picture the view shows, asked for every new picture.
    virtual TPictureRequest PictureKind() const = 0;
    // A new picture of that kind; a null one (an empty answer, another
    // camera) empties the view.
    virtual void ShowPicture(const TDecodeResult& picture) = 0;
    // The latest fetch brought the bytes shown again: the picture stays.
    virtual void PictureConfirmed() {}
    // The watch's Age() changed: a picture came, a fetch failed, another camera.
    virtual void AgeChanged() = 0;

    // How fetching goes, in the fetch cycle's order.
    virtual void Connecting(const QString& host) = 0;
    virtual void Connected() {}
    virtual void Progress(qint64 received, qint64 total) = 0;
    // The download ended with a picture, which is being decoded now.
    virtual void Downloaded() {}
    virtual void DecodeFailed(const QString& message) = 0;
    virtual void Ready() = 0;
    // Ready, the picture having come another way than usual (e.g. "RTSP
    // over UDP").
    virtual void ReadyVia(const QString& /*via*/) { Ready(); }
    // The stream delivers but no keyframe has come for a while.
    virtual void WaitingForKeyframe() {}
    // A fetch failed: the HTTP client's status code and reason phrase, or,
    // for a stream (whose status is the grabber's own), 0 and the failure in
    // words. The watch's FailureText() says what it means for the camera.
    virtual void Failed(int statusCode, const QString& reason) = 0;
    virtual void Countdown(int /*seconds*/) {}
    virtual void Stopped() = 0;
    virtual void RunningChanged(bool /*running*/) {}
    virtual void Rearmed() {}

    // Live video (a view that plays live): the newest frame to paint, a
    // null one ends the live picture; the size in device pixels frames are
    // made at; the status text while playing (the frame rate).
    virtual void ShowLiveFrame(const QImage& /*frame*/) {}
    virtual QSize LiveFrameSize() const { return {}; }
    virtual void LiveStatus(const QString& /*text*/) {}
};
