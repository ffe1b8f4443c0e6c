// Part of the C++ layer (olun/pc_sdk.hpp), not for inclusion of its own.
// UTF-8 <-> UTF-16: the one codec, which the C++ layer's to_utf8/from_utf8
// and the SDK library itself both use.
#ifndef OLUN_DETAIL_UTF8_CODEC_HPP
#define OLUN_DETAIL_UTF8_CODEC_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace olun::detail {

// Malformed UTF-8 becomes U+FFFD, so every input converts: a byte that
// starts no sequence (a stray continuation byte, C0, C1, F5 to FF) is one
// U+FFFD; a sequence cut short by a byte that does not continue it, or by
// the end, is one U+FFFD for the bytes it had; a complete sequence that
// encodes an overlong form, a surrogate or a value above U+10FFFF is one
// U+FFFD for the whole sequence.
template <typename Unit>
std::basic_string<Unit> DecodeUtf8(std::string_view s)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 code units");
    std::basic_string<Unit> out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xF4) {
            const std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
            std::size_t k = 1;
            for (; k < need && i + k < s.size(); ++k) {
                const auto d = static_cast<std::uint8_t>(s[i + k]);
                if ((d & 0xC0) != 0x80) break;
                v = (v << 6) | (d & 0x3F);
            }
            if (k == need) {
                const bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
                if (!overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
                n = need;
            } else {
                n = k;
            }
        }
        if (cp >= 0x10000) {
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

// Appends `t` to `*out`. A lone surrogate, or one out of order, becomes
// U+FFFD, or, when `exact`, ends the conversion with false; a null unit is
// written as a null byte.
template <typename Unit>
bool EncodeUtf8(std::basic_string_view<Unit> t, bool exact, std::string* out)
{
    out->reserve(out->size() + t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::uint32_t cp = static_cast<std::uint16_t>(t[i]);
        const std::uint32_t next = i + 1 < t.size() ? static_cast<std::uint16_t>(t[i + 1]) : 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (exact) return false;
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
            continue;
        }
        const int extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
        static constexpr unsigned char kLead[] = {0x00, 0xC0, 0xE0, 0xF0};
        out->push_back(static_cast<char>(kLead[extra] | (cp >> (6 * extra))));
        for (int k = extra - 1; k >= 0; --k) out->push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
    }
    return true;
}

}  // namespace olun::detail

#endif
