// The SDK from C++: a session. Olun_Init gives 0 only when the SDK found the
// pipe-variable client library in its own (installed) folder; no server needs
// to run for that. With --emulator, an emulator is running and its greeting
// must come back as the status HMD Ready (code 2003).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Olun_PC_SDK.h"

#ifndef OLUN_EXPECTED_SDK_VERSION
#  define OLUN_EXPECTED_SDK_VERSION "1.0.1"
#endif

namespace {

// What the log callback touches lives as long as the library, which stops
// its worker only after this program's own statics are gone: the last lines
// of Olun_Release may still be on their way at exit.
std::mutex& lock = *new std::mutex;
std::condition_variable& arrived = *new std::condition_variable;
std::vector<std::u16string>& lines = *new std::vector<std::u16string>;
std::vector<std::u16string>& codes = *new std::vector<std::u16string>;

void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar*)
{
    std::lock_guard<std::mutex> guard(lock);
    codes.emplace_back(reinterpret_cast<const char16_t*>(code));
    arrived.notify_all();
}

void OLUN_CALL OnLog(const Olun_WChar* line)
{
    std::lock_guard<std::mutex> guard(lock);
    lines.emplace_back(reinterpret_cast<const char16_t*>(line));
    arrived.notify_all();
}

}  // namespace

int main(int argc, char** argv)
{
    const bool withEmulator = argc > 1 && std::string(argv[1]) == "--emulator";
    if (Olun_Version() != 20240829 ||
        std::u16string(reinterpret_cast<const char16_t*>(Olun_SDKVersion())) != u"" OLUN_EXPECTED_SDK_VERSION) {
        std::fprintf(stderr, "olun_consumer_cpp: unexpected versions\n");
        return 1;
    }
    Olun_SetCallbackFunction(&OnStatus, nullptr, &OnLog);
    const int32_t init = Olun_Init();
    if (init != 0) {
        std::unique_lock<std::mutex> guard(lock);
        arrived.wait_for(guard, std::chrono::seconds(10), [] { return !lines.empty(); });
        std::fprintf(stderr,
                     "olun_consumer_cpp: Olun_Init() = %d (was the pipe-client library installed beside the SDK?)\n",
                     init);
        return 1;
    }
    if (withEmulator) {
        std::unique_lock<std::mutex> guard(lock);
        if (!arrived.wait_for(guard, std::chrono::seconds(30), [] {
                for (const std::u16string& code : codes) {
                    if (code == u"2003") return true;
                }
                return false;
            })) {
            std::fprintf(stderr, "olun_consumer_cpp: no HMD Ready (2003) from the emulator\n");
            return 1;
        }
    }
    // The status viewer exists: the command counts as done.
    if (Olun_EnablePassthrough() != 1) {
        std::fprintf(stderr, "olun_consumer_cpp: Olun_EnablePassthrough() != 1\n");
        return 1;
    }
    {
        // A refused request's line comes back on the worker thread.
        Olun_QuorGetParameters(-1, OLUN_TEXT(""));
        const std::u16string wanted = u"Olun_GetDeviceParameter() not define device type for nDeviceType:-1.\n";
        std::unique_lock<std::mutex> guard(lock);
        if (!arrived.wait_for(guard, std::chrono::seconds(10), [&] {
                for (const std::u16string& line : lines) {
                    if (line == wanted) return true;
                }
                return false;
            })) {
            std::fprintf(stderr, "olun_consumer_cpp: the refusal line did not arrive\n");
            return 1;
        }
    }
    if (Olun_Release() != 0) return 1;
    std::puts("olun_consumer_cpp: ok");
    return 0;
}
