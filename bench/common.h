// Helpers shared by the benchmark programs: clocks, a one-shot wake-up flag,
// latency samples, process figures (resident memory, CPU time, context
// switches), and the baselines that the SDK is compared with.
//
// Every baseline is the floor of what the SDK does, built from the standard
// library and the OS only, run in the same process as the SDK's figure.
#ifndef OLUN_BENCH_COMMON_H
#define OLUN_BENCH_COMMON_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <concurrentqueue/blockingconcurrentqueue.h>

#include "Olun_PC_SDK.h"
#include "Olun_PC_SDK_codes.h"

namespace bench {

// --smoke (removed from argv before Google Benchmark sees it): every figure
// runs a few samples only, so that CI can check that the programs work.
inline bool g_smoke = false;

inline void ParseSmoke(int* argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0)
            g_smoke = true;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    argv[kept] = nullptr;
}

// Full size normally, `small` under --smoke.
inline int64_t Size(int64_t full, int64_t small) { return g_smoke ? small : full; }

inline int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A wake-up for one waiting thread: Signal sets it, Wait takes it.
class Flag {
public:
    void Signal()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_one();
    }
    bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return set_; })) return false;
        set_ = false;
        return true;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Latencies in nanoseconds; reported as microsecond percentiles.
class Samples {
public:
    void Reserve(size_t n) { ns_.reserve(n); }
    void Add(int64_t ns) { ns_.push_back(ns); }
    size_t size() const { return ns_.size(); }
    double PercentileUs(double p)
    {
        if (ns_.empty()) return 0;
        std::sort(ns_.begin(), ns_.end());
        const size_t at = std::min(ns_.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(ns_.size())));
        return static_cast<double>(ns_[at]) / 1000.0;
    }
    void Report(benchmark::State& state, const std::string& prefix = "")
    {
        state.counters[prefix + "p50_us"] = PercentileUs(50);
        state.counters[prefix + "p99_us"] = PercentileUs(99);
        state.counters[prefix + "samples"] = static_cast<double>(ns_.size());
    }

private:
    std::vector<int64_t> ns_;
};

inline bool SameText(const Olun_WChar* a, const Olun_WChar* b)
{
    if (a == nullptr || b == nullptr) return a == b;
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The status callback of the latency figures: it notes when it ran, and wakes
// the benchmark when the entry carries the awaited code.
inline std::atomic<int64_t> g_statusAt{0};
inline std::atomic<const Olun_WChar*> g_awaitedCode{nullptr};
inline Flag g_statusDone;

inline void OLUN_CALL NoteStatus(const Olun_WChar* code, const Olun_WChar*)
{
    g_statusAt.store(NowNs(), std::memory_order_relaxed);
    if (SameText(code, g_awaitedCode.load(std::memory_order_relaxed))) g_statusDone.Signal();
}

// The median of a set of figures; 0 for none.
inline double Median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// --- process figures ---------------------------------------------------------

// A field of a /proc status file, in its own unit (kB, count); -1 if absent.
inline long ProcStatusField(const char* path, const char* field)
{
    FILE* file = fopen(path, "r");
    if (file == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, file) != nullptr) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(file);
    return value;
}

inline long RssKiB() { return ProcStatusField("/proc/self/status", "VmRSS"); }

inline long ThreadVoluntarySwitches(long tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
    return ProcStatusField(path, "voluntary_ctxt_switches");
}

inline long CurrentTid() { return static_cast<long>(syscall(SYS_gettid)); }

// CPU time and context switches of the whole process (every thread).
struct Usage {
    double cpuMs = 0;
    long voluntary = 0;
    long involuntary = 0;

    static Usage Now()
    {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        Usage u;
        const int64_t us = (static_cast<int64_t>(r.ru_utime.tv_sec) + r.ru_stime.tv_sec) * 1000000 +
                           r.ru_utime.tv_usec + r.ru_stime.tv_usec;
        u.cpuMs = static_cast<double>(us) / 1000.0;
        u.voluntary = r.ru_nvcsw;
        u.involuntary = r.ru_nivcsw;
        return u;
    }
    Usage operator-(const Usage& o) const
    {
        return {cpuMs - o.cpuMs, voluntary - o.voluntary, involuntary - o.involuntary};
    }
};

