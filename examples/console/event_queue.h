// Hands what the SDK reports on its worker thread to the console's main
// thread. The SDK's callbacks copy the texts (they live only during the call),
// queue them and raise a wakeup (os.h); the main thread waits on that wakeup
// and on its input together and takes the whole queue at each wake-up.
#ifndef OLUN_CONSOLE_EVENT_QUEUE_H
#define OLUN_CONSOLE_EVENT_QUEUE_H

#include <stddef.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "Olun_PC_SDK.h"
#include "os.h"

namespace console {

using WallClock = std::chrono::system_clock;

struct Event {
    enum class Kind { kStatus, kLog };
    Kind kind;
    std::string code;  // status code text, for kStatus
    std::string text;  // value text or log line, UTF-8
    // When the SDK delivered it: the main thread may take it much later (it
    // sits in Olun_Init's pause, for one).
    WallClock::time_point at{};
    // For a recording: the text unit for unit (text shows a lone surrogate as
    // U+FFFD), and when the SDK delivered it.
    std::basic_string<Olun_WChar> wide{};
    std::chrono::steady_clock::time_point delivered{};
};

class EventQueue {
public:
    // The callbacks carry no context pointer, so they reach the queue through
    // this one instance.
    static EventQueue& Instance();

    bool Open();
    const os::Wakeup& wakeup() const { return wakeup_; }

    // Worker thread: copies and queues, never waits for the main thread.
    // Beyond kLimit entries the oldest are dropped and counted.
    void Push(Event event);
    // Main thread: clears the wakeup and takes everything queued so far.
    std::deque<Event> Take();
    size_t TakeDropped();

    // Async-signal-safe: wakes the main thread (the signal handlers use it).
    void Wake() const;

    // Registers StatusToQueue and LogToQueue with the SDK.
    static void Register();

    static constexpr size_t kLimit = 10000;

private:
    EventQueue() = default;

    os::Wakeup wakeup_;
    std::mutex mutex_;
    std::deque<Event> events_;
    size_t dropped_ = 0;
};

}  // namespace console

#endif
