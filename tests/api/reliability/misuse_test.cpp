// What an application can do wrong without a server: null pointers, unknown
// device types, huge and malformed texts, Olun_Release out of turn. Each
// call has a defined result and the library goes on working. Every test runs
// in a process of its own (gtest_discover_tests), so each starts with the
// library as it is at load.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "api/globals.h"
#include "pipe_link_inspector.h"
#include "platform/text.h"
#include "recorder.h"

namespace {

using olun::WText;
using olun::testing::Recorder;
using olun::testing::Widen;
using Kind = Recorder::Kind;

class Misuse : public ::testing::Test {
protected:
    void SetUp() override
    {
        seen.Reset();
        // An earlier test of this process may have sent within 200 ms.
        olun::commandTimes.Clear();
        Olun_SetCallbackFunction(&Recorder::Status, reinterpret_cast<void*>(0xDEAD), &Recorder::Log);
    }
    // Lines are delivered in order: once this one is, no line of this test
    // can reach the next test of the same process.
    void TearDown() override
    {
        olun::hub.PostLog(OLUN_TEXT("end of the test"));
        EXPECT_TRUE(seen.WaitForLog("end of the test"));
        Olun_SetCallbackFunction(nullptr, nullptr, nullptr);
    }

    Recorder& seen = Recorder::Get();
};

TEST_F(Misuse, NullPointersGiveZeroAndTouchNothing)
{
    olun::hub.OnStatus(OLUN_TEXT("FPS"), OLUN_TEXT("60"));
    ASSERT_TRUE(seen.WaitForTimes(Recorder::Any(Kind::kStatus), 1));
    int32_t value = 7;
    EXPECT_EQ(Olun_GetStatusValueInt(nullptr, &value), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2005"), nullptr), 0);
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT(""), &value), 0);
    EXPECT_EQ(value, 7);
    for (int32_t device = 0; device < 3; ++device) {
        EXPECT_EQ(Olun_QuorSetParameters(device, nullptr), 0);
        EXPECT_EQ(Olun_QuorGetParameters(device, nullptr), 0);
    }
    // A null text from a producer is not queued.
    olun::hub.OnStatus(nullptr, OLUN_TEXT("1"));
    olun::hub.OnStatus(OLUN_TEXT("FPS"), nullptr);
    olun::hub.PostStatus(nullptr, nullptr);
    olun::hub.PostLog(nullptr);
    // The null requests did not use up the gate: real ones still pass it
    // (and fail for want of a link, with a line each).
    EXPECT_EQ(Olun_QuorSetParameters(0, OLUN_TEXT("a=1")), 0);
    olun::hub.PostLog(OLUN_TEXT("last"));
    ASSERT_TRUE(seen.WaitForTimes(Recorder::Any(Kind::kLog), 2));
    EXPECT_EQ(seen.WideLogs(),
              (std::vector<WText>{Widen("[TambPipeClient]SetVariable() pipe is not connected"), Widen("last")}));
    EXPECT_TRUE(seen.WaitForTimes(Recorder::Any(Kind::kStatus), 1));
    EXPECT_EQ(seen.WideStatuses().size(), 1u);
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2005"), &value), 1);
    EXPECT_EQ(value, 60);
}

TEST_F(Misuse, UnknownDeviceTypesAreRejectedWithTheirNumber)
{
    const int32_t types[] = {3, -1, 1000, INT32_MAX, INT32_MIN};
    for (int32_t type : types) {
        EXPECT_EQ(Olun_QuorSetParameters(type, OLUN_TEXT("a=1")), 0) << type;
        EXPECT_EQ(Olun_QuorGetParameters(type, nullptr), 0) << type;
    }
    ASSERT_TRUE(seen.WaitForTimes(Recorder::Any(Kind::kLog), 2 * std::size(types)));
    const std::vector<WText> lines = seen.WideLogs();
    for (size_t k = 0; k < std::size(types); ++k) {
        const std::string n = std::to_string(types[k]);
        EXPECT_EQ(lines[2 * k], Widen("Olun_SetDeviceParameter() not define device type for nDeviceType:" + n + ".\n"));
        EXPECT_EQ(lines[2 * k + 1],
                  Widen("Olun_GetDeviceParameter() not define device type for nDeviceType:" + n + ".\n"));
    }
}

