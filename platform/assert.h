// OLUN_ASSERT states an invariant in code. It is checked in every build but
// Release, where it compiles to nothing; a failed check ends the process at
// once, before the broken state can spread.
#ifndef OLUN_PLATFORM_ASSERT_H
#define OLUN_PLATFORM_ASSERT_H

#if defined(OLUN_ASSERTIONS)
#  include <stdio.h>
#  include <stdlib.h>

namespace olun {

[[noreturn]] inline void AssertionFailed(const char* condition, const char* file, int line)
{
    fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
    abort();
}

}  // namespace olun

#  define OLUN_ASSERT(condition) ((condition) ? (void)0 : ::olun::AssertionFailed(#  condition, __FILE__, __LINE__))
#else
#  define OLUN_ASSERT(condition) ((void)0)
#endif

#endif
