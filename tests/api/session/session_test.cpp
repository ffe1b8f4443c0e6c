// Sessions against the emulator, driven only through the exports, checking
// what the emulator says it received and what reached the callbacks. CTest
// runs every test in a process of its own; they pass in one process too,
// where the numeric values of earlier tests' sessions survive, as they do
// from one session to the next.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "emulator_process.h"
#include "os_helpers.h"
#include "recorder.h"

using olun::testing::EmulatorProcess;
using olun::testing::Narrow;
using olun::testing::Recorder;

namespace {

const std::string kConnectReady = "[TambPipeClient] Connect Ready \n";
const std::string kNotConnect = "[TambPipeClient] Not Connect \n";
const std::string kNotConnected = "[TambPipeClient]SetVariable() pipe is not connected";

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emulator.ready());
        // What an earlier test of this process left behind is not this one's.
        seen.Reset();
        Recorder::Register();
        // Olun_Init returns only after its fixed pause.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Olun_Init(), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        ASSERT_TRUE(seen.WaitForLog(kConnectReady));
        ASSERT_TRUE(ViewerConnected());
    }
    void TearDown() override { EXPECT_EQ(Olun_Release(), 0); }

    // The emulator reports a status viewer as connected once it has greeted
    // it, which may be before the viewer has read the greeting and will send.
    // An entry that comes back through the viewer shows its side is up too.
    bool ViewerConnected(size_t from = 0)
    {
        if (!emulator.WaitForLine("\"channel\":\"status\",\"event\":\"connected\"", EmulatorProcess::kDefaultTimeout,
                                  from))
            return false;
        const std::string mark = "viewer-up-" + std::to_string(++viewerChecks);
        return emulator.Command("status Streaming graphic info=" + mark) && seen.WaitForStatus("2001=" + mark);
    }

    // Waits for the emulator to report a command (status channel) or a set
    // variable (pipe) with this name and value, after line `from`.
    bool Arrived(const std::string& name, const std::string& value, size_t from = 0)
    {
        return emulator.WaitForLine(
            [&](const std::string& line) {
                return line.find("\"name\":" + olun::testing::JsonQuoted(name)) != std::string::npos &&
                       line.find("\"value\":" + value) != std::string::npos &&
                       line.find("\"op\":") != std::string::npos;
            },
            EmulatorProcess::kDefaultTimeout, from);
    }
    int CountArrived(const std::string& name)
    {
        int n = 0;
        for (const std::string& line : emulator.Lines())
            if (line.find("\"op\":") != std::string::npos &&
                line.find("\"name\":" + olun::testing::JsonQuoted(name)) != std::string::npos)
                ++n;
        return n;
    }

    EmulatorProcess emulator{{"--quiet"}};
    Recorder& seen = Recorder::Get();
    int viewerChecks = 0;
};

std::string Text(const char* text) { return olun::testing::JsonQuoted(text); }

}  // namespace

