// The SDK's text type: owned texts and views of the public header's 16-bit
// code units (Olun_WChar), declared once for every layer above the OS seam.
#ifndef OLUN_PLATFORM_TEXT_H
#define OLUN_PLATFORM_TEXT_H

#include <string>
#include <string_view>

#include "Olun_PC_SDK.h"

namespace olun {

using WText = std::basic_string<Olun_WChar>;
using WTextView = std::basic_string_view<Olun_WChar>;

}  // namespace olun

#endif
