// Loads and unloads the shipped library the way an application does, and
// looks at what that does to the process: threads, state, a stuck callback,
// commands and unloading from inside a callback, a plug-in folder.
//
// The same program is its own helper: run with "--unload-helper CASE" it
// runs one case of unloading from inside a callback in a process of its own
// (a wedge must not hang the test) and gives the outcome as its exit code.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "emulator_process.h"
#include "os_helpers.h"
#include "process_probe.h"
#include "recorder.h"

namespace fs = std::filesystem;
using olun::testing::Recorder;
using olun::testing::SettledThreadCount;
using olun::testing::ThreadCount;

namespace {

struct Library {
    void* handle = dlopen(OLUN_SDK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);

    template <typename F>
    F Get(const char* name)
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void Close()
    {
        if (handle != nullptr) dlclose(handle);
        handle = nullptr;
    }
    ~Library() { Close(); }
};

using SetCallbacks = void(OLUN_CALL*)(StatusCallback, void*, LogCallback);
using NoArgs = int32_t(OLUN_CALL*)();

// Whether `path` is mapped in this process, without loading it.
bool Mapped(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

using ReadValue = int32_t(OLUN_CALL*)(const Olun_WChar*, int32_t*);
using Parameters = int32_t(OLUN_CALL*)(int32_t, const Olun_WChar*);

}  // namespace

// Loading starts no thread; a worker runs while there is something to
// deliver, and once it has ended after an unload, the library is gone.
TEST(LoadUnload, AWorkerRunsOnlyWhileThereIsSomethingToDeliver)
{
    // A sanitizer's runtime starts a helper thread with the first thread of
    // the process; let that happen before counting.
    std::thread([] {}).join();
    const int before = ThreadCount();
    Recorder& seen = Recorder::Get();
    seen.Reset();
    for (int round = 0; round < 3; ++round) {
        Library library;
        ASSERT_NE(library.handle, nullptr) << dlerror();
        EXPECT_EQ(SettledThreadCount(before), before);
        library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &Recorder::Log);
        EXPECT_EQ(library.Get<NoArgs>("Olun_EnablePassthrough")(), 0);  // posts a line
        ASSERT_TRUE(seen.WaitForTimes(Recorder::Any(Recorder::Kind::kLog), round + 1));
        library.Close();
        ASSERT_TRUE(seen.WaitForCallbackThreadsToEnd());
        EXPECT_EQ(SettledThreadCount(before), before);
        EXPECT_EQ(dlopen(OLUN_SDK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still mapped";
    }
}

TEST(LoadUnload, AReloadStartsWithFreshState)
{
    Recorder& seen = Recorder::Get();
    {
        Library library;
        ASSERT_NE(library.handle, nullptr) << dlerror();
        library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &Recorder::Log);
        // Without a session the command fails with a line.
        EXPECT_EQ(library.Get<NoArgs>("Olun_EnablePassthrough")(), 0);
        ASSERT_TRUE(seen.WaitForTimes(Recorder::Any(Recorder::Kind::kLog), 1));
    }
    // The worker that delivered the line holds the library until it ends.
    ASSERT_TRUE(seen.WaitForCallbackThreadsToEnd());
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // The callbacks of the earlier load are gone: nothing is posted now. The
    // line posted after re-registering is the only new one.
    EXPECT_EQ(library.Get<NoArgs>("Olun_EnablePassthrough")(), 0);
    library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &Recorder::Log);
    EXPECT_EQ(library.Get<NoArgs>("Olun_DisablePassthrough")(), 0);
    ASSERT_TRUE(seen.WaitForTimes(Recorder::Any(Recorder::Kind::kLog), 2));
    EXPECT_EQ(seen.Logs(), (std::vector<std::string>{"Olun_EnablePassthrough() Fail due to Olun_Init() is not OK.",
                                                     "Olun_DisablePassthrough() Fail due to Olun_Init() is not OK."}));
}

