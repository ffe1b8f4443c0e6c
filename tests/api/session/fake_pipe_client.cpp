// Pipe-client libraries that fail in one chosen way, built once per way
// (FAKE_MODE) and put next to a copy of the SDK under the real library's name.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "vendor/MekraPipeVarClient.h"

#if defined(_WIN32)
#  define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#  define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#define FAKE_NO_FACTORY 1
#define FAKE_NULL_CLIENT 2
#define FAKE_DOINIT_FAILS 3
#define FAKE_START_FAILS 4
#define FAKE_SLOW_SEND 5

namespace {

// Counts what the SDK did with the clients, for the test to read back.
struct Counters {
    int created = 0;
    int stopped = 0;
    int destroyed = 0;
};
Counters g_counters;

// FAKE_SLOW_SEND: a text send lasts until the client is stopped, or 1 s.
// A Stop or a destruction that comes while a send is in progress is what a
// host must never do, and is counted.
struct Sends {
    std::mutex mutex;
    std::condition_variable changed;
    bool inSend = false;
    bool stopped = false;
    int overlaps = 0;
};
Sends g_sends;

void NoteEndOfLife()
{
    std::lock_guard<std::mutex> lock(g_sends.mutex);
    if (g_sends.inSend) ++g_sends.overlaps;
    g_sends.stopped = true;
    g_sends.changed.notify_all();
}

class FakeClient final : public CMekraPipeVarClient {
public:
    FakeClient() { ++g_counters.created; }
    ~FakeClient()
    {
        ++g_counters.destroyed;
        NoteEndOfLife();
    }
    void* DeletingDestructor(uint32_t flags) override { return EndVendorObject(this, flags); }
    int32_t DoInit(CMekraPipeVarClientHost*, const Olun_WChar*) override
    {
        return FAKE_MODE == FAKE_DOINIT_FAILS ? 0 : 1;
    }
    int32_t Start() override { return FAKE_MODE == FAKE_START_FAILS ? 0 : 1; }
    void Stop() override
    {
        ++g_counters.stopped;
        NoteEndOfLife();
    }
    int32_t IsConnected() override { return 0; }
    int32_t SetVariableBool(const Olun_WChar*, bool, int32_t) override { return 1; }
    int32_t SetVariableInt(const Olun_WChar*, int32_t, int32_t) override { return 1; }
    int32_t SetVariableText(const Olun_WChar*, const Olun_WChar*, int32_t) override
    {
        if (FAKE_MODE != FAKE_SLOW_SEND) return 1;
        std::unique_lock<std::mutex> lock(g_sends.mutex);
        g_sends.inSend = true;
        g_sends.changed.notify_all();
        g_sends.changed.wait_for(lock, std::chrono::seconds(1), [] { return g_sends.stopped; });
        g_sends.inSend = false;
        return 1;
    }
    int32_t GetVariableBool(const Olun_WChar*, bool*) override { return 0; }
    int32_t GetVariable(const Olun_WChar*, Olun_WChar*, int32_t) override { return 0; }
};

}  // namespace

FAKE_EXPORT void FakeCounters(int* created, int* stopped, int* destroyed)
{
    *created = g_counters.created;
    *stopped = g_counters.stopped;
    *destroyed = g_counters.destroyed;
}

// Waits until a text send is in progress; 1 when one is.
FAKE_EXPORT int FakeWaitForSend()
{
    std::unique_lock<std::mutex> lock(g_sends.mutex);
    return g_sends.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_sends.inSend; }) ? 1 : 0;
}

// How many times the client was stopped or destroyed during a send.
FAKE_EXPORT int FakeOverlaps()
{
    std::lock_guard<std::mutex> lock(g_sends.mutex);
    return g_sends.overlaps;
}

#if FAKE_MODE != FAKE_NO_FACTORY
FAKE_EXPORT CMekraPipeVarClient* CreatePipeVarClient()
{
    if (FAKE_MODE == FAKE_NULL_CLIENT) return nullptr;
    return new FakeClient;
}
#endif
