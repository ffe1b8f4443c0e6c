// Loads and unloads Olun_PC_SDK.dll the way a Windows application does and
// watches the worker thread: loading starts none, a worker runs while there
// is something to deliver and ends on its own, FreeLibrary never waits for a
// callback, and the library leaves memory when the worker that held it ends.
// A callback runs to its end whatever it does while the library goes away
// (commands, the loader, Olun_Init, alertable waits, an application's APC),
// a callback may unload the library itself, and a process that exits with
// the library loaded exits.
//
// No test sleeps to wait for the library to go: each notes the worker's
// thread from inside a callback (OpenThread, so that the handle names that
// very thread) and waits for its end.
//
// The same program is its own helper: run with "--exit-helper CASE" it
// loads the library, sets the case up and leaves main with the library
// loaded; with "--unload-helper CASE" it unloads the library from inside a
// callback and gives the outcome as its exit code.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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

bool Mapped() { return GetModuleHandleW(L"Olun_PC_SDK.dll") != nullptr; }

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

DWORD ExitCodeOf(HANDLE thread)
{
    DWORD code = STILL_ACTIVE;
    GetExitCodeThread(thread, &code);
    return code;
}

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

bool WaitFor(HANDLE event) { return WaitForSingleObject(event, kGenerousMs) == WAIT_OBJECT_0; }

// The threads that delivered callbacks, each noted from inside its first
// callback. Never destroyed: a worker may still deliver into it while the
// program exits.
class Workers {
public:
    void Note()
    {
        const DWORD id = GetCurrentThreadId();
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
        ids_.push_back(id);
        handles_.push_back(OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
    }
    // Waits for the end of every thread noted so far (outside the lock,
    // which a callback still running takes) and forgets them. True when
    // each ended on its own, with exit code 0: a thread ended by force has 1.
    bool WaitForAllToEnd()
    {
        std::vector<HANDLE> handles;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handles.swap(handles_);
            ids_.clear();
        }
        bool ended = true;
        for (HANDLE handle : handles) {
            ended = handle != nullptr && WaitFor(handle) && ExitCodeOf(handle) == 0 && ended;
            if (handle != nullptr) CloseHandle(handle);
        }
        return ended;
    }
    std::vector<DWORD> Ids()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ids_;
    }
    // The last thread noted, for a test that watches it; null when none.
    HANDLE Last()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return handles_.empty() ? nullptr : handles_.back();
    }

private:
    std::mutex mutex_;
    std::vector<DWORD> ids_;
    std::vector<HANDLE> handles_;
};
Workers& g_workers = *new Workers;

HANDLE g_seen = NewEvent();

void OLUN_CALL SeeLine(const Olun_WChar*)
{
    g_workers.Note();
    SetEvent(g_seen);
}

void OLUN_CALL SeeStatus(const Olun_WChar*, const Olun_WChar*)
{
    g_workers.Note();
    SetEvent(g_seen);
}

}  // namespace

// Loading starts no thread. A worker delivers the line and ends on its own
// once nothing is left and no session holds it, with the library still
// loaded; the next line starts a new one. After the unload and that
// worker's end, the library is gone and so is every thread it started.
TEST(LoadUnloadWin32, AWorkerRunsOnlyWhileThereIsSomethingToDeliver)
{
    const std::vector<DWORD> before = olun::testing::ThreadIds();
    Library library;
    ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
    EXPECT_EQ(library.Get<NoArgs>("Olun_Version")(), 20240829);
    EXPECT_EQ(olun::testing::ThreadIds(), before) << "loading started a thread";
    for (int burst = 0; burst < 2; ++burst) {
        ResetEvent(g_seen);
        library.PostALine(&SeeLine);
        ASSERT_TRUE(WaitFor(g_seen));
        ASSERT_EQ(g_workers.Ids().size(), 1u);
        EXPECT_NE(g_workers.Ids().front(), GetCurrentThreadId()) << "callbacks run on the worker only";
        EXPECT_TRUE(g_workers.WaitForAllToEnd()) << "burst " << burst;
        EXPECT_TRUE(Mapped());
        EXPECT_EQ(olun::testing::ThreadIds(), before) << "burst " << burst;
    }
    ResetEvent(g_seen);
    library.PostALine(&SeeLine);
    ASSERT_TRUE(WaitFor(g_seen));
    library.Free();
    ASSERT_TRUE(g_workers.WaitForAllToEnd());
    EXPECT_FALSE(Mapped());
    EXPECT_EQ(olun::testing::ThreadIds(), before);
}

