/*
 * Settles the scheme from how the address begins, then cuts the remainder at its first slash into
 * authority and path, and the authority into user, password, host and port. THttpCli::Start
 * refuses a result whose Host is empty.
 */
#include "fetch/SplitAddress.h"

TAddressParts SplitAddress(const QString& address)
{
    TAddressParts parts;
    if (address.isEmpty())
        return parts;

    QString rest;
    const qsizetype schemeEnd = address.indexOf(QLatin1String("://"));
    if (schemeEnd >= 0) {
        parts.Scheme = address.left(schemeEnd);
        rest = address.mid(schemeEnd + 3);
    } else if (address.startsWith(QLatin1Char('/'))) {
        parts.Scheme = QStringLiteral("http");
        // "/pic.jpg" names no server: the whole text becomes Path and Host stays empty.
        if (address.size() > 1 && address.at(1) != QLatin1Char('/')) {
            parts.Path = address;
            return parts;
        }
        rest = address.mid(1);
    } else if (address.left(5).compare(QLatin1String("http:"), Qt::CaseInsensitive) == 0) {
        parts.Scheme = QStringLiteral("http");
        if (address.size() > 6 && address.at(6) != QLatin1Char('/')) {
            parts.Path = address.mid(5);
            return parts;
        }
        rest = address.mid(6);
    } else if (address.left(7).compare(QLatin1String("mailto:"), Qt::CaseInsensitive) == 0) {
        parts.Scheme = QStringLiteral("mailto");
        rest = address.mid(address.indexOf(QLatin1Char(':')) + 1);
    } else {
        rest = address;
    }

    // Cutting here first keeps a colon or "@" in the path from being read as a port or user.
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    const QString authority = slash >= 0 ? rest.left(slash) : rest;
    if (slash >= 0)
        parts.Path = rest.mid(slash);

    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    // The last "@" counts, so "joe:a@b@cam:81" gives Host "cam", Port "81" and Password "a@b".
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (colon < 0 && at < 0) {
        parts.Host = authority;
    } else if (colon > at) {
        parts.Port = authority.mid(colon + 1);
        parts.Host = authority.mid(at + 1, colon - at - 1);
    } else {
        parts.Host = authority.mid(at + 1);
    }
    if (at >= 0) {
        const QString userInfo = authority.left(at);
        // The first colon splits, so a password may hold more of them.
        const qsizetype split = userInfo.indexOf(QLatin1Char(':'));
        if (split >= 0) {
            parts.User = userInfo.left(split);
            parts.Password = userInfo.mid(split + 1);
        } else {
            parts.User = userInfo;
        }
    }
    return parts;
}
