#include "picture/TDecodeCache.h"

const TDecodeCache::Entry* TDecodeCache::Find(const QByteArray& bytes,
                                              const TJPEGSettings& settings) const
{
    if (!m_last || m_last->settings != settings)
        return nullptr;
    // Both views usually hold the same shared bytes, so this is a pointer check.
    const bool same = m_last->bytes.size() == bytes.size() &&
                      (m_last->bytes.constData() == bytes.constData() || m_last->bytes == bytes);
    return same ? &*m_last : nullptr;
}

void TDecodeCache::Store(Entry entry)
{
    m_last = std::move(entry);
}

void TDecodeCache::Clear()
{
    m_last.reset();
}
