// POSIX backend of the SDK's OS seam.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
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

bool PosixOwnModuleIsMainProgram()
{
    Dl_info info{};
    link_map* own = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&PosixOwnModuleIsMainProgram), &info, reinterpret_cast<void**>(&own),
                RTLD_DL_LINKMAP) == 0)
        return false;
    void* program = dlopen(nullptr, RTLD_LAZY);
    if (program == nullptr) return false;
    link_map* main = nullptr;
    const bool same = dlinfo(program, RTLD_DI_LINKMAP, &main) == 0 && main == own;
    dlclose(program);
    return same;
}

}  // namespace

// U+FFFD stands in for what is not UTF-8 in the name: a library in a folder
// whose name is not UTF-8 cannot find its pipe-client library.
WText OwnModulePath() { return utf::WideFromUtf8(g_ownPath); }

// Looked up at each call (once per worker), not kept in a static: the hub's
// worker may ask before this file's statics are built.
bool OwnModuleIsMainProgram() { return PosixOwnModuleIsMainProgram(); }

WText DirectoryPart(const WText& path)
{
    const size_t slash = path.find_last_of(u'/');
    if (slash == WText::npos) return {};
    return path.substr(0, slash + 1);
}

WText SiblingPath(const WText& modulePath, const Olun_WChar* name)
{
    const WText directory = DirectoryPart(modulePath);
    return directory.empty() ? WText() : directory + name;
}

WText SiblingLibraryPath(const Olun_WChar* name) { return SiblingPath(OwnModulePath(), name); }

WText PipeClientLibraryPath() { return SiblingLibraryPath(u"MekraPipeVarClient64U_MT.so"); }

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

// The body always runs: the thread starts with it.
bool Thread::WaitForEnd(uint32_t milliseconds, bool* bodyRan)
{
    if (bodyRan != nullptr) *bodyRan = true;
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

bool Thread::IsCurrent() const { return native_ != nullptr && pthread_equal(native_->handle, pthread_self()); }

void Thread::Detach()
{
    if (native_ == nullptr) return;
    // The thread ends inside a foreign call and never comes back to
    // PosixThreadMain, which alone reads its Native.
    pthread_detach(native_->handle);
    delete native_;
    native_ = nullptr;
}

void EndAbandonedThread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

// A call runs the callback in a context made by makecontext on the calling
// thread's own stack, below the caller's frame: the callback sees the
// thread's stack as it is, runtimes that check where their thread's stack is
// included. When it returns, libc's context start-up code resumes the
// caller's context (`resume`, saved by swapcontext). While this library is
// unloaded from inside the callback, EndThreadWhenCallReturns remakes
// `resume` as a context that calls libc's pthread_exit on a stack of its own
// (between the callback's region and the caller's frame, both dead by then),
// so that the callback's return goes to libc and on to the thread's end:
// no code of this library runs after the unload. pthread_exit unwinds that
// short stack and returns to the start of the thread inside libc, which
// runs the thread's TLS destructors and ends it.
//
//   stack top (high)   ... caller's frame of Call, with `resume`
//                      kFrameGap
//                      exit stack (kExitStack)
//                      the callback's region, down to
//   stack low + kGuardGap
//
// Each call costs two changes of the signal mask (swapcontext on the way
// in, setcontext on the way out), about 0.4 microseconds here.
struct ForeignCalls::Native {
    char* stackLow = nullptr;
    ucontext_t call{};
    ucontext_t* resume = nullptr;  // set while a call is in progress
    char* exitStack = nullptr;
};

namespace {

constexpr size_t kGuardGap = 64 * 1024;
constexpr size_t kFrameGap = 16 * 1024;
constexpr size_t kExitStack = 48 * 1024;
constexpr size_t kLeastCallStack = 256 * 1024;

// The entry of a context: any function, cast to the type makecontext takes.
// glibc's makecontext hands each argument on as a 64-bit word on the 64-bit
// systems, pointers included.
template <typename Function>
void (*ContextEntry(Function function))()
{
    return reinterpret_cast<void (*)()>(function);
}

}  // namespace

ForeignCalls::~ForeignCalls() { delete native_; }

bool ForeignCalls::Setup()
{
    if (native_ != nullptr) return true;
    if (OwnModuleIsMainProgram()) return false;
    native_ = new (std::nothrow) Native;
    return native_ != nullptr;
}

bool ForeignCalls::Prepare()
{
    if (native_ == nullptr) return false;
    if (native_->stackLow != nullptr) return true;
    pthread_attr_t attributes;
    bool usable = pthread_getattr_np(pthread_self(), &attributes) == 0;
    void* low = nullptr;
    size_t size = 0;
    if (usable) {
        usable = pthread_attr_getstack(&attributes, &low, &size) == 0;
        pthread_attr_destroy(&attributes);
    }
    usable = usable && size >= kGuardGap + kFrameGap + kExitStack + kLeastCallStack && getcontext(&native_->call) == 0;
    if (!usable) {
        delete native_;
        native_ = nullptr;
        return false;
    }
    native_->stackLow = static_cast<char*>(low) + kGuardGap;
    return true;
}

namespace {

// Calls `callback(arguments...)` in the context of `native`, or directly
// when there is none, a call is already in progress, or too little stack is
// left below this frame.
template <typename Callback, typename... Arguments>
void CallInContext(ForeignCalls::Native* native, Callback callback, Arguments... arguments)
{
    char mark = 0;
    uintptr_t top = 0;
    if (native != nullptr && native->stackLow != nullptr && native->resume == nullptr) {
        top = (reinterpret_cast<uintptr_t>(&mark) - kFrameGap - kExitStack) & ~uintptr_t{63};
        const uintptr_t low = reinterpret_cast<uintptr_t>(native->stackLow);
        if (top < low || top - low < kLeastCallStack) top = 0;
    }
    if (top == 0) {
        callback(arguments...);
        return;
    }
    ucontext_t resume;
    native->call.uc_stack.ss_sp = native->stackLow;
    native->call.uc_stack.ss_size = top - reinterpret_cast<uintptr_t>(native->stackLow);
    native->call.uc_link = &resume;
    makecontext(&native->call, ContextEntry(callback), static_cast<int>(sizeof...(Arguments)), arguments...);
    native->exitStack = reinterpret_cast<char*>(top);
    native->resume = &resume;
    swapcontext(&resume, &native->call);
    native->resume = nullptr;
}

}  // namespace

void ForeignCalls::Call(LogCallback callback, const Olun_WChar* line) { CallInContext(native_, callback, line); }

void ForeignCalls::Call(StatusCallback callback, const Olun_WChar* code, const Olun_WChar* value)
{
    CallInContext(native_, callback, code, value);
}

bool ForeignCalls::InCall() const { return native_ != nullptr && native_->resume != nullptr; }

void ForeignCalls::EndThreadWhenCallReturns()
{
    if (!InCall()) return;
    ucontext_t* resume = native_->resume;
    if (getcontext(resume) != 0) return;
    resume->uc_stack.ss_sp = native_->exitStack;
    resume->uc_stack.ss_size = kExitStack;
    resume->uc_link = nullptr;
    // libc's own pthread_exit (taken through the GOT, not a stub of this
    // library), with a null result.
    makecontext(resume, ContextEntry(&pthread_exit), 1, static_cast<void*>(nullptr));
}

void ReleaseImportedLibraries() {}

}  // namespace olun::plat
