// Win32: loading libraries, and this library's own module (the loader's
// rules they follow: docs/windows-internals.md).
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/module.h"
#include "platform/paths.h"
#include "platform/win32/own_module_win32.h"

namespace olun::plat {

static_assert(sizeof(Olun_WChar) == sizeof(WCHAR), "wide texts are the OS's own");

namespace {

// The longest path the system's own functions take, terminator included
// (UNICODE_STRING counts bytes in 16 bits).
constexpr DWORD kWin32LongestPath = 32768;

bool Win32IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "C:/...", "\\server\share\..." and "\\?\...": paths the loader
// takes as they are. A bare name, "dir\x.dll", "\x.dll" (the current drive)
// and "C:x.dll" (the current directory of drive C) would each let the
// working directory or the search path decide which file is loaded.
bool Win32IsFullPath(const WText& path)
{
    if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && Win32IsSeparator(path[2]))
        return true;
    return path.size() >= 3 && Win32IsSeparator(path[0]) && Win32IsSeparator(path[1]) && !Win32IsSeparator(path[2]);
}

// The path as the loader keeps it, of any length (a folder of a few hundred
// characters, or the "\\?\" form): read into a buffer that grows until
// the path fits. A full buffer means the path was cut short (and, on old
// systems, not even terminated).
WText Win32ResolveOwnPath()
{
    const HMODULE self = Win32OwnModule();
    if (self == nullptr) return {};
    WText path;
    for (DWORD capacity = MAX_PATH;; capacity = std::min(capacity * 2, kWin32LongestPath)) {
        path.resize(capacity);
        const DWORD length = GetModuleFileNameW(self, path.data(), capacity);
        if (length == 0) return {};
        if (length < capacity) {
            path.resize(length);
            return path;
        }
        if (capacity == kWin32LongestPath) return {};
    }
}

// Taken once, while the library is being loaded.
const WText g_ownPath = Win32ResolveOwnPath();

}  // namespace

WText OwnModulePath() { return g_ownPath; }

WText SiblingLibraryPath(const Olun_WChar* name) { return SiblingPath(OwnModulePath(), name); }

const Olun_WChar kLibrarySuffix[] = L".dll";

Module LoadModule(const WText& fullPath)
{
    if (!Win32IsFullPath(fullPath) || fullPath.find(L'\0') != WText::npos) return nullptr;
    // A missing or broken file must fail the call, never put up a message
    // box for a user who may not be there. Only this thread's mode changes.
    DWORD previousMode = 0;
    const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
    // The libraries that the loaded one depends on are looked for in its own
    // folder, the application's and the system folder: not in the working
    // directory and not along PATH.
    HMODULE module = LoadLibraryExW(fullPath.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        // A system without the LOAD_LIBRARY_SEARCH flags: the loaded file's
        // folder still comes first for its dependencies.
        module = LoadLibraryExW(fullPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (modeSet) SetThreadErrorMode(previousMode, nullptr);
    return module;
}

void* FindSymbol(Module module, const char* name)
{
    if (module == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(Module module)
{
    if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

Module PinOwnModule()
{
    // Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the call counts
    // one more reference, which FreeLibrary gives back.
    if (Win32OwnModule() == GetModuleHandleW(nullptr)) return nullptr;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&PinOwnModule), &self))
        return nullptr;
    return self;
}

bool ProcessIsExiting()
{
    // Looked up at each call: a function-local static would need the C++
    // runtime's guard lock, which an ended thread may hold.
    using ShutdownInProgress = BOOLEAN(NTAPI*)();
    const auto inProgress = reinterpret_cast<ShutdownInProgress>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return inProgress != nullptr && inProgress() != 0;
}

}  // namespace olun::plat
