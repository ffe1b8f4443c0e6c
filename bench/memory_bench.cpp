// Resident memory after a million status entries and a million log lines
// have gone through the hub and drained, against before; then the same
// through the floor queues. A program of its own: resident memory is the
// process's.
#include <malloc.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/globals.h"
#include "common.h"

namespace {

const Olun_WChar kLine[] = u"[TambPipeClient] Connect Ready \n";

// The table's names that OnStatus queues ("Battery" comes by the pipe), but
// "Server Version", which ends a round.
const std::vector<const Olun_WChar*> kNames = [] {
    std::vector<const Olun_WChar*> names;
    for (const bench::FloorCode& row : bench::kFloorCodes) {
        if (row.name != u"Battery" && row.name != u"Server Version") names.push_back(row.name.data());
    }
    return names;
}();
const Olun_WChar* const kValues[] = {u"60", u"61", u"72 Hz", u"a=1;b=2;c=3;d=4 and some more text"};

std::atomic<uint64_t> g_lines{0};
std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_lineTarget{0};
bench::Flag g_linesDone;
bench::Flag g_endSeen;

// Counts the lines, and the lines the SDK's bounded queue dropped, which its
// notice of lost lines ("[Olun_PC_SDK] N log lines dropped: ...") counts: the
// burst outruns the worker. Every line is either delivered or counted there.
void OLUN_CALL CountLog(const Olun_WChar* line)
{
    static constexpr Olun_WChar kNotice[] = u"[Olun_PC_SDK] ";
    uint64_t lost = 0;
    size_t i = 0;
    while (kNotice[i] != 0 && line[i] == kNotice[i]) ++i;
    if (kNotice[i] == 0) {
        for (const Olun_WChar* at = line + i; *at >= u'0' && *at <= u'9'; ++at)
            lost = lost * 10 + static_cast<uint64_t>(*at - u'0');
        g_dropped.fetch_add(lost, std::memory_order_relaxed);
    } else {
        g_lines.fetch_add(1, std::memory_order_relaxed);
    }
    if (g_lines.load(std::memory_order_relaxed) + g_dropped.load(std::memory_order_relaxed) ==
        g_lineTarget.load(std::memory_order_relaxed))
        g_linesDone.Signal();
}

void OLUN_CALL WatchStatus(const Olun_WChar* code, const Olun_WChar*)
{
    if (bench::SameText(code, u"2007")) g_endSeen.Signal();  // "Server Version"
}

struct Queues {
    std::function<void(const Olun_WChar*, const Olun_WChar*)> status;
    std::function<void(const Olun_WChar*)> log;
};

// Pushes `count` entries and `count` lines from two threads at once, then
// waits until both have drained. False when they did not.
bool PushAndDrain(const Queues& q, int64_t count)
{
    g_lines.store(0);
    g_dropped.store(0);
    g_lineTarget.store(static_cast<uint64_t>(count));
    std::thread statuses([&] {
        for (int64_t i = 0; i < count; ++i) q.status(kNames[i % kNames.size()], kValues[(i / kNames.size()) % 4]);
    });
    std::thread lines([&] {
        for (int64_t i = 0; i < count; ++i) q.log(kLine);
    });
    statuses.join();
    lines.join();
    // "Server Version" is posted only here, so its callback comes from the
    // drain that took everything before it; a second one proves that drain
    // has ended.
    for (int round = 0; round < 2; ++round) {
        q.status(u"Server Version", u"1");
        if (!g_endSeen.Wait()) return false;
    }
    return g_linesDone.Wait(std::chrono::milliseconds(60000));
}

void Growth(benchmark::State& state, const Queues& q)
{
    const int64_t count = bench::Size(1000000, 20000);
    PushAndDrain(q, count / 100);  // warm up what is made once
    for (auto _ : state) {
        const long before = bench::RssKiB();
        if (!PushAndDrain(q, count)) {
            state.SkipWithError("entries or lines not delivered");
            break;
        }
        const long after = bench::RssKiB();
        state.counters["rss_before_kib"] = static_cast<double>(before);
        state.counters["rss_after_kib"] = static_cast<double>(after);
        state.counters["growth_kib"] = static_cast<double>(after - before);
        state.counters["lines_dropped"] = static_cast<double>(g_dropped.load());
        // The highest resident memory of the process so far: how far the
        // queues grew while the posting threads ran ahead of the worker.
        state.counters["peak_kib"] = static_cast<double>(bench::ProcStatusField("/proc/self/status", "VmHWM"));
        // What is left once the allocator has handed its free pages back to
        // the OS: memory still in use, as opposed to memory kept for reuse.
        malloc_trim(0);
        state.counters["growth_after_trim_kib"] = static_cast<double>(bench::RssKiB() - before);
    }
}

void MemorySdk(benchmark::State& state)
{
    Growth(state, {[](const Olun_WChar* n, const Olun_WChar* v) { olun::hub.OnStatus(n, v); },
                   [](const Olun_WChar* line) { olun::hub.PostLog(line); }});
}

void MemoryFloor(benchmark::State& state)
{
    bench::FloorStatusQueue statuses(&WatchStatus, true);
    bench::FloorLogQueue lines(&CountLog);
    Growth(state, {[&](const Olun_WChar* n, const Olun_WChar* v) { statuses.Post(n, v); },
                   [&](const Olun_WChar* line) { lines.Post(line); }});
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ParseSmoke(&argc, argv);
    benchmark::Initialize(&argc, argv);
    Olun_SetCallbackFunction(&WatchStatus, nullptr, &CountLog);
    // The SDK first: the floor's figure then starts from what the SDK left.
    benchmark::RegisterBenchmark("memory/sdk", MemorySdk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("memory/floor", MemoryFloor)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fflush(stdout);
    _exit(0);
}
