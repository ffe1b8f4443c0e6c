// What the tests look at in their own process: threads, open file
// descriptors, memory, and a watchdog that ends a hung test with a report of
// what each thread was doing instead of letting CI hang.
#ifndef OLUN_TESTS_SUPPORT_PROCESS_PROBE_H
#define OLUN_TESTS_SUPPORT_PROCESS_PROBE_H

#if defined(_WIN32)
#  include <windows.h>
// After windows.h, which it needs.
#  include <tlhelp32.h>
#else
#  include <dirent.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace olun::reliability {

#if defined(_WIN32)

// The ids of this process's threads, in ascending order.
inline std::vector<DWORD> ThreadIds()
{
    std::vector<DWORD> ids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline int ThreadCount() { return static_cast<int>(ThreadIds().size()); }

#else

inline int CountEntries(const char* dir)
{
    int count = 0;
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    while (dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(d);
    return count;
}

inline int ThreadCount() { return CountEntries("/proc/self/task"); }

// Not counting the descriptor that reading the directory opens itself.
inline int OpenFdCount() { return CountEntries("/proc/self/fd") - 1; }

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long StatusKiB(const char* field)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0) kib = strtol(line + n, nullptr, 10);
    }
    fclose(f);
    return kib;
}
inline long ResidentKiB() { return StatusKiB("VmRSS:"); }
inline long PeakResidentKiB() { return StatusKiB("VmHWM:"); }

#endif

// The thread count once it is down to `atMost`, or as it is after `limit`.
// For after Recorder::WaitForCallbackThreadsToEnd: a thread whose TLS
// destructors have run has a few instructions of libc left before the
// kernel takes it off the list, and no event marks that last step of a
// detached thread, so the list is read again, yielding in between.
inline int SettledThreadCount(int atMost, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int count = ThreadCount();
    while (count > atMost && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
        count = ThreadCount();
    }
    return count;
}

// Waits on a condition for the test to finish. When it does not finish in
// time, prints `describe()` (the state of the test's threads) and aborts the
// process, so that a deadlock fails with a report rather than a CI time-out.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::function<std::string()> describe)
        : describe_(std::move(describe)), thread_([this, limit] { Run(limit); })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Run(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
        const std::string state = describe_();
        fprintf(stderr, "WATCHDOG: the test did not finish within %lld s; state of its threads:\n%s\n",
                static_cast<long long>(limit.count()), state.c_str());
        fflush(stderr);
        abort();
    }

    std::function<std::string()> describe_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// Progress of one test thread, read by the watchdog's report.
struct ThreadProgress {
    std::string name;
    std::atomic<long> done{0};
    std::atomic<bool> finished{false};

    std::string Describe() const
    {
        return "  " + name + ": " + std::to_string(done.load()) + " done" +
               (finished.load() ? ", finished" : ", running") + "\n";
    }
};

// A scale factor for the longer runs behind the published figures:
// OLUN_STRESS_SCALE=10 runs ten times as many operations. CI uses 1.
inline long StressScale()
{
    const char* text = getenv("OLUN_STRESS_SCALE");
    const long scale = text != nullptr ? strtol(text, nullptr, 10) : 1;
    return scale >= 1 && scale <= 1000 ? scale : 1;
}

}  // namespace olun::reliability

#endif
