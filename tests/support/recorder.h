// What another thread hands a test, recorded in arrival order so that the
// test can wait for it (never sleep) and then look at it: the status entries
// and log lines of the application's callbacks, and the calls a stand-in's
// host or a link's client receives (events).
//
// Recorder::Status and Recorder::Log are the application's C callbacks; they
// record into the one process-wide recorder, Recorder::Get().
#ifndef OLUN_TESTS_SUPPORT_RECORDER_H
#define OLUN_TESTS_SUPPORT_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Olun_PC_SDK.h"
#include "test_text.h"

namespace olun::testing {

// Long enough for a loaded two-core machine under a sanitizer; a wait that
// runs out is a failure, never the expected outcome.
constexpr std::chrono::seconds kGenerousTimeout{60};

class Recorder {
public:
    struct Entry {
        enum class Kind { kStatus, kLog, kEvent };
        Kind kind;
        WText code;          // a status entry's code
        WText text;          // a status entry's value or a log line, as delivered
        std::string narrow;  // as tests compare it: "code=value", the line, or the event
        std::thread::id thread;
    };
    using Kind = Entry::Kind;
    using Match = std::function<bool(const Entry&)>;
    // Run on the recording thread after the entry is recorded, outside the
    // recorder's lock: a hook may call into the library or hold the thread.
    using Hook = std::function<void(const Entry&)>;

    // The recorder of the application's callbacks. Never destroyed: a worker
    // may still deliver into it while the test program exits.
    static Recorder& Get();
    static void OLUN_CALL Status(const Olun_WChar* code, const Olun_WChar* value);
    static void OLUN_CALL Log(const Olun_WChar* line);
    // Registers both callbacks with the SDK the test links.
    static void Register() { Olun_SetCallbackFunction(&Status, nullptr, &Log); }

    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void AddStatus(const Olun_WChar* code, const Olun_WChar* value);
    void AddLog(const Olun_WChar* line);
    void AddEvent(std::string event);

    void OnStatus(Hook hook);
    void OnLog(Hook hook);
    // Entries recorded from now on count as late.
    void Close();
    int Late();
    // Forgets entries and hooks and opens again, so that tests sharing a
    // process start clean.
    void Reset();

    // On the narrow form of an entry of any kind:
    static Match StartsWith(std::string narrow);
    static Match Contains(std::string narrow);
    // On a status entry or a line, narrow ("2005=60") or exactly as delivered:
    static Match StatusIs(std::string narrow);
    static Match StatusIs(WText code, WText value);
    static Match LogIs(std::string narrow);
    static Match LogIs(WText line);
    static Match Any(Kind kind);

    // Each waits up to `timeout` and says whether what it waits for came.
    // Until there are `count` entries in all:
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = kGenerousTimeout);
    // Until an entry at index `from` or later matches; its index in `*at`:
    bool WaitFor(const Match& match, size_t from = 0, size_t* at = nullptr,
                 std::chrono::milliseconds timeout = kGenerousTimeout);
    // Until `times` entries in all match:
    bool WaitForTimes(const Match& match, size_t times, std::chrono::milliseconds timeout = kGenerousTimeout);
    bool WaitForStatus(const std::string& narrow, size_t times = 1) { return WaitForTimes(StatusIs(narrow), times); }
    bool WaitForLog(const std::string& line, size_t times = 1) { return WaitForTimes(LogIs(line), times); }
    // Until the last entry of `kind` stands at index `from` or later and
    // matches:
    bool WaitForLast(Kind kind, const Match& match, size_t from = 0,
                     std::chrono::milliseconds timeout = kGenerousTimeout);
    // Until `done` holds for the entries so far; it runs under the lock.
    bool WaitUntil(const std::function<bool(const std::vector<Entry>&)>& done,
                   std::chrono::milliseconds timeout = kGenerousTimeout);

    size_t Count();
    size_t Count(const Match& match);
    bool Has(const Match& match, size_t from = 0);
    std::vector<Entry> Entries();
    // The narrow forms: of every entry, of the status entries, of the lines.
    std::vector<std::string> Records();
    std::vector<std::string> Statuses();
    std::vector<std::string> Logs();
    // As delivered: (code, value) pairs and lines.
    std::vector<std::pair<WText, WText>> WideStatuses();
    std::vector<WText> WideLogs();

    // Every entry, one a line, for a failure message.
    std::string Dump();
    // Counts and the last few entries, for a watchdog's report; says so
    // instead of waiting when the lock is held (by a stuck thread).
    std::string Summary();

    // Waits until every thread that has delivered a callback into this
    // recorder has ended. The SDK's worker holds the library while it runs
    // and lets go on its way out, after which the thread's TLS destructors
    // run: once this returns, an unloaded library is gone from memory.
    bool WaitForCallbackThreadsToEnd(std::chrono::milliseconds timeout = kGenerousTimeout);
    // Counts the calling thread for that wait; Status and Log do it
    // themselves, a test's own callback calls it.
    void CountCallbackThread();

private:
    struct ThreadMark;
    void CallbackThreadEnded();
    void Add(Entry entry, Hook Recorder::*hook);
    std::vector<std::string> NarrowOf(Kind kind);

    std::mutex mutex_;
    std::condition_variable grew_;
    std::vector<Entry> entries_;
    // One past the index of the last entry of each kind (0: none yet), so
    // that a wait for the last entry of a kind looks at one entry per wake-up
    // however many of the other kinds came in between.
    size_t endOf_[3] = {0, 0, 0};
    Hook onStatus_;
    Hook onLog_;
    bool closed_ = false;
    int late_ = 0;
    int callbackThreads_ = 0;  // alive
    std::condition_variable threadEnded_;
};

// A one-shot gate a thread can wait on.
class Latch {
public:
    void Open();
    bool Wait(std::chrono::milliseconds timeout = kGenerousTimeout);

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace olun::testing

#endif
