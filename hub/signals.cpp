#include "hub/signals.h"

namespace olun {

void HubSignals::Set(uint32_t bit)
{
    // A producer sets its bit after queueing under the queue's lock; the
    // worker clears it before it takes that lock, so its drain finds the
    // post. The worker marks itself sleeping before its last look at the
    // bits and the producer sets its bit before it looks at that mark: one
    // sees the other. A bit already set is only read, so that posts do not
    // take the word from the worker, which reads it between callbacks.
    if ((bits_.load() & bit) != 0) return;
    if ((bits_.fetch_or(bit) & bit) != 0) return;
    WakeSleeper();
}

void HubSignals::Wake() { WakeSleeper(); }

void HubSignals::WakeSleeper()
{
    if (!sleeping_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    woken_.notify_one();
}

HubSignals::Taken HubSignals::Wait(const std::atomic<bool>* held)
{
    const auto idle = [held] { return held != nullptr && !held->load(); };
    uint32_t bits = bits_.load();
    if (bits == 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.store(true);
        woken_.wait(lock, [this, &bits, &idle] { return (bits = bits_.load()) != 0 || idle(); });
        sleeping_.store(false);
        if (bits == 0) return Taken::kIdle;
    }
    if ((bits & kStopBit) != 0) return Taken::kStop;
    const uint32_t taken = (bits & kStatusBit) != 0 ? kStatusBit : kLogBit;
    bits_.fetch_and(~taken);
    return taken == kStatusBit ? Taken::kStatus : Taken::kLog;
}

}  // namespace olun
