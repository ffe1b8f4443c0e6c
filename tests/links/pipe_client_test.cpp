#include <stdarg.h>

#include <atomic>

#include <gtest/gtest.h>

#include "api/format.h"
#include "hub/hub.h"
#include "links/TambPipeClient.h"
#include "pipe_link_inspector.h"
#include "recorder.h"

using olun::testing::Recorder;

namespace {

// A link of the test's own with its own hub. Its log lines go through a
// poster that keeps the process's rule, over the test's log switch: a line
// is posted only while the switch holds a log callback.
struct LinkUnderTest {
    LinkUnderTest(StatusCallback status, LogCallback log, LogCallback sink)
        : statusCallback(status), logCallback(log), logSink(sink)
    {
        current = this;
    }
    ~LinkUnderTest() { current = nullptr; }

    static void PostLine(const Olun_WChar* line)
    {
        if (current->logSink.load() != nullptr) current->hub.PostLog(line);
    }
    static void PostFormat(const Olun_WChar* format, ...)
    {
        if (current->logSink.load() == nullptr) return;
        Olun_WChar line[olun::kLogLineCapacity];
        va_list arguments;
        va_start(arguments, format);
        const size_t length = olun::FormatMessageTextV(line, olun::kLogLineCapacity, format, arguments);
        va_end(arguments);
        current->hub.PostLog(line, length);
    }

    static LinkUnderTest* current;
    std::atomic<StatusCallback> statusCallback;
    std::atomic<LogCallback> logCallback;
    std::atomic<LogCallback> logSink;
    olun::CTambStatusViewerHostA hub{{&statusCallback, &logCallback}};
    olun::TambPipeClient link{hub, {&PostLine, &PostFormat}};
};
LinkUnderTest* LinkUnderTest::current = nullptr;

}  // namespace

// The link's own lines, with no client library involved.
TEST(SdkPipeLink, LinesOfReleaseSendsAndConnectionChanges)
{
    Recorder::Get().Reset();
    LinkUnderTest test(nullptr, &Recorder::Log, &Recorder::Log);
    olun::TambPipeClient& link = test.link;
    link.DoRelease();
    EXPECT_EQ(link.SetVariable(OLUN_TEXT("CMD_EYE_CALIBRATION"), true, 1), 0);
    EXPECT_EQ(link.SetVariable(OLUN_TEXT("SET_O2T_PARAMETER_HMD"), OLUN_TEXT("a"), 1), 0);
    Olun_WChar buffer[8];
    EXPECT_EQ(link.GetVariable(OLUN_TEXT("Battery"), buffer, 8), 0);
    link.OnConnectionChanged(1);
    EXPECT_TRUE(olun::TambPipeClientInspector::Connected(link));
    link.OnConnectionChanged(0);
    EXPECT_FALSE(olun::TambPipeClientInspector::Connected(link));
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

// With the log switch off, nothing is even posted: the link posts its lines
// through its poster and nowhere else. The hub still has a log callback, so
// a line that went round the poster would be seen.
TEST(SdkPipeLink, NoLogCallbackNoLines)
{
    Recorder::Get().Reset();
    LinkUnderTest test(&Recorder::Status, &Recorder::Log, nullptr);
    test.link.DoRelease();
    test.hub.PostStatus(OLUN_TEXT("FPS"), OLUN_TEXT("1"));  // fence: entries and lines share the worker
    ASSERT_TRUE(Recorder::Get().WaitFor(1));
    EXPECT_EQ(Recorder::Get().Records(), (std::vector<std::string>{"2005=1"}));
}
