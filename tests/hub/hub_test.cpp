#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/dispatch.h"
#include "hub/hub.h"
#include "hub/log_queue.h"
#include "hub/pending_status.h"
#include "hub/signals.h"
#include "recorder.h"

using olun::CTambStatusViewerHostA;
using olun::HubCallbacks;
using olun::HubSignals;
using Taken = HubSignals::Taken;
using olun::testing::Latch;
using olun::testing::Narrow;
using olun::testing::Recorder;
using olun::testing::Widen;

TEST(HubSignals, StopBeforeStatusBeforeLogAndOnlyTheTakenOneClears)
{
    HubSignals signals;
    signals.SetLog();
    signals.SetStatus();
    EXPECT_EQ(signals.Wait(), Taken::kStatus);
    EXPECT_EQ(signals.Wait(), Taken::kLog);  // still set, so it wakes again
    signals.SetLog();
    signals.SetStatus();
    signals.SetStop();
    EXPECT_EQ(signals.Wait(), Taken::kStop);
    EXPECT_EQ(signals.Wait(), Taken::kStop);  // manual reset: it stays set
}

// Each hub of these tests reads the callbacks of its fixture, which outlive it.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override { Recorder::Get().Reset(); }
    void TearDown() override { Recorder::Get().Reset(); }

    HubCallbacks Callbacks() { return {&statusCallback, &logCallback}; }

    // Holds the worker inside the log callback of `line` until `release` opens.
    void HoldWorkerIn(CTambStatusViewerHostA& hub, const char* line)
    {
        Recorder::Get().OnLog([this, line](const Recorder::Entry& entry) {
            if (entry.narrow != line) return;
            held.Open();
            release.Wait();
        });
        hub.PostLog(Widen(line).c_str());
        ASSERT_TRUE(held.Wait());
    }

    std::atomic<StatusCallback> statusCallback{&Recorder::Status};
    std::atomic<LogCallback> logCallback{&Recorder::Log};
    Latch held;
    Latch release;
};

TEST_F(HubTest, PendingStatusTakesTheNewestValueAndDrainsInNameOrder)
{
    CTambStatusViewerHostA hub(Callbacks());
    HoldWorkerIn(hub, "hold");
    hub.OnStatus(OLUN_TEXT("ServerState"), OLUN_TEXT("2"));
    hub.OnStatus(OLUN_TEXT("FPS"), OLUN_TEXT("60"));  // replaced: FPS is pending
    hub.OnStatus(OLUN_TEXT("FPS"), OLUN_TEXT("61"));
    hub.OnStatus(OLUN_TEXT("Battery"), OLUN_TEXT("80"));  // never from the viewer
    hub.PostStatus(OLUN_TEXT("HMD Ready"), OLUN_TEXT("1"));
    hub.PostStatus(OLUN_TEXT("HMD Name"), OLUN_TEXT("Olun One"));
    release.Open();
    ASSERT_TRUE(Recorder::Get().WaitFor(5));
    // Ascending by code unit: "FPS" < "HMD Name" < "HMD Ready" < "ServerState".
    EXPECT_EQ(Recorder::Get().Records(),
              (std::vector<std::string>{"hold", "2005=61", "2004=Olun One", "2003=1", "2105=2"}));
    int32_t value = 0;
    EXPECT_TRUE(hub.ReadStatusValue(OLUN_TEXT("2005"), &value));
    EXPECT_EQ(value, 61);
}

