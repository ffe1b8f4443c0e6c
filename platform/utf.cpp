/*
 * Converts text between UTF-8 and UTF-16 in both directions, with one decoder and one encoder
 * behind all the public functions. The templates let the same code serve char16_t and the SDK's
 * own 16-bit unit. Malformed input never stops a conversion, but turns into U+FFFD, except in the
 * exact variant, which reports failure instead. No state is kept between calls.
 */
#include "platform/utf.h"

#include <stdint.h>

namespace olun::utf {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Each pass consumes at least one byte and appends one code point, so the loop ends on any input.
// A malformed sequence gives a single U+FFFD.
template <typename Unit>
std::basic_string<Unit> Decode(std::string_view s)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    std::basic_string<Unit> out;
    // Enough for any input: a pair of units comes only from four bytes.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp = kReplacement;
        size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xF4) {
            const size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
            size_t k = 1;
            for (; k < need && i + k < s.size(); ++k) {
                const uint8_t d = static_cast<uint8_t>(s[i + k]);
                if ((d & 0xC0) != 0x80) break;
                v = (v << 6) | (d & 0x3F);
            }
            if (k == need) {
                const bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
                if (!overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
                n = need;
            } else {
                // Skips the lead and the continuation bytes that matched; the byte that broke the
                // sequence is decoded afresh. E2 82 41 gives U+FFFD, then "A".
                n = k;
            }
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which gives the pair D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<Unit>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<Unit>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<Unit>(cp));
        }
        i += n;
    }
    return out;
}

// Appends `t` to `*out`; a lone surrogate becomes U+FFFD, or, when
// `exact`, ends the conversion with false.
template <typename Unit>
bool Encode(std::basic_string_view<Unit> t, bool exact, std::string* out)
{
    out->reserve(out->size() + t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        uint32_t cp = static_cast<uint16_t>(t[i]);
        // Zero at the end of the text is no low surrogate, so a final high surrogate counts as
        // lone.
        const uint32_t next = i + 1 < t.size() ? static_cast<uint16_t>(t[i + 1]) : 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (exact) return false;
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

}  // namespace

std::u16string FromUtf8(std::string_view utf8) { return Decode<char16_t>(utf8); }

WText WideFromUtf8(std::string_view utf8) { return Decode<Olun_WChar>(utf8); }

std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    Encode(text, false, &out);
    return out;
}

std::string WideToUtf8(WTextView text)
{
    std::string out;
    Encode(text, false, &out);
    return out;
}

// On false, `*out` holds what was converted before the lone surrogate. A null unit is accepted and
// becomes a zero byte, so LoadModule tests for it separately.
bool WideToUtf8Exact(WTextView text, std::string* out)
{
    out->clear();
    return Encode(text, true, out);
}

}  // namespace olun::utf
