// The command repeat gate: a command whose gate key was let through 200 ms
// ago or less is not sent again.
#ifndef OLUN_API_REPEAT_GATE_H
#define OLUN_API_REPEAT_GATE_H

#include <stdint.h>

#include <map>
#include <mutex>

#include "hub/wtext.h"

namespace olun {

class RepeatGate {
public:
    using Clock = int64_t (*)();  // 100-nanosecond units since 1970

    static constexpr int64_t kWindowMs = 200;

    // True: the command must not be sent. False: it may be, and the current
    // time has been recorded for `key`.
    bool IsRepeatedCommand(const Olun_WChar* key);

    // Forgets every key (Olun_Release).
    void Clear();

    // Tests drive time through this; null restores the system clock.
    void SetClock(Clock clock);

private:
    // The table has a lock of its own, so that commands issued from several
    // threads cannot corrupt it. Nothing else is ever taken while it is held.
    std::mutex lock_;
    Clock clock_ = nullptr;
    std::map<WText, int64_t, CodeUnitLess> commandTimes_;
};

}  // namespace olun

#endif