// Commands that follow each other at once share the gate: the second of a
// pair is suppressed. Each channel keeps its order, so a command that arrives
// later shows that a suppressed one sent before it never went out.
TEST_F(SessionTest, EveryCommandArrivesWithItsNameAndValueAndSuppressedOnesDoNot)
{
    EXPECT_EQ(Olun_EnablePassthrough(), 1);
    EXPECT_EQ(Olun_DisablePassthrough(), 1);  // suppressed: still 1
    EXPECT_EQ(Olun_EnableAntiRecoilMode(), 1);
    EXPECT_EQ(Olun_DisableAntiRecoilMode(), 1);  // suppressed: still 1
    const auto windowStart = std::chrono::steady_clock::now();

    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a=1;b=2")), 1);
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a=9")), 0);  // suppressed: 0
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_RIGHT_CONTROLLER, OLUN_TEXT("c=3")), 1);
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_LEFT_CONTROLLER, OLUN_TEXT("d=4")), 1);
    EXPECT_EQ(Olun_TriggerEyeCalibration(), 1);
    EXPECT_EQ(Olun_TriggerEyeCalibration(), 0);  // suppressed: 0
    EXPECT_EQ(Olun_QuorGetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a;b")), 1);
    EXPECT_EQ(Olun_QuorGetParameters(OLUN_DEVICE_RIGHT_CONTROLLER, OLUN_TEXT("c")), 1);
    EXPECT_EQ(Olun_QuorGetParameters(OLUN_DEVICE_LEFT_CONTROLLER, OLUN_TEXT("d")), 1);

    EXPECT_TRUE(Arrived("EnablePassthrough", "true"));
    EXPECT_TRUE(Arrived("SET_O2T_PARAMETER", Text("PLAYER01PUM_GUNMODE=1")));
    EXPECT_TRUE(Arrived("SET_O2T_PARAMETER_HMD", Text("a=1;b=2")));
    EXPECT_TRUE(Arrived("SET_O2T_PARAMETER_RCTRL", Text("c=3")));
    EXPECT_TRUE(Arrived("SET_O2T_PARAMETER_LCTRL", Text("d=4")));
    EXPECT_TRUE(Arrived("CMD_EYE_CALIBRATION", "true"));
    EXPECT_TRUE(Arrived("GET_O2T_PARAMETER_HMD", Text("a;b")));
    EXPECT_TRUE(Arrived("GET_O2T_PARAMETER_RCTRL", Text("c")));
    EXPECT_TRUE(Arrived("GET_O2T_PARAMETER_LCTRL", Text("d")));

    // The server's answers come back as 3001-3003 and 3011-3013.
    for (const char* record : {"3001=OK", "3002=OK", "3003=OK", "3011=a=1;b=2", "3012=c=3", "3013=d=4"})
        EXPECT_TRUE(seen.WaitForStatus(record)) << record;

    // The pipe's last request has arrived, so every earlier one has too.
    EXPECT_EQ(CountArrived("SET_O2T_PARAMETER_HMD"), 1);
    EXPECT_EQ(CountArrived("CMD_EYE_CALIBRATION"), 1);
    // The status channel needs one more command as its fence; the gate works
    // on the clock, so the test lets the window pass first.
    std::this_thread::sleep_until(windowStart + std::chrono::milliseconds(250));
    const size_t before = emulator.LineCount();
    EXPECT_EQ(Olun_EnablePassthrough(), 1);
    EXPECT_TRUE(Arrived("EnablePassthrough", "true", before));
    EXPECT_EQ(CountArrived("EnablePassthrough"), 2);
    EXPECT_EQ(CountArrived("SET_O2T_PARAMETER"), 1);
    for (const std::string& line : emulator.Lines()) {
        EXPECT_EQ(line.find("PLAYER01PUM_GUNMODE=0"), std::string::npos) << line;
        EXPECT_EQ(line.find("\"value\":false"), std::string::npos) << line;
    }
}

// The first command of a session on each key passes the gate: the disable
// commands go out with their own values.
TEST_F(SessionTest, DisableCommandsCarryTheirValuesOnTheWire)
{
    EXPECT_EQ(Olun_DisablePassthrough(), 1);
    EXPECT_EQ(Olun_DisableAntiRecoilMode(), 1);
    EXPECT_TRUE(Arrived("EnablePassthrough", "false"));
    EXPECT_TRUE(Arrived("SET_O2T_PARAMETER", Text("PLAYER01PUM_GUNMODE=0")));
}

TEST_F(SessionTest, UnknownDeviceTypesAndNullParametersSendNothing)
{
    EXPECT_EQ(Olun_QuorSetParameters(3, OLUN_TEXT("x")), 0);
    EXPECT_EQ(Olun_QuorSetParameters(-1, OLUN_TEXT("x")), 0);
    EXPECT_EQ(Olun_QuorGetParameters(7, OLUN_TEXT("x")), 0);
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_HMD, nullptr), 0);
    EXPECT_EQ(Olun_QuorGetParameters(OLUN_DEVICE_HMD, nullptr), 0);
    EXPECT_TRUE(seen.WaitForLog("Olun_SetDeviceParameter() not define device type for nDeviceType:3.\n"));
    EXPECT_TRUE(seen.WaitForLog("Olun_SetDeviceParameter() not define device type for nDeviceType:-1.\n"));
    EXPECT_TRUE(seen.WaitForLog("Olun_GetDeviceParameter() not define device type for nDeviceType:7.\n"));
    // A null request did not use up the window: a real one goes out at once.
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a=1")), 1);
    EXPECT_TRUE(Arrived("SET_O2T_PARAMETER_HMD", Text("a=1")));
    EXPECT_EQ(CountArrived("SET_O2T_PARAMETER_HMD"), 1);
    EXPECT_EQ(CountArrived("GET_O2T_PARAMETER_HMD"), 0);
}

