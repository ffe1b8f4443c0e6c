#include "process_probe.h"

#include <stdio.h>
#include <stdlib.h>

namespace olun::testing {

int SettledThreadCount(int atMost, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int count = ThreadCount();
    while (count > atMost && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
        count = ThreadCount();
    }
    return count;
}

Watchdog::Watchdog(std::chrono::seconds limit, std::function<std::string()> describe)
    : describe_(std::move(describe)), thread_([this, limit] { Run(limit); })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Watchdog::Run(std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
    const std::string state = describe_();
    fprintf(stderr, "WATCHDOG: the test did not finish within %lld s; state of its threads:\n%s\n",
            static_cast<long long>(limit.count()), state.c_str());
    fflush(stderr);
    abort();
}

std::string ThreadProgress::Describe() const
{
    return "  " + name + ": " + std::to_string(done.load()) + " done" + (finished.load() ? ", finished" : ", running") +
           "\n";
}

long StressScale()
{
    const char* text = getenv("OLUN_STRESS_SCALE");
    const long scale = text != nullptr ? strtol(text, nullptr, 10) : 1;
    return scale >= 1 && scale <= 1000 ? scale : 1;
}

}  // namespace olun::testing
