// Loads and unloads Olun_PC_SDK.dll the way a Windows application does and
// watches the worker thread: it runs from LoadLibrary on, it is gone after
// FreeLibrary, having ended on its own, a worker stuck in a callback does not
// hold FreeLibrary or the process up, a callback may call commands while the
// library is unloaded and may unload it itself, and a process that exits
// with the library loaded exits.
//
// The same program is its own helper: run with "--exit-helper CASE" it loads
// the library, sets the case up and leaves main with the library loaded;
// with "--unload-helper CASE" it unloads the library from inside a callback
// and gives the outcome as its exit code.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "emulator_process.h"
#include "process_probe.h"

namespace {

constexpr DWORD kGenerousMs = 20000;

std::wstring OwnDirectory()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring text(path, length);
    return text.substr(0, text.find_last_of(L"\\/") + 1);
}

std::wstring LibraryPath() { return OwnDirectory() + L"Olun_PC_SDK.dll"; }

using SetCallbacks = void(OLUN_CALL*)(StatusCallback, void*, LogCallback);
using NoArgs = int32_t(OLUN_CALL*)();
using Parameters = int32_t(OLUN_CALL*)(int32_t, const Olun_WChar*);
using ReadValue = int32_t(OLUN_CALL*)(const Olun_WChar*, int32_t*);

struct Library {
    HMODULE handle = LoadLibraryW(LibraryPath().c_str());

    template <typename F>
    F Get(const char* name)
    {
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(handle, name)));
    }
    // Registers `log` and makes the library post a line to it: a command
    // refused for want of a session.
    void PostALine(LogCallback log)
    {
        Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, log);
        Get<NoArgs>("Olun_EnablePassthrough")();
    }
    void Free()
    {
        if (handle != nullptr) FreeLibrary(handle);
        handle = nullptr;
    }
    ~Library() { Free(); }
};

// What the log callback saw: the worker's thread, opened from inside the
// callback so that the handle names that very thread.
struct Worker {
    HANDLE thread = nullptr;
    DWORD id = 0;
    HANDLE seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool hold = false;

    void Reset(bool holdIt)
    {
        if (thread != nullptr) CloseHandle(thread);
        thread = nullptr;
        id = 0;
        hold = holdIt;
        ResetEvent(seen);
        ResetEvent(release);
    }
} g_worker;

void OLUN_CALL SeeWorker(const Olun_WChar*)
{
    if (g_worker.thread == nullptr) {
        g_worker.id = GetCurrentThreadId();
        g_worker.thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, g_worker.id);
        SetEvent(g_worker.seen);
    }
    // A kernel wait: a thread ended by force here leaves no lock of ours
    // behind.
    if (g_worker.hold) WaitForSingleObject(g_worker.release, INFINITE);
}

DWORD ExitCodeOf(HANDLE thread)
{
    DWORD code = STILL_ACTIVE;
    GetExitCodeThread(thread, &code);
    return code;
}

}  // namespace

TEST(LoadUnloadWin32, TheWorkerRunsFromLoadAndEndsAfterFreeLibrary)
{
    for (int round = 0; round < 3; ++round) {
        g_worker.Reset(false);
        Library library;
        ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
        EXPECT_EQ(library.Get<NoArgs>("Olun_Version")(), 20240829);
        library.PostALine(&SeeWorker);
        ASSERT_EQ(WaitForSingleObject(g_worker.seen, kGenerousMs), WAIT_OBJECT_0);
        ASSERT_NE(g_worker.thread, nullptr);
        EXPECT_NE(g_worker.id, GetCurrentThreadId()) << "callbacks run on the worker only";
        EXPECT_EQ(ExitCodeOf(g_worker.thread), static_cast<DWORD>(STILL_ACTIVE));

        library.Free();
        EXPECT_EQ(GetModuleHandleW(L"Olun_PC_SDK.dll"), nullptr) << "still mapped";
        // The worker finishes leaving once FreeLibrary has released the
        // loader lock; it ended on its own, with exit code 0.
        ASSERT_EQ(WaitForSingleObject(g_worker.thread, kGenerousMs), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCodeOf(g_worker.thread), 0u);
    }
}

