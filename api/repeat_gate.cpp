#include "api/repeat_gate.h"

#include "platform/clock.h"
#include "platform/text.h"

namespace olun {

std::atomic<int64_t>* RepeatGate::TimeOf(const Olun_WChar* key)
{
    for (Entry& entry : commandTimes_) {
        const Olun_WChar* held = entry.key.load();
        // A free entry is claimed for `key`; one claimed by another thread
        // meanwhile is compared like any other.
        if (held == nullptr && entry.key.compare_exchange_strong(held, key)) return &entry.lastMs;
        if (held == key || TextEquals(held, key)) return &entry.lastMs;
    }
    return nullptr;
}

bool RepeatGate::IsRepeatedCommand(const Olun_WChar* key)
{
    std::atomic<int64_t>* last = TimeOf(key);
    if (last == nullptr) return false;
    const Clock clock = clock_.load();
    // Whole milliseconds, rounded towards zero.
    const int64_t now = (clock != nullptr ? clock : &plat::SystemTime100ns)() / 10000;
    int64_t seen = last->load();
    for (;;) {
        // A clock set back gives a negative difference: the key stays
        // suppressed until the clock has passed the recorded time plus the
        // window.
        if (seen != kNever && now - seen <= kWindowMs) return true;
        // Of two commands with one key at once, one records its time and
        // passes; the other sees that time and is suppressed.
        if (last->compare_exchange_weak(seen, now)) return false;
    }
}

void RepeatGate::Clear()
{
    for (Entry& entry : commandTimes_) entry.lastMs.store(kNever);
}

}  // namespace olun