// The pending table queues the status code table's names only, one entry
// each with its newest value, and hands them over in ascending name order
// (by UTF-16 code unit); a name the worker would drop is refused at once.
TEST(PendingStatus, QueuesTheTablesNamesOnlyOneEachWithItsNewestValueInNameOrder)
{
    using olun::kStatusCodeTable;
    olun::PendingStatus pending;
    for (const olun::StatusCodeRow& row : kStatusCodeTable) EXPECT_TRUE(pending.Add(row.name, OLUN_TEXT("old")));
    // Near misses of table names, and names no row has.
    for (const char* name :
         {"fps", "FPS ", " FPS", "ServerStat", "ServerStates", "HMD_Name", "", "Bench-0001", "SET_O2T_PARAMETER_HMD"})
        EXPECT_FALSE(pending.Add(Widen(name).c_str(), OLUN_TEXT("stray"))) << name;
    // Backwards, each row's value its own code: the newest value wins.
    for (size_t i = olun::kStatusRows; i-- > 0;)
        EXPECT_TRUE(pending.Add(kStatusCodeTable[i].name, kStatusCodeTable[i].code));

    olun::StatusMap batch;
    pending.TakeAll(batch);
    std::vector<std::string> taken;
    for (const auto& [name, value] : batch) {
        const olun::StatusCodeRow* row = olun::FindStatusRow(name);
        ASSERT_NE(row, nullptr) << Narrow(name);
        EXPECT_EQ(Narrow(value.c_str()), Narrow(row->code)) << Narrow(name);
        taken.push_back(Narrow(name));
    }
    // By code unit: upper case before lower case ("SET_" before "Server"), a
    // space before any letter ("Server Version" before "ServerState").
    EXPECT_EQ(taken, (std::vector<std::string>{"Battery", "ConnectType", "FPS", "GET_O2T_PARAMETER_HMD_RES",
                                               "GET_O2T_PARAMETER_LCTRL_RES", "GET_O2T_PARAMETER_RCTRL_RES", "HMD Name",
                                               "HMD Ready", "SET_O2T_PARAMETER_HMD_RES", "SET_O2T_PARAMETER_LCTRL_RES",
                                               "SET_O2T_PARAMETER_RCTRL_RES", "Server Version", "ServerState",
                                               "Streaming graphic info"}));

    // Taken means gone from the table; an entry added after the take comes
    // alone in the next batch, with its own value, not one left from before.
    batch.clear();
    pending.TakeAll(batch);
    EXPECT_TRUE(batch.empty());
    const std::string longName(olun::StatusMap::kKeptUnits + 1, 'n');
    EXPECT_TRUE(pending.Add(OLUN_TEXT("HMD Name"), Widen(longName).c_str()));
    EXPECT_TRUE(pending.Add(OLUN_TEXT("FPS"), OLUN_TEXT("7")));
    pending.TakeAll(batch);
    std::vector<std::string> records;
    for (const auto& [name, value] : batch) records.push_back(Narrow(name) + "=" + Narrow(value.c_str()));
    EXPECT_EQ(records, (std::vector<std::string>{"FPS=7", "HMD Name=" + longName}));
}

TEST_F(HubTest, BatteryThroughThePipeLinkIsDelivered)
{
    CTambStatusViewerHostA hub(Callbacks());
    hub.OnStatus(OLUN_TEXT("Battery"), OLUN_TEXT("80"));
    hub.PostStatus(OLUN_TEXT("Battery"), OLUN_TEXT("79"));
    ASSERT_TRUE(Recorder::Get().WaitFor(1));
    EXPECT_EQ(Recorder::Get().Records(), (std::vector<std::string>{"2102=79"}));
}

TEST_F(HubTest, LogLinesArriveOnceInPostingOrderPerProducer)
{
    CTambStatusViewerHostA hub(Callbacks());
    constexpr int kProducers = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&hub, p] {
            for (int i = 0; i < kLines; ++i) hub.PostLog(Widen(std::to_string(p) + ":" + std::to_string(i)).c_str());
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(Recorder::Get().WaitFor(kProducers * kLines));
    std::vector<int> next(kProducers, 0);
    for (const std::string& record : Recorder::Get().Records()) {
        const int p = record[0] - '0';
        EXPECT_EQ(record.substr(2), std::to_string(next[p])) << record;
        ++next[p];
    }
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kLines);
}

TEST_F(HubTest, LinesThatFindNoLogCallbackAreDropped)
{
    Latch drained;
    {
        CTambStatusViewerHostA hub(Callbacks());
        HoldWorkerIn(hub, "hold");
        hub.PostLog(OLUN_TEXT("dropped"));
        logCallback.store(nullptr);
        Recorder::Get().OnStatus([&](const Recorder::Entry&) { drained.Open(); });
        release.Open();
        // Posted once the worker is past "hold": it comes after "dropped" or
        // before it, and either way "dropped" finds no callback.
        hub.PostStatus(OLUN_TEXT("FPS"), OLUN_TEXT("1"));
        ASSERT_TRUE(drained.Wait());
        // The hub ends its worker; whatever it still held is discarded.
    }
    EXPECT_EQ(Recorder::Get().Records(), (std::vector<std::string>{"hold", "2005=1"}));
}

