// The SDK's text type: owned texts and views of the public header's 16-bit
// code units (Olun_WChar), declared once for every layer above the OS seam,
// with its order and its length.
#ifndef OLUN_PLATFORM_TEXT_H
#define OLUN_PLATFORM_TEXT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "Olun_PC_SDK.h"

namespace olun {

using WText = std::basic_string<Olun_WChar>;
using WTextView = std::basic_string_view<Olun_WChar>;

inline size_t TextLength(const Olun_WChar* text)
{
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// Ordinal order of texts as sequences of unsigned 16-bit code units; a text
// that is a prefix of another comes first.
// Transparent, so that a map keyed by WText can be searched with a view of
// a caller's text without copying it first.
struct CodeUnitLess {
    using is_transparent = void;

    bool operator()(WTextView a, WTextView b) const
    {
        static_assert(sizeof(Olun_WChar) == 2, "four code units to a 64-bit word");
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        size_t i = 0;
        // Equal runs are passed over four code units at a time: the names of
        // one burst often share a long beginning ("SET_O2T_PARAMETER_...").
        for (; i + 4 <= n; i += 4) {
            uint64_t x;
            uint64_t y;
            memcpy(&x, a.data() + i, sizeof x);
            memcpy(&y, b.data() + i, sizeof y);
            if (x != y) break;
        }
        for (; i < n; ++i) {
            const auto x = static_cast<uint16_t>(a[i]);
            const auto y = static_cast<uint16_t>(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

inline bool TextEquals(const Olun_WChar* a, const Olun_WChar* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

}  // namespace olun

#endif
