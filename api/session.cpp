// Session start and stop.
#include <chrono>
#include <thread>

#include "Olun_PC_SDK.h"
#include "api/globals.h"
#include "api/guard.h"

using namespace olun;

namespace {

constexpr auto kInitPause = std::chrono::milliseconds(1000);

}  // namespace

extern "C" {

OLUN_API int32_t OLUN_CALL Olun_Init(void)
{
    const int32_t result = Guarded<int32_t>(-2, [] {
        CTambStatusViewer* viewer = statusViewer.load();
        if (viewer == nullptr) {
            viewer = CreateStatusViewer();
            statusViewer.store(viewer);
        }
        if (viewer != nullptr) viewer->SetHost(&hub);
        return pipeClient.DoStart();
    });
    // The fixed pause gives both links time to connect before the first
    // command; it blocks only the caller.
    std::this_thread::sleep_for(kInitPause);
    return result;
}

OLUN_API int32_t OLUN_CALL Olun_Release(void)
{
    Guarded<int>(0, [] {
        DestroyVendorObject(statusViewer.exchange(nullptr));
        pipeClient.DoRelease();
        return 0;
    });
    statusCallback.store(nullptr);
    logCallback.store(nullptr);
    commandTimes.Clear();
    return 0;
}

}  // extern "C"
