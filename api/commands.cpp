// The device commands: four through the status viewer, three through the
// pipe variable link, all behind the repeat gate.
#include "Olun_PC_SDK.h"
#include "api/globals.h"
#include "api/guard.h"
#include "api/log.h"

using namespace olun;

namespace {

const Olun_WChar kAntiRecoilModeKey[] = OLUN_TEXT("SET_O2T_PARAMETER");
const Olun_WChar kPassthroughKey[] = OLUN_TEXT("EnablePassthrough");
const Olun_WChar kEyeCalibrationKey[] = OLUN_TEXT("CMD_EYE_CALIBRATION");

// The four commands through the status viewer differ only in these.
struct ViewerCommandRow {
    const Olun_WChar* failLine;  // posted when there is no session
    const Olun_WChar* key;       // of the repeat gate
    void (*send)(CTambStatusViewer* viewer);
};

// The rows of kViewerCommands, in its order.
enum ViewerCommandId {
    kEnableAntiRecoil,
    kDisableAntiRecoil,
    kEnablePassthrough,
    kDisablePassthrough,
    kViewerCommandCount,
};

const ViewerCommandRow kViewerCommands[] = {
    {OLUN_TEXT("Olun_EnableAntiRecoilMode() Fail due to Olun_Init() is not OK."), kAntiRecoilModeKey,
     [](CTambStatusViewer* v) { v->SendCommandText(kAntiRecoilModeKey, OLUN_TEXT("PLAYER01PUM_GUNMODE=1"), 0); }},
    {OLUN_TEXT("Olun_DisableAntiRecoilMode() Fail due to Olun_Init() is not OK."), kAntiRecoilModeKey,
     [](CTambStatusViewer* v) { v->SendCommandText(kAntiRecoilModeKey, OLUN_TEXT("PLAYER01PUM_GUNMODE=0"), 0); }},
    {OLUN_TEXT("Olun_EnablePassthrough() Fail due to Olun_Init() is not OK."), kPassthroughKey,
     [](CTambStatusViewer* v) { v->SendCommandBool(kPassthroughKey, true, 0); }},
    {OLUN_TEXT("Olun_DisablePassthrough() Fail due to Olun_Init() is not OK."), kPassthroughKey,
     [](CTambStatusViewer* v) { v->SendCommandBool(kPassthroughKey, false, 0); }},
};
static_assert(sizeof kViewerCommands / sizeof kViewerCommands[0] == kViewerCommandCount);

// A suppressed status-viewer command counts as done (1); the viewer's own
// results are not looked at.
int32_t ViewerCommand(ViewerCommandId id)
{
    const ViewerCommandRow& command = kViewerCommands[id];
    return Guarded<int32_t>(0, [&command] {
        const auto viewer = statusViewer.Acquire();
        if (!viewer) {
            PostLogLine(command.failLine);
            return 0;
        }
        if (!commandTimes.IsRepeatedCommand(command.key)) command.send(viewer.Get());
        return 1;
    });
}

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

OLUN_API int32_t OLUN_CALL Olun_EnableAntiRecoilMode(void) { return ViewerCommand(kEnableAntiRecoil); }
OLUN_API int32_t OLUN_CALL Olun_DisableAntiRecoilMode(void) { return ViewerCommand(kDisableAntiRecoil); }
OLUN_API int32_t OLUN_CALL Olun_EnablePassthrough(void) { return ViewerCommand(kEnablePassthrough); }
OLUN_API int32_t OLUN_CALL Olun_DisablePassthrough(void) { return ViewerCommand(kDisablePassthrough); }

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
