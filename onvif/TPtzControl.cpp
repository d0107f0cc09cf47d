#include "onvif/TPtzControl.h"

#include <algorithm>

#include "onvif/SafeXml.h"
#include "onvif/Soap.h"
#include "onvif/TSoapClient.h"

namespace Onvif {

namespace {

QString Speed(double value)
{
    return QString::number(std::clamp(value, -1.0, 1.0), 'f', 3);
}

} // namespace

TPtzControl::TPtzControl(QString service, QString profile, QString user, QString password,
                         QObject* parent)
    : QObject(parent), m_soap(new TSoapClient(this)), m_service(service, QUrl::StrictMode),
      m_profile(std::move(profile))
{
    if (user.isEmpty()) {
        user = m_service.userName(QUrl::FullyDecoded);
        password = m_service.password(QUrl::FullyDecoded);
    }
    m_service.setUserInfo(QString());
    m_label = m_service.host();
    // One client for every call, so the device's clock is asked once for all.
    m_soap->SetTimeout(std::chrono::milliseconds(5000));
    m_soap->SetLogin(user, password);
    m_soap->SetHttpLogin(m_service.host(), user, password);
    m_soap->SetClockService(m_service);
}

TPtzControl::~TPtzControl() = default;

void TPtzControl::SetTimeout(std::chrono::milliseconds timeout)
{
    m_soap->SetTimeout(timeout);
}

void TPtzControl::Move(double pan, double tilt, double zoom)
{
    const QString body =
        QStringLiteral("<tptz:ContinuousMove xmlns:tptz=\"%1\" xmlns:tt=\"%2\">"
                       "<tptz:ProfileToken>%3</tptz:ProfileToken><tptz:Velocity>"
                       "<tt:PanTilt x=\"%4\" y=\"%5\"/><tt:Zoom x=\"%6\"/></tptz:Velocity>"
                       "</tptz:ContinuousMove>")
            .arg(Ns::kPtz, Ns::kSchema, XmlEscape(m_profile), Speed(pan), Speed(tilt), Speed(zoom));
    QString doing = QStringLiteral("Moving");
    if (pan == 0 && tilt == 0 && zoom != 0)
        doing = zoom > 0 ? QStringLiteral("Zooming in") : QStringLiteral("Zooming out");
    Send({QStringLiteral("ContinuousMove"), body, doing});
}

void TPtzControl::Stop()
{
    const QString body = QStringLiteral("<tptz:Stop xmlns:tptz=\"%1\"><tptz:ProfileToken>%2"
                                        "</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt>"
                                        "<tptz:Zoom>true</tptz:Zoom></tptz:Stop>")
                             .arg(Ns::kPtz, XmlEscape(m_profile));
    Send({QStringLiteral("Stop"), body, QStringLiteral("Stopped")});
}

void TPtzControl::GotoPreset(QString token)
{
    QString name = token;
    for (const auto& preset : m_presets) {
        if (preset.first == token && !preset.second.isEmpty())
            name = preset.second;
    }
    const QString body =
        QStringLiteral("<tptz:GotoPreset xmlns:tptz=\"%1\"><tptz:ProfileToken>%2"
                       "</tptz:ProfileToken><tptz:PresetToken>%3</tptz:PresetToken>"
                       "</tptz:GotoPreset>")
            .arg(Ns::kPtz, XmlEscape(m_profile), XmlEscape(token));
    Send({QStringLiteral("GotoPreset"), body, QStringLiteral("Going to %1").arg(name)});
}

void TPtzControl::RequestPresets()
{
    const QString body = QStringLiteral("<tptz:GetPresets xmlns:tptz=\"%1\"><tptz:ProfileToken>%2"
                                        "</tptz:ProfileToken></tptz:GetPresets>")
                             .arg(Ns::kPtz, XmlEscape(m_profile));
    m_soap->Call(
        m_service, Ns::kPtz, QStringLiteral("GetPresets"), body, true,
        [this](const TSoapResult& result) {
            const TXmlNode* bodyNode = result.envelope ? SoapBody(*result.envelope) : nullptr;
            const TXmlNode* response =
                bodyNode ? bodyNode->Child(Ns::kPtz, QStringLiteral("GetPresetsResponse"))
                         : nullptr;
            if (result.kind != TSoapResult::Kind::Ok || !response) {
                Q_EMIT Failed(FailureText(result, m_label, QStringLiteral("GetPresets")));
                return;
            }
            m_presets.clear();
            for (const TXmlNode* preset : response->Children(Ns::kPtz, QStringLiteral("Preset")))
                m_presets.append({preset->Attribute(QStringLiteral("token")),
                                  preset->TextAt(Ns::kSchema, {"Name"})});
            Q_EMIT Presets(m_presets);
        });
}

void TPtzControl::Send(TCommand command)
{
    if (m_busy) {
        // The newest movement is what the user wants now; one waiting is enough.
        m_next = std::move(command);
        m_hasNext = true;
        return;
    }
    SendNow(command);
}

void TPtzControl::SendNow(const TCommand& command)
{
    m_busy = true;
    m_soap->Call(m_service, Ns::kPtz, command.operation, command.body, true,
                 [this, command](const TSoapResult& result) {
                     m_busy = false;
                     if (result.kind == TSoapResult::Kind::Ok)
                         Q_EMIT Doing(command.doing);
                     else
                         Q_EMIT Failed(FailureText(result, m_label, command.operation));
                     if (m_hasNext) {
                         m_hasNext = false;
                         SendNow(std::exchange(m_next, {}));
                     }
                 });
}

} // namespace Onvif
