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
// it), or empty when the OS could not tell.
WText OwnModulePath();

// The drive and directory parts of `path`, ending in a path separator, or
// empty when `path` has none.
WText DirectoryPart(const WText& path);

// Full path of the pipe-variable client library: the file of its name in
// the folder of this library's own file, DirectoryPart(OwnModulePath()).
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

    // Waits up to `milliseconds` for the body to return. True when it has; the
    // thread is then gone and this object empty again. Safe to call while the
    // library is being unloaded.
    bool WaitForEnd(uint32_t milliseconds);

    // For a thread that did not end in time: ends it without its cooperation,
    // as far as the OS allows (see the backends), and empties this object.
    void ForceEnd();

    struct Native;  // the backend's

private:
    Native* native_ = nullptr;
};

// Called by a thread that was given up on by ForceEnd and has come back from
// foreign code: it must not run any more of this library's code, which may be
// unmapped at any moment. Never returns.
[[noreturn]] void EndAbandonedThread();

}  // namespace olun::plat

#endif