TEST_F(SessionTest, StatusEntriesFromBothChannelsReachTheCallbackWithTheirCodes)
{
    ASSERT_TRUE(emulator.Command("status FPS=60"));
    ASSERT_TRUE(emulator.Command("status Battery=50"));  // the viewer's Battery is ignored
    ASSERT_TRUE(emulator.Command("status ConnectType=wireless"));
    ASSERT_TRUE(emulator.Command("status HMD Name=Olun Test HMD"));
    ASSERT_TRUE(emulator.Command("status ServerState=3"));
    ASSERT_TRUE(emulator.Command("status hmd name=wrong case"));
    ASSERT_TRUE(emulator.Command("var Battery=77"));             // the pipe's Battery is delivered
    ASSERT_TRUE(emulator.Command("status Server Version=9.9"));  // fence of the status channel
    for (const char* record : {"2005=60", "2006=wireless", "2004=Olun Test HMD", "2105=3", "2102=77", "2007=9.9"})
        EXPECT_TRUE(seen.WaitForStatus(record)) << record;
    EXPECT_EQ(seen.Count(Recorder::StatusIs("2102=50")), 0u);
    for (const std::string& record : seen.Statuses()) EXPECT_EQ(record.find("wrong case"), std::string::npos);

    struct Value {
        const Olun_WChar* code;
        int32_t found;
        int32_t value;
    };
    const Value values[] = {
        {OLUN_TEXT("2005"), 1, 60}, {OLUN_TEXT("2006"), 1, 0},  {OLUN_TEXT("2105"), 1, 3},
        {OLUN_TEXT("2004"), 0, -5}, {OLUN_TEXT("2102"), 0, -5}, {OLUN_TEXT("FPS"), 0, -5},
    };
    for (const Value& v : values) {
        int32_t out = -5;
        EXPECT_EQ(Olun_GetStatusValueInt(v.code, &out), v.found) << Narrow(v.code);
        EXPECT_EQ(out, v.value) << Narrow(v.code);
    }
}

// A burst of values of one name: whatever the worker merges while it is busy,
// what it hands over and records last is the server's last word.
TEST_F(SessionTest, ABurstOfValuesEndsWithTheLastValueDeliveredAndRecorded)
{
    constexpr int kValues = 2000;
    for (int i = 1; i < kValues; ++i) ASSERT_TRUE(emulator.Send("status FPS=" + std::to_string(i)));
    ASSERT_TRUE(emulator.Command("status FPS=" + std::to_string(kValues)));
    // "Server Version" sorts after "FPS": once it is delivered, so is every
    // FPS value the viewer reported before it.
    ASSERT_TRUE(emulator.Command("status Server Version=burst-end"));
    ASSERT_TRUE(seen.WaitForStatus("2007=burst-end"));
    int32_t fps = 0;
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2005"), &fps), 1);
    EXPECT_EQ(fps, kValues);
    int previous = 0;
    for (const std::string& record : seen.Statuses()) {
        if (record.rfind("2005=", 0) != 0) continue;
        const int value = std::stoi(record.substr(5));
        EXPECT_GT(value, previous) << "values out of order";
        previous = value;
    }
    EXPECT_EQ(previous, kValues);
}

// Only text variables become status entries: an integer or a Boolean the
// server pushes under a status name delivers nothing and records nothing.
TEST_F(SessionTest, VariablesThatAreNotTextDeliverNothing)
{
    // Values outlive sessions: this one compares with what an earlier test
    // of the same process may have left.
    int32_t before = -1;
    const int32_t hadValue = Olun_GetStatusValueInt(OLUN_TEXT("2005"), &before);
    ASSERT_TRUE(emulator.Command("int FPS=61"));
    ASSERT_TRUE(emulator.Command("bool HMD Ready=true"));
    ASSERT_TRUE(emulator.Command("var Server Version=fence"));  // the pipe keeps its order
    ASSERT_TRUE(seen.WaitForStatus("2007=fence"));
    for (const std::string& record : seen.Statuses()) {
        EXPECT_NE(record.rfind("2005=", 0), 0u) << record;
        EXPECT_NE(record.rfind("2003=", 0), 0u) << record;
    }
    int32_t fps = -1;
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2005"), &fps), hadValue);
    EXPECT_EQ(fps, before);
}

