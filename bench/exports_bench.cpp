// Log lines through the exports of the shipped library, loaded as an
// application loads it (dlopen of the built file): T threads call
// Olun_EnableAntiRecoilMode() before Olun_Init, so that each call posts the
// command's refusal line, which the library's worker hands to a counting log
// callback. Beside it, the same line from the same threads through the plain
// queue and through the lock-free queue, to the same callback.
#include <dlfcn.h>

#include <string_view>

#include "common.h"

namespace {

using bench::NowNs;

// The line each refused call posts, as the library words it.
const Olun_WChar kFailLine[] = u"Olun_EnableAntiRecoilMode() Fail due to Olun_Init() is not OK.";

// The library's notice of lost lines: this beginning, the count, then the rest.
constexpr size_t kDroppedPrefixLength = std::u16string_view(u"[Olun_PC_SDK] ").size();

// The exports, read by every call, and the callback's counts, written by
// every line, each on a cache line of its own: sharing one, the SDK's
// callers would wait for the worker's writes on every call.
struct alignas(64) Exports {
    void(OLUN_CALL* setCallbacks)(StatusCallback, void*, LogCallback) = nullptr;
    int32_t(OLUN_CALL* enableAntiRecoil)() = nullptr;
};
Exports g_sdk;

// One consumer delivers at a time (a round ends only when every line of it
// is accounted for), so the counts have one writer.
struct alignas(64) Counts {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> target{0};
};
Counts g_count;
bench::Flag g_roundDone;

void Account(uint64_t delivered, uint64_t dropped)
{
    if (delivered + dropped == g_count.target.load(std::memory_order_relaxed)) g_roundDone.Signal();
}

// The application's log callback: counts the lines, and reads the count out
// of a notice of lost lines (the only line that begins with '[').
void OLUN_CALL CountLine(const Olun_WChar* line)
{
    if (line[0] == u'[') {
        uint64_t n = 0;
        for (const Olun_WChar* at = line + kDroppedPrefixLength; *at >= u'0' && *at <= u'9'; ++at)
            n = n * 10 + static_cast<uint64_t>(*at - u'0');
        const uint64_t dropped = g_count.dropped.load(std::memory_order_relaxed) + n;
        g_count.dropped.store(dropped, std::memory_order_relaxed);
        Account(g_count.delivered.load(std::memory_order_relaxed), dropped);
        return;
    }
    const uint64_t delivered = g_count.delivered.load(std::memory_order_relaxed) + 1;
    g_count.delivered.store(delivered, std::memory_order_relaxed);
    Account(delivered, g_count.dropped.load(std::memory_order_relaxed));
}

struct Round {
    double seconds = -1;  // until every line was delivered or said lost; negative: not all came
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    double LinesPerSecond() const { return static_cast<double>(delivered) / seconds; }
};

// `perThread` calls of `post` on each of `threads` threads, timed from the
// start until the callback has accounted for every line.
template <typename MakePostFn>
Round PostRound(int threads, int64_t perThread, MakePostFn makePost)
{
    g_count.delivered.store(0);
    g_count.dropped.store(0);
    g_count.target.store(static_cast<uint64_t>(perThread) * threads);
    g_roundDone.Clear();
    const int64_t start = NowNs();
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&] {
            auto post = makePost();
            for (int64_t i = 0; i < perThread; ++i) post();
        });
    for (auto& p : posters) p.join();
    Round round;
    if (!g_roundDone.Wait()) return round;
    round.seconds = static_cast<double>(NowNs() - start) / 1e9;
    round.delivered = g_count.delivered.load();
    round.dropped = g_count.dropped.load();
    return round;
}

// The SDK, the plain queue and the lock-free queue in turns, in an order
// that changes from round to round, so that each SDK round is compared with
// the rounds run beside it on the same state of this shared machine.
// Reported: the median delivered rate of each, the medians of the per-round
// ratios of the SDK's rate to the others', and the lines the SDK dropped.
void ExportLines(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const int64_t perThread = bench::Size(200000, 2000) / threads;
    bench::FloorLogQueue floor(&CountLine);
    bench::CeilingLogQueue ceiling(&CountLine);

    auto sdkRound = [&] { return PostRound(threads, perThread, [] { return [] { g_sdk.enableAntiRecoil(); }; }); };
    auto floorRound = [&] { return PostRound(threads, perThread, [&] { return [&] { floor.Post(kFailLine); }; }); };
    auto ceilingRound = [&] {
        return PostRound(threads, perThread, [&] {
            return [poster = bench::CeilingLogQueue::Poster(ceiling)]() mutable { poster.Post(kFailLine); };
        });
    };

    std::vector<double> sdk, base, top, toBase, toTop;
    double dropped = 0;
    int round = 0;
    for (auto _ : state) {
        Round rounds[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (round + k) % 3;
            rounds[which] = which == 0 ? sdkRound() : which == 1 ? floorRound() : ceilingRound();
        }
        ++round;
        if (rounds[0].seconds <= 0 || rounds[1].seconds <= 0 || rounds[2].seconds <= 0) {
            state.SkipWithError("log lines were not delivered");
            break;
        }
        const double rate[3] = {rounds[0].LinesPerSecond(), rounds[1].LinesPerSecond(), rounds[2].LinesPerSecond()};
        sdk.push_back(rate[0]);
        base.push_back(rate[1]);
        top.push_back(rate[2]);
        toBase.push_back(rate[0] / rate[1]);
        toTop.push_back(rate[0] / rate[2]);
        dropped += static_cast<double>(rounds[0].dropped + rounds[1].dropped + rounds[2].dropped);
    }
    state.counters["sdk_lines_per_s"] = bench::Median(sdk);
    state.counters["floor_lines_per_s"] = bench::Median(base);
    state.counters["ceiling_lines_per_s"] = bench::Median(top);
    state.counters["floor_ratio"] = bench::Median(toBase);
    state.counters["ceiling_ratio"] = bench::Median(toTop);
    // Only the SDK's queue is bounded; the other two never drop.
    state.counters["sdk_dropped"] = dropped;
    state.counters["lines_per_round"] = static_cast<double>(perThread * threads);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ParseSmoke(&argc, argv);
    benchmark::Initialize(&argc, argv);
    void* library = dlopen(OLUN_SDK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
        g_sdk.setCallbacks = reinterpret_cast<decltype(g_sdk.setCallbacks)>(dlsym(library, "Olun_SetCallbackFunction"));
        g_sdk.enableAntiRecoil = reinterpret_cast<decltype(g_sdk.enableAntiRecoil)>(
            dlsym(library, "Olun_EnableAntiRecoilMode"));
    }
    if (g_sdk.setCallbacks == nullptr || g_sdk.enableAntiRecoil == nullptr) {
        fprintf(stderr, "olun_bench_exports: cannot use %s: %s\n", OLUN_SDK_LIBRARY_PATH, dlerror());
        return 1;
    }
    // Registered as an application does; no session is opened, so every
    // command is refused and posts its line.
    g_sdk.setCallbacks(nullptr, nullptr, &CountLine);

    // Each is its own paired comparison (see ExportLines): repeating the
    // whole benchmark would add nothing.
    for (int threads : {1, 2, 4, 8})
        benchmark::RegisterBenchmark("exports", ExportLines)
            ->Arg(threads)
            ->Iterations(bench::Size(15, 2))
            ->Repetitions(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Every round ended with its last line delivered, so the worker is idle:
    // the library is unloaded as an application would unload it.
    g_sdk.setCallbacks(nullptr, nullptr, nullptr);
    dlclose(library);
    return 0;
}