namespace {

// Never destroyed: the parked worker waits on them for good, and destroying
// a condition variable that has a waiter blocks the process's exit.
struct Stuck {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
Stuck& g_stuck = *new Stuck;

void OLUN_CALL StuckLine(const Olun_WChar*)
{
    Recorder::Get().CountCallbackThread();
    std::unique_lock<std::mutex> lock(g_stuck.mutex);
    g_stuck.entered = true;
    g_stuck.changed.notify_all();
    g_stuck.changed.wait(lock, [] { return g_stuck.released; });
}

}  // namespace

// The worker sits in a callback when the application unloads the library.
// The unload returns at once, without waiting for the callback; the worker
// keeps the library mapped until the callback has returned, and lets it go
// as it ends.
TEST(LoadUnload, UnloadWithACallbackStuckReturnsAndTheLibraryGoesWhenItReturns)
{
    {
        Library library;
        ASSERT_NE(library.handle, nullptr) << dlerror();
        library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &StuckLine);
        library.Get<NoArgs>("Olun_EnablePassthrough")();  // posts a line
        std::unique_lock<std::mutex> lock(g_stuck.mutex);
        ASSERT_TRUE(g_stuck.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_stuck.entered; }));
    }
    EXPECT_TRUE(Mapped(OLUN_SDK_LIBRARY_PATH)) << "unmapped under a running callback";
    {
        std::lock_guard<std::mutex> lock(g_stuck.mutex);
        g_stuck.released = true;
        g_stuck.changed.notify_all();
    }
    ASSERT_TRUE(Recorder::Get().WaitForCallbackThreadsToEnd());
    EXPECT_FALSE(Mapped(OLUN_SDK_LIBRARY_PATH));
    // Load and unload once more: the process goes on working.
    Library again;
    ASSERT_NE(again.handle, nullptr) << dlerror();
    EXPECT_EQ(again.Get<NoArgs>("Olun_Version")(), 20240829);
}

// Opens a session through `library` and sees one status entry come back.
void OpenSessionAndSeeAnEntry(Library& library, olun::testing::EmulatorProcess& emulator)
{
    ASSERT_NE(library.handle, nullptr) << dlerror();
    library.Get<SetCallbacks>("Olun_SetCallbackFunction")(&Recorder::Status, nullptr, &Recorder::Log);
    EXPECT_EQ(library.Get<NoArgs>("Olun_Init")(), 0);
    ASSERT_TRUE(emulator.Command("wait-client status"));
    ASSERT_TRUE(emulator.Command("status FPS=60"));
    ASSERT_TRUE(Recorder::Get().WaitForStatus("2005=60"));
}

// A session opened and released: unloading then leaves nothing of the SDK
// or of the two libraries it brought in mapped, there and then (Olun_Release
// waits for its worker to end), and a reload starts empty.
TEST(LoadUnload, AReleasedSessionLeavesNothingMapped)
{
    olun::testing::EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    {
        Library library;
        OpenSessionAndSeeAnEntry(library, emulator);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(library.Get<NoArgs>("Olun_Release")(), 0);
    }
    // Olun_Release let the worker end: the unload was the last reference.
    for (const char* path : {OLUN_SDK_LIBRARY_PATH, OLUN_VIEWER_LIBRARY_PATH, OLUN_PIPE_CLIENT_LIBRARY_PATH})
        EXPECT_FALSE(Mapped(path)) << path;
    Library again;
    ASSERT_NE(again.handle, nullptr) << dlerror();
    int32_t fps = -1;
    EXPECT_EQ(again.Get<ReadValue>("Olun_GetStatusValueInt")(OLUN_TEXT("2005"), &fps), 0);
    EXPECT_EQ(fps, -1);
}

// Unloaded with the session still open: the session keeps the library
// mapped, its threads go on reporting into it, a later load finds the same
// library with its session, and releasing that lets it go.
TEST(LoadUnload, UnloadingWithASessionOpenKeepsTheLibraryAndItsSession)
{
    olun::testing::EmulatorProcess emulator({"--quiet"});
    ASSERT_TRUE(emulator.ready());
    {
        Library library;
        OpenSessionAndSeeAnEntry(library, emulator);
        if (::testing::Test::HasFatalFailure()) return;
    }  // no Olun_Release
    EXPECT_TRUE(Mapped(OLUN_SDK_LIBRARY_PATH));
    ASSERT_TRUE(emulator.Command("status FPS=61"));
    ASSERT_TRUE(Recorder::Get().WaitForStatus("2005=61"));

    Library again;
    ASSERT_NE(again.handle, nullptr) << dlerror();
    int32_t fps = -1;
    EXPECT_EQ(again.Get<ReadValue>("Olun_GetStatusValueInt")(OLUN_TEXT("2005"), &fps), 1);
    EXPECT_EQ(fps, 61);
    EXPECT_EQ(again.Get<NoArgs>("Olun_Release")(), 0);
    again.Close();
    for (const char* path : {OLUN_SDK_LIBRARY_PATH, OLUN_VIEWER_LIBRARY_PATH, OLUN_PIPE_CLIENT_LIBRARY_PATH})
        EXPECT_FALSE(Mapped(path)) << path;
}

