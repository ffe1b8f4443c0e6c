// The hub in this process, through the SDK's testing library: log lines at
// several posting threads, OnStatus to status callback latency, status value
// reads, and status batches of many distinct names; each beside its floor.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/format.h"
#include "api/globals.h"
#include "api/log.h"
#include "common.h"

namespace {

using bench::NowNs;

// A typical line of the SDK's own (longer than any short-string buffer).
const Olun_WChar kLine[] = u"[TambPipeClient] Connect Ready \n";

// The lines a round delivered, and those the SDK said it lost: its notice of
// lost lines ("[Olun_PC_SDK] N log lines dropped: ...", the only line that
// begins with "[O") counts N of them. A round ends when the two make up all
// it posted.
std::atomic<uint64_t> g_logCount{0};
std::atomic<uint64_t> g_logDropped{0};
std::atomic<uint64_t> g_logTarget{0};
bench::Flag g_logDone;

constexpr size_t kNoticeHeadLength = std::char_traits<char16_t>::length(u"[Olun_PC_SDK] ");

void OLUN_CALL CountLog(const Olun_WChar* line)
{
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    if (line[0] == u'[' && line[1] == u'O') {
        uint64_t n = 0;
        for (const Olun_WChar* at = line + kNoticeHeadLength; *at >= u'0' && *at <= u'9'; ++at)
            n = n * 10 + static_cast<uint64_t>(*at - u'0');
        dropped = g_logDropped.fetch_add(n, std::memory_order_relaxed) + n;
        delivered = g_logCount.load(std::memory_order_relaxed);
    } else {
        delivered = g_logCount.fetch_add(1, std::memory_order_relaxed) + 1;
        dropped = g_logDropped.load(std::memory_order_relaxed);
    }
    if (delivered + dropped == g_logTarget.load(std::memory_order_relaxed)) g_logDone.Signal();
}

// --- 1. log lines ----------------------------------------------------------

// One round: `perThread` lines from each of `threads` threads, timed until
// the callback has accounted for them all. `makePost` is called once on each
// posting thread and gives that thread's way of posting line number i.
template <typename MakePostFn>
bench::LogRound PostRound(int threads, int64_t perThread, MakePostFn makePost)
{
    const uint64_t total = static_cast<uint64_t>(perThread) * threads;
    g_logCount.store(0);
    g_logDropped.store(0);
    g_logTarget.store(total);
    g_logDone.Clear();
    const int64_t start = NowNs();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
            auto post = makePost();
            for (int64_t i = 0; i < perThread; ++i) post(i);
        });
    for (auto& p : posters) p.join();
    bench::LogRound round;
    if (!g_logDone.Wait()) return round;
    round.seconds = static_cast<double>(NowNs() - start) / 1e9;
    round.delivered = g_logCount.load();
    round.dropped = g_logDropped.load();
    return round;
}

// Line i of those the exports and the pipe link post with values, formatted
// through `format` (the SDK's own posting path, or FormatMessageText into a
// buffer for the queues it is compared with). Their lengths vary from line
// to line, as the numbers do.
template <typename FormatFn>
void RealLine(int64_t i, FormatFn format)
{
    const auto n = static_cast<int>(i);
    switch (i % 3) {
    case 0: format(u"[TambPipeClient] %s \n", (n & 4) != 0 ? u"Connect Ready" : u"Not Connect"); break;
    case 1: format(u"Olun_SetDeviceParameter() not define device type for nDeviceType:%d.\n", n); break;
    default:
        format(u"[TambPipeClient]Fail to load lib : %ws\n", u"/opt/olun/lib/libMekraPipeVarClient64U_MT.so");
        break;
    }
}

// The queues of the baseline and of the ceiling get the line the SDK's
// posting path would have formatted.
template <typename PostTextFn>
void PostFormatted(int64_t i, PostTextFn post)
{
    RealLine(i, [&](const Olun_WChar* format, auto... values) {
        Olun_WChar line[olun::kLogLineCapacity];
        olun::FormatMessageText(line, olun::kLogLineCapacity, format, values...);
        post(line);
    });
}

