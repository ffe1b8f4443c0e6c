// Conversion between the SDK's wide texts (UTF-16 code units: char16_t on
// Linux, wchar_t on Windows) and the UTF-8 the terminal prints.
#ifndef OLUN_CONSOLE_WIDE_TEXT_H
#define OLUN_CONSOLE_WIDE_TEXT_H

#include <string>
#include <string_view>

#include "Olun_PC_SDK.h"
#include "platform/utf.h"

namespace console {

using WideText = olun::WText;

// A lone or reversed surrogate becomes U+FFFD; nothing is dropped silently.
inline std::string ToUtf8(const Olun_WChar* text)
{
    return text != nullptr ? olun::utf::WideToUtf8(text) : std::string();
}

// Malformed UTF-8 (a stray continuation byte, a cut sequence, an overlong or
// surrogate form) becomes U+FFFD.
inline WideText ToWide(std::string_view text) { return olun::utf::WideFromUtf8(text); }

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
