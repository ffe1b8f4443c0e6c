// Loads and unloads Olun_PC_SDK.dll the way a Windows application does and
// watches the worker thread: it runs from LoadLibrary on, it is gone after
// FreeLibrary, a worker stuck in a callback does not hold FreeLibrary or the
// process up, and a process that exits with the library loaded exits.
//
// The same program is its own helper: run with "--exit-helper CASE" it loads
// the library, sets the case up and leaves main with the library loaded.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "emulator_process.h"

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
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
