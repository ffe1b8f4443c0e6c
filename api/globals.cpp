#include "api/globals.h"

namespace olun {

std::atomic<StatusCallback> statusCallback{nullptr};
std::atomic<LogCallback> logCallback{nullptr};
std::atomic<LogCallback> logSink{nullptr};
ViewerSlot statusViewer;

// One translation unit, so the order of construction is the order written.
CTambStatusViewerHostA hub;
TambPipeClient pipeClient;
RepeatGate commandTimes;

}  // namespace olun