// --- log rounds ----------------------------------------------------------------

// One round of log lines: how long it took until every line was delivered or
// said lost (negative: not all came), and how many were which.
struct LogRound {
    double seconds = -1;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    double LinesPerSecond() const { return static_cast<double>(delivered) / seconds; }
};

// The SDK, the plain queue and the lock-free ceiling in turns: every
// iteration is one round of each, in an order that changes from round to
// round, so that the three see the same state of this shared machine and
// each SDK round is compared with the rounds run beside it. Reported: the
// median delivered rate of each, the medians of the per-round ratios of the
// SDK's rate to the others', and the lines the SDK dropped.
template <typename SdkRound, typename FloorRound, typename CeilingRound>
void PairedLogRounds(benchmark::State& state, uint64_t linesPerRound, SdkRound sdkRound, FloorRound floorRound,
                     CeilingRound ceilingRound)
{
    std::vector<double> sdk, base, top, toBase, toTop;
    double dropped = 0;
    int round = 0;
    for (auto _ : state) {
        LogRound rounds[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (round + k) % 3;
            rounds[which] = which == 0 ? sdkRound() : which == 1 ? floorRound() : ceilingRound();
        }
        ++round;
        if (rounds[0].seconds <= 0 || rounds[1].seconds <= 0 || rounds[2].seconds <= 0) {
            state.SkipWithError("log lines were not delivered");
            break;
        }
        const double rate[3] = {rounds[0].LinesPerSecond(), rounds[1].LinesPerSecond(), rounds[2].LinesPerSecond()};
        sdk.push_back(rate[0]);
        base.push_back(rate[1]);
        top.push_back(rate[2]);
        toBase.push_back(rate[0] / rate[1]);
        toTop.push_back(rate[0] / rate[2]);
        dropped += static_cast<double>(rounds[0].dropped + rounds[1].dropped + rounds[2].dropped);
    }
    state.counters["sdk_lines_per_s"] = Median(sdk);
    state.counters["floor_lines_per_s"] = Median(base);
    state.counters["ceiling_lines_per_s"] = Median(top);
    state.counters["floor_ratio"] = Median(toBase);
    state.counters["ceiling_ratio"] = Median(toTop);
    // Only the SDK's queue is bounded; the other two never drop.
    state.counters["sdk_dropped"] = dropped;
    state.counters["lines_per_round"] = static_cast<double>(linesPerRound);
}

// --- baselines ----------------------------------------------------------------

// The plain log queue: std::mutex + std::condition_variable + std::deque,
// one consumer that swaps the queue out and delivers the batch unlocked.
class FloorLogQueue {
public:
    explicit FloorLogQueue(LogCallback callback) : callback_(callback), consumer_([this] { Run(); }) {}
    ~FloorLogQueue()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_one();
        consumer_.join();
    }
    void Post(const Olun_WChar* text)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.emplace_back(text);
        }
        changed_.notify_one();
    }

private:
    void Run()
    {
        std::deque<std::u16string> batch;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            batch.swap(queue_);
            lock.unlock();
            for (const auto& line : batch) callback_(line.c_str());
            batch.clear();
            lock.lock();
        }
    }

    LogCallback callback_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::u16string> queue_;
    bool stop_ = false;
    std::thread consumer_;
};

// The ceiling of the log figures: a lock-free multi-producer queue
// (moodycamel's, in the benchmarks only) whose one consumer takes the lines
// out in bulk, posting the same texts to the same callback. Each posting
// thread has its own producer token, the queue's fastest way in.
class CeilingLogQueue {
    struct Line {
        std::u16string text;
        bool last;  // set on the one that ends the consumer
    };

public:
    explicit CeilingLogQueue(LogCallback callback) : callback_(callback), consumer_([this] { Run(); }) {}
    ~CeilingLogQueue()
    {
        queue_.enqueue(Line{std::u16string(), true});
        consumer_.join();
    }

    // One per posting thread.
    class Poster {
    public:
        explicit Poster(CeilingLogQueue& owner) : queue_(owner.queue_), token_(owner.queue_) {}
        void Post(const Olun_WChar* text) { queue_.enqueue(token_, Line{std::u16string(text), false}); }

