// Wide texts in tests: readable narrow copies for assertions and messages,
// and wide copies of the ASCII texts tests write.
#ifndef OLUN_TESTS_SUPPORT_TEST_TEXT_H
#define OLUN_TESTS_SUPPORT_TEST_TEXT_H

#include <stdint.h>

#include <string>
#include <string_view>

#include "Olun_PC_SDK.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace olun::testing {

using olun::WText;
using olun::WTextView;

// ASCII as it is, every other code unit as '?'; a null text reads as empty.
std::string Narrow(const Olun_WChar* text);
std::string Narrow(WTextView text);

// The wide copy of an ASCII text.
WText Widen(std::string_view text);

// Olun_WChar is char16_t on POSIX and wchar_t on Windows, both 16-bit code
// units: the stand-ins' and the wire's char16_t texts are handed to the
// SDK's interfaces, and C objects read them as uint16_t.
using olun::AsOlunText;
inline const uint16_t* AsUnits(const Olun_WChar* text) { return reinterpret_cast<const uint16_t*>(text); }

}  // namespace olun::testing

#endif