namespace {

// A callback held until the test lets it go. Never destroyed.
struct Held {
    HANDLE entered = NewEvent();
    HANDLE release = NewEvent();
    HANDLE returned = NewEvent();
};
Held& g_held = *new Held;

void OLUN_CALL HoldLine(const Olun_WChar*)
{
    g_workers.Note();
    SetEvent(g_held.entered);
    WaitForSingleObject(g_held.release, INFINITE);
    SetEvent(g_held.returned);
}

}  // namespace

// FreeLibrary with the worker inside a callback returns without waiting for
// it and ends nothing: the callback's thread keeps the library mapped until
// it has returned, and then ends on its own, taking the library with it.
TEST(LoadUnloadWin32, UnloadWithACallbackHeldReturnsAndTheLibraryGoesWhenItReturns)
{
    for (HANDLE event : {g_held.entered, g_held.release, g_held.returned}) ResetEvent(event);
    {
        Library library;
        ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
        library.PostALine(&HoldLine);
        ASSERT_TRUE(WaitFor(g_held.entered));
    }
    EXPECT_TRUE(Mapped()) << "unmapped under a running callback";
    const HANDLE worker = g_workers.Last();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(WaitForSingleObject(worker, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the worker was ended";
    SetEvent(g_held.release);
    EXPECT_TRUE(WaitFor(g_held.returned));
    ASSERT_TRUE(g_workers.WaitForAllToEnd());
    EXPECT_FALSE(Mapped());
    // The process goes on loading the library.
    Library again;
    ASSERT_NE(again.handle, nullptr);
    ResetEvent(g_seen);
    again.PostALine(&SeeLine);
    EXPECT_TRUE(WaitFor(g_seen));
}

// An open session keeps the library loaded: FreeLibrary without
// Olun_Release leaves it in the process with its session, a later
// LoadLibrary finds that same library, and Olun_Release through it waits
// for the session's worker to end and gives back its reference, so that the
// FreeLibrary after it unloads the library there and then.
TEST(LoadUnloadWin32, AnOpenSessionKeepsTheLibraryLoaded)
{
    olun::testing::EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    HMODULE first = nullptr;
    {
        Library library;
        ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
        first = library.handle;
        library.Get<SetCallbacks>("Olun_SetCallbackFunction")(&SeeStatus, nullptr, nullptr);
        ResetEvent(g_seen);
        EXPECT_EQ(library.Get<NoArgs>("Olun_Init")(), 0);
        ASSERT_TRUE(emulator.Command("wait-client status"));
        ASSERT_TRUE(emulator.Command("status FPS=60"));
        ASSERT_TRUE(WaitFor(g_seen));
    }  // no Olun_Release
    EXPECT_EQ(GetModuleHandleW(L"Olun_PC_SDK.dll"), first);
    {
        Library again;
        EXPECT_EQ(again.handle, first);
        EXPECT_EQ(again.Get<NoArgs>("Olun_Release")(), 0);
    }
    EXPECT_FALSE(Mapped()) << "still mapped after the last FreeLibrary";
    EXPECT_TRUE(g_workers.WaitForAllToEnd());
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
    bool unload;  // FreeLibrary while the worker is inside its callback
};

class WorkerEnd : public ::testing::TestWithParam<EndCase> {};

std::string EndCaseName(const ::testing::TestParamInfo<EndCase>& param) { return param.param.name; }
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

}  // namespace

// The worker ends without force, through ExitThread (exit code 0), and the
// loader gives the thread-detach notifications of a thread that ends: when
// it runs out of work with the library loaded, and when its reference is
// the library's last (FreeLibraryAndExitThread unloads the library first).
TEST_P(WorkerEnd, TheWorkerEndsOnItsOwn)
{
    ResetEvent(g_held.entered);
    ResetEvent(g_held.release);
    g_watchedDetached.store(false);
    Library library;
    ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
    library.PostALine(&HoldLine);
    ASSERT_TRUE(WaitFor(g_held.entered));
    const std::vector<DWORD> ids = g_workers.Ids();
    ASSERT_EQ(ids.size(), 1u);
    g_watchedThread.store(ids.front());
    if (GetParam().unload) library.Free();
    SetEvent(g_held.release);
    EXPECT_TRUE(g_workers.WaitForAllToEnd());
    EXPECT_TRUE(g_watchedDetached.load()) << "the worker was ended by force";
    EXPECT_EQ(Mapped(), !GetParam().unload);
    g_watchedThread.store(0);
}

INSTANTIATE_TEST_SUITE_P(Win32, WorkerEnd,
                         ::testing::Values(EndCase{"OutOfWork", false}, EndCase{"WithTheLastReference", true}),
                         &EndCaseName);

namespace {

// A log callback that, once the application's FreeLibrary has returned,
// goes on calling commands (see the POSIX counterpart in
// tests/platform/library). Never destroyed.
struct CommandsDuringUnload {
    HANDLE entered = NewEvent();
    HANDLE unloaded = NewEvent();
    HANDLE finished = NewEvent();
    std::atomic<bool> first{true};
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
    g_workers.Note();
    SetEvent(g_during.entered);
    WaitForSingleObject(g_during.unloaded, INFINITE);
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
    SetEvent(g_during.finished);
}

}  // namespace

// With no session, the seven pipe commands pass the repeat gate, which
// remembers each, and post their refusal lines. The first line's callback
// calls commands after the application's FreeLibrary has returned: the
// worker keeps the library until the callback has returned, so every object
// those commands reach is intact.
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
    ASSERT_TRUE(WaitFor(g_during.entered));
    library.Free();
    SetEvent(g_during.unloaded);
    ASSERT_TRUE(WaitFor(g_during.finished)) << "the callback did not run to its end";
    EXPECT_GT(g_during.rounds.load(), 0);
    ASSERT_TRUE(g_workers.WaitForAllToEnd());
    EXPECT_FALSE(Mapped());
}

