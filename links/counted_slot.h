// A slot for one object of the vendor's that many threads call and one
// thread puts in and takes out, with no lock held across the calls: a user
// counts itself in with one atomic step, calls, and counts itself out. The
// vendor's code may call back into this library on the very thread that is
// inside the call, or wait for a thread of its own that does; neither finds
// a lock of ours taken.
#ifndef OLUN_LINKS_COUNTED_SLOT_H
#define OLUN_LINKS_COUNTED_SLOT_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/assert.h"

namespace olun {

// What a Close waits on, shared by every slot: closing is rare, and a woken
// Close looks at its own slot again. Never destroyed, so that the slots
// stay trivially destructible and nothing of theirs is torn down at process
// exit, when on Windows the system has ended every other thread wherever it
// was. Built when the library is loaded (links/counted_slot.cpp), not on
// first use: a function-local static's guard would leave a record of the
// C++ runtime's behind on the application's thread that first closes a slot.
struct SlotCloseWait {
    std::mutex lock;
    std::condition_variable left;
};
SlotCloseWait& TheSlotCloseWait();

template <typename T>
class CountedSlot {
public:
    // One use of the object in the slot, or of nothing when the slot was
    // closed. While a use is held, the object is not taken out.
    class Use {
    public:
        Use() = default;
        Use(Use&& other) noexcept : slot_(other.slot_), object_(other.object_)
        {
            other.slot_ = nullptr;
            other.object_ = nullptr;
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Use& operator=(Use&&) = delete;
        ~Use()
        {
            if (slot_ != nullptr) slot_->Leave();
        }

        explicit operator bool() const { return object_ != nullptr; }
        T* operator->() const { return object_; }
        T* Get() const { return object_; }

    private:
        friend class CountedSlot;
        Use(CountedSlot* slot, T* object) : slot_(slot), object_(object) {}
        CountedSlot* slot_ = nullptr;
        T* object_ = nullptr;
    };

    CountedSlot() = default;
    CountedSlot(const CountedSlot&) = delete;
    CountedSlot& operator=(const CountedSlot&) = delete;

    // Any thread. A closed slot is never entered, so a Close that waits sees
    // the count only fall.
    Use Acquire()
    {
        uint32_t state = state_.load();
        do {
            if ((state & kClosed) != 0) return Use();
        } while (!state_.compare_exchange_weak(state, state + kOneUse));
        return Use(this, object_.load());
    }

    // Puts `object` in and opens the slot. Only the thread that opens and
    // closes, and only while the slot is closed.
    void Open(T* object)
    {
        OLUN_ASSERT(state_.load() == kClosed && object_.load() == nullptr);
        object_.store(object);
        state_.fetch_and(~kClosed);
    }

    // Closes the slot, waits for the uses in progress to end (no lock held),
    // and returns the object that was in it, or null. Never from inside a
    // use on the same thread.
    T* Close()
    {
        state_.fetch_or(kClosed);
        {
            SlotCloseWait& wait = TheSlotCloseWait();
            std::unique_lock<std::mutex> lock(wait.lock);
            wait.left.wait(lock, [this] { return state_.load() == kClosed; });
        }
        return object_.exchange(nullptr);
    }

    // The object of the moment, for the thread that opens and closes.
    T* Peek() const { return object_.load(); }

private:
    static constexpr uint32_t kClosed = 1;
    static constexpr uint32_t kOneUse = 2;

    void Leave()
    {
        // The last use to leave a closed slot wakes the Close that waits;
        // taking the lock first, so that the wake-up cannot fall between
        // Close's look at the count and its sleep.
        if (state_.fetch_sub(kOneUse) != kClosed + kOneUse) return;
        SlotCloseWait& wait = TheSlotCloseWait();
        {
            std::lock_guard<std::mutex> lock(wait.lock);
        }
        wait.left.notify_all();
    }

    std::atomic<uint32_t> state_{kClosed};
    std::atomic<T*> object_{nullptr};
};

}  // namespace olun

#endif
