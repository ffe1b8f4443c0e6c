// Session start and stop.
#include "Olun_PC_SDK.h"
#include "api/globals.h"
#include "api/guard.h"
#include "platform/module.h"
#include "platform/thread.h"

using namespace olun;

namespace {

constexpr uint32_t kInitPauseMs = 1000;

// While a session is open this library holds one reference on its own
// module. The status viewer's and the pipe client's threads call into the
// hub until Olun_Release stops them; an application that unloads without
// Olun_Release then leaves the library mapped, session and all, instead of
// those threads running into code that is gone. Olun_Init and Olun_Release
// alone touch it.
plat::Module sessionPin = nullptr;

}  // namespace

extern "C" {

OLUN_API int32_t OLUN_CALL Olun_Init(void)
{
    const int32_t result = Guarded<int32_t>(-2, [] {
        if (sessionPin == nullptr) sessionPin = plat::PinOwnModule();
        // The worker starts here, on the application's thread, and stays
        // for the session, so that the vendor's threads only ever queue.
        hub.Hold();
        // A new viewer goes into the slot only once it has its host, so that
        // no command sends through it while it starts.
        if (CTambStatusViewer* viewer = statusViewer.Peek()) {
            viewer->SetHost(&hub);
        } else if ((viewer = CreateStatusViewer()) != nullptr) {
            viewer->SetHost(&hub);
            statusViewer.Open(viewer);
        }
        return pipeClient.DoStart();
    });
    // The fixed pause gives both links time to connect before the first
    // command; it blocks only the caller.
    plat::Pause(kInitPauseMs);
    return result;
}

OLUN_API int32_t OLUN_CALL Olun_Release(void)
{
    Guarded<int>(0, [] {
        DestroyVendorObject(statusViewer.Close());
        pipeClient.DoRelease();
        return 0;
    });
    statusCallback.store(nullptr);
    logCallback.store(nullptr);
    commandTimes.Clear();
    // The worker ends once it has delivered or dropped what is queued.
    hub.LetGo();
    // The caller still holds its own reference, so this is never the last.
    plat::UnloadModule(sessionPin);
    sessionPin = nullptr;
    return 0;
}

}  // extern "C"