namespace {

// A callback that needs the loader's lock while another thread runs
// FreeLibrary, which an unload holds.
struct LoaderCase {
    const char* name;
    bool (*use)();
};

bool UseLoadLibrary()
{
    HMODULE version = LoadLibraryW(L"version.dll");
    if (version == nullptr) return false;
    FreeLibrary(version);
    return true;
}

struct LoaderDuringUnload {
    HANDLE entered = NewEvent();
    HANDLE unloading = NewEvent();
    HANDLE finished = NewEvent();
    bool (*use)() = nullptr;
    std::atomic<bool> used{false};
    NoArgs init = nullptr;
    NoArgs release = nullptr;
};
LoaderDuringUnload& g_loader = *new LoaderDuringUnload;

// Olun_Init loads the pipe client and, the first time, the server-management
// library; with no server it gives -2 after its pause. Olun_Release then
// gives back the session's reference.
bool UseInitAndRelease()
{
    const int32_t opened = g_loader.init();
    return (opened == 0 || opened == -2) && g_loader.release() == 0;
}

const LoaderCase kLoaderCases[] = {
    {"LoadLibrary", &UseLoadLibrary},
    {"InitAndRelease", &UseInitAndRelease},
};

void PrintTo(const LoaderCase& c, std::ostream* out) { *out << c.name; }

void OLUN_CALL UseTheLoaderDuringUnload(const Olun_WChar*)
{
    if (WaitForSingleObject(g_loader.entered, 0) == WAIT_OBJECT_0) return;
    g_workers.Note();
    SetEvent(g_loader.entered);
    WaitForSingleObject(g_loader.unloading, INFINITE);
    g_loader.used.store(g_loader.use());
    SetEvent(g_loader.finished);
}

class LoaderInCallback : public ::testing::TestWithParam<LoaderCase> {};

}  // namespace

