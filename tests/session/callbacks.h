// The application's side of a session test: callbacks that record status
// entries ("code=value") and log lines, and waits on what they recorded.
#ifndef OLUN_TESTS_SESSION_CALLBACKS_H
#define OLUN_TESTS_SESSION_CALLBACKS_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Olun_PC_SDK.h"
#include "../unit/test_text.h"

// Text is narrowed on arrival, so tests compare plain strings. Records are never removed, and
// repeated ones are kept because the waits count them.
class Seen {
public:
    static Seen& Get()
    {
        static Seen* seen = new Seen;  // the worker may outlive main's statics
        return *seen;
    }

    static void OLUN_CALL Status(const Olun_WChar* code, const Olun_WChar* value)
    {
        // Code "2005" with value "60" is stored as "2005=60". Both texts are converted before Add
        // takes the lock.
        Get().Add(Get().statuses_, Narrow(code) + "=" + Narrow(value));
    }
    static void OLUN_CALL Log(const Olun_WChar* line) { Get().Add(Get().logs_, Narrow(line)); }

    // Goes to the SDK linked into the test; a test that loads its own copy must pass Status and
    // Log to that copy itself.
    static void Register() { Olun_SetCallbackFunction(&Status, nullptr, &Log); }

    // Waits until `record` has been seen `times` times in all.
    bool WaitForStatus(const std::string& record, int times = 1) { return WaitFor(statuses_, record, times); }
    // The whole line must be equal, including its final newline if it has one.
    bool WaitForLog(const std::string& line, int times = 1) { return WaitFor(logs_, line, times); }

    int CountStatus(const std::string& record) { return Count(statuses_, record); }
    int CountLog(const std::string& line) { return Count(logs_, line); }
    std::vector<std::string> Logs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }
    std::vector<std::string> Statuses()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }

private:
    void Add(std::vector<std::string>& list, std::string record)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        list.push_back(std::move(record));
        // Waiters on either list share this condition variable, so all are woken and each rechecks
        // its own list.
        changed_.notify_all();
    }
    bool WaitFor(std::vector<std::string>& list, const std::string& record, int times)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // With one "2005=60" already recorded, asking for 2 waits for one more. The result is
        // false if 20 seconds pass first.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::count(list.begin(), list.end(), record) >= times;
        });
    }
    int Count(std::vector<std::string>& list, const std::string& record)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(list.begin(), list.end(), record));
    }

    // Guards both lists and is not recursive, so code holding it must not call another locking
    // method.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> statuses_;
    std::vector<std::string> logs_;
};

#endif
