// The hub's wake-up signals, set by producers and taken by the worker.
#ifndef OLUN_HUB_SIGNALS_H
#define OLUN_HUB_SIGNALS_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace olun {

// The hub's three signals: stopEvent (manual reset: once set it stays set),
// statusEvent and logEvent (auto reset: taking one clears it). Wait returns
// the first that is set, in the order stop, status, log. One word of bits,
// set and taken with atomic steps; a producer takes the lock only to wake a
// worker that sleeps. Only the worker waits.
class HubSignals {
public:
    enum class Taken { kStop, kStatus, kLog, kIdle };

    void SetStop() { Set(kStopBit); }
    void SetStatus() { Set(kStatusBit); }
    void SetLog() { Set(kLogBit); }
    // Wakes a sleeping worker without setting anything, so that it looks at
    // `held` again.
    void Wake();
    // What lets the worker end: while `held` is false it returns kIdle once
    // nothing has been set for `linger`, or at once when `hurry` is set.
    struct Idle {
        const std::atomic<bool>* held;
        const std::atomic<bool>* hurry;
        std::chrono::milliseconds linger;
    };
    // Waits until something is set, or, with `idle` given, until the worker
    // may end (kIdle).
    Taken Wait(const Idle* idle = nullptr);
    // Whether stop or status is set, without waiting and without taking it.
    bool StopSet() const { return (bits_.load() & kStopBit) != 0; }
    bool StatusSet() const { return (bits_.load() & kStatusBit) != 0; }
    bool AnySet() const { return bits_.load() != 0; }

private:
    static constexpr uint32_t kStopBit = 1;
    static constexpr uint32_t kStatusBit = 2;
    static constexpr uint32_t kLogBit = 4;

    void Set(uint32_t bit);
    void WakeSleeper();

    std::atomic<uint32_t> bits_{0};
    std::atomic<bool> sleeping_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
};

}  // namespace olun

#endif
