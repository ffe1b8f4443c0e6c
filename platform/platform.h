// The operating-system seam of the SDK: what the C++ standard library does
// not offer. One backend per OS implements it (platform/posix, platform/win32);
// the build picks the folder, and nothing outside platform/ tests for the OS.
#ifndef OLUN_PLATFORM_PLATFORM_H
#define OLUN_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/text.h"

namespace olun::plat {

// Full path of the file that holds this library's code, as it was when the
// library was loaded (a later change of the working directory does not move
// it), whatever its length, or empty when the OS could not tell.
WText OwnModulePath();

// The drive and directory parts of `path`, ending in a path separator, or
// empty when `path` has none.
WText DirectoryPart(const WText& path);

// Full path of the file `name` in the folder of the file `modulePath`,
// DirectoryPart(modulePath), in a form the loader takes (see the backends
// for the separator between the two); empty when `modulePath` names no
// folder.
WText SiblingPath(const WText& modulePath, const Olun_WChar* name);

// SiblingPath of this library's own file.
WText SiblingLibraryPath(const Olun_WChar* name);

// Full path of the pipe-variable client library: SiblingLibraryPath of its
// file name.
WText PipeClientLibraryPath();

// A loaded library. Load takes a full path only: a bare name or a relative
// path is refused, so no search path is ever consulted. Null on failure.
using Module = void*;
Module LoadModule(const WText& fullPath);
void* FindSymbol(Module module, const char* name);
void UnloadModule(Module module);

// One more reference on the module that holds this library's code, so that
// an unload by the application does not unmap it while the reference is
// held; given back with UnloadModule. Null when the OS refuses, and when
// this library is part of the program's own file (linked statically, as the
// tests and benchmarks link it), which is never unloaded. Asks the loader.
Module PinOwnModule();

// True while the process is exiting and this library's static destructors
// run only because of that. On Windows every other thread has then already
// been ended by the system, wherever it was, perhaps holding a lock.
bool ProcessIsExiting();

// System clock: 100-nanosecond units since 1970-01-01 UTC.
int64_t SystemTime100ns();

// A thread of this library's own, made for the hub's worker. It is started
// detached, with a stack of at least kLeastStackBytes whatever the process's
// default, and on POSIX with the asynchronous signals blocked, so that the
// application's signal handlers run on its own threads.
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

// Called by a thread that was given up on by ForceEnd and has come back from
// foreign code: it must not run any more of this library's code. Never
// returns.
[[noreturn]] void EndAbandonedThread();

// Pauses the calling thread, with nothing of the C++ runtime's thread
// support involved (on Windows that would leave per-thread records behind on
// the application's thread).
void Pause(uint32_t milliseconds);

// The libraries this one loaded for its build-time imports (Windows: the
// server-management library, a delayed import), given back at unload. Not
// for process exit.
void ReleaseImportedLibraries();

}  // namespace olun::plat

#endif
