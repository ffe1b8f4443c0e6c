// POSIX backend of the SDK's OS seam.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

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

// The name the loader knows this file by, as the application handed it to
// dlopen: found by comparing names, with no look at the file system, so that
// a file renamed or deleted since it was loaded can still be pinned.
std::string PosixLoadedName()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PosixLoadedName), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

const std::string g_loadedName = PosixLoadedName();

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
    // only counts one more reference on it. Asked at each call, not kept: the
    // answer needs the loader, which this file's static initialisers must
    // not wait for.
    if (PosixOwnModuleIsMainProgram()) return nullptr;
    for (const std::string* name : {&g_loadedName, &g_ownPath}) {
        if (name->empty()) continue;
        if (void* handle = dlopen(name->c_str(), RTLD_NOW | RTLD_NOLOAD)) return handle;
    }
    return nullptr;
}

// At exit() the other threads go on running, so nothing is special then.
bool ProcessIsExiting() { return false; }

int64_t SystemTime100ns()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

void Pause(uint32_t milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

struct Thread::Native {
    pthread_t handle{};
};

namespace {

// A signal whose handler is libc's pause(), run with every signal blocked:
// the thread that takes it never runs another instruction of its own. It is
// how a thread stuck in a callback at process exit is stopped for good. One
// near the top of the real-time range, which applications and libraries
// seldom take.
#ifdef __linux__
int LinuxParkSignal() { return SIGRTMAX - 1; }
#else
#  error "Thread::ForceEnd needs a signal that nothing else in the process handles: supply one for this OS"
#endif

struct PosixStart {
    Thread::Body body;
    void* argument;
    Module pin;
};

// The thread's last steps, entered from libc's code: dlclose of the pin,
// which may be the last reference and unmap this library (its static
// destructors then run here, on this thread), and then pthread_exit, each
// in a context of its own on this thread's stack, below this frame. libc's
// context start-up code calls dlclose, and when dlclose returns it resumes
// the context that `uc_link` names, which calls pthread_exit: no return
// address of this library is pending once the first context has begun. The
// contexts themselves lie in this frame, whose stack stays the thread's
// until it ends. pthread_exit unwinds the short exit stack, runs the
// thread's TLS destructors and ends the thread in libc.
//
//   this frame (high)
//   kFrameGap
//   close stack (kCloseStack): dlclose and this library's destructors
//   exit stack (kExitStack): pthread_exit, the TLS destructors
//
// glibc's makecontext hands each argument on as a 64-bit word on the 64-bit
// systems, pointers included.
constexpr size_t kFrameGap = 16 * 1024;
constexpr size_t kCloseStack = 256 * 1024;
constexpr size_t kExitStack = 256 * 1024;
static_assert(kFrameGap + kCloseStack + kExitStack + 64 * 1024 < Thread::kLeastStackBytes);

template <typename Function>
void (*ContextEntry(Function function))()
{
    return reinterpret_cast<void (*)()>(function);
}

[[noreturn]] void PosixUnpinAndExit(Module pin)
{
    ucontext_t close;
    ucontext_t exit;
    char mark = 0;
    const uintptr_t closeTop = (reinterpret_cast<uintptr_t>(&mark) - kFrameGap) & ~uintptr_t{63};
    const uintptr_t exitTop = closeTop - kCloseStack;
    if (getcontext(&exit) == 0 && getcontext(&close) == 0) {
        exit.uc_stack.ss_sp = reinterpret_cast<void*>(exitTop - kExitStack);
        exit.uc_stack.ss_size = kExitStack;
        exit.uc_link = nullptr;
        makecontext(&exit, ContextEntry(&pthread_exit), 1, static_cast<void*>(nullptr));
        close.uc_stack.ss_sp = reinterpret_cast<void*>(exitTop);
        close.uc_stack.ss_size = kCloseStack;
        close.uc_link = &exit;
        makecontext(&close, ContextEntry(&dlclose), 1, pin);
        setcontext(&close);
    }
    // No context could be made: the reference is kept, and the library with
    // it, rather than returning into code that may be gone.
    pthread_exit(nullptr);
}

void* PosixThreadMain(void* raw)
{
    const PosixStart start = *static_cast<PosixStart*>(raw);
    delete static_cast<PosixStart*>(raw);
    const Thread::End end = start.body(start.argument);
    // Handed over: the receiver joins this thread; otherwise no one does.
    if (end == Thread::kHandOver) return nullptr;
    pthread_detach(pthread_self());
    if (end == Thread::kGiveBack && start.pin != nullptr) PosixUnpinAndExit(start.pin);
    return nullptr;
}

// The stack the thread gets: the process's default for new threads, or
// kLeastStackBytes where that is smaller (a host that set a small default
// with pthread_setattr_default_np or ulimit -s).
size_t PosixStackBytes()
{
    size_t bytes = 0;
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) == 0) {
        if (pthread_attr_getstacksize(&defaults, &bytes) != 0) bytes = 0;
        pthread_attr_destroy(&defaults);
    }
    return bytes < Thread::kLeastStackBytes ? Thread::kLeastStackBytes : bytes;
}

// Every signal blocked but those a fault raises on the thread itself, which
// cannot wait, and the park signal of ForceEnd.
void PosixWorkerSignalMask(sigset_t* mask)
{
    sigfillset(mask);
    for (const int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(mask, synchronous);
    sigdelset(mask, LinuxParkSignal());
}

}  // namespace

Thread::~Thread() { delete native_; }

bool Thread::Start(Body body, void* argument, Module pin)
{
    if (native_ == nullptr) native_ = new (std::nothrow) Native;
    if (native_ == nullptr || body == nullptr) return false;
    auto* start = new (std::nothrow) PosixStart{body, argument, pin};
    if (start == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setstacksize(&attributes, PosixStackBytes());
    // The new thread takes the mask of the thread that makes it.
    sigset_t workerMask;
    sigset_t callerMask;
    PosixWorkerSignalMask(&workerMask);
    pthread_sigmask(SIG_SETMASK, &workerMask, &callerMask);
    pthread_t handle{};
    const bool started = pthread_create(&handle, &attributes, &PosixThreadMain, start) == 0;
    pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
    pthread_attr_destroy(&attributes);
    if (!started) {
        delete start;
        return false;
    }
    native_->handle = handle;
    return true;
}

bool Thread::Join(uint32_t milliseconds)
{
    if (native_ == nullptr) return true;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(native_->handle, nullptr, &deadline) != 0) return false;
    delete native_;
    native_ = nullptr;
    return true;
}

bool Thread::IsCurrent() const { return native_ != nullptr && pthread_equal(native_->handle, pthread_self()); }

void Thread::ForceEnd()
{
    if (native_ == nullptr) return;
    struct sigaction park {};
    // pause() ignores the signal number it is handed.
    park.sa_handler = reinterpret_cast<void (*)(int)>(reinterpret_cast<void (*)()>(&pause));
    sigfillset(&park.sa_mask);
    sigaction(LinuxParkSignal(), &park, nullptr);
    pthread_kill(native_->handle, LinuxParkSignal());
}

void EndAbandonedThread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

void ReleaseImportedLibraries() {}

}  // namespace olun::plat
