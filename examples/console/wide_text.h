// Conversion between the SDK's wide texts (UTF-16 code units: char16_t on
// Linux, wchar_t on Windows) and the UTF-8 the terminal prints.
#ifndef OLUN_CONSOLE_WIDE_TEXT_H
#define OLUN_CONSOLE_WIDE_TEXT_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "Olun_PC_SDK.h"

namespace console {

using WideText = std::basic_string<Olun_WChar>;

// A lone or reversed surrogate becomes U+FFFD; nothing is dropped silently.
inline std::string ToUtf8(const Olun_WChar* text)
{
    std::string out;
    if (text == nullptr) return out;
    auto put = [&out](uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (const Olun_WChar* p = text; *p != 0; ++p) {
        const uint32_t unit = static_cast<uint16_t>(*p);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const uint32_t next = static_cast<uint16_t>(p[1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                put(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++p;
                continue;
            }
            put(0xFFFD);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(unit);
        }
    }
    return out;
}

// Malformed UTF-8 (a stray continuation byte, a cut sequence, an overlong or
// surrogate form) becomes U+FFFD.
inline WideText ToWide(std::string_view text)
{
    WideText out;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t c = 0xFFFD;
        size_t length = 1;
        uint32_t minimum = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, minimum = 0x10000;
        }
        if (length > 1) {
            bool good = i + length <= text.size();
            for (size_t k = 1; good && k < length; ++k) {
                const auto byte = static_cast<unsigned char>(text[i + k]);
                good = (byte & 0xC0) == 0x80;
                c = (c << 6) | (byte & 0x3F);
            }
            if (!good || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                c = 0xFFFD;
                length = 1;
            }
        } else if (lead >= 0x80) {
            c = 0xFFFD;
        }
        i += length;
        if (c >= 0x10000) {
            out += static_cast<Olun_WChar>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<Olun_WChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<Olun_WChar>(c);
        }
    }
    return out;
}

// Control characters made visible, so that a log line's line feed shows as
// "\n" on a single output line.
inline std::string Visible(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        switch (ch) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                static const char kHex[] = "0123456789abcdef";
                out += "\\x";
                out += kHex[(ch >> 4) & 0xF];
                out += kHex[ch & 0xF];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

}  // namespace console

#endif