TEST_F(SessionTest, EmulatorGoneAndBack)
{
    emulator.Kill();
    ASSERT_TRUE(seen.WaitForLog(kNotConnect));
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a=1")), 0);
    EXPECT_EQ(Olun_TriggerEyeCalibration(), 0);
    EXPECT_TRUE(seen.WaitForLog(kNotConnected, 2));

    const size_t from = emulator.LineCount();
    ASSERT_TRUE(emulator.Restart());
    ASSERT_TRUE(seen.WaitForLog(kConnectReady, 2));
    ASSERT_TRUE(ViewerConnected(from));
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_RIGHT_CONTROLLER, OLUN_TEXT("b=2")), 1);
    EXPECT_EQ(Olun_EnablePassthrough(), 1);
    EXPECT_TRUE(Arrived("SET_O2T_PARAMETER_RCTRL", Text("b=2"), from));
    EXPECT_TRUE(Arrived("EnablePassthrough", "true", from));
}

// A second Olun_Init without Olun_Release releases the running client before
// it starts a new one: the emulator sees the first pipe client go.
TEST_F(SessionTest, SecondInitReplacesTheRunningClient)
{
    ASSERT_TRUE(emulator.WaitForLine("\"channel\":\"pipe\",\"event\":\"connected\""));
    const size_t from = emulator.LineCount();
    ASSERT_EQ(Olun_Init(), 0);
    EXPECT_TRUE(emulator.WaitForLine("\"channel\":\"pipe\",\"event\":\"disconnected\"",
                                     EmulatorProcess::kDefaultTimeout, from));
    EXPECT_TRUE(
        emulator.WaitForLine("\"channel\":\"pipe\",\"event\":\"connected\"", EmulatorProcess::kDefaultTimeout, from));
    ASSERT_TRUE(seen.WaitForLog(kConnectReady, 2));
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a=1")), 1);
    EXPECT_TRUE(Arrived("SET_O2T_PARAMETER_HMD", Text("a=1"), from));
}

// Values survive Olun_Release; the callbacks do not; a second session works
// once they are registered again.
TEST_F(SessionTest, ReleaseKeepsValuesForgetsCallbacksAndASecondSessionWorks)
{
    ASSERT_TRUE(emulator.Command("status FPS=50"));
    ASSERT_TRUE(seen.WaitForStatus("2005=50"));
    // Let through by the gate just before the release...
    EXPECT_EQ(Olun_TriggerEyeCalibration(), 1);
    ASSERT_EQ(Olun_Release(), 0);
    ASSERT_EQ(Olun_Release(), 0);  // twice in a row
    int32_t fps = 0;
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2005"), &fps), 1);
    EXPECT_EQ(fps, 50);
    // After Release the gate is empty: the first command of each key passes
    // (and fails for want of a session, with its line once logging is back).
    Recorder::Register();
    EXPECT_EQ(Olun_EnablePassthrough(), 0);
    EXPECT_TRUE(seen.WaitForLog("Olun_EnablePassthrough() Fail due to Olun_Init() is not OK."));
    // ...and again at once after it: the emptied gate lets it through to the
    // link, which has none and says so.
    EXPECT_EQ(Olun_TriggerEyeCalibration(), 0);
    EXPECT_TRUE(seen.WaitForLog(kNotConnected));

    const size_t from = emulator.LineCount();
    ASSERT_EQ(Olun_Init(), 0);
    ASSERT_TRUE(seen.WaitForLog(kConnectReady, 2));
    ASSERT_TRUE(ViewerConnected(from));
    ASSERT_TRUE(emulator.Command("status FPS=51"));
    EXPECT_TRUE(seen.WaitForStatus("2005=51"));
    EXPECT_EQ(Olun_EnablePassthrough(), 1);
    EXPECT_TRUE(Arrived("EnablePassthrough", "true"));
}

// A new session after Olun_Release, with no callbacks registered again:
// what the server reports is neither delivered nor recorded.
TEST_F(SessionTest, ASessionWithoutCallbacksAfterReleaseDeliversAndRecordsNothing)
{
    int32_t stateBefore = -1;
    const int32_t hadState = Olun_GetStatusValueInt(OLUN_TEXT("2105"), &stateBefore);
    ASSERT_TRUE(emulator.Command("status FPS=50"));
    ASSERT_TRUE(seen.WaitForStatus("2005=50"));
    ASSERT_EQ(Olun_Release(), 0);
    const size_t statuses = seen.Statuses().size();
    size_t from = emulator.LineCount();
    ASSERT_EQ(Olun_Init(), 0);
    ASSERT_TRUE(emulator.Command("wait-client status"));
    ASSERT_TRUE(emulator.Command("wait-client pipe"));
    ASSERT_TRUE(emulator.Command("status FPS=77"));
    ASSERT_TRUE(emulator.Command("var ServerState=9"));
    // Each client reads what was sent before its connection ends, then
    // reconnects: once both are back, both entries have reached the hub.
    from = emulator.LineCount();
    ASSERT_TRUE(emulator.Command("drop all"));
    for (const char* channel : {"status", "pipe"})
        ASSERT_TRUE(emulator.WaitForLine(std::string("\"channel\":\"") + channel + "\",\"event\":\"connected\"",
                                         EmulatorProcess::kDefaultTimeout, from))
            << channel;
    int32_t value = -1;
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2005"), &value), 1);
    EXPECT_EQ(value, 50);
    value = -1;
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2105"), &value), hadState);
    EXPECT_EQ(value, stateBefore);  // not 9
    EXPECT_EQ(seen.Statuses().size(), statuses);
    EXPECT_EQ(seen.Count(Recorder::LogIs(kConnectReady)), 1u);
}