// The unload does not wait for a callback that needs the lock it holds, and
// nothing is ended by force: the callback runs to its end, its thread ends
// on its own, and the library and every thread of it are gone afterwards.
TEST_P(LoaderInCallback, RunsToItsEndWhileAnotherThreadUnloads)
{
    for (HANDLE event : {g_loader.entered, g_loader.unloading, g_loader.finished}) ResetEvent(event);
    g_loader.use = GetParam().use;
    g_loader.used.store(false);
    const std::vector<DWORD> before = olun::testing::ThreadIds();
    Library library;
    ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
    g_loader.init = library.Get<NoArgs>("Olun_Init");
    g_loader.release = library.Get<NoArgs>("Olun_Release");
    library.PostALine(&UseTheLoaderDuringUnload);
    ASSERT_TRUE(WaitFor(g_loader.entered));
    SetEvent(g_loader.unloading);
    library.Free();
    ASSERT_TRUE(WaitFor(g_loader.finished)) << "the callback was stopped before its end";
    EXPECT_TRUE(g_loader.used.load());
    EXPECT_TRUE(g_workers.WaitForAllToEnd()) << "the worker was ended by force";
    EXPECT_FALSE(Mapped());
    EXPECT_EQ(olun::testing::ThreadIds(), before);
}

INSTANTIATE_TEST_SUITE_P(Uses, LoaderInCallback, ::testing::ValuesIn(kLoaderCases),
                         [](const ::testing::TestParamInfo<LoaderCase>& param) {
                             return std::string(param.param.name);
                         });

