// The recorder every suite waits on: a wait that says true for what never
// came would let their assertions pass without looking.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "recorder.h"

using olun::testing::Recorder;
using olun::testing::Widen;
using Kind = Recorder::Kind;

TEST(Recorder, WaitsSayWhetherWhatTheyWaitForCame)
{
    // Each wait below either finds its entry at once or must run out.
    constexpr std::chrono::milliseconds kShort{20};
    Recorder r;
    r.AddStatus(OLUN_TEXT("2005"), OLUN_TEXT("60"));
    r.AddLog(OLUN_TEXT("line"));
    r.AddEvent("link up");
    EXPECT_EQ(r.Records(), (std::vector<std::string>{"2005=60", "line", "link up"}));

    EXPECT_TRUE(r.WaitFor(3, kShort));
    EXPECT_FALSE(r.WaitFor(4, kShort));
    size_t at = 99;
    EXPECT_TRUE(r.WaitFor(Recorder::Contains("up"), 0, &at, kShort));
    EXPECT_EQ(at, 2u);
    EXPECT_FALSE(r.WaitFor(Recorder::StartsWith("2005"), 1, nullptr, kShort));  // before `from`
    EXPECT_FALSE(r.WaitFor(Recorder::StartsWith("up"), 0, nullptr, kShort));
    EXPECT_TRUE(r.WaitForStatus("2005=60"));
    EXPECT_FALSE(r.WaitForTimes(Recorder::StatusIs("2005=60"), 2, kShort));
    EXPECT_FALSE(r.WaitForTimes(Recorder::LogIs("2005=60"), 1, kShort));  // a status entry, not a line
    EXPECT_FALSE(r.WaitForTimes(Recorder::StatusIs(Widen("2005"), Widen("6")), 1, kShort));
    EXPECT_TRUE(r.WaitForLast(Kind::kLog, Recorder::LogIs(Widen("line")), 1, kShort));
    EXPECT_FALSE(r.WaitForLast(Kind::kLog, Recorder::LogIs(Widen("line")), 2, kShort));  // it stands at 1

    // From another thread, with the hook run there after the entry is in.
    std::thread::id hookThread;
    size_t countInHook = 0;
    r.OnLog([&](const Recorder::Entry& entry) {
        hookThread = entry.thread;
        countInHook = r.Count();
    });
    std::thread producer([&] { r.AddLog(OLUN_TEXT("late")); });
    const std::thread::id producerId = producer.get_id();
    producer.join();
    EXPECT_TRUE(r.WaitForLog("late"));
    EXPECT_EQ(hookThread, producerId);
    EXPECT_EQ(countInHook, 4u);

    r.Close();
    r.AddEvent("after the close");
    EXPECT_EQ(r.Late(), 1);
    r.Reset();
    EXPECT_EQ(r.Count(), 0u);
    EXPECT_EQ(r.Late(), 0);
}