// A server-management library whose factory makes no viewer: Olun_Init
// still gives 0 for the pipe link, and the four viewer commands fail with
// their lines.
TEST(NoViewer, InitGivesZeroAndTheViewerCommandsFailWithTheirLines)
{
    EmulatorProcess emulator{{"--quiet"}};
    ASSERT_TRUE(emulator.ready());
    Recorder& seen = Recorder::Get();
    Recorder::Register();
    olun::testing::SetEnv("OLUN_EMU_NO_VIEWER", "1");
    EXPECT_EQ(Olun_Init(), 0);
    olun::testing::UnsetEnv("OLUN_EMU_NO_VIEWER");
    ASSERT_TRUE(seen.WaitForLog(kConnectReady));
    EXPECT_EQ(Olun_EnableAntiRecoilMode(), 0);
    EXPECT_EQ(Olun_DisableAntiRecoilMode(), 0);
    EXPECT_EQ(Olun_EnablePassthrough(), 0);
    EXPECT_EQ(Olun_DisablePassthrough(), 0);
    for (const char* line : {"Olun_EnableAntiRecoilMode() Fail due to Olun_Init() is not OK.",
                             "Olun_DisableAntiRecoilMode() Fail due to Olun_Init() is not OK.",
                             "Olun_EnablePassthrough() Fail due to Olun_Init() is not OK.",
                             "Olun_DisablePassthrough() Fail due to Olun_Init() is not OK."})
        EXPECT_TRUE(seen.WaitForLog(line)) << line;
    // The pipe link does not need the viewer; its command is the fence.
    EXPECT_EQ(Olun_TriggerEyeCalibration(), 1);
    EXPECT_TRUE(emulator.WaitForLine("\"name\":\"CMD_EYE_CALIBRATION\""));
    for (const std::string& line : emulator.Lines())
        EXPECT_EQ(line.find("\"channel\":\"status\""), std::string::npos) << line;
    EXPECT_EQ(Olun_Release(), 0);
}

// No session at all: the viewer commands fail with their lines, the pipe
// commands with the link's line after passing the gate.
TEST(NoSession, CommandsFailWithTheirLines)
{
    Recorder& seen = Recorder::Get();
    seen.Reset();
    Recorder::Register();
    EXPECT_EQ(Olun_EnableAntiRecoilMode(), 0);
    EXPECT_EQ(Olun_DisableAntiRecoilMode(), 0);
    EXPECT_EQ(Olun_EnablePassthrough(), 0);
    EXPECT_EQ(Olun_DisablePassthrough(), 0);
    EXPECT_EQ(Olun_QuorSetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a")), 0);
    EXPECT_EQ(Olun_QuorGetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("a")), 0);
    EXPECT_EQ(Olun_TriggerEyeCalibration(), 0);
    for (const char* line : {"Olun_EnableAntiRecoilMode() Fail due to Olun_Init() is not OK.",
                             "Olun_DisableAntiRecoilMode() Fail due to Olun_Init() is not OK.",
                             "Olun_EnablePassthrough() Fail due to Olun_Init() is not OK.",
                             "Olun_DisablePassthrough() Fail due to Olun_Init() is not OK."})
        EXPECT_TRUE(seen.WaitForLog(line)) << line;
    EXPECT_TRUE(seen.WaitForLog(kNotConnected, 3));
    EXPECT_EQ(Olun_Version(), 20240829);
    EXPECT_EQ(Narrow(Olun_SDKVersion()), "1.0.1");
    // A code that never has a value (values of earlier sessions in this
    // process survive).
    int32_t value = 7;
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2004"), &value), 0);
    EXPECT_EQ(Olun_GetStatusValueInt(nullptr, &value), 0);
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2005"), nullptr), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(Olun_Release(), 0);
}
