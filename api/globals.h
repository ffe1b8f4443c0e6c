// The process-wide values shared by the exports and the worker thread. They
// live from library load to unload; the three objects are built in the order
// hub, pipeClient, commandTimes and destroyed in the reverse order, after
// the worker has been stopped (api/globals.cpp), so that a callback still
// running at unload finds every one of them intact.
#ifndef OLUN_API_GLOBALS_H
#define OLUN_API_GLOBALS_H

#include <atomic>

#include "Olun_PC_SDK.h"
#include "api/repeat_gate.h"
#include "hub/hub.h"
#include "links/TambPipeClient.h"
#include "links/counted_slot.h"
#include "vendor/TambServerManageAPI.h"

namespace olun {

// Each is one pointer, written and read indivisibly, and read once per use.
extern std::atomic<StatusCallback> statusCallback;
extern std::atomic<LogCallback> logCallback;
// The log switch: lines are posted only while it is set. Olun_Release leaves
// it as it is.
extern std::atomic<LogCallback> logSink;
// The session's status viewer, or none. Commands on any thread send through
// a counted use of it, no lock held; Olun_Release closes the slot, waits for
// the sends in progress and only then destroys the viewer.
extern CountedSlot<CTambStatusViewer> statusViewer;

extern CTambStatusViewerHostA hub;
extern TambPipeClient pipeClient;
extern RepeatGate commandTimes;

}  // namespace olun

#endif
