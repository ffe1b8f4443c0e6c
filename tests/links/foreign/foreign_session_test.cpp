// A copy of the SDK next to the C stand-ins of the vendor's two libraries
// (foreign_objects.h), driven through its exports. The stand-ins' objects are
// laid out as Visual C++ lays out the vendor's classes and call the SDK's
// hosts by slot index, so a slot that the SDK puts anywhere else shows here
// as a wrong call, a missing one, or a crash.
#include "foreign_fixture.h"

using namespace olun::testing::foreign;
using olun::testing::AsUnits;

// Every command, with its name, value and flag, in two sessions (the gate
// lets the second of a pair through only after a release). Each session's
// objects are destroyed through slot 0 with the value 1.
TEST_F(ForeignSessionTest, CommandsArriveWithTheirValuesAndReleaseDestroysBothObjectsThroughSlotZero)
{
    ASSERT_EQ(Call("Olun_Init"), 0);
    EXPECT_EQ(Call("Olun_EnableAntiRecoilMode"), 1);
    EXPECT_EQ(Call("Olun_EnablePassthrough"), 1);
    EXPECT_EQ(Call("Olun_QuorSetParameters", 0, OLUN_TEXT("brightness=3")), 1);
    EXPECT_EQ(Call("Olun_QuorSetParameters", 1, OLUN_TEXT("vibration=2")), 1);
    EXPECT_EQ(Call("Olun_QuorSetParameters", 2, OLUN_TEXT("vibration=1")), 1);
    EXPECT_EQ(Call("Olun_QuorGetParameters", 0, OLUN_TEXT("brightness")), 1);
    EXPECT_EQ(Call("Olun_QuorGetParameters", 1, OLUN_TEXT("vibration")), 1);
    EXPECT_EQ(Call("Olun_QuorGetParameters", 2, OLUN_TEXT("battery")), 1);
    EXPECT_EQ(Call("Olun_TriggerEyeCalibration"), 1);
    EXPECT_EQ(Call("Olun_Release"), 0);

    ASSERT_EQ(Call("Olun_Init"), 0);
    EXPECT_EQ(Call("Olun_DisableAntiRecoilMode"), 1);
    EXPECT_EQ(Call("Olun_DisablePassthrough"), 1);
    EXPECT_EQ(Call("Olun_Release"), 0);

    EXPECT_EQ(ViewerEvents(), (Lines{
                                  "CreateStatusViewer",
                                  "SetHost host",
                                  "SendCommandText SET_O2T_PARAMETER PLAYER01PUM_GUNMODE=1 0",
                                  "SendCommandBool EnablePassthrough 1 0",
                                  "DeletingDestructor 1",
                                  "CreateStatusViewer",
                                  "SetHost host",
                                  "SendCommandText SET_O2T_PARAMETER PLAYER01PUM_GUNMODE=0 0",
                                  "SendCommandBool EnablePassthrough 0 0",
                                  "DeletingDestructor 1",
                              }));
    EXPECT_EQ(PipeEvents(), (Lines{
                                "CreatePipeVarClient",
                                "DoInit host " + kPipeName,
                                "Start",
                                "SetVariableText SET_O2T_PARAMETER_HMD brightness=3 1",
                                "SetVariableText SET_O2T_PARAMETER_RCTRL vibration=2 1",
                                "SetVariableText SET_O2T_PARAMETER_LCTRL vibration=1 1",
                                "SetVariableText GET_O2T_PARAMETER_HMD brightness 1",
                                "SetVariableText GET_O2T_PARAMETER_RCTRL vibration 1",
                                "SetVariableText GET_O2T_PARAMETER_LCTRL battery 1",
                                "SetVariableBool CMD_EYE_CALIBRATION 1 1",
                                "Stop",
                                "DeletingDestructor 1",
                                "CreatePipeVarClient",
                                "DoInit host " + kPipeName,
                                "Start",
                                "Stop",
                                "DeletingDestructor 1",
                            }));
}

