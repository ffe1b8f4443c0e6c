// Loads and unloads the shipped library the way an application does, and
// looks at what that does to the process: threads, state, a stuck callback.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"
#include "emulator_process.h"
#include "recorder.h"

using olun::testing::Recorder;

namespace {

int ThreadCount()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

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

}  // namespace

TEST(LoadUnload, TheWorkerRunsFromLoadToUnload)
{
    // A sanitizer's runtime starts a helper thread with the first thread of
    // the process; let that happen before counting.
    std::thread([] {}).join();
    const int before = ThreadCount();
    for (int round = 0; round < 3; ++round) {
        Library library;
        ASSERT_NE(library.handle, nullptr) << dlerror();
        EXPECT_EQ(ThreadCount(), before + 1);
        EXPECT_EQ(library.Get<NoArgs>("Olun_Version")(), 20240829);
        library.Close();
        EXPECT_EQ(ThreadCount(), before);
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
    std::unique_lock<std::mutex> lock(g_stuck.mutex);
    g_stuck.entered = true;
    g_stuck.changed.notify_all();
    g_stuck.changed.wait(lock, [] { return g_stuck.released; });
}

}  // namespace

// The worker sits in a callback that does not return within the grace time
// of the unload. The unload must return, and the process must survive the
// callback returning afterwards into a library that is gone.
TEST(LoadUnload, UnloadWithACallbackStuckLeavesTheProcessRunning)
{
    {
        Library library;
        ASSERT_NE(library.handle, nullptr) << dlerror();
        library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &StuckLine);
        library.Get<NoArgs>("Olun_EnablePassthrough")();  // posts a line
        std::unique_lock<std::mutex> lock(g_stuck.mutex);
        ASSERT_TRUE(g_stuck.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_stuck.entered; }));
    }
    EXPECT_EQ(dlopen(OLUN_SDK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    {
        std::lock_guard<std::mutex> lock(g_stuck.mutex);
        g_stuck.released = true;
        g_stuck.changed.notify_all();
    }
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
// or of the two libraries it brought in mapped, and a reload starts empty.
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
