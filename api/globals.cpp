#include "api/globals.h"

#include <stdarg.h>

#include "api/format.h"
#include "api/log.h"
#include "platform/module.h"

namespace olun {

std::atomic<StatusCallback> statusCallback{nullptr};
std::atomic<LogCallback> logCallback{nullptr};
std::atomic<LogCallback> logSink{nullptr};
CountedSlot<CTambStatusViewer> statusViewer;

// One translation unit, so the order of construction is the order written.
// The parts are wired here and nowhere else, so that the hub and the pipe
// link know nothing of the process's values and can be built and tested
// alone: the hub reads the callbacks above, the link posts its entries into
// the hub and its log lines under the log posting rule.
CTambStatusViewerHostA hub({&statusCallback, &logCallback});
TambPipeClient pipeClient(hub, {&PostLogLine, &PostLogFormat});
constinit RepeatGate commandTimes;

// The log posting rule, here beside the log switch and the hub it reads.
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
    const size_t length = FormatMessageTextV(line, kLogLineCapacity, format, arguments);
    va_end(arguments);
    hub.PostLog(line, length);
}

namespace {

// Built last, so destroyed first at unload: a worker still running (only at
// process exit: otherwise it holds the library) is stopped while everything
// it and its callback may reach still exists: the objects above, the
// callbacks, the viewer's slot. Only then do the others go. Then the libraries of the delayed imports are given back;
// the pipe client's went with Olun_Release.
struct StopBeforeUnload {
    StopBeforeUnload() = default;
    StopBeforeUnload(const StopBeforeUnload&) = delete;
    StopBeforeUnload& operator=(const StopBeforeUnload&) = delete;
    ~StopBeforeUnload()
    {
        hub.Shutdown();
        if (!plat::ProcessIsExiting()) plat::ReleaseImportedLibraries();
    }
};
StopBeforeUnload stopBeforeUnload;

}  // namespace

}  // namespace olun
