// Loads and unloads the shipped library the way an application does, and
// looks at what that does to the process: threads, state, a stuck callback.
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Olun_PC_SDK.h"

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

struct Lines {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return lines.size() >= n; });
    }
} g_lines;

void OLUN_CALL RecordLine(const Olun_WChar* line)
{
    std::string narrow;
    for (; *line != 0; ++line) narrow.push_back(static_cast<char>(*line));
    {
        std::lock_guard<std::mutex> lock(g_lines.mutex);
        g_lines.lines.push_back(narrow);
    }
    g_lines.changed.notify_all();
}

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
    {
        Library library;
        ASSERT_NE(library.handle, nullptr) << dlerror();
        library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &RecordLine);
        // Without a session the command fails with a line.
        EXPECT_EQ(library.Get<NoArgs>("Olun_EnablePassthrough")(), 0);
        ASSERT_TRUE(g_lines.WaitFor(1));
    }
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // The callbacks of the earlier load are gone: nothing is posted now. The
    // line posted after re-registering is the only new one.
    EXPECT_EQ(library.Get<NoArgs>("Olun_EnablePassthrough")(), 0);
    library.Get<SetCallbacks>("Olun_SetCallbackFunction")(nullptr, nullptr, &RecordLine);
    EXPECT_EQ(library.Get<NoArgs>("Olun_DisablePassthrough")(), 0);
    ASSERT_TRUE(g_lines.WaitFor(2));
    std::lock_guard<std::mutex> lock(g_lines.mutex);
    EXPECT_EQ(g_lines.lines, (std::vector<std::string>{"Olun_EnablePassthrough() Fail due to Olun_Init() is not OK.",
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