    private:
        moodycamel::BlockingConcurrentQueue<Line>& queue_;
        moodycamel::ProducerToken token_;
    };

private:
    void Run()
    {
        constexpr size_t kBulk = 256;
        std::vector<Line> batch(kBulk);
        moodycamel::ConsumerToken token(queue_);
        for (;;) {
            const size_t taken = queue_.wait_dequeue_bulk(token, batch.begin(), kBulk);
            for (size_t i = 0; i < taken; ++i) {
                if (batch[i].last) return;
                callback_(batch[i].text.c_str());
            }
        }
    }

    LogCallback callback_;
    moodycamel::BlockingConcurrentQueue<Line> queue_;
    std::thread consumer_;
};

// The status code table's names and codes, for baselines that translate as
// the SDK does (a linear search of a small fixed table).
struct FloorCode {
    std::u16string_view name;
    const Olun_WChar* code;
};
#define OLUN_BENCH_FLOOR_CODE(NAME, Name, number, server, numeric) {u"" server, OLUN_STATUS_##NAME},
inline constexpr FloorCode kFloorCodes[] = {OLUN_STATUS_LIST(OLUN_BENCH_FLOOR_CODE)};
#undef OLUN_BENCH_FLOOR_CODE

inline const Olun_WChar* FloorFindCode(std::u16string_view name)
{
    for (const auto& row : kFloorCodes)
        if (row.name == name) return row.code;
    return nullptr;
}

// A bare condition-variable handoff of one status entry to another thread,
// which calls `callback` with the entry's code and value. With `keyed`, a
// name outside the table is dropped as it is posted, the consumer takes a map
// of pending entries (one per name) and translates each name through the
// table; without, the entry's name is taken as the code.
class FloorStatusQueue {
public:
    FloorStatusQueue(StatusCallback callback, bool keyed)
        : callback_(callback), keyed_(keyed), consumer_([this] { Run(); })
    {
    }
    ~FloorStatusQueue()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_one();
        consumer_.join();
    }
    void Post(const Olun_WChar* name, const Olun_WChar* value)
    {
        if (keyed_ && FloorFindCode(name) == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.try_emplace(std::u16string(name), value);
        }
        changed_.notify_one();
    }

private:
    void Run()
    {
        std::map<std::u16string, std::u16string> batch;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !pending_.empty(); });
            if (pending_.empty()) return;
            batch.swap(pending_);
            lock.unlock();
            for (const auto& [name, value] : batch) {
                const Olun_WChar* code = keyed_ ? FloorFindCode(name) : name.c_str();
                if (code != nullptr) callback_(code, value.c_str());
            }
            batch.clear();
            lock.lock();
        }
    }

    StatusCallback callback_;
    bool keyed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::u16string, std::u16string> pending_;
    bool stop_ = false;
    std::thread consumer_;
};

// One Unix stream socket: a writer end, and a reader thread blocked in
// read(2) that calls `onComplete` once `expected` bytes have come.
class FloorSocket {
public:
    explicit FloorSocket(std::function<void()> onComplete) : onComplete_(std::move(onComplete))
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
        reader_ = std::thread([this] { Run(); });
    }
    ~FloorSocket()
    {
        shutdown(fds_[0], SHUT_RDWR);
        reader_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    bool ok() const { return fds_[0] >= 0; }
    // Sets how many bytes make one message, then writes them in one call.
    bool Write(const std::vector<uint8_t>& bytes)
    {
        expected_.store(bytes.size());
        return write(fds_[0], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

private:
    void Run()
    {
        std::vector<uint8_t> buffer(64 * 1024);
        size_t have = 0;
        for (;;) {
            const ssize_t got = read(fds_[1], buffer.data(), buffer.size());
            if (got <= 0) return;
            have += static_cast<size_t>(got);
            if (have >= expected_.load()) {
                have = 0;
                onComplete_();
            }
        }
    }

    std::function<void()> onComplete_;
    int fds_[2] = {-1, -1};
    std::atomic<size_t> expected_{1};
    std::thread reader_;
};

}  // namespace bench

#endif
