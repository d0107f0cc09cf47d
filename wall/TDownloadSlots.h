#pragma once

#include <QList>
#include <QObject>

#include <functional>

// Limits how many downloads the wall runs at once. A tile that falls due asks
// for a slot; when none is free it waits in order of asking, and the slot is
// handed on (by a queued call, so no grant runs inside the releasing tile's
// step) when a holder releases it.
class TDownloadSlots : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultLimit = 4;

    explicit TDownloadSlots(int limit = kDefaultLimit, QObject* parent = nullptr);

    // Grants at once (returns true) or queues the requester; granted runs when
    // its turn comes. A requester already holding or waiting is not added twice.
    bool Request(const void* requester, std::function<void()> granted);
    // Gives a held slot back, or leaves the queue; harmless when neither.
    void Release(const void* requester);

    int Held() const { return int(m_holders.size()); }
    int Waiting() const { return int(m_queue.size()); }
    int Limit() const { return m_limit; }
    int MostHeld() const { return m_mostHeld; }

private:
    struct Waiter
    {
        const void* Requester = nullptr;
        std::function<void()> Granted;
    };
    void GrantNext();

    int m_limit = kDefaultLimit;
    int m_mostHeld = 0;
    QList<const void*> m_holders;
    QList<Waiter> m_queue;
    bool m_grantPending = false;
};
