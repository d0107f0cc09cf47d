/*
 * Writes the fetch cycle's events into two status-bar panels, the countdown in panel 0 and the
 * rest in panel 1. Panel 1 changes its type along the way: ellipsis text while connecting, a gauge
 * from the first Progress call, normal text again in Ready.
 */
#include "app/StatusPresenter.h"

#include "app/TdfsStatusBar.h"
#include "fetch/DocDataText.h"

TdfsStatusPanel& TStatusPresenter::Panel(int index) const
{
    return *m_bar.Panels(index);
}

void TStatusPresenter::Connecting(const QString& host)
{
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
    // The position goes through DocDataText by pointer, so it is written back only after the call.
    int position = panel.Position();
    panel.setText(DocDataText(contentLength, received, &position));
    panel.setPosition(position);
}

void TStatusPresenter::DecodeFailed(const QString& message)
{
    Panel(1).setText(message);
}

void TStatusPresenter::Ready()
{
    Panel(1).setPanelType(sptNormal);
    Panel(1).setAlignment(taLeftJustify);
    Panel(1).setText(QStringLiteral("Ready"));
}

void TStatusPresenter::Failed(int statusCode, const QString& reason)
{
    // The reason goes in last, so a "%1" inside it stays text.
    Panel(1).setText(QStringLiteral("Failed: %1 %2").arg(statusCode).arg(reason));
}

void TStatusPresenter::Countdown(int seconds)
{
    Panel(0).setText(QStringLiteral("%1 sec").arg(seconds));
}

void TStatusPresenter::Stopped()
{
    Panel(0).setText(QString());
}
