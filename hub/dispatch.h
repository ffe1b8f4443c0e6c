// Translation of the server's status names into the application's status
// codes, and the store of the three numeric statuses.
#ifndef OLUN_HUB_DISPATCH_H
#define OLUN_HUB_DISPATCH_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "Olun_PC_SDK.h"
#include "platform/text.h"

namespace olun {

struct StatusCodeRow {
    const Olun_WChar* name;
    const Olun_WChar* code;
    bool numeric;
};

inline constexpr size_t kStatusRows = 14;

// The fixed table; exact, case-sensitive names.
extern const StatusCodeRow kStatusCodeTable[kStatusRows];

// Row for `name`, or null when the name is not in the table.
const StatusCodeRow* FindStatusRow(WTextView name);
// The same for a null-terminated name, read no further than one code unit
// past the table's longest name: a long name costs no more than a short one.
const StatusCodeRow* FindStatusRow(const Olun_WChar* name);

// The place of `row` among the table's rows in ascending order of their
// names (CodeUnitLess), 0 to kStatusRows - 1: entries taken together are
// delivered in that order. `row` is one of kStatusCodeTable's.
size_t StatusNameRank(const StatusCodeRow& row);
// The row at `rank` in that order.
const StatusCodeRow& StatusRowOfNameRank(size_t rank);

// Decimal conversion of a numeric status text: leading white space, an
// optional sign, digits up to the first other character; no digits gives 0,
// a number outside the 32-bit range gives the nearest limit.
int32_t ParseStatusInt(const Olun_WChar* text);

using ValueMap = std::map<WText, int32_t, CodeUnitLess>;

// The last value of each numeric status code: recorded by the worker,
// read by any thread, inside a status callback too. valueLock is never
// held together with another lock of the hub, nor while the application is
// called.
class StatusValues {
public:
    // A code seen before is found through a view and its value replaced:
    // only the first value of a code copies it. Out of memory, that first
    // value is not recorded and the worker goes on.
    void Record(const Olun_WChar* code, int32_t number)
    {
        std::lock_guard<std::mutex> lock(valueLock);
        const WTextView key(code);
        const auto at = statusValues.lower_bound(key);
        if (at != statusValues.end() && !CodeUnitLess()(key, at->first)) {
            at->second = number;
            return;
        }
        try {
            statusValues.emplace_hint(at, WText(key), number);
        } catch (const std::bad_alloc&) {
        }
    }

    // False when `code` has no value; `*out` is then left as it was.
    bool Read(WTextView code, int32_t* out)
    {
        std::lock_guard<std::mutex> lock(valueLock);
        // Searched with the caller's view: no copy on this path, which
        // applications may call once a frame.
        const auto found = statusValues.find(code);
        if (found == statusValues.end()) return false;
        *out = found->second;
        return true;
    }

private:
    std::mutex valueLock;
    ValueMap statusValues;
};

// The worker's translation of one entry, once it has read the status
// callback and found one: the code text to hand the application for
// `name`, or null for a name not in the table, which is dropped. A numeric
// value is recorded in `values` first, so that a callback that reads it
// finds it. The worker calls the application itself.
const Olun_WChar* TranslateStatus(StatusValues& values, WTextView name, const Olun_WChar* value);

}  // namespace olun

#endif
