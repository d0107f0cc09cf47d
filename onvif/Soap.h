#pragma once

#include <chrono>

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace Onvif {

struct TXmlNode;

namespace Ns {
inline const QString kSoap = QStringLiteral("http://www.w3.org/2003/05/soap-envelope");
inline const QString kAddressing =
    QStringLiteral("http://schemas.xmlsoap.org/ws/2004/08/addressing");
inline const QString kDiscovery = QStringLiteral("http://schemas.xmlsoap.org/ws/2005/04/discovery");
inline const QString kNetwork = QStringLiteral("http://www.onvif.org/ver10/network/wsdl");
inline const QString kDevice = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
inline const QString kMedia = QStringLiteral("http://www.onvif.org/ver10/media/wsdl");
inline const QString kPtz = QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl");
inline const QString kSchema = QStringLiteral("http://www.onvif.org/ver10/schema");
inline const QString kError = QStringLiteral("http://www.onvif.org/ver10/error");
inline const QString kSecurity = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd");
inline const QString kUtility = QStringLiteral(
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd");
} // namespace Ns

// "&", "<", ">", quotes: what text may not hold as it is inside an element or attribute.
QString XmlEscape(const QString& text);

// urn:uuid:... with a fresh random UUID.
QString NewMessageId();

// WS-Security's password digest: Base64(SHA-1(nonce + created + password)), the
// nonce as raw bytes.
QByteArray PasswordDigest(const QByteArray& nonce, const QByteArray& created,
                          const QByteArray& password);

// A SOAP 1.2 envelope around body (which declares its own namespaces). With a
// user, the header carries a UsernameToken with a password digest, its
// Created stamped as now on the device's clock (our clock plus offset).
QByteArray Envelope(const QString& body, const QString& user = {}, const QString& password = {},
                    std::chrono::seconds deviceClockOffset = std::chrono::seconds(0));

// What a SOAP fault said, when the answer is one.
struct TFault
{
    bool isFault = false;
    QString code;     // "Sender", "Receiver" (the local name)
    QString subcodes; // the subcode values, innermost last, joined by blanks
    QString reason;
    // The device refused the login (ter:NotAuthorized, wsse:FailedAuthentication, ...).
    bool NotAuthorized() const;
    // The device said our time is wrong or the message expired.
    bool TimeFault() const;
};

// The Body element of an envelope, or nullptr when the document is not one.
const TXmlNode* SoapBody(const TXmlNode& envelope);
TFault FaultOf(const TXmlNode& envelope);

// GetSystemDateAndTime's UTC time, invalid when the answer holds none.
QDateTime DeviceUtcTime(const TXmlNode& envelope);

} // namespace Onvif
