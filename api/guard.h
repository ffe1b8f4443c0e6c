// No exception crosses the library's boundary: every export runs its body
// through Guarded, which turns one into the export's failure result.
#ifndef OLUN_API_GUARD_H
#define OLUN_API_GUARD_H

namespace olun {

template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

}  // namespace olun

#endif
