// POSIX: the worker's thread.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/thread.h"

namespace olun::plat {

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

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define OLUN_ADDRESS_SANITIZER 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define OLUN_ADDRESS_SANITIZER 1
#endif
#if defined(OLUN_ADDRESS_SANITIZER)
extern "C" void __asan_handle_no_return();
void AnnounceNoReturn() { __asan_handle_no_return(); }
#else
void AnnounceNoReturn() {}
#endif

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
        // AddressSanitizer is told that this frame is left for good, as it
        // is for a longjmp.
        AnnounceNoReturn();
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

// The mask of the thread that starts the worker, as any new thread gets
// it, with the park signal of ForceEnd let through. Managed runtimes stop
// the threads attached to them with signals of their own for a garbage
// collection (Mono: SIGPWR and SIGXCPU), so the worker must not block
// what the application's threads let through.
void PosixWorkerSignalMask(sigset_t* mask)
{
    pthread_sigmask(SIG_SETMASK, nullptr, mask);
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

struct Event::Native {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
};

Event::Event() : native_(new Native) {}
Event::~Event() { delete native_; }

void Event::Set()
{
    std::lock_guard<std::mutex> lock(native_->mutex);
    native_->set = true;
    native_->changed.notify_all();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> lock(native_->mutex);
    native_->set = false;
}

bool Event::Wait(uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(native_->mutex);
    return native_->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return native_->set; });
}

void EndAbandonedThread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) pause();
}

}  // namespace olun::plat
