#include "fetch/AddressCodec.h"

#include <cstring>

#include <QRegularExpression>
#include <QStringList>

namespace {

bool IsHttps(const QString& scheme)
{
    return scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// 0 for a port that no connection can be made to.
quint16 ParsePort(const QString& port, bool tls)
{
    if (port.isEmpty())
        return tls ? 443 : 80;
    bool ok = false;
    const uint value = port.toUInt(&ok);
    return ok && value <= 65535 ? quint16(value) : 0;
}

// A blank or other byte that may not stand in a request target would end the
// target early or be refused; it goes out percent-encoded. Bytes of 0x80 and
// above are the record's own and go out as they are.
QByteArray EncodeTarget(const QString& latin1)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray target = latin1.toLatin1();
    QByteArray out;
    out.reserve(target.size());
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || std::strchr("\"<>\\^`{|}", c)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// RFC 3986: a reference is absolute only when it starts with a scheme.
bool IsAbsoluteReference(const QString& reference)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    return scheme.match(reference).hasMatch();
}

// RFC 3986 merging and dot-segment removal, for a reference that is neither a
// path nor an absolute address.
QString ResolveReference(const QString& basePath, const QString& reference)
{
    QString base = basePath;
    const qsizetype baseQuery = base.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (baseQuery >= 0)
        base.truncate(baseQuery);
    QString ref = reference;
    const qsizetype fragment = ref.indexOf(QLatin1Char('#'));
    if (fragment >= 0)
        ref.truncate(fragment);
    if (ref.isEmpty()) {
        const qsizetype baseFragment = basePath.indexOf(QLatin1Char('#'));
        return baseFragment >= 0 ? basePath.left(baseFragment) : basePath;
    }
    if (ref.startsWith(QLatin1Char('?')))
        return base + ref;

    QString merged = base.left(base.lastIndexOf(QLatin1Char('/')) + 1) + ref;
    QString query;
    const qsizetype q = merged.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        query = merged.mid(q);
        merged.truncate(q);
    }
    const QStringList in = merged.split(QLatin1Char('/'));
    QStringList out;
    for (qsizetype i = 1; i < in.size(); ++i) {
        const QString& segment = in.at(i);
        const bool last = i == in.size() - 1;
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) {
            if (segment == QLatin1String("..") && !out.isEmpty())
                out.removeLast();
            if (last)
                out.append(QString());
        } else {
            out.append(segment);
        }
    }
    return QLatin1Char('/') + out.join(QLatin1Char('/')) + query;
}

} // namespace

TRequestAddress RequestAddressOf(const TAddressParts& parts)
{
    TRequestAddress request;
    request.Host = parts.Host;
    request.Tls = IsHttps(parts.Scheme);
    request.Port = ParsePort(parts.Port, request.Tls);
    request.Path = parts.Path.isEmpty() ? QStringLiteral("/") : parts.Path;
    request.Target = EncodeTarget(request.Path);
    return request;
}

QString FollowLocation(const QString& location, TRequestAddress* request)
{
    if (HasControlCharacter(location))
        return QStringLiteral("Redirect refused: the new address holds a control character");
    if (location.startsWith(QLatin1Char('/'))) {
        request->Path = location;
        request->Target = EncodeTarget(location);
        return {};
    }
    if (!IsAbsoluteReference(location)) {
        request->Path = ResolveReference(request->Path, location);
        request->Target = EncodeTarget(request->Path);
        return {};
    }
    const TAddressParts parts = SplitAddress(location);
    if (parts.Host.isEmpty() || parts.Scheme.isEmpty())
        return QStringLiteral("Redirect refused: the new address names no host");
    *request = RequestAddressOf(parts);
    // The target names the server as the value wrote it, its port included;
    // a user name and password stay out of it.
    QString server = parts.Scheme + QLatin1String("://") + parts.Host;
    if (!parts.Port.isEmpty())
        server += QLatin1Char(':') + parts.Port;
    request->Target = EncodeTarget(server) + request->Target;
    return {};
}

bool HasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}
