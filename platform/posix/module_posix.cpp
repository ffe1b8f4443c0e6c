// POSIX: loading libraries, and this library's own module.
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <string>

#include "platform/module.h"
#include "platform/paths.h"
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

WText SiblingLibraryPath(const Olun_WChar* name) { return SiblingPath(OwnModulePath(), name); }

const Olun_WChar kLibrarySuffix[] = u".so";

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

void ReleaseImportedLibraries() {}

}  // namespace olun::plat
