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
#include "platform/utf.h"

namespace olun::plat {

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

// U+FFFD stands in for what is not UTF-8 in the name: a library in a folder
// whose name is not UTF-8 cannot find its pipe-client library.
WText OwnModulePath() { return utf::WideFromUtf8(g_ownPath); }

WText DirectoryPart(const WText& path)
{
    const size_t slash = path.find_last_of(u'/');
    if (slash == WText::npos) return {};
    return path.substr(0, slash + 1);
}

WText PipeClientLibraryPath() { return DirectoryPart(OwnModulePath()) + u"MekraPipeVarClient64U_MT.so"; }

Module LoadModule(const WText& fullPath)
{
    // A lone surrogate or a null unit cannot be part of a file's name.
    std::string narrow;
    if (fullPath.find(u'\0') != WText::npos || !utf::WideToUtf8Exact(fullPath, &narrow) || narrow.empty() ||
        narrow[0] != '/')
        return nullptr;
    return dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindSymbol(Module module, const char* name) { return module != nullptr ? dlsym(module, name) : nullptr; }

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
// loader has already decided to unmap it.) One near the top of the
// real-time range, which applications and libraries seldom take.
#ifdef __linux__
int LinuxParkSignal() { return SIGRTMAX - 1; }
#else
#  error "Thread::ForceEnd needs a signal that nothing else in the process handles: supply one for this OS"
#endif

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
    sigaction(LinuxParkSignal(), &park, nullptr);
    pthread_kill(native_->handle, LinuxParkSignal());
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