// A hub given no way to read one of the callbacks reads none there: it drops
// what it drains for that callback and delivers the rest.
TEST(HubAlone, ACallbackItWasNotGivenReadsAsNone)
{
    Recorder::Get().Reset();
    {
        const std::atomic<LogCallback> log{&Recorder::Log};
        CTambStatusViewerHostA hub({nullptr, &log});
        // The worker takes a pending entry before a pending line, so the
        // entry has been dealt with by the time the line arrives.
        hub.PostStatus(OLUN_TEXT("FPS"), OLUN_TEXT("60"));
        hub.PostLog(OLUN_TEXT("after the entry"));
        ASSERT_TRUE(Recorder::Get().WaitFor(1));
        int32_t value = -1;
        EXPECT_FALSE(hub.ReadStatusValue(OLUN_TEXT("2005"), &value));
    }
    {
        const std::atomic<StatusCallback> status{&Recorder::Status};
        CTambStatusViewerHostA hub({&status, nullptr});
        // Enough lines that the worker, woken by the first, is taking them
        // long before the entry behind them is posted.
        for (int i = 0; i < 1000; ++i) hub.PostLog(OLUN_TEXT("dropped"));
        hub.PostStatus(OLUN_TEXT("ServerState"), OLUN_TEXT("1"));
        ASSERT_TRUE(Recorder::Get().WaitFor(2));
    }
    EXPECT_EQ(Recorder::Get().Records(), (std::vector<std::string>{"after the entry", "2105=1"}));
}

// What the exports a status callback may use do on the hub (read a value,
// post a line) runs inside the worker's statusLock and must neither wait nor
// deadlock.
TEST_F(HubTest, StatusCallbackReadsValuesAndPostsLinesWithoutWaiting)
{
    CTambStatusViewerHostA hub(Callbacks());
    std::atomic<int32_t> seen{-1};
    Recorder::Get().OnStatus([&](const Recorder::Entry&) {
        int32_t value = -1;
        if (hub.ReadStatusValue(OLUN_TEXT("2005"), &value)) seen = value;
        hub.PostLog(OLUN_TEXT("from the status callback"));
    });
    hub.OnStatus(OLUN_TEXT("FPS"), OLUN_TEXT("72"));
    ASSERT_TRUE(Recorder::Get().WaitFor(2));
    EXPECT_EQ(seen.load(), 72);
    EXPECT_EQ(Recorder::Get().Records(), (std::vector<std::string>{"2005=72", "from the status callback"}));
}

// While a status callback runs, producers queue and return: no lock of the
// hub is held across the application's code. What they post is delivered at
// the next wake-up, the latest value of each name.
TEST_F(HubTest, ProducersDuringAStatusCallbackDoNotWaitAndTheLatestValueArrives)
{
    CTambStatusViewerHostA hub(Callbacks());
    Latch inCallback;
    Latch letGo;
    Recorder::Get().OnStatus([&](const Recorder::Entry& entry) {
        if (entry.narrow != "2005=60") return;
        inCallback.Open();
        letGo.Wait();
    });
    hub.OnStatus(OLUN_TEXT("FPS"), OLUN_TEXT("60"));
    ASSERT_TRUE(inCallback.Wait());
    // Returns while the callback is still held: a producer that waited for
    // the worker would hang here, and the test with it.
    hub.OnStatus(OLUN_TEXT("ServerState"), OLUN_TEXT("1"));
    hub.PostStatus(OLUN_TEXT("ServerState"), OLUN_TEXT("0"));
    letGo.Open();
    ASSERT_TRUE(Recorder::Get().WaitFor(2));
    EXPECT_EQ(Recorder::Get().Records(), (std::vector<std::string>{"2005=60", "2105=0"}));
    int32_t value = -1;
    EXPECT_TRUE(hub.ReadStatusValue(OLUN_TEXT("2105"), &value));
    EXPECT_EQ(value, 0);
}

// A status entry posted behind a long backlog of log lines is delivered after
// at most one block of them, not after the whole backlog.
TEST_F(HubTest, AStatusEntryWaitsForAtMostOneBlockOfLogLines)
{
    CTambStatusViewerHostA hub(Callbacks());
    HoldWorkerIn(hub, "hold");
    constexpr int kLines = 20000;  // several blocks of lines
    for (int i = 0; i < kLines; ++i) hub.PostLog(Widen("line " + std::to_string(i)).c_str());
    hub.OnStatus(OLUN_TEXT("FPS"), OLUN_TEXT("60"));
    release.Open();
    ASSERT_TRUE(Recorder::Get().WaitFor(kLines + 2));
    const std::vector<std::string> records = Recorder::Get().Records();
    size_t fps = 0;
    while (fps < records.size() && records[fps] != "2005=60") ++fps;
    ASSERT_LT(fps, records.size());
    // "hold" and what was left of its block, then at most one more block.
    EXPECT_LT(fps, 2 * olun::LineQueue::kBlockUnits / 8);
}

