// The process-wide values shared by the exports and the worker thread. They
// live from library load to unload; the three objects are built in the order
// hub, pipeClient, commandTimes and destroyed in the reverse order.
#ifndef OLUN_API_GLOBALS_H
#define OLUN_API_GLOBALS_H

#include <atomic>
#include <mutex>

#include "Olun_PC_SDK.h"
#include "api/repeat_gate.h"
#include "hub/hub.h"
#include "links/TambPipeClient.h"
#include "links/TambServerManageAPI.h"

namespace olun {

// Each is one pointer, written and read indivisibly, and read once per use.
extern std::atomic<StatusCallback> statusCallback;
extern std::atomic<LogCallback> logCallback;
// The log switch: lines are posted only while it is set. Olun_Release leaves
// it as it is.
extern std::atomic<LogCallback> logSink;
// The session's status viewer, or none. Commands on any thread use it while
// they hold its lock; Olun_Init and Olun_Release put it in and take it out
// under the lock and destroy it only after letting go, so that a command
// never sends through a viewer being destroyed and the destruction (which
// waits for the viewer's thread, perhaps itself waiting for the worker)
// never waits for the lock.
class ViewerSlot {
public:
    // Runs `use(viewer)` under the lock; false when there is none.
    template <typename Body>
    bool Use(Body use)
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (viewer_ == nullptr) return false;
        use(viewer_);
        return true;
    }
    // The viewer of the moment. Only Olun_Init and Olun_Release, which alone
    // change the slot, may use what it returns after the lock is let go.
    CTambStatusViewer* Get()
    {
        std::lock_guard<std::mutex> lock(lock_);
        return viewer_;
    }
    void Put(CTambStatusViewer* viewer)
    {
        std::lock_guard<std::mutex> lock(lock_);
        viewer_ = viewer;
    }
    CTambStatusViewer* Take()
    {
        std::lock_guard<std::mutex> lock(lock_);
        CTambStatusViewer* taken = viewer_;
        viewer_ = nullptr;
        return taken;
    }

private:
    std::mutex lock_;
    CTambStatusViewer* viewer_ = nullptr;
};
extern ViewerSlot statusViewer;

extern CTambStatusViewerHostA hub;
extern TambPipeClient pipeClient;
extern RepeatGate commandTimes;

}  // namespace olun

#endif