namespace {

// A log callback that, once the library is being unloaded, goes on calling
// commands: the first line it gets holds it until the test has begun the
// unload, then it calls the pipe commands and reads a value for a while.
// Never destroyed, like everything a worker may still reach.
struct CommandsDuringUnload {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool unloading = false;
    bool finished = false;
    NoArgs trigger = nullptr;
    Parameters get = nullptr;
    Parameters set = nullptr;
    ReadValue read = nullptr;
    int rounds = 0;
};
CommandsDuringUnload& g_during = *new CommandsDuringUnload;

void OLUN_CALL CallCommandsDuringUnload(const Olun_WChar*)
{
    {
        std::unique_lock<std::mutex> lock(g_during.mutex);
        if (g_during.entered) return;
        g_during.entered = true;
        g_during.changed.notify_all();
        g_during.changed.wait(lock, [] { return g_during.unloading; });
    }
    // The unload has begun on the test's thread, and returns without
    // waiting for this callback: whatever the commands reach must still be
    // there all that while.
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
    std::lock_guard<std::mutex> lock(g_during.mutex);
    g_during.rounds = rounds;
    g_during.finished = true;
    g_during.changed.notify_all();
}

}  // namespace

// With no session, the seven pipe commands pass the repeat gate, which
// remembers each, and post their refusal lines. The first line's callback is
// still running, calling commands, when the library is unloaded: the worker
// keeps the library until the callback has returned, so every object those
// commands reach (the gate, the pipe link, the hub) stays intact.
TEST(LoadUnload, ACallbackCallingCommandsDuringTheUnloadFindsEverythingInPlace)
{
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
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
    {
        std::unique_lock<std::mutex> lock(g_during.mutex);
        ASSERT_TRUE(g_during.changed.wait_for(lock, olun::testing::kGenerousTimeout, [] { return g_during.entered; }));
        g_during.unloading = true;
        g_during.changed.notify_all();
    }
    library.Close();
    std::unique_lock<std::mutex> lock(g_during.mutex);
    ASSERT_TRUE(g_during.changed.wait_for(lock, olun::testing::kGenerousTimeout, [] { return g_during.finished; }))
        << "the callback did not run to its end";
    EXPECT_GT(g_during.rounds, 0);
}

namespace {

// --- Unloading from inside a callback, each case in a process of its own.

// What the helper's callback and the worker's end tell its main thread.
struct Inside {
    std::mutex mutex;
    std::condition_variable changed;
    bool posted = false;       // the thread that posted or opened the session is out of the library
    bool unloaded = false;     // the callback came back from dlclose
    bool workerEnded = false;  // the worker's thread ran its TLS destructors
    bool loaded = false;       // another thread loaded a library afterwards
    void* sdk = nullptr;
    NoArgs release = nullptr;

    void Set(bool Inside::*flag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    bool WaitFor(bool Inside::*flag)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, olun::testing::kGenerousTimeout, [this, flag] { return this->*flag; });
    }
};
Inside& g_inside = *new Inside;

// A thread_local of this program, touched inside the callback: its
// destructor runs when the worker's thread ends the way threads end, with
// its TLS destructors (an ended thread never runs them).
struct WorkerEndProbe {
    bool armed = false;
    ~WorkerEndProbe()
    {
        if (armed) g_inside.Set(&Inside::workerEnded);
    }
};
thread_local WorkerEndProbe t_probe;

std::atomic<bool> g_unloadOnce{false};

void UnloadHere()
{
    if (g_unloadOnce.exchange(true)) return;
    t_probe.armed = true;
    dlclose(g_inside.sdk);
    g_inside.Set(&Inside::unloaded);
}