TEST(HubLogBound, PastTheBoundLinesAreDroppedAndCountedWhereTheyWereLost)
{
    Recorder::Get().Reset();
    const std::atomic<LogCallback> logCallback{&Recorder::Log};
    Latch held;
    Latch release;
    Recorder::Get().OnLog([&](const Recorder::Entry& entry) {
        if (entry.narrow != "hold") return;
        held.Open();
        release.Wait();
    });
    // Room for about 100 lines of "line NN" beside the one being delivered.
    CTambStatusViewerHostA hub({nullptr, &logCallback}, 100 * olun::LineQueue::UnitsOf(8));
    hub.PostLog(OLUN_TEXT("hold"));
    ASSERT_TRUE(held.Wait());
    int posted = 0;
    for (; posted < 300; ++posted) hub.PostLog(Widen("line " + std::to_string(posted)).c_str());
    release.Open();
    // Every line is either delivered in order or counted by the notice that
    // follows the last delivered one.
    ASSERT_TRUE(Recorder::Get().WaitFor(Recorder::Contains("log lines dropped")));
    hub.PostLog(OLUN_TEXT("after"));
    ASSERT_TRUE(Recorder::Get().WaitFor(Recorder::LogIs("after")));
    const std::vector<std::string> records = Recorder::Get().Records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front(), "hold");
    EXPECT_EQ(records.back(), "after");
    const std::string& notice = records[records.size() - 2];
    const size_t delivered = records.size() - 3;
    EXPECT_EQ(notice, "[Olun_PC_SDK] " + std::to_string(posted - static_cast<int>(delivered)) +
                          " log lines dropped: the log queue was full\n");
    for (size_t i = 0; i < delivered; ++i) EXPECT_EQ(records[1 + i], "line " + std::to_string(i));
    EXPECT_LT(delivered, 150u);
    Recorder::Get().Reset();
}

// The notice's count at every change of its number of digits, up to the
// largest count there is.
TEST(HubLogBound, TheNoticeSaysTheCountInDecimal)
{
    const size_t counts[] = {1, 9, 10, 99, 100, 12345, SIZE_MAX};
    for (const size_t count : counts) {
        Olun_WChar notice[olun::BoundedLog::kNoticeCapacity];
        const size_t length = olun::BoundedLog::WriteNotice(count, notice);
        ASSERT_LE(length, olun::BoundedLog::kNoticeCapacity);
        EXPECT_EQ(olun::testing::Narrow(olun::WTextView(notice, length)),
                  "[Olun_PC_SDK] " + std::to_string(count) + " log lines dropped: the log queue was full\n");
    }
}

TEST(HubLifetime, DestroyingAHubWhoseWorkerIsStuckReturns)
{
    Latch inCallback;
    static Latch* entered = &inCallback;
    // Static: the worker given up on keeps reading it.
    static const std::atomic<LogCallback> stuck{[](const Olun_WChar*) {
        entered->Open();
        Latch never;
        never.Wait(std::chrono::seconds(120));
    }};
    {
        CTambStatusViewerHostA hub({nullptr, &stuck});
        hub.PostLog(OLUN_TEXT("stuck"));
        ASSERT_TRUE(inCallback.Wait());
    }  // the destructor gives up on the worker after its grace time
    SUCCEED();
}

namespace {

// An application whose callbacks each take a while, holding a lock of its
// own, and always return. Never destroyed: a worker ended by force inside a
// callback would still hold `appLock`.
struct QuickCallbacks {
    std::mutex appLock;
    Latch first;
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    std::chrono::milliseconds each{0};

