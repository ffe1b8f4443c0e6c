// The device commands: four through the status viewer, three through the
// pipe variable link, all behind the repeat gate.
#include "Olun_PC_SDK.h"
#include "api/globals.h"
#include "api/guard.h"
#include "api/log.h"

using namespace olun;

namespace {

// A suppressed status-viewer command counts as done (1); the viewer's own
// results are not looked at.
template <typename Send>
int32_t ViewerCommand(const Olun_WChar* failLine, const Olun_WChar* key, Send send)
{
    if (statusViewer.Get() == nullptr) {
        PostLogLine(failLine);
        return 0;
    }
    if (commandTimes.IsRepeatedCommand(key)) return 1;
    // Released on another thread meanwhile: nothing to send to.
    statusViewer.Use(send);
    return 1;
}

const Olun_WChar kGunModeKey[] = OLUN_TEXT("SET_O2T_PARAMETER");
const Olun_WChar kPassthroughKey[] = OLUN_TEXT("EnablePassthrough");
const Olun_WChar kEyeCalibrationKey[] = OLUN_TEXT("CMD_EYE_CALIBRATION");

struct DeviceNames {
    const Olun_WChar* set;
    const Olun_WChar* get;
};

const DeviceNames kDeviceNames[] = {
    {OLUN_TEXT("SET_O2T_PARAMETER_HMD"), OLUN_TEXT("GET_O2T_PARAMETER_HMD")},
    {OLUN_TEXT("SET_O2T_PARAMETER_RCTRL"), OLUN_TEXT("GET_O2T_PARAMETER_RCTRL")},
    {OLUN_TEXT("SET_O2T_PARAMETER_LCTRL"), OLUN_TEXT("GET_O2T_PARAMETER_LCTRL")},
};

// A suppressed pipe command counts as not done (0).
int32_t ParameterRequest(int32_t deviceType, const Olun_WChar* parameters, bool isSet)
{
    if (deviceType < 0 || deviceType > 2) {
        PostLogFormat(isSet ? OLUN_TEXT("Olun_SetDeviceParameter() not define device type for nDeviceType:%d.\n")
                            : OLUN_TEXT("Olun_GetDeviceParameter() not define device type for nDeviceType:%d.\n"),
                      deviceType);
        return 0;
    }
    // Nothing to send; checked before the gate so that the window is not used up.
    if (parameters == nullptr) return 0;
    const DeviceNames& names = kDeviceNames[deviceType];
    const Olun_WChar* name = isSet ? names.set : names.get;
    if (commandTimes.IsRepeatedCommand(name)) return 0;
    return pipeClient.SetVariable(name, parameters, 1);
}

}  // namespace

extern "C" {

OLUN_API int32_t OLUN_CALL Olun_EnableAntiRecoilMode(void)
{
    return Guarded<int32_t>(0, [] {
        return ViewerCommand(OLUN_TEXT("Olun_EnableAntiRecoilMode() Fail due to Olun_Init() is not OK."), kGunModeKey,
                             [](CTambStatusViewer* v) { v->SendCommandText(kGunModeKey, OLUN_TEXT("PLAYER01PUM_GUNMODE=1"), 0); });
    });
}

OLUN_API int32_t OLUN_CALL Olun_DisableAntiRecoilMode(void)
{
    return Guarded<int32_t>(0, [] {
        return ViewerCommand(OLUN_TEXT("Olun_DisableAntiRecoilMode() Fail due to Olun_Init() is not OK."), kGunModeKey,
                             [](CTambStatusViewer* v) { v->SendCommandText(kGunModeKey, OLUN_TEXT("PLAYER01PUM_GUNMODE=0"), 0); });
    });
}

OLUN_API int32_t OLUN_CALL Olun_EnablePassthrough(void)
{
    return Guarded<int32_t>(0, [] {
        return ViewerCommand(OLUN_TEXT("Olun_EnablePassthrough() Fail due to Olun_Init() is not OK."), kPassthroughKey,
                             [](CTambStatusViewer* v) { v->SendCommandBool(kPassthroughKey, true, 0); });
    });
}

OLUN_API int32_t OLUN_CALL Olun_DisablePassthrough(void)
{
    return Guarded<int32_t>(0, [] {
        return ViewerCommand(OLUN_TEXT("Olun_DisablePassthrough() Fail due to Olun_Init() is not OK."), kPassthroughKey,
                             [](CTambStatusViewer* v) { v->SendCommandBool(kPassthroughKey, false, 0); });
    });
}

OLUN_API int32_t OLUN_CALL Olun_QuorSetParameters(int32_t deviceType, const Olun_WChar* parameters)
{
    return Guarded<int32_t>(0, [&] { return ParameterRequest(deviceType, parameters, true); });
}

OLUN_API int32_t OLUN_CALL Olun_QuorGetParameters(int32_t deviceType, const Olun_WChar* parameters)
{
    return Guarded<int32_t>(0, [&] { return ParameterRequest(deviceType, parameters, false); });
}

OLUN_API int32_t OLUN_CALL Olun_TriggerEyeCalibration(void)
{
    return Guarded<int32_t>(0, [] {
        if (commandTimes.IsRepeatedCommand(kEyeCalibrationKey)) return 0;
        return pipeClient.SetVariable(kEyeCalibrationKey, true, 1);
    });
}

}  // extern "C"
