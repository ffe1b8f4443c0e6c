// POSIX backend of the SDK's OS seam.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "platform/platform.h"

namespace olun::plat {

const Olun_WChar kPipeClientLibraryName[] = u"MekraPipeVarClient64U_MT.so";

namespace {

// UTF-8 <-> UTF-16 for paths. Malformed input becomes U+FFFD, so a path
// always converts; an unpaired surrogate in a wide path cannot name a file
// and fails to load.
WText PosixWidenPath(const std::string& text)
{
    WText out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t code;
        size_t length;
        if (lead < 0x80) { code = lead; length = 1; }
        else if ((lead & 0xE0) == 0xC0) { code = lead & 0x1F; length = 2; }
        else if ((lead & 0xF0) == 0xE0) { code = lead & 0x0F; length = 3; }
        else if ((lead & 0xF8) == 0xF0) { code = lead & 0x07; length = 4; }
        else { out.push_back(0xFFFD); ++i; continue; }
        bool valid = i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid || code > 0x10FFFF) { out.push_back(0xFFFD); ++i; continue; }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<Olun_WChar>(0xD800 + (code >> 10)));
            out.push_back(static_cast<Olun_WChar>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<Olun_WChar>(code));
        }
        i += length;
    }
    return out;
}

bool PosixNarrowPath(const WText& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t code = static_cast<uint16_t>(text[i]);
        if (code == 0) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 1 >= text.size()) return false;
            const uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return true;
}

}  // namespace

namespace {

// The loader keeps the name it was given, which may be relative to the
// working directory of that moment: resolved while the library is being
// loaded, it still names this file.
std::string PosixResolveOwnPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PosixResolveOwnPath), &info) == 0 || info.dli_fname == nullptr) return {};
    char* resolved = realpath(info.dli_fname, nullptr);
    if (resolved == nullptr) return info.dli_fname;
    std::string path = resolved;
    free(resolved);
    return path;
}

const std::string g_ownPath = PosixResolveOwnPath();

}  // namespace

WText OwnModulePath()
{
    return PosixWidenPath(g_ownPath);
}

WText DirectoryPart(const WText& path)
{
    const size_t slash = path.find_last_of(u'/');
    if (slash == WText::npos) return {};
    return path.substr(0, slash + 1);
}

Module LoadModule(const WText& fullPath)
{
    std::string narrow;
    if (!PosixNarrowPath(fullPath, narrow) || narrow.empty() || narrow[0] != '/') return nullptr;
    return dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindSymbol(Module module, const char* name)
{
    return module != nullptr ? dlsym(module, name) : nullptr;
}

void UnloadModule(Module module)
{
    if (module != nullptr) dlclose(module);
}

Module PinOwnModule()
{
    // RTLD_NOLOAD finds the mapped file (by name or by file identity) and
    // only counts one more reference on it.
    if (g_ownPath.empty() || g_ownPath[0] != '/') return nullptr;
    return dlopen(g_ownPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

// At exit() the other threads go on running, so nothing is special then.
bool ProcessIsExiting() { return false; }

int64_t SystemTime100ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

// The thread's end is reported through a condition the wrapper sets after the
// body returns, so that the wait can be bounded (pthread_join cannot be).
struct Thread::Native {
    pthread_t handle{};
    Body body = nullptr;
    void* argument = nullptr;
    std::mutex mutex;
    std::condition_variable endedChanged;
    bool ended = false;
};

namespace {

void* PosixThreadMain(void* raw)
{
    auto* native = static_cast<Thread::Native*>(raw);
    native->body(native->argument);
    std::lock_guard<std::mutex> lock(native->mutex);
    native->ended = true;
    native->endedChanged.notify_all();
    return nullptr;
}

// A signal whose handler is libc's pause(), run with every signal blocked:
// the thread that takes it never runs another instruction of its own. It is
// how a thread stuck in a callback is stopped for good without running the
// rest of this library's code, which the loader unmaps once unloading ends.
// (An object being unloaded cannot be pinned from its own destructors: the
// loader has already decided to unmap it.)
int PosixParkSignal() { return SIGRTMAX - 1; }

}  // namespace

Thread::~Thread()
{
    // A thread never waited for is left running; only the hub owns one, and
    // it always waits.
    if (native_ != nullptr) {
        pthread_detach(native_->handle);
        native_ = nullptr;  // the running thread still uses it
    }
}

bool Thread::Start(Body body, void* argument)
{
    if (native_ != nullptr) return false;
    auto* native = new (std::nothrow) Native;
    if (native == nullptr) return false;
    native->body = body;
    native->argument = argument;
    if (pthread_create(&native->handle, nullptr, &PosixThreadMain, native) != 0) {
        delete native;
        return false;
    }
    native_ = native;
    return true;
}

bool Thread::WaitForEnd(uint32_t milliseconds)
{
    if (native_ == nullptr) return true;
    {
        std::unique_lock<std::mutex> lock(native_->mutex);
        if (!native_->endedChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                            [this] { return native_->ended; }))
            return false;
    }
    pthread_join(native_->handle, nullptr);
    delete native_;
    native_ = nullptr;
    return true;
}

void Thread::ForceEnd()
{
    if (native_ == nullptr) return;
    struct sigaction park {};
    // pause() ignores the signal number it is handed.
    park.sa_handler = reinterpret_cast<void (*)(int)>(reinterpret_cast<void (*)()>(&pause));
    sigfillset(&park.sa_mask);
    sigaction(PosixParkSignal(), &park, nullptr);
    pthread_kill(native_->handle, PosixParkSignal());
    pthread_detach(native_->handle);
    // The parked thread keeps its Native; it is never freed.
    native_ = nullptr;
}

void EndAbandonedThread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace olun::plat
