#include "api/repeat_gate.h"

#include "platform/platform.h"

namespace olun {

bool RepeatGate::IsRepeatedCommand(const Olun_WChar* key)
{
    std::lock_guard<std::mutex> lock(lock_);
    const Clock clock = clock_ != nullptr ? clock_ : &plat::SystemTime100ns;
    // Whole milliseconds, rounded towards zero.
    const int64_t now = clock() / 10000;
    // Found through a view of the key: a suppressed command copies nothing.
    const auto entry = commandTimes_.find(WTextView(key));
    if (entry == commandTimes_.end()) {
        commandTimes_.emplace(WText(key), now);
        return false;
    }
    // A clock set back gives a negative difference: the key stays suppressed
    // until the clock has passed the recorded time plus the window.
    if (now - entry->second <= kWindowMs) return true;
    entry->second = now;
    return false;
}

void RepeatGate::Clear()
{
    std::lock_guard<std::mutex> lock(lock_);
    commandTimes_.clear();
}

void RepeatGate::SetClock(Clock clock)
{
    std::lock_guard<std::mutex> lock(lock_);
    clock_ = clock;
}

}  // namespace olun
