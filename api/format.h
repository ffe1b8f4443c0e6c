// FormatMessageText: the formatting routine for log lines that carry values.
#ifndef OLUN_API_FORMAT_H
#define OLUN_API_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

#include "Olun_PC_SDK.h"

namespace olun {

// Capacity of a formatted log line, terminator included.
constexpr size_t kLogLineCapacity = 1024;

// printf-style: "%s" and "%ws" take a wide text (null prints "(null)"), "%d"
// a 32-bit signed integer, "%%" a percent sign; anything else after a percent
// sign is copied as it stands. Writes at most capacity - 1 characters and
// always a terminator (when capacity > 0); output that does not fit is cut,
// never in the middle of a surrogate pair. Returns the characters written.
size_t FormatMessageTextV(Olun_WChar* buffer, size_t capacity, const Olun_WChar* format, va_list arguments);
size_t FormatMessageText(Olun_WChar* buffer, size_t capacity, const Olun_WChar* format, ...);

}  // namespace olun

#endif
