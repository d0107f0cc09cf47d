/*
 * The waiting flag is the one piece of state kept here: it decides whether Progress() shows its
 * byte count or the keyframe message. WaitingForKeyframe() sets it, and Connecting(), Ready(),
 * DecodeFailed() and Failed() clear it, so the message cannot outlast its fetch.
 */
#include "app/StatusPresenter.h"

#include "app/TdfsStatusBar.h"
#include "fetch/DocDataText.h"

namespace {

QString WaitingText()
{
    return QStringLiteral("Waiting for a keyframe");
}

} // namespace

TdfsStatusPanel& TStatusPresenter::Panel(int index) const
{
    return *m_bar.Panels(index);
}

void TStatusPresenter::Connecting(const QString& host)
{
    m_waitingForKeyframe = false;
    Panel(1).setPanelType(sptEllipsisText);
    Panel(1).setText(QStringLiteral("Connecting to %1  ...").arg(host));
}

void TStatusPresenter::Connected()
{
    Panel(1).setPosition(0);
}

void TStatusPresenter::Progress(qint64 received, qint64 contentLength)
{
    TdfsStatusPanel& panel = Panel(1);
    if (panel.PanelType() != sptGauge)
        panel.setPanelType(sptGauge);
    // DocDataText is handed the present position and can change it through the pointer. The gauge
    // is updated even while the keyframe message replaces the text.
    int position = panel.Position();
    const QString text = DocDataText(contentLength, received, &position);
    panel.setText(m_waitingForKeyframe ? WaitingText() : text);
    panel.setPosition(position);
}

void TStatusPresenter::WaitingForKeyframe()
{
    m_waitingForKeyframe = true;
    Panel(1).setText(WaitingText());
}

void TStatusPresenter::DecodeFailed(const QString& message)
{
    m_waitingForKeyframe = false;
    Panel(1).setText(message);
}

void TStatusPresenter::Ready(const QString& via)
{
    m_waitingForKeyframe = false;
    Panel(1).setPanelType(sptNormal);
    Panel(1).setAlignment(taLeftJustify);
    Panel(1).setText(via.isEmpty() ? QStringLiteral("Ready")
                                   : QStringLiteral("Ready (%1)").arg(via));
}

// For example, 404 with "Not Found" gives "Failed: 404 Not Found". The reason is filled in last,
// so a "%1" inside it is not taken for a placeholder.
void TStatusPresenter::Failed(int statusCode, const QString& reason)
{
    m_waitingForKeyframe = false;
    // A stream's failure comes in words alone, without a status of its own.
    Panel(1).setText(statusCode == 0 ? QStringLiteral("Failed: ") + reason
                                     : QStringLiteral("Failed: %1 %2").arg(statusCode).arg(reason));
}

void TStatusPresenter::Countdown(int seconds)
{
    Panel(0).setText(QStringLiteral("%1 sec").arg(seconds));
}

void TStatusPresenter::Stopped()
{
    Panel(0).setText(QString());
}
