#include "hub/signals.h"

#include <chrono>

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

HubSignals::Taken HubSignals::Wait(const Idle* idle)
{
    // Held, the worker sleeps until something is set. Not held, it waits up
    // to `linger` for more work before it reports itself idle, so that a
    // producer that pauses now and then does not make it end and start again
    // at every pause; at once when `hurry` is set.
    const auto held = [idle] { return idle == nullptr || idle->held->load(); };
    const auto hurry = [idle] { return idle != nullptr && idle->hurry->load(); };
    uint32_t bits = bits_.load();
    if (bits == 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.store(true);
        const auto lingerEnds = std::chrono::steady_clock::now() +
                                (idle != nullptr ? idle->linger : std::chrono::milliseconds(0));
        for (;;) {
            if ((bits = bits_.load()) != 0) break;
            if (held()) {
                woken_.wait(lock);
            } else if (hurry() || woken_.wait_until(lock, lingerEnds) == std::cv_status::timeout) {
                if ((bits = bits_.load()) == 0 && !held()) break;
            }
        }
        sleeping_.store(false);
        if (bits == 0) return Taken::kIdle;
    }
    if ((bits & kStopBit) != 0) return Taken::kStop;
    const uint32_t taken = (bits & kStatusBit) != 0 ? kStatusBit : kLogBit;
    bits_.fetch_and(~taken);
    return taken == kStatusBit ? Taken::kStatus : Taken::kLog;
}

}  // namespace olun
