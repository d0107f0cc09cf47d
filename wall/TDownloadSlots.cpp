#include "wall/TDownloadSlots.h"

#include <QTimer>

#include <algorithm>

TDownloadSlots::TDownloadSlots(int limit, QObject* parent)
    : QObject(parent), m_limit(std::max(1, limit))
{
}

bool TDownloadSlots::Request(const void* requester, std::function<void()> granted)
{
    if (m_holders.contains(requester))
        return true;
    for (const Waiter& w : std::as_const(m_queue))
        if (w.Requester == requester)
            return false;
    if (m_holders.size() < m_limit && m_queue.isEmpty()) {
        m_holders.append(requester);
        m_mostHeld = std::max(m_mostHeld, int(m_holders.size()));
        return true;
    }
    m_queue.append({requester, std::move(granted)});
    return false;
}

void TDownloadSlots::Release(const void* requester)
{
    m_queue.removeIf([requester](const Waiter& w) { return w.Requester == requester; });
    if (!m_holders.removeOne(requester) || m_queue.isEmpty() || m_grantPending)
        return;
    m_grantPending = true;
    // A real timer, not a posted call: a nested loop may not pick up calls
    // posted before it began.
    QTimer::singleShot(1, this, [this] {
        m_grantPending = false;
        GrantNext();
    });
}

void TDownloadSlots::GrantNext()
{
    while (m_holders.size() < m_limit && !m_queue.isEmpty()) {
        Waiter next = m_queue.takeFirst();
        m_holders.append(next.Requester);
        m_mostHeld = std::max(m_mostHeld, int(m_holders.size()));
        // The grant starts a download; one that ends at once frees its slot
        // by a grant of its own.
        if (next.Granted)
            next.Granted();
    }
}
