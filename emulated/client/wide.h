// Olun_WChar texts of the library interfaces <-> the wire's UTF-16 texts.
// Both are 16-bit code units on every platform.
#ifndef OLUN_EMULATED_CLIENT_WIDE_H
#define OLUN_EMULATED_CLIENT_WIDE_H

#include <string>
#include <string_view>

#include "Olun_PC_SDK.h"
#include "platform/utf.h"
#include "wire/wire.h"

namespace olun::emu {

static_assert(sizeof(Olun_WChar) == sizeof(char16_t), "wide texts are 16-bit code units");

// Copies a null-terminated text, at most `limit` + 1 code units of it (a
// longer text is then refused by the encoder rather than read without end).
inline wire::Text FromWide(const Olun_WChar* text, size_t limit = wire::kMaxTextUnits)
{
    wire::Text out;
    if (!text) return out;
    for (size_t i = 0; text[i] != 0 && i <= limit; ++i) out.push_back(static_cast<char16_t>(text[i]));
    return out;
}

// A view of a null-terminated text, at most `limit` + 1 code units long, as
// FromWide reads it, without the copy.
inline std::u16string_view WideView(const Olun_WChar* text, size_t limit = wire::kMaxTextUnits)
{
    if (!text) return {};
    size_t n = 0;
    while (n <= limit && text[n] != 0) ++n;
    return std::u16string_view(reinterpret_cast<const char16_t*>(text), n);
}

using olun::AsOlunText;

}  // namespace olun::emu

#endif
