// The system clock.
#ifndef OLUN_PLATFORM_CLOCK_H
#define OLUN_PLATFORM_CLOCK_H

#include <stdint.h>

namespace olun::plat {

// System clock: 100-nanosecond units since 1970-01-01 UTC.
int64_t SystemTime100ns();

}  // namespace olun::plat

#endif
