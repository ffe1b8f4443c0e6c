// The exports that need no session: versions, callbacks and status values.
#include "Olun_PC_SDK.h"
#include "api/globals.h"
#include "api/guard.h"
#include "api/version.h"

using namespace olun;

extern "C" {

OLUN_API int32_t OLUN_CALL Olun_Version(void) { return 20240829; }

OLUN_API const Olun_WChar* OLUN_CALL Olun_SDKVersion(void)
{
    // Static, so the returned pointer outlives the call.
    static const Olun_WChar kVersion[] = OLUN_SDK_VERSION_TEXT;
    return kVersion;
}

OLUN_API void OLUN_CALL Olun_SetCallbackFunction(StatusCallback status, void* /*ignored*/, LogCallback log)
{
    statusCallback.store(status);
    logCallback.store(log);
    // Stored last, so that a line let through by a newly set switch finds logCallback already in
    // place.
    logSink.store(log);
}

OLUN_API int32_t OLUN_CALL Olun_GetStatusValueInt(const Olun_WChar* code, int32_t* out)
{
    // Null arguments give 0, just as a failed read or an exception does.
    if (code == nullptr || out == nullptr) return 0;
    return Guarded<int32_t>(0, [&] { return hub.ReadStatusValue(code, out) ? 1 : 0; });
}

}  // extern "C"
