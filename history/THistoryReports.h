#pragma once

#include <functional>

#include <QString>

// What the history worker tells its store, called on the worker's thread; the
// store hands each on to its own thread.
class THistoryReports
{
public:
    virtual ~THistoryReports() = default;

    virtual void OnKept(const QString& key, qint64 utcMsecs) = 0;
    virtual void OnRemoved(const QString& key, qint64 throughUtcMsecs) = 0;
    virtual void OnRenamed(const QString& oldKey, const QString& newKey) = 0;
    virtual void OnRenameFailed(const QString& message) = 0;
    // Keeping stopped (or started again) under the limits of that generation.
    virtual void OnStopped(int generation, const QString& message) = 0;
    virtual void OnResumed(int generation) = 0;
    // Runs call on the store's thread.
    virtual void Answer(std::function<void()> call) = 0;
};