// What the objects report through the hosts' slots comes back with its code:
// status entries through the hub's OnStatus, variables through the pipe
// link's OnVariableChanged and the client's GetVariable, connection changes
// through OnConnectionChanged. The notifications the SDK ignores (the
// viewer's three further ones, OnLog with its va_list, the client's fourth)
// are called too and must leave no trace.
TEST_F(ForeignSessionTest, NotificationsComeBackThroughTheHostsSlotsWithTheirCodes)
{
    ASSERT_EQ(Call("Olun_Init"), 0);
    const auto pushStatus = viewer->Function<ForeignViewerPushStatusFn>("ForeignViewerPushStatus");
    const auto pushNotifications = viewer->Function<ForeignViewerPushNotificationsFn>("ForeignViewerPushNotifications");
    const auto pushConnection = pipe->Function<ForeignPipePushConnectionFn>("ForeignPipePushConnection");
    const auto pushVariable = pipe->Function<ForeignPipePushVariableFn>("ForeignPipePushVariable");
    const auto pushLog = pipe->Function<ForeignPipePushLogFn>("ForeignPipePushLog");
    ASSERT_TRUE(pushStatus && pushNotifications && pushConnection && pushVariable && pushLog);

    ASSERT_EQ(pushNotifications(), 1);
    ASSERT_EQ(pushStatus(AsUnits(OLUN_TEXT("FPS")), AsUnits(OLUN_TEXT("60"))), 1);
    ASSERT_TRUE(seen.WaitForStatus("2005=60"));
    int32_t fps = 0;
    EXPECT_EQ(Sdk<int32_t(OLUN_CALL*)(const Olun_WChar*, int32_t*)>("Olun_GetStatusValueInt")(OLUN_TEXT("2005"), &fps),
              1);
    EXPECT_EQ(fps, 60);

    ASSERT_EQ(pushLog(), 1);
    ASSERT_EQ(pushVariable(AsUnits(OLUN_TEXT("Battery")), 4, AsUnits(OLUN_TEXT("80"))), 1);
    ASSERT_EQ(pushVariable(AsUnits(OLUN_TEXT("Battery")), 3, AsUnits(OLUN_TEXT("81"))), 1);  // not text: ignored
    ASSERT_EQ(pushVariable(AsUnits(OLUN_TEXT("Streaming graphic info")), 4, AsUnits(OLUN_TEXT("up"))), 1);
    // Queued after the Battery entries and drained in name order, after them.
    ASSERT_TRUE(seen.WaitForStatus("2001=up"));
    EXPECT_EQ(seen.Statuses(), (Lines{"2005=60", "2102=80", "2001=up"}));

    ASSERT_EQ(pushConnection(0), 1);
    ASSERT_TRUE(seen.WaitForLog("[TambPipeClient] Not Connect \n"));
    EXPECT_EQ(Call("Olun_QuorSetParameters", 1, OLUN_TEXT("vibration=2")), 0);
    ASSERT_EQ(pushConnection(1), 1);
    ASSERT_TRUE(seen.WaitForLog("[TambPipeClient] Connect Ready \n"));
    EXPECT_EQ(Call("Olun_QuorSetParameters", 2, OLUN_TEXT("vibration=1")), 1);
    // The link's own lines only, in order, up to the last one posted: the
    // client's OnLog and fourth notification posted nothing.
    EXPECT_EQ(seen.Logs(),
              (Lines{"[TambPipeClient] Not Connect \n", "[TambPipeClient]SetVariable() pipe is not connected",
                     "[TambPipeClient] Connect Ready \n"}));

    EXPECT_EQ(Call("Olun_Release"), 0);
    EXPECT_EQ(ViewerEvents(), (Lines{"CreateStatusViewer", "SetHost host", "DeletingDestructor 1"}));
    EXPECT_EQ(PipeEvents(), (Lines{
                                "CreatePipeVarClient",
                                "DoInit host " + kPipeName,
                                "Start",
                                "GetVariable Battery 4096",
                                "GetVariable Streaming graphic info 4096",
                                "SetVariableText SET_O2T_PARAMETER_LCTRL vibration=1 1",
                                "Stop",
                                "DeletingDestructor 1",
                            }));
}
