// Records what the worker hands to the application's callbacks, so that a
// test can wait for it (never sleep) and then look at it.
#ifndef OLUN_TESTS_UNIT_RECORDER_H
#define OLUN_TESTS_UNIT_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Olun_PC_SDK.h"
#include "test_text.h"

class Recorder {
public:
    // Never destroyed: the worker of the library's own hub may still be
    // inside a callback while the test program exits.
    static Recorder& Get()
    {
        static Recorder* recorder = new Recorder;
        return *recorder;
    }

    static void OLUN_CALL Status(const Olun_WChar* code, const Olun_WChar* value)
    {
        Get().Add(Narrow(code) + "=" + Narrow(value), &Recorder::onStatus_);
    }
    static void OLUN_CALL Log(const Olun_WChar* line) { Get().Add(Narrow(line), &Recorder::onLog_); }

    // Optional hooks, run on the worker inside the callback after recording.
    void OnStatus(std::function<void(const std::string&)> hook)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onStatus_ = std::move(hook);
    }
    void OnLog(std::function<void(const std::string&)> hook)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onLog_ = std::move(hook);
    }

    // Forgets records and hooks, so that tests sharing a process start clean.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
        onStatus_ = nullptr;
        onLog_ = nullptr;
    }

    // Waits up to a generous bound until `count` records exist.
    bool WaitFor(size_t count, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
    }

    std::vector<std::string> Records()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    using Hook = std::function<void(const std::string&)>;

    void Add(const std::string& record, Hook Recorder::*which)
    {
        Hook hook;
        {
            // Notified under the lock: the waiter may destroy us once it runs.
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
            changed_.notify_all();
            hook = this->*which;
        }
        if (hook) hook(record);
    }

    Hook onStatus_;
    Hook onLog_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> records_;
};

// A one-shot gate a callback can wait on.
class Latch {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Wait(std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

#endif
