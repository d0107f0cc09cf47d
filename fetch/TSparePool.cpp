#include "fetch/TSparePool.h"

#include <utility>

TSparePool::TSparePool(int count, qsizetype bytes) : m_maxCount(count), m_maxBytes(bytes) {}

QByteArray TSparePool::Take()
{
    // The oldest first: the likeliest to be let go of by everyone else.
    for (qsizetype i = 0; i < m_kept.size(); ++i) {
        // One still shared is of no use: the first write would move it to
        // fresh memory.
        if (!m_kept.at(i).isDetached())
            continue;
        QByteArray bytes = m_kept.takeAt(i);
        m_bytes -= bytes.capacity();
        bytes.resize(0);
        return bytes;
    }
    return {};
}

void TSparePool::Give(QByteArray bytes)
{
    const qsizetype size = bytes.capacity();
    if (size <= 0 || size > m_maxBytes || m_maxCount <= 0)
        return;
    m_kept.append(std::move(bytes));
    m_bytes += size;
    while (m_kept.size() > m_maxCount || m_bytes > m_maxBytes)
        m_bytes -= m_kept.takeFirst().capacity();
}