// The hub's log lines beside the plain queue and the ceiling
// (bench::PairedLogRounds).
// range(0): posting threads; range(1): 0 posts one fixed line, 1 formats the
// lines the exports post.
void LogLines(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const bool formatted = state.range(1) != 0;
    const int64_t perThread = bench::Size(200000, 2000) / threads;
    bench::FloorLogQueue floor(&CountLog);
    bench::CeilingLogQueue ceiling(&CountLog);

    auto sdkRound = [&] {
        if (!formatted) return PostRound(threads, perThread, [] { return [](int64_t) { olun::hub.PostLog(kLine); }; });
        return PostRound(threads, perThread, [] {
            return [](int64_t i) {
                RealLine(i, [](const Olun_WChar* format, auto... values) { olun::PostLogFormat(format, values...); });
            };
        });
    };
    auto floorRound = [&] {
        return PostRound(threads, perThread, [&] {
            return [&](int64_t i) {
                if (formatted)
                    PostFormatted(i, [&](const Olun_WChar* line) { floor.Post(line); });
                else
                    floor.Post(kLine);
            };
        });
    };
    auto ceilingRound = [&] {
        return PostRound(threads, perThread, [&] {
            return [&, poster = bench::CeilingLogQueue::Poster(ceiling)](int64_t i) mutable {
                if (formatted)
                    PostFormatted(i, [&](const Olun_WChar* line) { poster.Post(line); });
                else
                    poster.Post(kLine);
            };
        });
    };

    bench::PairedLogRounds(state, static_cast<uint64_t>(perThread * threads), sdkRound, floorRound, ceilingRound);
}

// --- 2. OnStatus to status callback ----------------------------------------

template <typename PostFn>
void StatusLatency(benchmark::State& state, PostFn post)
{
    bench::g_awaitedCode.store(u"2005");
    bench::Samples samples;
    samples.Reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const int64_t start = NowNs();
        post(u"FPS", u"60");
        if (!bench::g_statusDone.Wait()) {
            state.SkipWithError("status entry not delivered");
            break;
        }
        samples.Add(bench::g_statusAt.load() - start);
    }
    samples.Report(state);
}

void StatusSdk(benchmark::State& state)
{
    StatusLatency(state, [](const Olun_WChar* n, const Olun_WChar* v) { olun::hub.OnStatus(n, v); });
}

void StatusFloor(benchmark::State& state)
{
    // The bare handoff: the entry's name is taken as its code.
    bench::FloorStatusQueue queue(&bench::NoteStatus, false);
    StatusLatency(state, [&](const Olun_WChar*, const Olun_WChar* v) { queue.Post(u"2005", v); });
}

// --- 5. Olun_GetStatusValueInt ---------------------------------------------

// The values come at the same pace for the SDK and its floor: a short pause
// after each, some ten thousand a second, far more often than a server sends
// a numeric status. Unpaced, the SDK's worker would record as fast as one
// core allows while the floor's recorder waits for each hand-off, and the
// reads would be compared under different numbers of writes.
constexpr auto kValuePace = std::chrono::microseconds(20);

void ReportPace(benchmark::State& state, int64_t posted, int64_t startNs)
{
    const double seconds = static_cast<double>(bench::NowNs() - startNs) / 1e9;
    if (seconds > 0) state.counters["values_per_s"] = static_cast<double>(posted) / seconds;
}

// With range(0) set, a producer keeps the worker recording values meanwhile.
void ValueSdk(benchmark::State& state)
{
    std::atomic<int64_t> posted{0};
    bench::g_awaitedCode.store(u"2005");
    olun::hub.OnStatus(u"FPS", u"60");
    if (!bench::g_statusDone.Wait()) state.SkipWithError("no value recorded");
    bench::g_awaitedCode.store(nullptr);
    std::atomic<bool> stop{false};
    std::thread producer;
    if (state.range(0) != 0)
        producer = std::thread([&] {
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                olun::hub.OnStatus(u"FPS", (i & 1) ? u"61" : u"60");
                posted.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(kValuePace);
            }
        });
    int32_t value = 0;
    const int64_t start = bench::NowNs();
    for (auto _ : state) benchmark::DoNotOptimize(Olun_GetStatusValueInt(u"2005", &value));
    ReportPace(state, posted.load(), start);
    stop.store(true);
    if (producer.joinable()) producer.join();
}

