// POSIX: the system clock.
#include <time.h>

#include "platform/clock.h"

namespace olun::plat {

int64_t SystemTime100ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

}  // namespace olun::plat
