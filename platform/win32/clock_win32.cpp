// Win32: the system clock.
#include <windows.h>

#include "platform/clock.h"

namespace olun::plat {

namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr int64_t kWin32EpochOffset100ns = 116444736000000000LL;

}  // namespace

int64_t SystemTime100ns()
{
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const uint64_t since1601 = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>(since1601) - kWin32EpochOffset100ns;
}

}  // namespace olun::plat
