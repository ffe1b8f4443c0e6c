// The operating-system seam of the SDK: what the C++ standard library does
// not offer. One backend per OS implements it (platform/posix, platform/win32);
// the build picks the folder, and nothing outside platform/ tests for the OS.
#ifndef OLUN_PLATFORM_PLATFORM_H
#define OLUN_PLATFORM_PLATFORM_H

#include <stdint.h>

#include <string>

#include "platform/text.h"

namespace olun::plat {

// Full path of the file that holds this library's code, as it was when the
// library was loaded (a later change of the working directory does not move
// it), whatever its length, or empty when the OS could not tell.
WText OwnModulePath();

// True when this library's code is part of the program's own file (linked
// statically, as the tests and benchmarks link it): it can then never be
// unloaded, and the worker calls the application directly. Asks the loader:
// not from a thread that an unload may wait for.
bool OwnModuleIsMainProgram();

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
// held; given back with UnloadModule. Null when the OS refuses.
Module PinOwnModule();

// True while the process is exiting and this library's static destructors
// run only because of that. On Windows every other thread has then already
// been ended by the system, wherever it was, perhaps holding a lock.
bool ProcessIsExiting();

// System clock: 100-nanosecond units since 1970-01-01 UTC.
int64_t SystemTime100ns();

// A native thread whose end can be awaited for a bounded time.
class Thread {
public:
    using Body = void (*)(void* argument);

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Starts `body(argument)` on a new thread; false when none could be made.
    bool Start(Body body, void* argument);
    bool Started() const { return native_ != nullptr; }

    // Waits up to `milliseconds` for the body to return. True when it has, or
    // when the thread ended before its body began (`*bodyRan`, when given,
    // says which; see the backends); the thread is then gone and this object
    // empty again. Safe to call while the library is being unloaded.
    bool WaitForEnd(uint32_t milliseconds, bool* bodyRan = nullptr);

    // For a thread that did not end in time: ends it without its cooperation,
    // as far as the OS allows (see the backends), and empties this object.
    void ForceEnd();

    // Whether the calling thread is this one.
    bool IsCurrent() const;

    // For the thread itself, which cannot wait for its own end, when it ends
    // inside a foreign call (ForeignCalls::EndThreadWhenCallReturns) and
    // never returns from its body: empties this object and leaves the thread
    // to end on its own.
    void Detach();

    struct Native;  // the backend's

private:
    Native* native_ = nullptr;
};

// Called by a thread that was given up on by ForceEnd and has come back from
// foreign code: it must not run any more of this library's code, which may be
// unmapped at any moment. Never returns.
[[noreturn]] void EndAbandonedThread();

// Calls from one thread into the application's code, made so that the
// application may unload this library from inside the call. The callback is
// entered from the OS's own code and returns into it (Windows: a user APC
// that the thread delivers to itself; POSIX: a context of libc's, on this
// thread's own stack), so that no return address of this library is
// pending in between. If the library is unloaded during a call, the code
// that runs at unload calls EndThreadWhenCallReturns on that thread, and the
// thread then ends as soon as the callback returns, without coming back.
// Otherwise the call returns as a direct one would.
//
// A callback that throws or jumps out of the call is not supported (nor is
// it in a direct call: the callbacks are C functions).
class ForeignCalls {
public:
    ForeignCalls() = default;
    ForeignCalls(const ForeignCalls&) = delete;
    ForeignCalls& operator=(const ForeignCalls&) = delete;
    ~ForeignCalls();

    // On the thread that builds the object, where the loader may be used
    // (while the library is being loaded, for instance): looks up what the
    // calls need from the OS. False when they are not needed (this library
    // is part of the program's own file, OwnModuleIsMainProgram) or cannot
    // be made this way: the calls are then made directly.
    bool Setup();
    // On the thread that makes the calls, before the first, after Setup;
    // uses nothing that waits for the loader, which an unload holding it
    // could make wait for ever. False as for Setup.
    bool Prepare();
    void Call(LogCallback callback, const Olun_WChar* line);
    void Call(StatusCallback callback, const Olun_WChar* code, const Olun_WChar* value);

    // On the thread that makes the calls: whether a call is in progress.
    bool InCall() const;
    // On the thread inside a call, while this library is being unloaded:
    // the thread ends when the callback returns (exit code 0 on Windows).
    void EndThreadWhenCallReturns();

    struct Native;  // the backend's

private:
    Native* native_ = nullptr;
};

// The libraries this one loaded for its build-time imports (Windows: the
// server-management library, a delayed import), given back at unload. Not
// for process exit.
void ReleaseImportedLibraries();

}  // namespace olun::plat

#endif
