/*
 * Converts between wide and narrow text unit by unit, so the length is kept and a surrogate pair
 * narrows to two question marks.
 */
#include "test_text.h"

namespace olun::testing {

std::string Narrow(WTextView text)
{
    std::string out;
    out.reserve(text.size());
    for (const Olun_WChar unit : text) {
        const auto c = static_cast<unsigned>(unit);
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string Narrow(const Olun_WChar* text) { return text != nullptr ? Narrow(WTextView(text)) : std::string(); }

WText Widen(std::string_view text) { return WText(text.begin(), text.end()); }

}  // namespace olun::testing
