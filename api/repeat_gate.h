// The command repeat gate: a command whose gate key was let through 200 ms
// ago or less is not sent again.
#ifndef OLUN_API_REPEAT_GATE_H
#define OLUN_API_REPEAT_GATE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "Olun_PC_SDK.h"

namespace olun {

// Lock-free, so that a command takes no lock of the gate's, and trivially
// destructible, so that a callback still running at unload finds it intact.
class RepeatGate {
public:
    using Clock = int64_t (*)();  // 100-nanosecond units since 1970

    static constexpr int64_t kWindowMs = 200;
    // The library has nine keys; a key beyond this many is never gated.
    static constexpr size_t kCapacity = 16;

    constexpr RepeatGate() = default;
    RepeatGate(const RepeatGate&) = delete;
    RepeatGate& operator=(const RepeatGate&) = delete;

    // True: the command must not be sent. False: it may be, and the current
    // time has been recorded for `key`. `key` is kept: it must live as long
    // as the gate (the library's keys are constants).
    bool IsRepeatedCommand(const Olun_WChar* key);

    // Forgets when every key was let through (Olun_Release).
    void Clear();

    // Tests drive time through this; null restores the system clock.
    void SetClock(Clock clock) { clock_.store(clock); }

private:
    static constexpr int64_t kNever = INT64_MIN;

    // A key's entry: claimed once, for good, by the first command with that
    // key; its time says whether the key has been let through since Clear.
    struct Entry {
        std::atomic<const Olun_WChar*> key{nullptr};
        std::atomic<int64_t> lastMs{kNever};
    };
    std::atomic<int64_t>* TimeOf(const Olun_WChar* key);

    std::atomic<Clock> clock_{nullptr};
    Entry commandTimes_[kCapacity];
};

}  // namespace olun

#endif
