// A session of the shipped library connected to the emulator (a child
// process): an idle process's CPU time and wake-ups while only the
// emulator's once-a-second FPS comes in, and Olun_Release of a connected
// session. Each beside its floor, run in the same process.
#include <sys/socket.h>

#include "common.h"
#include "emulator_process.h"

namespace {

using olun::testing::EmulatorProcess;

std::atomic<uint64_t> g_entries{0};
std::atomic<long> g_workerTid{0};
bench::Flag g_entry;

void OLUN_CALL CountStatus(const Olun_WChar*, const Olun_WChar*)
{
    g_workerTid.store(bench::CurrentTid(), std::memory_order_relaxed);
    g_entries.fetch_add(1, std::memory_order_relaxed);
    g_entry.Signal();
}

void OLUN_CALL IgnoreLog(const Olun_WChar*) {}

EmulatorProcess* g_emulator = nullptr;

bool Connected(size_t from)
{
    return g_emulator->WaitForLine("\"channel\":\"status\",\"event\":\"connected\"", EmulatorProcess::kDefaultTimeout,
                                   from) &&
           g_emulator->WaitForLine("\"channel\":\"pipe\",\"event\":\"connected\"", EmulatorProcess::kDefaultTimeout,
                                   from);
}

// Opens a session and waits until the emulator has greeted both links.
bool OpenSession()
{
    const size_t from = g_emulator->LineCount();
    Olun_SetCallbackFunction(&CountStatus, nullptr, &IgnoreLog);
    return Olun_Init() == 0 && Connected(from);
}

std::chrono::milliseconds IdleWindow() { return std::chrono::milliseconds(bench::Size(5000, 300)); }

// The main thread sleeps through the window on a condition of its own; its
// own wake-up is left out of the counts.
struct Window {
    bench::Usage start = bench::Usage::Now();
    long mainStart = bench::ThreadVoluntarySwitches(bench::CurrentTid());

    void Report(benchmark::State& state, uint64_t entries, long workerSwitches)
    {
        const bench::Usage used = bench::Usage::Now() - start;
        const long mainSwitches = bench::ThreadVoluntarySwitches(bench::CurrentTid()) - mainStart;
        state.counters["cpu_ms"] = used.cpuMs;
        state.counters["wakeups"] = static_cast<double>(used.voluntary - mainSwitches);
        state.counters["involuntary"] = static_cast<double>(used.involuntary);
        state.counters["entries"] = static_cast<double>(entries);
        state.counters["wakeups_per_entry"] =
            entries != 0 ? static_cast<double>(used.voluntary - mainSwitches) / static_cast<double>(entries) : 0;
        if (workerSwitches >= 0) {
            state.counters["worker_wakeups"] = static_cast<double>(workerSwitches);
            state.counters["worker_wakeups_per_entry"] =
                entries != 0 ? static_cast<double>(workerSwitches) / static_cast<double>(entries) : 0;
        }
    }
};

void Sleep(std::chrono::milliseconds ms)
{
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    never.wait_for(lock, ms, [] { return false; });
}

// --- 6. idle -------------------------------------------------------------------

void IdleSdk(benchmark::State& state)
{
    for (auto _ : state) {
        // Start right after an FPS entry, once the greeting has drained.
        Sleep(std::chrono::milliseconds(100));
        g_entry.Clear();
        if (!g_entry.Wait(std::chrono::milliseconds(3000))) {
            state.SkipWithError("no FPS from the emulator");
            return;
        }
        const long worker = g_workerTid.load();
        const long workerStart = bench::ThreadVoluntarySwitches(worker);
        const uint64_t entriesStart = g_entries.load();
        Window window;
        Sleep(IdleWindow());
        window.Report(state, g_entries.load() - entriesStart, bench::ThreadVoluntarySwitches(worker) - workerStart);
    }
}

// The floor: a timer thread writes one entry a second on a Unix socket, a
// reader thread hands it on by condition variable, a consumer counts it.
void IdleFloor(benchmark::State& state)
{
    // Last of the figures: the session ends first, so that no FPS of the
    // emulator falls into the floor's window.
    Olun_Release();
    std::atomic<uint64_t> entries{0};
    bench::FloorStatusQueue handoff([](const Olun_WChar*, const Olun_WChar*) {}, false);
    bench::FloorSocket socket([&] {
        handoff.Post(u"2005", u"72");
        entries.fetch_add(1);
    });
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    const std::vector<uint8_t> frame(40, 0x20);
    std::thread timer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        auto next = std::chrono::steady_clock::now();
        while (!changed.wait_until(lock, next += std::chrono::seconds(1), [&] { return stop; })) socket.Write(frame);
    });
    for (auto _ : state) {
        Window window;
        Sleep(IdleWindow());
        window.Report(state, entries.load(), -1);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_one();
    timer.join();
}

// --- 8. Olun_Release of a connected session -----------------------------------

void ReleaseSdk(benchmark::State& state)
{
    for (auto _ : state) {
        const int64_t start = bench::NowNs();
        Olun_Release();
        state.SetIterationTime(static_cast<double>(bench::NowNs() - start) / 1e9);
        // The next session's start, its 1000 ms pause included, is not counted.
        if (!OpenSession()) {
            state.SkipWithError("the session did not connect again");
            return;
        }
    }
}

// The floor of ending two links: two reader threads blocked on connected
// sockets are interrupted and joined.
void ReleaseFloor(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        struct Link {
            int fds[2] = {-1, -1};
            std::thread reader;
        } links[2];
        for (auto& l : links) {
            socketpair(AF_UNIX, SOCK_STREAM, 0, l.fds);
            l.reader = std::thread([fd = l.fds[0]] {
                char b[64];
                while (read(fd, b, sizeof b) > 0) {
                }
            });
        }
        Sleep(std::chrono::milliseconds(20));  // the readers are blocked by now
        state.ResumeTiming();
        for (auto& l : links) {
            shutdown(l.fds[0], SHUT_RDWR);
            l.reader.join();
            close(l.fds[0]);
            close(l.fds[1]);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ParseSmoke(&argc, argv);
    benchmark::Initialize(&argc, argv);
    EmulatorProcess emulator;
    if (!emulator.ready()) {
        fprintf(stderr, "the emulator did not start\n");
        return 1;
    }
    g_emulator = &emulator;
    if (!OpenSession()) {
        fprintf(stderr, "the session did not connect\n");
        return 1;
    }
    const int64_t releases = bench::Size(5, 1);
    benchmark::RegisterBenchmark("idle/sdk", IdleSdk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("release/sdk", ReleaseSdk)
        ->Iterations(releases)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("release/floor", ReleaseFloor)
        ->Iterations(releases)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("idle/floor", IdleFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    Olun_Release();
    benchmark::Shutdown();
    return 0;
}
