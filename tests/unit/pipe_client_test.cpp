#include <gtest/gtest.h>

#include "api/globals.h"
#include "recorder.h"

using olun::testing::Recorder;

// The link's own lines, with no client library involved. DoRelease is
// called directly, as Olun_Release would clear the log callback right after.
TEST(TambPipeClient, LinesOfReleaseSendsAndConnectionChanges)
{
    Recorder::Get().Reset();
    Olun_SetCallbackFunction(nullptr, nullptr, &Recorder::Log);
    olun::TambPipeClient& link = olun::pipeClient;
    link.DoRelease();
    EXPECT_EQ(link.SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 0);
    EXPECT_EQ(link.SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), OLUN_TEXT("a"), 1), 0);
    Olun_WChar buffer[8];
    EXPECT_EQ(link.GetVariable(OLUN_TEXT("Battery"), buffer, 8), 0);
    link.OnConnectionChanged(1);
    EXPECT_TRUE(link.Connected());
    link.OnConnectionChanged(0);
    EXPECT_FALSE(link.Connected());
    // Connected but without a client, a send is still refused.
    link.OnConnectionChanged(5);
    EXPECT_EQ(link.SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 0);
    link.OnVariableChanged(OLUN_TEXT("Battery"), 3);  // not text: ignored
    ASSERT_TRUE(Recorder::Get().WaitFor(9));
    EXPECT_EQ(Recorder::Get().Records(), (std::vector<std::string>{
                                             "[TambPipeClient]DoRelease() start",
                                             "[TambPipeClient]DoRelease() end",
                                             "[TambPipeClient]SetVariable() pipe is not connected",
                                             "[TambPipeClient]SetVariable() pipe is not connected",
                                             "[TambPipeClient]GetVariable() pipe is not connected",
                                             "[TambPipeClient] Connect Ready \n",
                                             "[TambPipeClient] Not Connect \n",
                                             "[TambPipeClient] Connect Ready \n",
                                             "[TambPipeClient]SetVariable() pipe is not connected",
                                         }));
}

// With no log callback, nothing is even posted: the log switch is off.
TEST(TambPipeClient, NoLogCallbackNoLines)
{
    Recorder::Get().Reset();
    Olun_SetCallbackFunction(&Recorder::Status, nullptr, nullptr);
    olun::pipeClient.DoRelease();
    olun::hub.PostStatus(OLUN_TEXT("FPS"), OLUN_TEXT("1"));  // fence: entries and lines share the worker
    ASSERT_TRUE(Recorder::Get().WaitFor(1));
    EXPECT_EQ(Recorder::Get().Records(), (std::vector<std::string>{"2005=1"}));
}
