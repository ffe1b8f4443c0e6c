// The worker's thread: its start, its end from the OS's own code, a pause.
#ifndef OLUN_PLATFORM_THREAD_H
#define OLUN_PLATFORM_THREAD_H

#include <stddef.h>
#include <stdint.h>

#include "platform/module.h"

namespace olun::plat {

// A thread of this library's own, made for the hub's worker, with a stack of
// at least kLeastStackBytes whatever the process's default, and on POSIX
// with the signal mask of the thread that starts it. No one joins it but
// the receiver of a kHandOver; otherwise it detaches itself as it ends.
//
// The thread holds `pin`, a reference on this library's module
// (PinOwnModule), for as long as it runs: the library cannot be unmapped
// under it, whatever the application unloads meanwhile, from inside a
// callback included. When the body returns, the thread gives the reference
// back and ends from the OS's own code, never returning into this library,
// which that last reference may have unmapped (Windows:
// FreeLibraryAndExitThread; POSIX: dlclose and then pthread_exit, entered
// from a context of libc's). With a null `pin` (the library is part of the
// program's own file) the thread simply ends. The body may instead hand
// the pin to a thread that waits for it (kHandOver), which then joins this
// one and gives the pin back itself, so that its own unload is the last;
// or keep it for good (kKeep: at process exit).
class Thread {
public:
    enum End { kGiveBack, kHandOver, kKeep };
    using Body = End (*)(void* argument);
    static constexpr size_t kLeastStackBytes = size_t{1} << 20;

    Thread() = default;
    Thread(Thread&& other) noexcept : native_(other.native_) { other.native_ = nullptr; }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // After kHandOver: waits up to `milliseconds` for the thread to have
    // ended. True when it has.
    bool Join(uint32_t milliseconds);

    // Starts `body(argument)` on a new thread, which takes over `pin`. False
    // when none could be made; `pin` is then still the caller's. A thread
    // started before by this object is forgotten (it has ended or is ending).
    bool Start(Body body, void* argument, Module pin);

    // Whether the calling thread is the one started last.
    bool IsCurrent() const;

    // For a thread that is still inside its body and must be stopped without
    // its cooperation (a callback that does not return at process exit): it
    // never runs another instruction of its own (POSIX: parked for good with
    // every signal blocked; Windows: terminated).
    void ForceEnd();

    struct Native;  // the backend's

private:
    Native* native_ = nullptr;
};

// A manual-reset event: set by one thread, awaited by another. Its wait
// needs nothing of the C++ runtime's thread support (Windows: an event
// object), so that an application's thread that waits on it keeps no
// per-thread record of that runtime afterwards.
class Event {
public:
    Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event();

    void Set();
    void Reset();
    // True when set, at once or within `milliseconds`.
    bool Wait(uint32_t milliseconds);

    struct Native;  // the backend's

private:
    Native* native_;
};

// Called by a thread that was given up on by ForceEnd and has come back from
// foreign code: it must not run any more of this library's code. Never
// returns.
[[noreturn]] void EndAbandonedThread();

// Pauses the calling thread, with nothing of the C++ runtime's thread
// support involved (on Windows that would leave per-thread records behind on
// the application's thread).
void Pause(uint32_t milliseconds);

// Tells the CPU that the caller waits a moment on a lock another core holds.
inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace olun::plat

#endif