// 1 MiB of parameters, with unpaired surrogates in it, and such texts as
// status names, values and codes: no crash, each call its defined result,
// values passed on unchanged.
TEST_F(Misuse, HugeAndMalformedTextsHaveDefinedResults)
{
    WText huge(1 << 20, u'x');
    huge[10] = 0xD800;                                      // high surrogate without its partner
    huge[20] = 0xDC00;                                      // low surrogate on its own
    huge[huge.size() - 1] = 0xDBFF;                         // high surrogate at the very end
    EXPECT_EQ(Olun_QuorSetParameters(0, huge.c_str()), 0);  // no link
    EXPECT_EQ(Olun_QuorGetParameters(7, huge.c_str()), 0);  // unknown type
    const Olun_WChar loneHigh[] = {u'2', u'0', 0xD800, 0};
    const Olun_WChar loneLow[] = {0xDC00, 0};
    int32_t value = 5;
    EXPECT_EQ(Olun_GetStatusValueInt(loneHigh, &value), 0);
    EXPECT_EQ(Olun_GetStatusValueInt(huge.c_str(), &value), 0);
    EXPECT_EQ(value, 5);

    olun::hub.OnStatus(loneLow, OLUN_TEXT("1"));           // not a status name: dropped
    olun::hub.OnStatus(OLUN_TEXT("HMD Name"), loneLow);    // passed on unchanged
    olun::hub.PostStatus(OLUN_TEXT("FPS"), huge.c_str());  // no digits: records 0
    ASSERT_TRUE(seen.WaitForTimes(Recorder::Any(Kind::kStatus), 2));
    {
        // Arrival order or name order, depending on when the worker woke.
        auto got = seen.WideStatuses();
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], std::make_pair(Widen("2004"), WText(loneLow)));
        EXPECT_EQ(got[1], std::make_pair(Widen("2005"), huge));
    }
    EXPECT_EQ(Olun_GetStatusValueInt(OLUN_TEXT("2005"), &value), 1);
    EXPECT_EQ(value, 0);

    ASSERT_TRUE(seen.WaitForTimes(Recorder::Any(Kind::kLog), 2));
    EXPECT_EQ(seen.WideLogs(), (std::vector<WText>{Widen("[TambPipeClient]SetVariable() pipe is not connected"),
                                                   Widen("Olun_GetDeviceParameter() not define device type for "
                                                         "nDeviceType:7.\n")}));
}

// Olun_Release before any Olun_Init, and twice in a row: 0 each time, the
// commands still give their no-session results, and a session can still be
// opened afterwards.
TEST_F(Misuse, ReleaseWithoutInitAndTwice)
{
    EXPECT_EQ(Olun_Release(), 0);
    Olun_SetCallbackFunction(&Recorder::Status, nullptr, &Recorder::Log);
    EXPECT_EQ(Olun_Release(), 0);
    EXPECT_EQ(Olun_Release(), 0);
    EXPECT_EQ(olun::statusViewer.Peek(), nullptr);
    EXPECT_FALSE(olun::TambPipeClientInspector::Connected(olun::pipeClient));

    // The callbacks are cleared; register them again and the library works.
    Olun_SetCallbackFunction(&Recorder::Status, nullptr, &Recorder::Log);
    EXPECT_EQ(Olun_EnablePassthrough(), 0);
    EXPECT_EQ(Olun_TriggerEyeCalibration(), 0);
    olun::hub.PostLog(OLUN_TEXT("after"));
    ASSERT_TRUE(seen.WaitForLast(Kind::kLog, Recorder::LogIs(Widen("after"))));
    // The DoRelease lines of the releases may or may not have found a log
    // callback; whatever was delivered came in posting order.
    std::vector<WText> lines = seen.WideLogs();
    const std::vector<WText> tail = {Widen("Olun_EnablePassthrough() Fail due to Olun_Init() is not OK."),
                                     Widen("[TambPipeClient]SetVariable() pipe is not connected"), Widen("after")};
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<WText>(lines.end() - 3, lines.end()), tail);
    for (size_t k = 0; k + 3 < lines.size(); ++k)
        EXPECT_TRUE(lines[k] == Widen("[TambPipeClient]DoRelease() start") ||
                    lines[k] == Widen("[TambPipeClient]DoRelease() end"))
            << k;
}

}  // namespace
