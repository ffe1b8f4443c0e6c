// UTF-8 <-> UTF-16, the one codec of the SDK's OS seam, the emulated world
// and the sample console. Two spellings of each direction: std::u16string
// for the wire's texts, WText for the SDK's (the same 16-bit units; on
// Windows the public header's type is wchar_t, elsewhere char16_t).
#ifndef OLUN_PLATFORM_UTF_H
#define OLUN_PLATFORM_UTF_H

#include <string>
#include <string_view>

#include "platform/text.h"

namespace olun::utf {

// Malformed UTF-8 becomes U+FFFD, so every input converts: a byte that
// starts no sequence (a stray continuation byte, C0, C1, F5 to FF) is one
// U+FFFD; a sequence cut short by a byte that does not continue it, or by
// the end, is one U+FFFD for the bytes it had; a complete sequence that
// encodes an overlong form, a surrogate or a value above U+10FFFF is one
// U+FFFD for the whole sequence.
std::u16string FromUtf8(std::string_view utf8);
WText WideFromUtf8(std::string_view utf8);

// A lone surrogate, or one out of order, becomes U+FFFD; a null unit is
// written as a null byte.
std::string ToUtf8(std::u16string_view text);
std::string WideToUtf8(WTextView text);

// For texts that must convert exactly, such as file names: false, with
// `*out` unspecified, when `text` holds a lone surrogate.
bool WideToUtf8Exact(WTextView text, std::string* out);

}  // namespace olun::utf

namespace olun {

// A wire text handed to the SDK's interfaces as it is: the same 16-bit code
// units under the public header's type.
static_assert(sizeof(Olun_WChar) == sizeof(char16_t), "16-bit code units");
inline const Olun_WChar* AsOlunText(const std::u16string& text)
{
    return reinterpret_cast<const Olun_WChar*>(text.c_str());
}

}  // namespace olun

#endif