// std::map lookup under a std::recursive_mutex; with range(0) set, a
// producer hands values by condition variable to a thread that records them.
void ValueFloor(benchmark::State& state)
{
    std::recursive_mutex valueLock;
    std::map<std::u16string, int32_t> values{{u"2005", 60}};
    std::mutex handoffLock;
    std::condition_variable handoff;
    int32_t pendingValue = 0;
    bool pending = false;
    bool stop = false;
    std::atomic<int64_t> posted{0};
    std::thread producer, recorder;
    if (state.range(0) != 0) {
        recorder = std::thread([&] {
            std::unique_lock<std::mutex> lock(handoffLock);
            for (;;) {
                handoff.wait(lock, [&] { return stop || pending; });
                if (stop) return;
                pending = false;
                const int32_t v = pendingValue;
                lock.unlock();
                {
                    std::lock_guard<std::recursive_mutex> guard(valueLock);
                    values.insert_or_assign(std::u16string(u"2005"), v);
                }
                lock.lock();
            }
        });
        producer = std::thread([&] {
            for (int i = 0;; ++i) {
                {
                    std::lock_guard<std::mutex> lock(handoffLock);
                    if (stop) return;
                    pendingValue = 60 + (i & 1);
                    pending = true;
                }
                handoff.notify_one();
                posted.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(kValuePace);
            }
        });
    }
    int32_t value = 0;
    const int64_t start = bench::NowNs();
    for (auto _ : state) {
        std::lock_guard<std::recursive_mutex> guard(valueLock);
        const auto found = values.find(std::u16string(u"2005"));
        if (found != values.end()) value = found->second;
        benchmark::DoNotOptimize(value);
    }
    ReportPace(state, posted.load(), start);
    {
        std::lock_guard<std::mutex> lock(handoffLock);
        stop = true;
    }
    handoff.notify_all();
    if (producer.joinable()) producer.join();
    if (recorder.joinable()) recorder.join();
}

// --- 9. status batches of N distinct names ---------------------------------

// N - 1 names outside the table and "ServerState", which sorts after them
// and is posted last: its callback ends the batch.
std::vector<std::u16string> BatchNames(int n)
{
    std::vector<std::u16string> names;
    for (int i = 0; i + 1 < n; ++i) {
        char text[32];
        snprintf(text, sizeof text, "Bench-%04d", i);
        names.emplace_back(text, text + strlen(text));
    }
    names.emplace_back(u"ServerState");
    return names;
}

template <typename PostFn>
void StatusBatch(benchmark::State& state, PostFn post)
{
    const auto names = BatchNames(static_cast<int>(state.range(0)));
    bench::g_awaitedCode.store(u"2105");
    bench::Samples samples;
    for (auto _ : state) {
        const int64_t start = NowNs();
        for (const auto& name : names) post(name.c_str(), u"1");
        if (!bench::g_statusDone.Wait()) {
            state.SkipWithError("batch not delivered");
            break;
        }
        samples.Add(bench::g_statusAt.load() - start);
    }
    state.counters["entries_per_s"] = benchmark::Counter(static_cast<double>(names.size()) *
                                                             static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
    samples.Report(state);
}

void BatchSdk(benchmark::State& state)
{
    StatusBatch(state, [](const Olun_WChar* n, const Olun_WChar* v) { olun::hub.OnStatus(n, v); });
}

void BatchFloor(benchmark::State& state)
{
    bench::FloorStatusQueue queue(&bench::NoteStatus, true);
    StatusBatch(state, [&](const Olun_WChar* n, const Olun_WChar* v) { queue.Post(n, v); });
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ParseSmoke(&argc, argv);
    benchmark::Initialize(&argc, argv);
    Olun_SetCallbackFunction(&bench::NoteStatus, nullptr, &CountLog);

    // Each is its own paired comparison (see LogLines): repeating the whole
    // benchmark would add nothing.
    for (int formatted : {0, 1}) {
        for (int threads : {1, 2, 4, 8})
            benchmark::RegisterBenchmark("log", LogLines)
                ->Args({threads, formatted})
                ->Iterations(bench::Size(15, 2))
                ->Repetitions(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
    const int64_t samples = bench::Size(20000, 20);
    benchmark::RegisterBenchmark("status/sdk", StatusSdk)->Iterations(samples)->UseRealTime();
    benchmark::RegisterBenchmark("status/floor", StatusFloor)->Iterations(samples)->UseRealTime();
    for (int busy : {0, 1}) {
        auto* sdk = benchmark::RegisterBenchmark("value/sdk", ValueSdk)->Arg(busy);
        auto* floor = benchmark::RegisterBenchmark("value/floor", ValueFloor)->Arg(busy);
        if (bench::g_smoke) {
            sdk->Iterations(1000);
            floor->Iterations(1000);
        }
    }
    for (int n : {1, 10, 100, 1000}) {
        const int64_t batches = bench::Size(n >= 100 ? 2000 : 10000, 5);
        benchmark::RegisterBenchmark("batch/sdk", BatchSdk)->Arg(n)->Iterations(batches)->UseRealTime();
        benchmark::RegisterBenchmark("batch/floor", BatchFloor)->Arg(n)->Iterations(batches)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The worker may still be inside a callback of ours: leave its callbacks
    // registered and end without unloading anything.
    fflush(stdout);
    _exit(0);
}
