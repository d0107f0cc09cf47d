/*
 * Sorts an address into a stream kind by its scheme and, for HTTP, by the ending of its path;
 * nothing is fetched.
 */
#include "stream/StreamAddress.h"

#include "fetch/SplitAddress.h"

namespace {

bool SchemeIs(const QString& scheme, QLatin1String name)
{
    return scheme.compare(name, Qt::CaseInsensitive) == 0;
}

} // namespace

TStreamKind StreamKindOf(const QString& address)
{
    const TAddressParts parts = SplitAddress(address);
    if (SchemeIs(parts.Scheme, QLatin1String("rtsp")))
        return TStreamKind::Rtsp;
    if (SchemeIs(parts.Scheme, QLatin1String("rtsps")))
        return TStreamKind::Rtsps;
    if (!SchemeIs(parts.Scheme, QLatin1String("http")) &&
        !SchemeIs(parts.Scheme, QLatin1String("https")))
        return TStreamKind::None;
    // The query and the fragment are not part of the playlist's name.
    QStringView path = parts.Path;
    // Cuts at the first ? or #, so "/live.m3u8?id=1" counts as Hls and "/view?f=a.m3u8" does not.
    // The view points into parts, which must outlive it.
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path.at(i) == u'?' || path.at(i) == u'#') {
            path = path.left(i);
            break;
        }
    }
    return path.endsWith(QLatin1String(".m3u8"), Qt::CaseInsensitive) ? TStreamKind::Hls
                                                                      : TStreamKind::None;
}
