// Loads and unloads the SDK many times in one process, the way a plug-in
// host does, and prints what the process holds before the first round,
// after it and after the last: threads, handles (Windows) or open file
// descriptors (POSIX), and memory (Windows: committed private memory; Linux:
// resident and mapped size). The first round loads what stays loaded for
// good (the runtime's own libraries, the loader's caches), so the rounds
// after it are the ones compared. Each round waits for its worker thread to
// have ended before the next begins.
//
//   olun_load_rounds [--rounds N] [--mode idle|line|inside|init] [--session]
//                    [--stack-kib N] [--check]
//
//   idle    load, unload
//   line    a log line delivered, then unload
//   inside  the log callback unloads the library itself
//   init    the log callback calls Olun_Init and Olun_Release (no server)
//           while the main thread unloads the library
//
//   --session    each round also calls Olun_Init and Olun_Release on the
//                program's main thread (no server: Init gives -2 after its
//                pause), before the rest of the round
//   --stack-kib  the process's default stack for new threads, set before
//                the first round (POSIX: pthread_setattr_default_np), as a
//                host with small thread stacks does. Windows takes it from
//                the program's image instead (olun_load_rounds_small_stack
//                is linked with a 256 KiB reserve); there every callback
//                also checks that its thread has the stack the library
//                promises, max(the program's reserve, 1 MiB)
//
// With --check it fails (exit code 1) unless threads and handles came back
// to where they were after the first round; memory is printed, never
// checked. (On Linux a worker that ended inside the callback is seen to end
// when its TLS destructors run, a moment before the system has removed the
// thread: the last round's may still be counted. ThreadSanitizer's own
// thread starts with the process's first thread, so it is counted from
// round 1 on.)
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <pthread.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Olun_PC_SDK.h"
#include "process_probe.h"

namespace {

using namespace olun::testing;

using SetCallbacks = void(OLUN_CALL*)(StatusCallback, void*, LogCallback);
using NoArgs = int32_t(OLUN_CALL*)();
using Parameters = int32_t(OLUN_CALL*)(int32_t, const Olun_WChar*);

constexpr auto kGenerous = std::chrono::seconds(60);

// What a round's callback tells the round: it ran (on the worker, whose
// identity it notes), the thread that posted is out of the library, and, in
// "inside" and "init", that it came back from what it does while the
// library is unloaded. On Windows the flags are
// event objects made once, so that the program's own waits add no handles
// from round to round.
struct Round {
    enum Flag { kDelivered, kPosted, kCallbackDone, kWorkerEnded, kFlags };

#if defined(_WIN32)
    HANDLE events[kFlags];
    HMODULE library = nullptr;
    std::vector<HANDLE> workers;  // each thread that delivered this round
    std::vector<DWORD> workerIds;

    Round()
    {
        for (HANDLE& event : events) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void Set(Flag flag) { SetEvent(events[flag]); }
    bool IsSet(Flag flag) { return WaitForSingleObject(events[flag], 0) == WAIT_OBJECT_0; }
    bool WaitFor(Flag flag) { return WaitForSingleObject(events[flag], 60000) == WAIT_OBJECT_0; }
    void Clear(Flag flag) { ResetEvent(events[flag]); }
    void Reset()
    {
        for (HANDLE event : events) ResetEvent(event);
    }
#else
    std::mutex mutex;
    std::condition_variable changed;
    bool flags[kFlags] = {};
    void* library = nullptr;

    void Set(Flag flag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        flags[flag] = true;
        changed.notify_all();
    }
    bool IsSet(Flag flag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return flags[flag];
    }
    bool WaitFor(Flag flag)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kGenerous, [this, flag] { return flags[flag]; });
    }
    void Clear(Flag flag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        flags[flag] = false;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (bool& flag : flags) flag = false;
    }
#endif
};
Round& g_round = *new Round;

#if defined(_WIN32)

using Library = HMODULE;