TEST(LoadUnloadWin32, AWorkerStuckInACallbackIsEndedAndTheProcessGoesOn)
{
    g_worker.Reset(true);
    {
        Library library;
        ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
        library.PostALine(&SeeWorker);
        ASSERT_EQ(WaitForSingleObject(g_worker.seen, kGenerousMs), WAIT_OBJECT_0);
    }
    EXPECT_EQ(GetModuleHandleW(L"Olun_PC_SDK.dll"), nullptr);
    ASSERT_EQ(WaitForSingleObject(g_worker.thread, kGenerousMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(g_worker.thread), 1u) << "ended by force";
    SetEvent(g_worker.release);

    g_worker.Reset(false);
    Library again;
    ASSERT_NE(again.handle, nullptr);
    again.PostALine(&SeeWorker);
    EXPECT_EQ(WaitForSingleObject(g_worker.seen, kGenerousMs), WAIT_OBJECT_0);
}

// An open session keeps the library loaded: FreeLibrary without
// Olun_Release leaves it in the process with its session, a later
// LoadLibrary finds that same library, and Olun_Release through it lets the
// next FreeLibrary unload it.
TEST(LoadUnloadWin32, AnOpenSessionKeepsTheLibraryLoaded)
{
    olun::testing::EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    HMODULE first = nullptr;
    {
        Library library;
        ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
        first = library.handle;
        EXPECT_EQ(library.Get<NoArgs>("Olun_Init")(), 0);
        ASSERT_TRUE(emulator.Command("wait-client status"));
    }  // no Olun_Release
    EXPECT_EQ(GetModuleHandleW(L"Olun_PC_SDK.dll"), first);
    {
        Library again;
        EXPECT_EQ(again.handle, first);
        EXPECT_EQ(again.Get<NoArgs>("Olun_Release")(), 0);
    }
    EXPECT_EQ(GetModuleHandleW(L"Olun_PC_SDK.dll"), nullptr) << "still mapped";
}

namespace {

// The thread-detach notification the loader gives this program's TLS
// callback when a thread ends the way threads end (ExitThread or a return);
// a thread ended by TerminateThread gets none.
std::atomic<DWORD> g_watchedThread{0};
std::atomic<bool> g_watchedDetached{false};

void NTAPI WatchThreadDetach(void*, DWORD reason, void*)
{
    if (reason == DLL_THREAD_DETACH && GetCurrentThreadId() == g_watchedThread.load()) g_watchedDetached.store(true);
}

}  // namespace

extern "C" {
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK olunTestTlsCallback = &WatchThreadDetach;
}

namespace {

struct EndCase {
    const char* name;
    bool deliver;  // a line is delivered before the unload
};

class WorkerEnd : public ::testing::TestWithParam<EndCase> {};

std::string EndCaseName(const ::testing::TestParamInfo<EndCase>& param) { return param.param.name; }
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

// FreeLibrary ends the worker without force: it ends through ExitThread
// once the unload is over, with exit code 0, and the loader gives the
// thread-detach notifications of a thread that ends. Unloaded right after
// loading, the worker has not started yet (it cannot, while LoadLibrary
// holds the loader lock) and ends before its start routine; after a line it
// ends from its last wait.
TEST_P(WorkerEnd, TheWorkerEndsOnItsOwnAfterFreeLibrary)
{
    const std::vector<DWORD> before = olun::reliability::ThreadIds();
    g_worker.Reset(false);
    Library library;
    ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
    DWORD id = 0;
    if (GetParam().deliver) {
        library.PostALine(&SeeWorker);
        ASSERT_EQ(WaitForSingleObject(g_worker.seen, kGenerousMs), WAIT_OBJECT_0);
        id = g_worker.id;
    } else {
        std::vector<DWORD> started;
        const std::vector<DWORD> after = olun::reliability::ThreadIds();
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
        ASSERT_EQ(started.size(), 1u) << "one worker thread";
        id = started.front();
    }
    const HANDLE worker = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    ASSERT_NE(worker, nullptr);
    g_watchedDetached.store(false);
    g_watchedThread.store(id);
    library.Free();
    EXPECT_EQ(WaitForSingleObject(worker, kGenerousMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(worker), 0u);
    EXPECT_TRUE(g_watchedDetached.load()) << "the worker was ended by force";
    g_watchedThread.store(0);
    CloseHandle(worker);
}

INSTANTIATE_TEST_SUITE_P(Win32, WorkerEnd, ::testing::Values(EndCase{"NotStarted", false}, EndCase{"AfterALine", true}),
                         &EndCaseName);

namespace {

// A log callback that, once the library is being unloaded, goes on calling
// commands (see the POSIX counterpart in tests/platform/library). Never destroyed.
struct CommandsDuringUnload {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE unloading = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> first{true};
    std::atomic<bool> finished{false};
    std::atomic<int> rounds{0};
    NoArgs trigger = nullptr;
    Parameters get = nullptr;
    Parameters set = nullptr;
    ReadValue read = nullptr;
};
CommandsDuringUnload& g_during = *new CommandsDuringUnload;

void OLUN_CALL CallCommandsDuringUnload(const Olun_WChar*)
{
    if (!g_during.first.exchange(false)) return;
    SetEvent(g_during.entered);
    WaitForSingleObject(g_during.unloading, INFINITE);
    // FreeLibrary has begun on the test's thread and waits for this callback
    // (well within its grace time).
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int rounds = 0;
    int32_t value = 0;
    while (std::chrono::steady_clock::now() < end) {
        g_during.trigger();
        g_during.get(OLUN_DEVICE_HMD, OLUN_TEXT("brightness"));
        g_during.set(OLUN_DEVICE_LEFT_CONTROLLER, OLUN_TEXT("brightness=1"));
        g_during.read(OLUN_TEXT("2005"), &value);
        ++rounds;
    }
    g_during.rounds.store(rounds);
    g_during.finished.store(true);
}

}  // namespace

// With no session, the seven pipe commands pass the repeat gate, which
// remembers each, and post their refusal lines. The first line's callback
// calls commands while FreeLibrary runs: FreeLibrary waits for it, and
// every object those commands reach is intact until then.
TEST(LoadUnloadWin32, ACallbackCallingCommandsDuringTheUnloadFindsEverythingInPlace)
{
    Library library;
    ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
    g_during.trigger = library.Get<NoArgs>("Olun_TriggerEyeCalibration");
    g_during.get = library.Get<Parameters>("Olun_QuorGetParameters");
    g_during.set = library.Get<Parameters>("Olun_QuorSetParameters");
    g_during.read = library.Get<ReadValue>("Olun_GetStatusValueInt");
    library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &CallCommandsDuringUnload);
    EXPECT_EQ(g_during.trigger(), 0);
    for (int32_t device : {OLUN_DEVICE_HMD, OLUN_DEVICE_RIGHT_CONTROLLER, OLUN_DEVICE_LEFT_CONTROLLER}) {
        EXPECT_EQ(g_during.set(device, OLUN_TEXT("a=1")), 0);
        EXPECT_EQ(g_during.get(device, OLUN_TEXT("a")), 0);
    }
    ASSERT_EQ(WaitForSingleObject(g_during.entered, kGenerousMs), WAIT_OBJECT_0);
    SetEvent(g_during.unloading);
    library.Free();
    EXPECT_TRUE(g_during.finished.load()) << "FreeLibrary did not wait for the callback in progress";
    EXPECT_GT(g_during.rounds.load(), 0);
}

namespace {

// --- Unloading from inside a callback, each case in a process of its own.

HMODULE g_sdk = nullptr;
NoArgs g_release = nullptr;
HANDLE g_unloaded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_posted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_workerOfUnload = nullptr;
std::atomic<bool> g_unloadOnce{false};

void UnloadHere()
{
    if (g_unloadOnce.exchange(true)) return;
    g_workerOfUnload = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId());
    FreeLibrary(g_sdk);
    SetEvent(g_unloaded);
}

// Like any unload, it waits until no other thread is inside the library:
// here the one that posted the line, which may still be on its way out of
// the export.
void OLUN_CALL UnloadFromLog(const Olun_WChar*)
{
    if (WaitForSingleObject(g_posted, kGenerousMs) != WAIT_OBJECT_0) return;
    UnloadHere();
}

void OLUN_CALL ReleaseAndUnloadFromStatus(const Olun_WChar*, const Olun_WChar*)
{
    if (g_unloadOnce.load() || WaitForSingleObject(g_posted, kGenerousMs) != WAIT_OBJECT_0) return;
    g_release();
    UnloadHere();
}

DWORD WINAPI LoadAndUnloadVersion(void*)
{
    HMODULE version = LoadLibraryW(L"version.dll");
    if (version == nullptr) return 1;
    FreeLibrary(version);
    return 0;
}

// Exit codes of the helper: 0 when every step held, else the first that did
// not.
enum HelperResult {
    kHelperPassed = 0,
    kHelperNoLibrary = 10,
    kHelperNoSession,
    kHelperCallbackDidNotReturn,
    kHelperWorkerDidNotEnd,
    kHelperLoaderWedged,
    kHelperStillMapped,
};

int RunUnloadHelper(const std::string& which)
{
    g_sdk = LoadLibraryW(LibraryPath().c_str());
    if (g_sdk == nullptr) return kHelperNoLibrary;
    auto sdk = [](const char* name) { return reinterpret_cast<void (*)()>(GetProcAddress(g_sdk, name)); };
    const auto setCallbacks = reinterpret_cast<SetCallbacks>(sdk("Olun_SetCallbackFunction"));
    std::unique_ptr<olun::testing::EmulatorProcess> emulator;
    if (which == "log") {
        setCallbacks(nullptr, nullptr, &UnloadFromLog);
        reinterpret_cast<NoArgs>(sdk("Olun_EnablePassthrough"))();
        SetEvent(g_posted);
    } else {
        emulator = std::make_unique<olun::testing::EmulatorProcess>(std::vector<std::string>{"--quiet"});
        if (!emulator->ready()) return kHelperNoSession;
        g_release = reinterpret_cast<NoArgs>(sdk("Olun_Release"));
        setCallbacks(&ReleaseAndUnloadFromStatus, nullptr, nullptr);
        if (reinterpret_cast<NoArgs>(sdk("Olun_Init"))() != 0) return kHelperNoSession;
        // Out of Olun_Init: the callback's Olun_Release may come.
        SetEvent(g_posted);
        if (!emulator->Command("wait-client status") || !emulator->Command("status FPS=60")) return kHelperNoSession;
    }
    if (WaitForSingleObject(g_unloaded, kGenerousMs) != WAIT_OBJECT_0) return kHelperCallbackDidNotReturn;
    if (g_workerOfUnload == nullptr || WaitForSingleObject(g_workerOfUnload, kGenerousMs) != WAIT_OBJECT_0 ||
        ExitCodeOf(g_workerOfUnload) != 0)
        return kHelperWorkerDidNotEnd;
    // The loader is free: a new thread loads and unloads a library.
    const HANDLE loader = CreateThread(nullptr, 0, &LoadAndUnloadVersion, nullptr, 0, nullptr);
    if (loader == nullptr || WaitForSingleObject(loader, kGenerousMs) != WAIT_OBJECT_0 || ExitCodeOf(loader) != 0)
        return kHelperLoaderWedged;
    CloseHandle(loader);
    if (GetModuleHandleW(L"Olun_PC_SDK.dll") != nullptr) return kHelperStillMapped;
    return kHelperPassed;  // and main returns
}

// Runs this program with `arguments`; its exit code, or -1 when it did not
// end within the generous time (it is then ended).
DWORD RunSelf(const std::wstring& arguments)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return static_cast<DWORD>(-2);
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, 2 * kGenerousMs);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return waited == WAIT_OBJECT_0 ? code : static_cast<DWORD>(-1);
}

}  // namespace

