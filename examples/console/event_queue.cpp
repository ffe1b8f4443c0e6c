#include "event_queue.h"

#include <utility>

#include "wide_text.h"

namespace console {

namespace {

std::basic_string<Olun_WChar> Copy(const Olun_WChar* text)
{
    return text != nullptr ? std::basic_string<Olun_WChar>(text) : std::basic_string<Olun_WChar>();
}

// Both run on the SDK's worker thread. They only copy and queue: a status
// callback that blocked would hold up every thread that reports status.
void OLUN_CALL StatusToQueue(const Olun_WChar* code, const Olun_WChar* value)
{
    EventQueue::Instance().Push({Event::Kind::kStatus, ToUtf8(code), ToUtf8(value), WallClock::now(), Copy(value),
                                 std::chrono::steady_clock::now()});
}

void OLUN_CALL LogToQueue(const Olun_WChar* line)
{
    EventQueue::Instance().Push(
        {Event::Kind::kLog, {}, ToUtf8(line), WallClock::now(), Copy(line), std::chrono::steady_clock::now()});
}

}  // namespace

EventQueue& EventQueue::Instance()
{
    // Never destroyed: a callback that is still running while the process
    // exits finds the queue intact.
    static EventQueue* queue = new EventQueue;
    return *queue;
}

bool EventQueue::Open() { return wakeup_.Open(); }

void EventQueue::Push(Event event)
{
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (events_.size() >= kLimit) {
            events_.pop_front();
            ++dropped_;
        }
        events_.push_back(std::move(event));
    } catch (...) {
        // Out of memory on the worker: the entry is lost, the SDK goes on.
        return;
    }
    Wake();
}

std::deque<Event> EventQueue::Take()
{
    wakeup_.Clear();
    std::deque<Event> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(events_);
    return taken;
}

size_t EventQueue::TakeDropped()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(dropped_, 0);
}

void EventQueue::Wake() const { wakeup_.Raise(); }

void EventQueue::Register() { Olun_SetCallbackFunction(&StatusToQueue, nullptr, &LogToQueue); }

}  // namespace console