Library Load(const std::wstring& path) { return LoadLibraryW(path.c_str()); }
void Unload(Library library) { FreeLibrary(library); }
void* Symbol(Library library, const char* name)
{
    return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

std::wstring SdkPath()
{
    wchar_t self[MAX_PATH];
    const std::wstring path(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"Olun_PC_SDK.dll";
}

long Threads() { return ThreadCount(); }

// Counted one by one: Wine answers GetProcessHandleCount with 0.
long Handles()
{
    long count = 0;
    DWORD flags = 0;
    for (uintptr_t value = 4; value < (1u << 16); value += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

double MemoryMiB()
{
    double committed = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            committed += static_cast<double>(region.RegionSize);
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return committed / (1024.0 * 1024.0);
}

const char kMemoryName[] = "committed private";

// Windows takes a new thread's stack from the program's image.
bool SetDefaultThreadStack(size_t) { return false; }

// The stack the library gives its worker: the program's own reserve, and
// at least 1 MiB.
ULONG_PTR PromisedStackBytes()
{
    const auto* base = reinterpret_cast<const char*>(GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    return std::max<ULONG_PTR>(nt->OptionalHeader.SizeOfStackReserve, ULONG_PTR{1} << 20);
}

bool g_smallStack = false;  // a callback found less than PromisedStackBytes

// The lock of the workers' list: a slim lock, which unlike a mutex of the
// threading runtime makes no event object the first time two threads meet
// on it, so that a round's timing cannot add a handle.
SRWLOCK g_noted = SRWLOCK_INIT;
struct NotedLock {
    NotedLock() { AcquireSRWLockExclusive(&g_noted); }
    ~NotedLock() { ReleaseSRWLockExclusive(&g_noted); }
    NotedLock(const NotedLock&) = delete;
    NotedLock& operator=(const NotedLock&) = delete;
};

// Each worker once: a handle to wait for its end on, and its stack.
void NoteWorker()
{
    const DWORD id = GetCurrentThreadId();
    NotedLock lock;
    if (std::find(g_round.workerIds.begin(), g_round.workerIds.end(), id) != g_round.workerIds.end()) return;
    g_round.workerIds.push_back(id);
    g_round.workers.push_back(OpenThread(SYNCHRONIZE, FALSE, id));
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    if (high - low >= PromisedStackBytes()) return;
    fprintf(stderr, "olun_load_rounds: a callback's thread has a stack of %llu KiB, less than %llu KiB\n",
            static_cast<unsigned long long>((high - low) / 1024),
            static_cast<unsigned long long>(PromisedStackBytes() / 1024));
    g_smallStack = true;
}

// Loading starts no thread: a worker runs only once there is something to
// deliver.
bool NoThreadStarted(const std::vector<DWORD>& before) { return ThreadIds() == before; }

// Waited for outside the lock, which a callback still running takes.
bool WaitForWorkerEnd()
{
    std::vector<HANDLE> workers;
    {
        NotedLock lock;
        workers.swap(g_round.workers);
        g_round.workerIds.clear();
    }
    bool ended = !g_smallStack;
    for (HANDLE worker : workers) {
        ended = WaitForSingleObject(worker, 60000) == WAIT_OBJECT_0 && ended;
        CloseHandle(worker);
    }
    return ended;
}

#else

using Library = void*;

Library Load(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void Unload(Library library) { dlclose(library); }
void* Symbol(Library library, const char* name) { return dlsym(library, name); }

std::string SdkPath() { return OLUN_SDK_LIBRARY_PATH; }

long Threads() { return ThreadCount(); }
long Handles() { return OpenFdCount(); }
double StatusMiB(const char* field) { return static_cast<double>(StatusKiB(field)) / 1024.0; }
double MemoryMiB() { return StatusMiB("VmRSS:"); }

const char kMemoryName[] = "resident";

bool SetDefaultThreadStack(size_t bytes)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const bool set = pthread_attr_setstacksize(&attributes, bytes) == 0 && pthread_setattr_default_np(&attributes) == 0;
    pthread_attr_destroy(&attributes);
    return set;
}

// A thread_local of this program, touched by the callback: its destructor
// runs when the worker's thread ends. Counts the workers still running.
int g_workersRunning = 0;

struct WorkerEndProbe {
    bool armed = false;
    ~WorkerEndProbe()
    {
        if (!armed) return;
        std::lock_guard<std::mutex> lock(g_round.mutex);
        if (--g_workersRunning == 0) g_round.flags[Round::kWorkerEnded] = true;
        g_round.changed.notify_all();
    }
};
thread_local WorkerEndProbe t_probe;

void NoteWorker()
{
    if (t_probe.armed) return;
    t_probe.armed = true;
    std::lock_guard<std::mutex> lock(g_round.mutex);
    ++g_workersRunning;
}
bool NoThreadStarted(const std::vector<int>&) { return true; }

// The worker holds the library while it runs and ends on its own, after
// the unload: its TLS destructors run once it has let the library go.
bool WaitForWorkerEnd()
{
    std::unique_lock<std::mutex> lock(g_round.mutex);
    return g_round.changed.wait_for(lock, kGenerous, [] { return g_workersRunning == 0; });
}

std::vector<int> ThreadIds() { return {}; }

#endif

// Whether `line` is the one a round posts (Post), not one of Olun_Init's.
bool IsPostedLine(const Olun_WChar* line)
{
    static const char kPrefix[] = "Olun_SetDeviceParameter()";
    for (size_t i = 0; kPrefix[i] != 0; ++i) {
        if (line[i] != static_cast<Olun_WChar>(kPrefix[i])) return false;
    }
    return true;
}

void OLUN_CALL SeeLine(const Olun_WChar* line)
{
    NoteWorker();
    if (IsPostedLine(line)) g_round.Set(Round::kDelivered);
}

// Like any unload, it waits until no other thread is inside the library:
// here the one that posted the line.
void OLUN_CALL UnloadInside(const Olun_WChar*)
{
    NoteWorker();
    g_round.Set(Round::kDelivered);
    if (g_round.IsSet(Round::kCallbackDone) || !g_round.WaitFor(Round::kPosted)) return;
    Unload(g_round.library);
    g_round.Set(Round::kCallbackDone);
}

NoArgs g_init = nullptr;
NoArgs g_release = nullptr;

// The loader's lock is what an unload holds: Olun_Init takes it to load the
// pipe client (and on Windows the server-management library).
void OLUN_CALL InitDuringUnload(const Olun_WChar* line)
{
    NoteWorker();
    if (!IsPostedLine(line) || g_round.IsSet(Round::kDelivered)) return;
    g_round.Set(Round::kDelivered);
    if (!g_round.WaitFor(Round::kPosted)) return;
    g_init();
    g_release();
    g_round.Set(Round::kCallbackDone);
}

struct Figures {
    long threads;
    long handles;
    double memory;
#if !defined(_WIN32)
    double mapped;
#endif
};

Figures Take()
{
#if defined(_WIN32)
    return {Threads(), Handles(), MemoryMiB()};
#else
    return {Threads(), Handles(), MemoryMiB(), StatusMiB("VmSize:")};
#endif
}

// One round; false when it did not go through.
bool RunRound(const std::string& mode, bool session)
{
    g_round.Reset();
    const auto before = ThreadIds();
    g_round.library = Load(SdkPath());
    if (g_round.library == nullptr) return false;
    const auto set = reinterpret_cast<SetCallbacks>(Symbol(g_round.library, "Olun_SetCallbackFunction"));
    // A line the library posts with or without a session: a device type it
    // does not know.
    const auto setParameters = reinterpret_cast<Parameters>(Symbol(g_round.library, "Olun_QuorSetParameters"));
    const auto post = [setParameters] { setParameters(7, OLUN_TEXT("a=1")); };
    if (session) {
        // The calls an application makes on its main thread, which lives on
        // after the library: whatever they leave on that thread stays. The
        // session's worker delivers the line, so that it is noted: after
        // Olun_Release it would deliver nothing more.
        set(nullptr, nullptr, &SeeLine);
        reinterpret_cast<NoArgs>(Symbol(g_round.library, "Olun_Init"))();
        post();
        const bool delivered = g_round.WaitFor(Round::kDelivered);
        reinterpret_cast<NoArgs>(Symbol(g_round.library, "Olun_Release"))();
        if (!delivered) return false;
        g_round.Clear(Round::kDelivered);
    }
    if (mode == "idle") {
        if (!session && !NoThreadStarted(before)) return false;
        Unload(g_round.library);
    } else if (mode == "line") {
        set(nullptr, nullptr, &SeeLine);
        post();
        if (!g_round.WaitFor(Round::kDelivered)) return false;
        Unload(g_round.library);
    } else if (mode == "inside") {
        set(nullptr, nullptr, &UnloadInside);
        post();
        g_round.Set(Round::kPosted);
        if (!g_round.WaitFor(Round::kCallbackDone)) return false;
    } else {
        g_init = reinterpret_cast<NoArgs>(Symbol(g_round.library, "Olun_Init"));
        g_release = reinterpret_cast<NoArgs>(Symbol(g_round.library, "Olun_Release"));
        set(nullptr, nullptr, &InitDuringUnload);
        post();
        if (!g_round.WaitFor(Round::kDelivered)) return false;
        g_round.Set(Round::kPosted);
        Unload(g_round.library);
        if (!g_round.WaitFor(Round::kCallbackDone)) return false;
    }
    return WaitForWorkerEnd();
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 200;
    std::string mode = "line";
    bool check = false;
    bool session = false;
    long stackKib = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (argument == "--mode" && i + 1 < argc) {
            mode = argv[++i];
        } else if (argument == "--check") {
            check = true;
        } else if (argument == "--session") {
            session = true;
        } else if (argument == "--stack-kib" && i + 1 < argc) {
            stackKib = atol(argv[++i]);
        } else {
            fprintf(stderr,
                    "usage: olun_load_rounds [--rounds N] [--mode idle|line|inside|init] [--session] "
                    "[--stack-kib N] [--check]\n");
            return 2;
        }
    }
    if (mode != "idle" && mode != "line" && mode != "inside" && mode != "init") {
        fprintf(stderr, "olun_load_rounds: unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (stackKib > 0 && !SetDefaultThreadStack(static_cast<size_t>(stackKib) * 1024)) {
        fprintf(stderr, "olun_load_rounds: cannot set the default thread stack to %ld KiB\n", stackKib);
        return 2;
    }
    const Figures before = Take();
    if (!RunRound(mode, session)) {
        fprintf(stderr, "olun_load_rounds: round 1 failed\n");
        return 1;
    }
    const Figures first = Take();
    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; round < rounds; ++round) {
        if (!RunRound(mode, session)) {
            fprintf(stderr, "olun_load_rounds: round %d failed\n", round + 1);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Figures last = Take();
#if defined(_WIN32)
    const char* handles = "handles";
#else
    const char* handles = "descriptors";
#endif
    printf("%s, %d rounds (%.2f ms a round), before / after round 1 / after round %d:\n", mode.c_str(), rounds,
           rounds > 1 ? seconds * 1000.0 / (rounds - 1) : 0.0, rounds);
    printf("  threads %ld / %ld / %ld, %s %ld / %ld / %ld\n", before.threads, first.threads, last.threads, handles,
           before.handles, first.handles, last.handles);
    printf("  %s memory %.1f / %.1f / %.1f MiB\n", kMemoryName, before.memory, first.memory, last.memory);
#if !defined(_WIN32)
    printf("  mapped %.1f / %.1f / %.1f MiB\n", before.mapped, first.mapped, last.mapped);
#endif
#if defined(_WIN32)
    const long stillEnding = 0;
#else
    const long stillEnding = mode != "idle" ? 1 : 0;
#endif
    if (check &&
        (last.threads > std::max(first.threads, before.threads) + stillEnding || last.handles != first.handles)) {
        fprintf(stderr, "olun_load_rounds: threads or handles did not come back\n");
        return 1;
    }
    return 0;
}
