#include "api/globals.h"

#include "api/log.h"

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

}  // namespace olun
