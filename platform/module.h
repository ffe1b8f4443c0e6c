// Loading libraries, and this library's own module: its path, a reference
// on it, the process's exit.
#ifndef OLUN_PLATFORM_MODULE_H
#define OLUN_PLATFORM_MODULE_H

#include "platform/text.h"

namespace olun::plat {

// Full path of the file that holds this library's code, as it was when the
// library was loaded (a later change of the working directory does not move
// it), whatever its length, or empty when the OS could not tell.
WText OwnModulePath();

// SiblingPath of this library's own file.
WText SiblingLibraryPath(const Olun_WChar* name);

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

// The file name ending of a loadable library on this OS (".dll", ".so").
extern const Olun_WChar kLibrarySuffix[];

// The libraries this one loaded for its build-time imports (Windows: the
// server-management library, a delayed import), given back at unload. Not
// for process exit.
void ReleaseImportedLibraries();

}  // namespace olun::plat

#endif
