// What the tests look at in their own process: threads, open file
// descriptors, memory, and a watchdog that ends a hung test with a report of
// what each thread was doing instead of letting CI hang. One implementation
// per OS (process_probe_posix.cpp, process_probe_win32.cpp) and what they
// share (process_probe_common.cpp).
#ifndef OLUN_TESTS_SUPPORT_PROCESS_PROBE_H
#define OLUN_TESTS_SUPPORT_PROCESS_PROBE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace olun::testing {

// The number of this process's threads (POSIX: -1 when it cannot be read).
int ThreadCount();

#if defined(_WIN32)

// The ids of this process's threads (DWORD), in ascending order.
std::vector<unsigned long> ThreadIds();

#else

// The open file descriptors, not counting the one that reading them opens.
int OpenFdCount();

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
long StatusKiB(const char* field);
long ResidentKiB();
long PeakResidentKiB();

#endif

// The thread count once it is down to `atMost`, or as it is after `limit`.
// For after Recorder::WaitForCallbackThreadsToEnd: a thread whose TLS
// destructors have run has a few instructions of libc left before the
// kernel takes it off the list, and no event marks that last step of a
// detached thread, so the list is read again, yielding in between.
int SettledThreadCount(int atMost, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits on a condition for the test to finish. When it does not finish in
// time, prints `describe()` (the state of the test's threads) and aborts the
// process, so that a deadlock fails with a report rather than a CI time-out.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::function<std::string()> describe);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Run(std::chrono::seconds limit);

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

    std::string Describe() const;
};

// A scale factor for the longer runs behind the published figures:
// OLUN_STRESS_SCALE=10 runs ten times as many operations. CI uses 1.
long StressScale();

}  // namespace olun::testing

#endif
