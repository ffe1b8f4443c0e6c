// Part of the C++ layer (olun/pc_sdk.hpp), not for inclusion of its own.
// The error category of olun::Errc; included once Errc and describe(Errc)
// are declared.
#ifndef OLUN_DETAIL_ERROR_HPP
#define OLUN_DETAIL_ERROR_HPP

#include <string>
#include <system_error>

namespace olun {

namespace detail {

class ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "olun"; }
    std::string message(int code) const override { return std::string(describe(static_cast<Errc>(code))); }
};

}  // namespace detail

inline const std::error_category& error_category() noexcept
{
    static const detail::ErrorCategory category;
    return category;
}

}  // namespace olun

#endif
