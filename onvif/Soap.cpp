/*
 * Builds SOAP 1.2 requests as text and reads three things out of an answer: its body, its fault
 * and the device's time. Requests are filled in from string templates, with a new nonce and time
 * stamp in the security header when a user is given. Answers come as a parsed TXmlNode tree, where
 * names are looked up by namespace URI, so the prefixes a device picks do not matter. Nothing is
 * kept between calls.
 */
#include "onvif/Soap.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUuid>

#include "onvif/SafeXml.h"

namespace Onvif {

// The apostrophe is replaced last because toHtmlEscaped leaves it alone; replaced first, the
// ampersand of its entity would be escaped again.
QString XmlEscape(const QString& text)
{
    return text.toHtmlEscaped().replace(u'\'', QStringLiteral("&apos;"));
}

QString NewMessageId()
{
    return QStringLiteral("urn:uuid:") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QByteArray PasswordDigest(const QByteArray& nonce, const QByteArray& created,
                          const QByteArray& password)
{
    return QCryptographicHash::hash(nonce + created + password, QCryptographicHash::Sha1)
        .toBase64();
}

// The body goes in as it is, so the caller must have escaped the values in it. Without a user
// there is no header at all, and a password alone is ignored.
QByteArray Envelope(const QString& body, const QString& user, const QString& password,
                    std::chrono::seconds deviceClockOffset)
{
    QString header;
    if (!user.isEmpty()) {
        QByteArray nonce(16, Qt::Uninitialized);
        // fillRange counts 32-bit words, not bytes: 16 / 4 = 4 words fill the whole nonce, which
        // is uninitialized until then.
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()),
                                              nonce.size() / 4);
        // The same string goes into the digest and into the Created element. The device computes
        // the digest from what it reads, so the two must match to the byte. An offset of -90 s at
        // 12:00:00 gives 11:58:30.
        const QByteArray created = QDateTime::currentDateTimeUtc()
                                       .addSecs(deviceClockOffset.count())
                                       .toString(Qt::ISODate)
                                       .toLatin1();
        // Passing all values to one arg call replaces the markers in a single pass, so a user name
        // that holds %4 is not filled in again.
        header =
            QStringLiteral(
                "<s:Header><wsse:Security s:mustUnderstand=\"1\" xmlns:wsse=\"%1\" "
                "xmlns:wsu=\"%2\"><wsse:UsernameToken><wsse:Username>%3</wsse:Username>"
                "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
                "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">%4</wsse:Password>"
                "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
                "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">%5</wsse:Nonce>"
                "<wsu:Created>%6</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>")
                .arg(Ns::kSecurity, Ns::kUtility, XmlEscape(user),
                     QString::fromLatin1(PasswordDigest(nonce, created, password.toUtf8())),
                     QString::fromLatin1(nonce.toBase64()), QString::fromLatin1(created));
    }
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                          "<s:Envelope xmlns:s=\"%1\">%2<s:Body>%3</s:Body></s:Envelope>")
        .arg(Ns::kSoap, header, body)
        .toUtf8();
}

bool TFault::NotAuthorized() const
{
    // The blank keeps the last subcode and the first word of the reason from running together into
    // a false match.
    const QString all = subcodes + u' ' + reason;
    return all.contains(QLatin1String("NotAuthorized"), Qt::CaseInsensitive) ||
           all.contains(QLatin1String("FailedAuthentication"), Qt::CaseInsensitive) ||
           all.contains(QLatin1String("InvalidSecurity"), Qt::CaseInsensitive) ||
           all.contains(QLatin1String("not authorized"), Qt::CaseInsensitive);
}

bool TFault::TimeFault() const
{
    // ter:NotAuthorized alone says nothing of the time; only an expired
    // message or a word about the clock does.
    const QString all = subcodes + u' ' + reason;
    return code == QLatin1String("Sender") &&
           (all.contains(QLatin1String("MessageExpired"), Qt::CaseInsensitive) ||
            all.contains(QLatin1String("expired"), Qt::CaseInsensitive) ||
            all.contains(QLatin1String("time"), Qt::CaseInsensitive) ||
            all.contains(QLatin1String("clock"), Qt::CaseInsensitive));
}

const TXmlNode* SoapBody(const TXmlNode& envelope)
{
    // Only the SOAP 1.2 namespace counts; an Envelope of another namespace gives nullptr, and
    // FaultOf then reports no fault.
    if (envelope.ns != Ns::kSoap || envelope.name != QLatin1String("Envelope"))
        return nullptr;
    return envelope.Child(Ns::kSoap, QStringLiteral("Body"));
}

namespace {

// A QName's local part: "ter:NotAuthorized" -> "NotAuthorized".
QString LocalPart(const QString& qname)
{
    const qsizetype colon = qname.lastIndexOf(u':');
    return colon >= 0 ? qname.mid(colon + 1) : qname;
}

} // namespace

TFault FaultOf(const TXmlNode& envelope)
{
    TFault fault;
    const TXmlNode* body = SoapBody(envelope);
    const TXmlNode* node = body ? body->Child(Ns::kSoap, QStringLiteral("Fault")) : nullptr;
    if (!node)
        return fault;
    fault.isFault = true;
    const TXmlNode* code = node->Child(Ns::kSoap, QStringLiteral("Code"));
    if (code) {
        fault.code = LocalPart(code->TextAt(Ns::kSoap, {"Value"}));
        QStringList subcodes;
        // Subcodes nest inside one another, so the walk goes down one level at a time:
        // InvalidArgVal holding NoProfile gives "InvalidArgVal NoProfile".
        for (const TXmlNode* sub = code->Child(Ns::kSoap, QStringLiteral("Subcode")); sub;
             sub = sub->Child(Ns::kSoap, QStringLiteral("Subcode")))
            subcodes << LocalPart(sub->TextAt(Ns::kSoap, {"Value"}));
        fault.subcodes = subcodes.join(u' ');
    }
    if (const TXmlNode* reason = node->Child(Ns::kSoap, QStringLiteral("Reason")))
        fault.reason = reason->TextAt(Ns::kSoap, {"Text"});
    return fault;
}

QDateTime DeviceUtcTime(const TXmlNode& envelope)
{
    const TXmlNode* body = SoapBody(envelope);
    const TXmlNode* utc = body ? body->Find(Ns::kSchema, QStringLiteral("UTCDateTime")) : nullptr;
    if (!utc)
        return {};
    // One missing or non-numeric part clears this for good. toInt gives 0 for such a part, which
    // could otherwise pass as a valid hour or minute.
    bool ok = true;
    auto number = [&ok, utc](const char* part, const char* field) {
        bool fine = false;
        const int value = utc->TextAt(Ns::kSchema, {part, field}).toInt(&fine);
        ok = ok && fine;
        return value;
    };
    const QDate date(number("Date", "Year"), number("Date", "Month"), number("Date", "Day"));
    const QTime time(number("Time", "Hour"), number("Time", "Minute"), number("Time", "Second"));
    // QDate and QTime check the ranges, so a month of 13 or a second of 60 gives an invalid
    // result, as a missing part does.
    if (!ok || !date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

} // namespace Onvif
