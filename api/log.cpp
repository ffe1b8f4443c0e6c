/*
 * Lines pass the logSink switch, then go to the hub, formatted first on the caller's stack if they
 * carry values.
 */
#include "api/log.h"

#include <stdarg.h>

#include "api/format.h"
#include "api/globals.h"

namespace olun {

void PostLogLine(const Olun_WChar* line)
{
    if (logSink.load() == nullptr) return;
    hub.PostLog(line);
}

void PostLogFormat(const Olun_WChar* format, ...)
{
    if (logSink.load() == nullptr) return;
    Olun_WChar line[kLogLineCapacity];
    va_list arguments;
    va_start(arguments, format);
    // At most 1023 characters; longer text is cut.
    const size_t length = FormatMessageTextV(line, kLogLineCapacity, format, arguments);
    va_end(arguments);
    hub.PostLog(line, length);
}

}  // namespace olun
