// The log posting rule: a line is posted to the hub only while a log callback
// is registered (logSink); otherwise it is dropped before any work is done.
#ifndef OLUN_API_LOG_H
#define OLUN_API_LOG_H

#include "Olun_PC_SDK.h"

namespace olun {

void PostLogLine(const Olun_WChar* line);

// Formats with FormatMessageText into a line of kLogLineCapacity, then posts.
void PostLogFormat(const Olun_WChar* format, ...);

}  // namespace olun

#endif