// Unloading from inside a callback: the library's last reference dropped on
// the worker itself, inside the application's callback. The callback comes
// back from FreeLibrary, the worker ends with exit code 0 once the callback
// has returned, another thread can load a library, the library is gone, and
// the process returns from main.
TEST(LoadUnloadWin32, UnloadingFromInsideTheLogCallback)
{
    EXPECT_EQ(RunSelf(L"--unload-helper log"), static_cast<DWORD>(kHelperPassed));
}

TEST(LoadUnloadWin32, ReleaseAndUnloadFromInsideTheStatusCallback)
{
    EXPECT_EQ(RunSelf(L"--unload-helper status"), static_cast<DWORD>(kHelperPassed));
}

namespace {

struct ExitCase {
    const char* name;
    bool stuck;  // the worker is inside a callback when main returns
};

class ProcessExit : public ::testing::TestWithParam<ExitCase> {};

std::string ExitCaseName(const ::testing::TestParamInfo<ExitCase>& param) { return param.param.name; }

}  // namespace

// Process exit ends every other thread before the library's destructors run
// in DllMain: the worker's handle is then signalled, and the exit goes on at
// once whatever the worker was doing.
TEST_P(ProcessExit, ExitsWithTheLibraryLoaded)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --exit-helper " +
                           std::wstring(GetParam().stuck ? L"stuck" : L"idle");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, kGenerousMs);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the helper did not exit";
    EXPECT_EQ(code, 0u);
}

INSTANTIATE_TEST_SUITE_P(Win32, ProcessExit,
                         ::testing::Values(ExitCase{"WorkerIdle", false}, ExitCase{"WorkerStuck", true}),
                         &ExitCaseName);

namespace {

int RunExitHelper(const std::string& which)
{
    g_worker.Reset(which == "stuck");
    Library library;
    if (library.handle == nullptr) return 2;
    library.PostALine(&SeeWorker);
    library.handle = nullptr;  // stays loaded
    if (WaitForSingleObject(g_worker.seen, kGenerousMs) != WAIT_OBJECT_0) return 3;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--exit-helper") return RunExitHelper(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--unload-helper") return RunUnloadHelper(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
