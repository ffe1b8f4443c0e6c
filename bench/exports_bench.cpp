// Through the exports of the shipped library, loaded as an application loads
// it (dlopen of the built file), in one process and in two phases: before,
// and after, a round in which a callback closes the session and unloads the
// library from inside the call; the program then waits for the worker's
// thread to end, checks that the library is gone and loads it again. In
// each phase:
//
//   exports/PHASE/none/T     log lines from T threads without a session:
//                            each Olun_EnableAntiRecoilMode() before
//                            Olun_Init posts its refusal line;
//   exports/PHASE/session/T  log lines from T threads with a session open
//                            against the emulator: each
//                            Olun_QuorSetParameters() for a device type that
//                            does not exist posts its formatted line;
//   status/exports/PHASE     a status entry, from the host's OnStatus on the
//                            program's thread to the application's status
//                            callback on the worker, with the session open.
//
// Each beside its baselines, in turns with them and to the same callback:
// the lines through the plain queue and the lock-free queue, the entry
// through a bare condition-variable handoff. `exports/unload-inside` is the round
// between the phases.
//
// The session's status viewer is the stand-in's, relayed by this program:
// the program exports a CreateStatusViewer of its own, which the library's
// reference binds to (a program's symbols come first in the search), makes
// the stand-in's viewer and passes every call on to it. So the session runs
// as it does for any application, and the program holds the host the
// library registered, whose OnStatus it calls as the viewer's I/O thread
// does.
#include <dlfcn.h>
#include <time.h>

#include <new>
#include <string>

#include "api/format.h"
#include "common.h"
#include "emulator_process.h"
#include "vendor/TambServerManageAPI.h"

namespace {

using bench::NowNs;
using olun::testing::EmulatorProcess;

// --- the library, loaded as an application loads it --------------------------

// The exports, read by every posting call, on a cache line of their own (see
// Counts below).
struct alignas(64) Exports {
    void(OLUN_CALL* setCallbacks)(StatusCallback, void*, LogCallback) = nullptr;
    int32_t(OLUN_CALL* init)() = nullptr;
    int32_t(OLUN_CALL* release)() = nullptr;
    int32_t(OLUN_CALL* enableAntiRecoil)() = nullptr;
    int32_t(OLUN_CALL* setParameters)(int32_t, const Olun_WChar*) = nullptr;
};
Exports g_sdk;
void* g_library = nullptr;

template <typename Fn>
bool Find(const char* name, Fn* out)
{
    *out = reinterpret_cast<Fn>(dlsym(g_library, name));
    return *out != nullptr;
}

bool Load()
{
    g_library = dlopen(OLUN_SDK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (g_library != nullptr && Find("Olun_SetCallbackFunction", &g_sdk.setCallbacks) &&
        Find("Olun_Init", &g_sdk.init) && Find("Olun_Release", &g_sdk.release) &&
        Find("Olun_EnableAntiRecoilMode", &g_sdk.enableAntiRecoil) &&
        Find("Olun_QuorSetParameters", &g_sdk.setParameters))
        return true;
    const char* why = dlerror();
    fprintf(stderr, "olun_bench_exports: cannot use %s: %s\n", OLUN_SDK_LIBRARY_PATH, why != nullptr ? why : "");
    if (g_library != nullptr) dlclose(g_library);
    g_library = nullptr;
    return false;
}

// --- the status viewer, relayed ----------------------------------------------

// The host the library registered with the viewer of the open session; null
// while there is none.
std::atomic<CTambStatusViewerHost*> g_host{nullptr};

class RelayViewer final : public CTambStatusViewer {
public:
    explicit RelayViewer(CTambStatusViewer* inner) : inner_(inner) {}

    void* DeletingDestructor(uint32_t flags) override
    {
        g_host.store(nullptr);
        DestroyVendorObject(inner_);
        return EndVendorObject(this, flags);
    }
    int32_t SetHost(CTambStatusViewerHost* host) override
    {
        g_host.store(host);
        return inner_->SetHost(host);
    }
    int32_t IsConnected() override { return inner_->IsConnected(); }
    int32_t SendCommandBool(const Olun_WChar* name, bool value, int32_t flag) override
    {
        return inner_->SendCommandBool(name, value, flag);
    }
    int32_t SendCommandInt(const Olun_WChar* name, int32_t value, int32_t flag) override
    {
        return inner_->SendCommandInt(name, value, flag);
    }
    int32_t SendCommandText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag) override
    {
        return inner_->SendCommandText(name, text, flag);
    }

private:
    CTambStatusViewer* inner_;
};

}  // namespace