    void Run()
    {
        std::lock_guard<std::mutex> lock(appLock);
        ++entered;
        first.Open();
        // The application's own work, not a wait for another thread.
        std::this_thread::sleep_for(each);
        ++returned;
    }
};
QuickCallbacks* g_quick = nullptr;

struct Backlog {
    const char* name;
    std::chrono::milliseconds each;
    void (*fill)(CTambStatusViewerHostA& hub);
};

void FillLog(CTambStatusViewerHostA& hub)
{
    for (int i = 0; i < 1000; ++i) hub.PostLog(OLUN_TEXT("line"));
}

void FillStatus(CTambStatusViewerHostA& hub)
{
    for (const olun::StatusCodeRow& row : olun::kStatusCodeTable) hub.PostStatus(row.name, OLUN_TEXT("1"));
}

// Either backlog takes well over the 1000 ms grace to deliver in full.
const Backlog kBacklogs[] = {
    {"Log", std::chrono::milliseconds(5), &FillLog},
    {"Status", std::chrono::milliseconds(150), &FillStatus},
};

void PrintTo(const Backlog& backlog, std::ostream* out) { *out << backlog.name; }

class HubBacklog : public ::testing::TestWithParam<Backlog> {};

}  // namespace

// Destroying the hub with a backlog of callbacks that return: the worker
// ends after the callback in progress instead of running the backlog into
// the grace time and being ended by force inside a callback, with the
// application's lock held for good.
TEST_P(HubBacklog, DestroyingTheHubEndsTheWorkerBetweenTwoCallbacks)
{
    g_quick = new QuickCallbacks;
    g_quick->each = GetParam().each;
    // Static, as a worker ended by force would keep reading them.
    static const std::atomic<StatusCallback> status{[](const Olun_WChar*, const Olun_WChar*) { g_quick->Run(); }};
    static const std::atomic<LogCallback> log{[](const Olun_WChar*) { g_quick->Run(); }};
    {
        CTambStatusViewerHostA hub({&status, &log});
        GetParam().fill(hub);
        ASSERT_TRUE(g_quick->first.Wait());
    }
    EXPECT_EQ(g_quick->entered.load(), g_quick->returned.load()) << "the worker was ended inside a callback";
    EXPECT_TRUE(g_quick->appLock.try_lock()) << "the application's lock is held by a worker that was ended";
}

INSTANTIATE_TEST_SUITE_P(Drains, HubBacklog, ::testing::ValuesIn(kBacklogs),
                         [](const ::testing::TestParamInfo<Backlog>& param) { return std::string(param.param.name); });

namespace {

// Counts the callbacks running at once and the threads that ran them.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::vector<std::thread::id> threads;

    void Enter()
    {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (threads.empty() || threads.back() != std::this_thread::get_id())
            threads.push_back(std::this_thread::get_id());
    }
    void Leave() { --inside; }
};
Overlap* g_overlap = nullptr;

void OLUN_CALL OverlapLine(const Olun_WChar* line)
{
    g_overlap->Enter();
    Recorder::Log(line);
    g_overlap->Leave();
}

}  // namespace

// Without a session the worker ends whenever its queues run empty and the
// next post starts another: bursts with waits in between, from several
// threads, are delivered whole, in each producer's order, one callback at a
// time. Held, one worker delivers them all.
TEST_F(HubTest, WorkersComeAndGoOneAtATime)
{
    for (const bool session : {false, true}) {
        Recorder::Get().Reset();
        Overlap overlap;
        g_overlap = &overlap;
        static const std::atomic<LogCallback> log{&OverlapLine};
        {
            CTambStatusViewerHostA hub({nullptr, &log});
            if (session) hub.Hold();
            constexpr int kProducers = 3;
            constexpr int kBursts = 20;
            constexpr int kLines = 5;
            std::vector<std::thread> producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back([&hub, p] {
                    for (int b = 0; b < kBursts; ++b) {
                        for (int i = 0; i < kLines; ++i)
                            hub.PostLog(Widen(std::to_string(p) + ":" + std::to_string(b * kLines + i)).c_str());
                        // Let the queue run dry now and then: the next burst
                        // then finds no worker.
                        ASSERT_TRUE(Recorder::Get().WaitForTimes(Recorder::StartsWith(std::to_string(p) + ":"),
                                                                 static_cast<size_t>((b + 1) * kLines)));
                    }
                });
            }
            for (auto& t : producers) t.join();
            if (session) hub.LetGo();
        }
        EXPECT_EQ(overlap.most.load(), 1) << "two callbacks ran at once";
        std::vector<int> next(3, 0);
        for (const std::string& record : Recorder::Get().Records()) {
            const int p = record[0] - '0';
            EXPECT_EQ(record.substr(2), std::to_string(next[p])) << record;
            ++next[p];
        }
        if (session) {
            EXPECT_EQ(overlap.threads.size(), 1u) << "a held worker was replaced";
        }
        g_overlap = nullptr;
    }
}
