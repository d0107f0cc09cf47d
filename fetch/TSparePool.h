#pragma once

#include <QByteArray>
#include <QList>

// The bytes of pictures no longer shown, kept for many cameras' fetch cycles
// to receive their next pictures in: memory in use and in the caches costs
// less to fill than fresh pages. A buffer goes back out only once nothing
// else holds it (the decoder and the picture store take shares of what is
// shown). Bounded in count and in bytes, the oldest going first.
class TSparePool
{
public:
    static constexpr int kDefaultCount = 16;
    static constexpr qsizetype kDefaultBytes = 16 * 1024 * 1024;

    explicit TSparePool(int count = kDefaultCount, qsizetype bytes = kDefaultBytes);

    // An empty buffer with room, one nothing else holds any more; a null one
    // when none is free.
    QByteArray Take();
    // Bytes done with; kept while there is room (a buffer larger than the
    // whole pool never is).
    void Give(QByteArray bytes);

    int Count() const { return int(m_kept.size()); }
    qsizetype Bytes() const { return m_bytes; }

private:
    QList<QByteArray> m_kept;
    qsizetype m_bytes = 0;
    int m_maxCount = kDefaultCount;
    qsizetype m_maxBytes = kDefaultBytes;
};