// The factory the library calls from Olun_Init. The stand-in is loaded
// already, as the library's dependency: its own factory is looked up there,
// and the reference that look-up took is given back at once.
extern "C" CTambStatusViewer* CreateStatusViewer()
{
    void* standIn = dlopen(OLUN_SERVER_MANAGE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (standIn == nullptr) return nullptr;
    const auto create = reinterpret_cast<CTambStatusViewer* (*)()>(dlsym(standIn, "CreateStatusViewer"));
    dlclose(standIn);
    CTambStatusViewer* inner = create != nullptr ? create() : nullptr;
    if (inner == nullptr) return nullptr;
    auto* relay = new (std::nothrow) RelayViewer(inner);
    if (relay == nullptr) DestroyVendorObject(inner);
    return relay;
}

namespace {

// --- the application's callbacks ---------------------------------------------

// The line each refused call posts, as the library words it: without a
// session, Olun_EnableAntiRecoilMode's; with one or without, that of
// Olun_QuorSetParameters for kNoDevice, formatted on the calling thread.
const Olun_WChar kFailLine[] = u"Olun_EnableAntiRecoilMode() Fail due to Olun_Init() is not OK.";
const Olun_WChar kNoDeviceFormat[] = u"Olun_SetDeviceParameter() not define device type for nDeviceType:%d.\n";
constexpr int32_t kNoDevice = 3;
const Olun_WChar kParameters[] = u"a=1";

// The library's notice of lost lines: this beginning, the count, then the rest.
constexpr size_t kDroppedPrefixLength = std::u16string_view(u"[Olun_PC_SDK] ").size();

// One consumer delivers at a time (a round ends only when every line of it
// is accounted for), so the counts have one writer. On a cache line of their
// own: sharing one with the exports, the callers would wait for the
// worker's writes on every call.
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

// The application's log callback: counts the lines the program posted (the
// only ones that begin with 'O'), and reads the count out of a notice of
// lost lines (the only line that begins with "[O"). The session's own lines
// ("[TambPipeClient] ...") are not counted.
void OLUN_CALL CountLine(const Olun_WChar* line)
{
    if (line[0] == u'[' && line[1] == u'O') {
        uint64_t n = 0;
        for (const Olun_WChar* at = line + kDroppedPrefixLength; *at >= u'0' && *at <= u'9'; ++at)
            n = n * 10 + static_cast<uint64_t>(*at - u'0');
        const uint64_t dropped = g_count.dropped.load(std::memory_order_relaxed) + n;
        g_count.dropped.store(dropped, std::memory_order_relaxed);
        Account(g_count.delivered.load(std::memory_order_relaxed), dropped);
        return;
    }
    if (line[0] != u'O') return;
    const uint64_t delivered = g_count.delivered.load(std::memory_order_relaxed) + 1;
    g_count.delivered.store(delivered, std::memory_order_relaxed);
    Account(delivered, g_count.dropped.load(std::memory_order_relaxed));
}

// The entry of the latency figures: "FPS" with a value no server sends, so
// that the session's own entries never end a sample.
const Olun_WChar kMarkValue[] = u"999";
std::atomic<int64_t> g_markAt{0};
bench::Flag g_markSeen;

void OLUN_CALL NoteMark(const Olun_WChar* code, const Olun_WChar* value)
{
    if (!bench::SameText(code, u"2005") || !bench::SameText(value, kMarkValue)) return;
    g_markAt.store(NowNs(), std::memory_order_relaxed);
    g_markSeen.Signal();
}

void RegisterCallbacks() { g_sdk.setCallbacks(&NoteMark, nullptr, &CountLine); }

// --- the session ------------------------------------------------------------

EmulatorProcess* g_emulator = nullptr;
bool g_session = false;

// Opens a session and waits until the emulator has greeted both links.
bool OpenSession()
{
    const size_t from = g_emulator->LineCount();
    RegisterCallbacks();
    const bool connected = g_sdk.init() == 0 &&
                           g_emulator->WaitForLine("\"channel\":\"status\",\"event\":\"connected\"",
                                                   EmulatorProcess::kDefaultTimeout, from) &&
                           g_emulator->WaitForLine("\"channel\":\"pipe\",\"event\":\"connected\"",
                                                   EmulatorProcess::kDefaultTimeout, from) &&
                           g_host.load() != nullptr;
    if (!connected) {
        g_sdk.release();
        RegisterCallbacks();
        return false;
    }
    g_session = true;
    return true;
}

// Olun_Release forgets the callbacks: they are registered again.
void CloseSession()
{
    g_sdk.release();
    RegisterCallbacks();
    g_session = false;
}

// --- the unload from inside a callback ----------------------------------------

// A thread_local of this program, touched by the callback that unloads: its
// destructor runs as the worker's thread ends, after the worker has given
// back its reference on the library. It reads the clock into a local of its
// own frame: it runs where the thread's last frames were left without
// returning, and an AddressSanitizer build takes their stale marks for an
// overflow of a local in an uninstrumented frame (the standard library's
// clock).
bench::Flag g_workerEnded;
std::atomic<int64_t> g_workerEndedAt{0};

struct WorkerEndProbe {
    bool armed = false;
    ~WorkerEndProbe()
    {
        if (!armed) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);  // steady_clock's, as NowNs reads it
        g_workerEndedAt.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
        g_workerEnded.Signal();
    }
};
thread_local WorkerEndProbe t_probe;

bench::Flag g_posted;
bench::Flag g_unloaded;
std::atomic<int64_t> g_unloadedAt{0};
std::atomic<bool> g_unloadDue{false};

// The log callback of the unload round: at the program's line it closes the
// session and gives back the program's reference on the library, which
// leaves the worker's as the last. Like any unload, it first waits until no
// other thread is inside the library: here the one that posted the line.
void OLUN_CALL ReleaseAndUnload(const Olun_WChar* line)
{
    if (line[0] != u'O' || !g_unloadDue.exchange(false)) return;
    t_probe.armed = true;
    if (!g_posted.Wait()) return;
    g_sdk.release();
    dlclose(g_library);
    g_unloadedAt.store(NowNs());
    g_unloaded.Signal();
}

enum class Phase { kBefore, kAfter };
const char* Name(Phase phase) { return phase == Phase::kBefore ? "before" : "after"; }

bool g_unloadTried = false;

// The round between the phases, once: a session is open (opened here if
// none is), the callback releases and unloads, the worker's thread ends,
// the library is gone, and it is loaded again. False, with the reason, when
// any step did not happen; the library is then left as it is.
bool UnloadRound(double* workerEndMs, std::string* why)
{
    g_unloadTried = true;
    if (!g_session && !OpenSession()) {
        *why = "the session did not connect";
        return false;
    }
    g_posted.Clear();
    g_unloaded.Clear();
    g_workerEnded.Clear();
    g_unloadDue.store(true);
    g_sdk.setCallbacks(&NoteMark, nullptr, &ReleaseAndUnload);
    g_sdk.setParameters(kNoDevice, kParameters);
    g_posted.Signal();
    if (!g_unloaded.Wait()) {
        *why = "the callback did not unload the library";
        return false;
    }
    g_session = false;
    g_library = nullptr;
    if (!g_workerEnded.Wait()) {
        *why = "the worker's thread did not end";
        return false;
    }
    *workerEndMs = static_cast<double>(g_workerEndedAt.load() - g_unloadedAt.load()) / 1e6;
    if (void* still = dlopen(OLUN_SDK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        *why = "the library stayed loaded";
        return false;
    }
    if (!Load()) {
        *why = "the library did not load again";
        return false;
    }
    RegisterCallbacks();
    return true;
}

// Brings the process to `phase`, with a session open or not; false, with
// the reason, when it cannot.
bool Reach(Phase phase, bool session, std::string* why)
{
    if (phase == Phase::kAfter && !g_unloadTried) {
        double ms = 0;
        if (!UnloadRound(&ms, why)) return false;
    }
    if (g_library == nullptr) {
        *why = "the unload round failed: no library";
        return false;
    }
    if (session && !g_session && !OpenSession()) {
        *why = "the session did not connect";
        return false;
    }
    if (!session && g_session) CloseSession();
    return true;
}

void UnloadInside(benchmark::State& state)
{
    for (auto _ : state) {
        std::string why;
        double ms = 0;
        if (g_unloadTried) {
            state.SkipWithError("the library was unloaded from inside a callback already");
            break;
        }
        if (!UnloadRound(&ms, &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        state.counters["worker_end_ms"] = ms;
    }
}

// --- log lines ----------------------------------------------------------------

// `perThread` calls of `post` on each of `threads` threads, timed from the
// start until the callback has accounted for every line.
template <typename MakePostFn>
bench::LogRound PostRound(int threads, int64_t perThread, MakePostFn makePost)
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
    bench::LogRound round;
    if (!g_roundDone.Wait()) return round;
    round.seconds = static_cast<double>(NowNs() - start) / 1e9;
    round.delivered = g_count.delivered.load();
    round.dropped = g_count.dropped.load();
    return round;
}

// What the baselines post: the SDK's line, formatted on the posting thread
// by the SDK's own routine where the SDK formats it.
template <typename PostTextFn>
void PostBaselineLine(bool formatted, PostTextFn post)
{
    if (!formatted) {
        post(kFailLine);
        return;
    }
    Olun_WChar line[olun::kLogLineCapacity];
    olun::FormatMessageText(line, olun::kLogLineCapacity, kNoDeviceFormat, kNoDevice);
    post(line);
}

// The log lines of the exports beside the plain queue and the ceiling
// (bench::PairedLogRounds).
void ExportLines(benchmark::State& state, Phase phase, bool session)
{
    std::string why;
    if (!Reach(phase, session, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    const int64_t perThread = bench::Size(200000, 2000) / threads;
    bench::FloorLogQueue floor(&CountLine);
    bench::CeilingLogQueue ceiling(&CountLine);

    auto sdkRound = [&] {
        if (session)
            return PostRound(threads, perThread, [] { return [] { g_sdk.setParameters(kNoDevice, kParameters); }; });
        return PostRound(threads, perThread, [] { return [] { g_sdk.enableAntiRecoil(); }; });
    };
    auto floorRound = [&] {
        return PostRound(threads, perThread, [&] {
            return [&] { PostBaselineLine(session, [&](const Olun_WChar* line) { floor.Post(line); }); };
        });
    };
    auto ceilingRound = [&] {
        return PostRound(threads, perThread, [&] {
            return [&, poster = bench::CeilingLogQueue::Poster(ceiling)]() mutable {
                PostBaselineLine(session, [&](const Olun_WChar* line) { poster.Post(line); });
            };
        });
    };

    bench::PairedLogRounds(state, static_cast<uint64_t>(perThread * threads), sdkRound, floorRound, ceilingRound);
}

// --- a status entry -----------------------------------------------------------

// Blocks of samples of the SDK and of the handoff in turns, the first of
// each iteration alternating, so that both meet the same states of the
// machine and each starts a block as often as the other.
void StatusLatency(benchmark::State& state, Phase phase)
{
    std::string why;
    if (!Reach(phase, true, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    CTambStatusViewerHost* const host = g_host.load();
    bench::FloorStatusQueue floor(&NoteMark, false);
    const int64_t block = bench::Size(100, 5);
    bench::Samples sdk, base;
    sdk.Reserve(static_cast<size_t>(state.max_iterations * block));
    base.Reserve(static_cast<size_t>(state.max_iterations * block));
    auto take = [&](auto post, bench::Samples& into) {
        for (int64_t i = 0; i < block; ++i) {
            const int64_t start = NowNs();
            post();
            if (!g_markSeen.Wait()) return false;
            into.Add(g_markAt.load() - start);
        }
        return true;
    };
    auto sdkBlock = [&] { return take([&] { host->OnStatus(u"FPS", kMarkValue); }, sdk); };
    auto floorBlock = [&] { return take([&] { floor.Post(u"2005", kMarkValue); }, base); };
    int round = 0;
    for (auto _ : state) {
        const bool sdkFirst = round++ % 2 == 0;
        if (!(sdkFirst ? sdkBlock() && floorBlock() : floorBlock() && sdkBlock())) {
            state.SkipWithError("status entry not delivered");
            break;
        }
    }
    sdk.Report(state, "sdk_");
    base.Report(state, "floor_");
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ParseSmoke(&argc, argv);
    benchmark::Initialize(&argc, argv);
    // Quiet: no FPS or Battery reports, only the greeting.
    EmulatorProcess emulator({"--no-periodic"});
    if (!emulator.ready()) {
        fprintf(stderr, "olun_bench_exports: the emulator did not start\n");
        return 1;
    }
    g_emulator = &emulator;
    if (!Load()) return 1;
    RegisterCallbacks();

    // In this order: Google Benchmark runs them as registered. Each log
    // figure is its own paired comparison (see ExportLines): repeating the
    // whole benchmark would add nothing.
    for (Phase phase : {Phase::kBefore, Phase::kAfter}) {
        if (phase == Phase::kAfter)
            benchmark::RegisterBenchmark("exports/unload-inside", UnloadInside)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        for (bool session : {false, true}) {
            const std::string name = std::string("exports/") + Name(phase) + (session ? "/session" : "/none");
            for (int threads : {1, 2, 4, 8})
                benchmark::RegisterBenchmark(name.c_str(), ExportLines, phase, session)
                    ->Arg(threads)
                    ->Iterations(bench::Size(15, 2))
                    ->Repetitions(1)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((std::string("status/exports/") + Name(phase)).c_str(), StatusLatency, phase)
            ->Iterations(bench::Size(200, 4))
            ->Repetitions(1)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Ended as an application ends: the session closed, the callbacks
    // forgotten, the library unloaded.
    if (g_library != nullptr) {
        if (g_session) CloseSession();
        g_sdk.setCallbacks(nullptr, nullptr, nullptr);
        dlclose(g_library);
    }
    return 0;
}
