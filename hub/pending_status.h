// The status entries waiting for the worker: one per name of the status code
// table, each with its newest value.
#ifndef OLUN_HUB_PENDING_STATUS_H
#define OLUN_HUB_PENDING_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <bit>
#include <mutex>
#include <utility>

#include "hub/dispatch.h"
#include "platform/assert.h"
#include "platform/text.h"

namespace olun {

// The status entries of one batch: at most one per name of the status code
// table, each with its newest value, visited in ascending name order as
// pairs (name, value). Only the table's names are ever queued, since the
// worker delivers no other. A value keeps its storage from one batch to the
// next, so that a steady stream of entries costs the allocator nothing;
// clear lets a long one go.
class StatusMap {
public:
    struct Entry {
        WTextView name;
        WText value;
    };

    class Iterator {
    public:
        const Entry& operator*() const { return entries_[std::countr_zero(left_)]; }
        Iterator& operator++()
        {
            left_ &= left_ - 1;
            return *this;
        }
        bool operator==(const Iterator& other) const { return left_ == other.left_; }

    private:
        friend class StatusMap;
        Iterator(const Entry* entries, uint32_t left) : entries_(entries), left_(left) {}

        const Entry* entries_;
        uint32_t left_;  // bit k: entries_[k] is still to be visited
    };

    // A value longer than this is let go by clear instead of kept.
    static constexpr size_t kKeptUnits = 256;

    StatusMap();

    // The entry of `row` takes `value`, new or in place of the one there.
    // Throws std::bad_alloc when memory has run out; the entry is then as
    // it was.
    void Set(const StatusCodeRow& row, const Olun_WChar* value);

    bool empty() const { return held_ == 0; }
    size_t size() const { return static_cast<size_t>(std::popcount(held_)); }
    Iterator begin() const { return Iterator(entries_.data(), held_); }
    Iterator end() const { return Iterator(entries_.data(), 0); }
    void clear();
    void swap(StatusMap& other) noexcept
    {
        entries_.swap(other.entries_);
        std::swap(held_, other.held_);
    }

private:
    std::array<Entry, kStatusRows> entries_;  // by the name's rank
    uint32_t held_ = 0;                       // bit k: entries_[k] holds an entry
    static_assert(kStatusRows <= 32);
};

// The status entries waiting for the worker, one per name. statusLock is
// held only to add an entry or to take them all, never while the
// application or the vendor's code runs, so a producer waits at most for
// another post or for the worker's swap.
class PendingStatus {
public:
    // An entry already pending takes the new value: the application is
    // handed the server's latest word. A name outside the status code
    // table, which the worker would drop, is dropped here without taking
    // the lock: Add returns false, and there is nothing to wake the worker
    // for. Throws std::bad_alloc when memory has run out; the entry is then
    // as it was.
    bool Add(const Olun_WChar* name, const Olun_WChar* value);

    // Moves every pending entry into `batch`, which must be empty, in one
    // hold of the lock; the worker then delivers them with no lock held.
    void TakeAll(StatusMap& batch)
    {
        OLUN_ASSERT(batch.empty());
        std::lock_guard<std::mutex> lock(statusLock);
        batch.swap(pendingStatus);
    }

private:
    std::mutex statusLock;
    StatusMap pendingStatus;
};

}  // namespace olun

#endif