namespace {

// An alertable wait in a callback that has just released and unloaded the
// library, with a lock of the application's held across it.
struct WaitCase {
    const char* name;
    void (*wait)();
};

std::atomic<bool> g_applicationApcRan{false};
void CALLBACK ApplicationApc(ULONG_PTR) { g_applicationApcRan.store(true); }

// Each returns at once (time-out 0) after delivering the APCs queued to
// the thread.
void WaitInSleepEx() { SleepEx(0, TRUE); }
void WaitInWaitForSingleObjectEx()
{
    const HANDLE never = NewEvent();
    WaitForSingleObjectEx(never, 0, TRUE);
    CloseHandle(never);
}
void WaitForAnApcOfTheApplication()
{
    QueueUserAPC(&ApplicationApc, GetCurrentThread(), 0);
    SleepEx(0, TRUE);
}

const WaitCase kWaitCases[] = {
    {"SleepEx", &WaitInSleepEx},
    {"WaitForSingleObjectEx", &WaitInWaitForSingleObjectEx},
    {"AnApcOfTheApplication", &WaitForAnApcOfTheApplication},
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

struct AlertableAfterUnload {
    CRITICAL_SECTION lock;
    HANDLE posted = NewEvent();
    HANDLE finished = NewEvent();
    HMODULE sdk = nullptr;
    NoArgs release = nullptr;
    void (*wait)() = nullptr;
    std::atomic<bool> once{false};
    std::atomic<bool> afterWait{false};

    AlertableAfterUnload() { InitializeCriticalSection(&lock); }
};
AlertableAfterUnload& g_alertable = *new AlertableAfterUnload;

void OLUN_CALL ReleaseUnloadAndWaitAlertably(const Olun_WChar*)
{
    if (g_alertable.once.exchange(true) || !WaitFor(g_alertable.posted)) return;
    g_workers.Note();
    EnterCriticalSection(&g_alertable.lock);
    g_alertable.release();
    FreeLibrary(g_alertable.sdk);
    g_alertable.wait();
    g_alertable.afterWait.store(true);
    LeaveCriticalSection(&g_alertable.lock);
    SetEvent(g_alertable.finished);
}

class AlertableWaitInCallback : public ::testing::TestWithParam<WaitCase> {};

}  // namespace

// The callback released the session, dropped the application's last
// reference and then waits alertably: the wait delivers only what the
// application queued, the code after it runs, the lock the callback holds
// across it is let go, and the library goes when the worker ends.
TEST_P(AlertableWaitInCallback, TheCodeAfterTheWaitRuns)
{
    g_alertable.wait = GetParam().wait;
    g_alertable.once.store(false);
    g_alertable.afterWait.store(false);
    g_applicationApcRan.store(false);
    for (HANDLE event : {g_alertable.posted, g_alertable.finished}) ResetEvent(event);
    Library library;
    ASSERT_NE(library.handle, nullptr) << "LoadLibrary failed: " << GetLastError();
    g_alertable.sdk = library.handle;
    g_alertable.release = library.Get<NoArgs>("Olun_Release");
    library.PostALine(&ReleaseUnloadAndWaitAlertably);
    library.handle = nullptr;  // the callback unloads it
    SetEvent(g_alertable.posted);
    ASSERT_TRUE(WaitFor(g_alertable.finished)) << "the callback's thread ended inside it";
    EXPECT_TRUE(g_alertable.afterWait.load());
    ASSERT_TRUE(g_workers.WaitForAllToEnd());
    ASSERT_TRUE(TryEnterCriticalSection(&g_alertable.lock)) << "the application's lock stayed held";
    LeaveCriticalSection(&g_alertable.lock);
    EXPECT_EQ(g_applicationApcRan.load(), GetParam().wait == &WaitForAnApcOfTheApplication);
    EXPECT_FALSE(Mapped());
}

INSTANTIATE_TEST_SUITE_P(Waits, AlertableWaitInCallback, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

namespace {

// --- Unloading from inside a callback, each case in a process of its own.

HMODULE g_sdk = nullptr;
NoArgs g_release = nullptr;
HANDLE g_unloaded = NewEvent();
HANDLE g_posted = NewEvent();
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
    if (!WaitFor(g_posted)) return;
    UnloadHere();
}

void OLUN_CALL ReleaseAndUnloadFromStatus(const Olun_WChar*, const Olun_WChar*)
{
    if (g_unloadOnce.load() || !WaitFor(g_posted)) return;
    g_release();
    UnloadHere();
}

DWORD WINAPI LoadAndUnloadVersion(void*) { return UseLoadLibrary() ? 0 : 1; }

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
    if (!WaitFor(g_unloaded)) return kHelperCallbackDidNotReturn;
    if (g_workerOfUnload == nullptr || !WaitFor(g_workerOfUnload) || ExitCodeOf(g_workerOfUnload) != 0)
        return kHelperWorkerDidNotEnd;
    // The loader is free: a new thread loads and unloads a library.
    const HANDLE loader = CreateThread(nullptr, 0, &LoadAndUnloadVersion, nullptr, 0, nullptr);
    if (loader == nullptr || !WaitFor(loader) || ExitCodeOf(loader) != 0) return kHelperLoaderWedged;
    CloseHandle(loader);
    if (Mapped()) return kHelperStillMapped;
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

// Unloading from inside a callback: the application's last reference
// dropped on the worker itself, inside the application's callback. The
// callback comes back from FreeLibrary, the worker ends with exit code 0
// once the callback has returned (its own reference, the library's last,
// goes with it), another thread can load a library, the library is gone,
// and the process returns from main.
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
    bool held;  // the worker is inside a callback when main returns
};

class ProcessExit : public ::testing::TestWithParam<ExitCase> {};

std::string ExitCaseName(const ::testing::TestParamInfo<ExitCase>& param) { return param.param.name; }

}  // namespace

// Process exit ends every other thread before the library's destructors run
// in DllMain, and the exit goes on at once whatever the worker was doing.
TEST_P(ProcessExit, ExitsWithTheLibraryLoaded)
{
    EXPECT_EQ(RunSelf(std::wstring(L"--exit-helper ") + (GetParam().held ? L"held" : L"idle")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Win32, ProcessExit,
                         ::testing::Values(ExitCase{"WorkerIdle", false}, ExitCase{"WorkerInACallback", true}),
                         &ExitCaseName);

namespace {

int RunExitHelper(const std::string& which)
{
    Library library;
    if (library.handle == nullptr) return 2;
    library.PostALine(which == "held" ? &HoldLine : &SeeLine);
    library.handle = nullptr;  // stays loaded
    if (!WaitFor(which == "held" ? g_held.entered : g_seen)) return 3;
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
