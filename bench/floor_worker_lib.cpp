// The floor of a library with a worker thread: loading it starts one thread
// that waits on a condition variable; unloading stops and joins it.
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct Worker {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    std::thread thread{[this] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stop; });
    }};

    ~Worker()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_one();
        thread.join();
    }
} g_worker;

}  // namespace

extern "C" __attribute__((visibility("default"))) int FloorWorkerLoaded() { return 1; }
