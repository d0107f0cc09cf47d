#pragma once

#include <QString>
#include <QtGlobal>

class TdfsStatusBar;
class TdfsStatusPanel;

// Turns what the fetch cycle reports into the main window's two status-bar
// panels: panel 0 the countdown, panel 1 the host, the progress gauge and the
// outcome.
class TStatusPresenter
{
public:
    explicit TStatusPresenter(TdfsStatusBar& bar) : m_bar(bar) {}

    void Connecting(const QString& host);
    // HttpSessionConnected: the gauge starts from empty.
    void Connected();
    // HttpDocData: the gauge with the byte count.
    void Progress(qint64 received, qint64 contentLength);
    void DecodeFailed(const QString& message);
    // "Ready", or "Ready (via)" for a picture that came another way than
    // usual (RTSP over UDP).
    void Ready(const QString& via = {});
    // A stream delivers but sends no keyframe yet: said instead of the byte
    // count until the fetch ends.
    void WaitingForKeyframe();
    void Failed(int statusCode, const QString& reason);
    void Countdown(int seconds);
    void Stopped();

private:
    TdfsStatusPanel& Panel(int index) const;

    TdfsStatusBar& m_bar;
    bool m_waitingForKeyframe = false;
};
