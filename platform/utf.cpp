#include "platform/utf.h"

// The one codec, shared with the C++ layer of the public headers.
#include "olun/detail/utf8_codec.hpp"

namespace olun::utf {

std::u16string FromUtf8(std::string_view utf8) { return detail::DecodeUtf8<char16_t>(utf8); }

WText WideFromUtf8(std::string_view utf8) { return detail::DecodeUtf8<Olun_WChar>(utf8); }

std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    detail::EncodeUtf8(text, false, &out);
    return out;
}

std::string WideToUtf8(WTextView text)
{
    std::string out;
    detail::EncodeUtf8(text, false, &out);
    return out;
}

bool WideToUtf8Exact(WTextView text, std::string* out)
{
    out->clear();
    return detail::EncodeUtf8(text, true, out);
}

}  // namespace olun::utf