// Like any unload, it waits until no other thread is inside the library:
// here the one that posted the line, which may still be on its way out of
// the export.
void OLUN_CALL UnloadFromLog(const Olun_WChar*)
{
    if (!g_inside.WaitFor(&Inside::posted)) return;
    UnloadHere();
}

void OLUN_CALL ReleaseAndUnloadFromStatus(const Olun_WChar*, const Olun_WChar*)
{
    if (g_unloadOnce.load() || !g_inside.WaitFor(&Inside::posted)) return;
    g_inside.release();
    UnloadHere();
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
    g_inside.sdk = dlopen(OLUN_SDK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (g_inside.sdk == nullptr) return kHelperNoLibrary;
    auto sdk = [](const char* name) { return dlsym(g_inside.sdk, name); };
    const auto setCallbacks = reinterpret_cast<SetCallbacks>(sdk("Olun_SetCallbackFunction"));
    std::unique_ptr<olun::testing::EmulatorProcess> emulator;
    if (which == "log") {
        // No session: a refused command posts a line.
        setCallbacks(nullptr, nullptr, &UnloadFromLog);
        reinterpret_cast<NoArgs>(sdk("Olun_EnablePassthrough"))();
        g_inside.Set(&Inside::posted);
    } else {
        // A session's entry: Olun_Release in the callback gives back the
        // session's own reference, and the unload after it is the last. The
        // entry comes from the status viewer's thread, which Olun_Release
        // waits for.
        emulator = std::make_unique<olun::testing::EmulatorProcess>(std::vector<std::string>{"--quiet"});
        if (!emulator->ready()) return kHelperNoSession;
        g_inside.release = reinterpret_cast<NoArgs>(sdk("Olun_Release"));
        setCallbacks(&ReleaseAndUnloadFromStatus, nullptr, nullptr);
        if (reinterpret_cast<NoArgs>(sdk("Olun_Init"))() != 0) return kHelperNoSession;
        // Out of Olun_Init: the callback's Olun_Release may come.
        g_inside.Set(&Inside::posted);
        if (!emulator->Command("wait-client status") || !emulator->Command("status FPS=60")) return kHelperNoSession;
    }
    if (!g_inside.WaitFor(&Inside::unloaded)) return kHelperCallbackDidNotReturn;
    if (!g_inside.WaitFor(&Inside::workerEnded)) return kHelperWorkerDidNotEnd;
    // The loader is free: a new thread loads and unloads a library.
    std::thread loader([] {
        if (void* math = dlopen("libm.so.6", RTLD_NOW)) dlclose(math);
        g_inside.Set(&Inside::loaded);
    });
    const bool loaded = g_inside.WaitFor(&Inside::loaded);
    if (!loaded) {
        loader.detach();
        return kHelperLoaderWedged;
    }
    loader.join();
    if (Mapped(OLUN_SDK_LIBRARY_PATH)) return kHelperStillMapped;
    return kHelperPassed;  // and main returns
}

// Runs this program with "--unload-helper `which`"; its exit code, or -1
// when it did not end within the generous time (it is then killed), or
// 128 + the signal that ended it.
int RunHelper(const std::string& which)
{
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--unload-helper";
    std::string name = which;
    char* argv[] = {self.data(), flag.data(), name.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -2;
    // waitpid has no time-out: a thread waits, the test waits for it.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    int status = 0;
    std::thread waiter([&] {
        int result = 0;
        waitpid(child, &result, 0);
        std::lock_guard<std::mutex> lock(mutex);
        status = result;
        done = true;
        changed.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        inTime = changed.wait_for(lock, 2 * olun::testing::kGenerousTimeout, [&] { return done; });
    }
    if (!inTime) kill(child, SIGKILL);
    waiter.join();
    if (!inTime) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

// Unloading from inside a callback: the library's last reference dropped on
// the worker itself, inside the application's callback. The callback comes
// back from dlclose, the worker's thread ends as threads end (its TLS
// destructors run), another thread can load a library, the library is gone,
// and the process returns from main.
TEST(LoadUnload, UnloadingFromInsideTheLogCallback) { EXPECT_EQ(RunHelper("log"), kHelperPassed); }

TEST(LoadUnload, ReleaseAndUnloadFromInsideTheStatusCallback) { EXPECT_EQ(RunHelper("status"), kHelperPassed); }

namespace {

struct PluginCase {
    const char* name;
    bool viewerBeside;  // the server-management library is in the plug-in folder
};

void PrintTo(const PluginCase& c, std::ostream* out) { *out << c.name; }

class PluginFolder : public ::testing::TestWithParam<PluginCase> {};

}  // namespace

// The SDK with its libraries in a plug-in folder, loaded by its full path
// from a working directory that holds a planted libTambServerManageAPI.so:
// the server-management library comes from the plug-in folder (the SDK's
// RUNPATH is $ORIGIN alone), and the planted one is never loaded, not even
// when the plug-in folder has none (on Linux the SDK then does not load: the
// library is a dependency of its file).
TEST_P(PluginFolder, TheServerManagementLibraryComesOnlyFromTheSdksFolder)
{
    ASSERT_EQ(getenv("OLUN_PLANTED_LOADED"), nullptr);
    const fs::path plugin = olun::testing::MakeTempDir("olun-plugin");
    const fs::path workingDir = olun::testing::MakeTempDir("olun-cwd");
    ASSERT_FALSE(plugin.empty() || workingDir.empty());
    const fs::path sdkFile = OLUN_SDK_LIBRARY_PATH;
    const fs::path viewerFile = OLUN_VIEWER_LIBRARY_PATH;
    const fs::path pipeFile = OLUN_PIPE_CLIENT_LIBRARY_PATH;
    fs::copy_file(sdkFile, plugin / sdkFile.filename());
    fs::copy_file(pipeFile, plugin / pipeFile.filename());
    if (GetParam().viewerBeside) fs::copy_file(viewerFile, plugin / viewerFile.filename());
    fs::copy_file(OLUN_PLANTED_LIBRARY_PATH, workingDir / viewerFile.filename());

    const fs::path before = fs::current_path();
    fs::current_path(workingDir);
    void* sdk = dlopen((plugin / sdkFile.filename()).c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string error = sdk == nullptr ? dlerror() : "";
    fs::current_path(before);

    EXPECT_EQ(getenv("OLUN_PLANTED_LOADED"), nullptr) << "the planted library was loaded";
    EXPECT_FALSE(Mapped((workingDir / viewerFile.filename()).c_str()));
    if (GetParam().viewerBeside) {
        EXPECT_NE(sdk, nullptr) << error;
        EXPECT_TRUE(Mapped((plugin / viewerFile.filename()).c_str()));
    } else {
        EXPECT_EQ(sdk, nullptr);
    }
    if (sdk != nullptr) dlclose(sdk);
    std::error_code ignored;
    fs::remove_all(plugin, ignored);
    fs::remove_all(workingDir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Posix, PluginFolder,
                         ::testing::Values(PluginCase{"ViewerBeside", true}, PluginCase{"NoViewerBeside", false}),
                         [](const ::testing::TestParamInfo<PluginCase>& param) { return param.param.name; });

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--unload-helper") return RunUnloadHelper(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

// A callback that uses the dynamic loader while the application unloads the
// library on another thread, which holds the loader's lock meanwhile.
struct LoaderCase {
    const char* name;
    void (*use)();
};

void UseDlsym() { dlsym(RTLD_DEFAULT, "malloc"); }
void UseDlopen()
{
    if (void* self = dlopen(nullptr, RTLD_NOW)) dlclose(self);
}
void UseBacktraceSymbols()
{
    void* frames[16];
    const int count = backtrace(frames, 16);
    free(backtrace_symbols(frames, count));
}

const LoaderCase kLoaderCases[] = {
    {"Dlsym", &UseDlsym},
    {"Dlopen", &UseDlopen},
    {"BacktraceSymbols", &UseBacktraceSymbols},
};

void PrintTo(const LoaderCase& c, std::ostream* out) { *out << c.name; }

// Never destroyed: the callback may outlive the test that started it.
struct LoaderDuringUnload {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool unloading = false;
    bool finished = false;
    void (*use)() = nullptr;
};
LoaderDuringUnload& g_loader = *new LoaderDuringUnload;

void OLUN_CALL UseTheLoaderDuringUnload(const Olun_WChar*)
{
    Recorder::Get().CountCallbackThread();
    std::unique_lock<std::mutex> lock(g_loader.mutex);
    if (g_loader.entered) return;
    g_loader.entered = true;
    g_loader.changed.notify_all();
    g_loader.changed.wait(lock, [] { return g_loader.unloading; });
    lock.unlock();
    g_loader.use();
    lock.lock();
    g_loader.finished = true;
    g_loader.changed.notify_all();
}

class LoaderInCallback : public ::testing::TestWithParam<LoaderCase> {};

}  // namespace

// The unload does not wait for a callback that needs the lock it holds: the
// callback runs to its end, and the library goes once it has returned.
TEST_P(LoaderInCallback, RunsToItsEndWhileAnotherThreadUnloads)
{
    {
        std::lock_guard<std::mutex> lock(g_loader.mutex);
        g_loader.entered = g_loader.unloading = g_loader.finished = false;
        g_loader.use = GetParam().use;
    }
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &UseTheLoaderDuringUnload);
    library.Get<NoArgs>("Olun_EnablePassthrough")();  // posts a line
    {
        std::unique_lock<std::mutex> lock(g_loader.mutex);
        ASSERT_TRUE(g_loader.changed.wait_for(lock, olun::testing::kGenerousTimeout, [] { return g_loader.entered; }));
        g_loader.unloading = true;
        g_loader.changed.notify_all();
    }
    library.Close();
    {
        std::unique_lock<std::mutex> lock(g_loader.mutex);
        ASSERT_TRUE(g_loader.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_loader.finished; }))
            << "the callback was stopped before its end";
    }
    ASSERT_TRUE(Recorder::Get().WaitForCallbackThreadsToEnd());
    EXPECT_FALSE(Mapped(OLUN_SDK_LIBRARY_PATH));
}

INSTANTIATE_TEST_SUITE_P(Uses, LoaderInCallback, ::testing::ValuesIn(kLoaderCases),
                         [](const ::testing::TestParamInfo<LoaderCase>& param) {
                             return std::string(param.param.name);
                         });

namespace {

std::atomic<int> g_callbackFrames{0};
olun::testing::Latch* g_framesTaken = nullptr;

void OLUN_CALL CountFrames(const Olun_WChar*)
{
    void* frames[64];
    g_callbackFrames.store(backtrace(frames, 64));
    g_framesTaken->Open();
}

void* CountPlainThreadFrames(void* out)
{
    void* frames[64];
    *static_cast<int*>(out) = backtrace(frames, 64);
    return nullptr;
}

}  // namespace

// A debugger, a profiler or backtrace() in a callback walks the worker's
// stack down to the thread's start, at least as far as on a plain thread.
TEST(LoadUnload, ACallbackSeesTheWorkersWholeStack)
{
    int plain = 0;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &CountPlainThreadFrames, &plain), 0);
    pthread_join(thread, nullptr);
    olun::testing::Latch taken;
    g_framesTaken = &taken;
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &CountFrames);
    library.Get<NoArgs>("Olun_EnablePassthrough")();
    ASSERT_TRUE(taken.Wait());
    library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, nullptr);
    EXPECT_GT(g_callbackFrames.load(), plain)
        << "frames in a callback: " << g_callbackFrames.load() << ", in a plain thread's start routine: " << plain;
}

namespace {

sigset_t g_callbackMask;
olun::testing::Latch* g_maskTaken = nullptr;

void OLUN_CALL TakeMask(const Olun_WChar*)
{
    pthread_sigmask(SIG_SETMASK, nullptr, &g_callbackMask);
    g_maskTaken->Open();
}

}  // namespace

// The worker has the signal mask of the thread that started it, as a new
// thread does: what the application blocks stays blocked, and what a
// managed runtime stops its threads with (SIGPWR, SIGXCPU) gets through.
TEST(LoadUnload, TheWorkerTakesTheMaskOfTheThreadThatStartedIt)
{
    olun::testing::Latch taken;
    g_maskTaken = &taken;
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    std::thread starter([&library] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &TakeMask);
        library.Get<NoArgs>("Olun_EnablePassthrough")();  // no worker runs yet: this thread starts one
    });
    starter.join();
    ASSERT_TRUE(taken.Wait());
    library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, nullptr);
    EXPECT_EQ(sigismember(&g_callbackMask, SIGUSR2), 1);
    for (const int managed : {SIGPWR, SIGXCPU}) EXPECT_EQ(sigismember(&g_callbackMask, managed), 0) << managed;
}
