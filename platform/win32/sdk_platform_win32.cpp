// Win32 backend of the SDK's OS seam.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <new>
#include <string>

#include "platform/platform.h"

namespace olun::plat {

static_assert(sizeof(Olun_WChar) == sizeof(WCHAR), "wide texts are the OS's own");

namespace {

// The longest path the system's own functions take, terminator included
// (UNICODE_STRING counts bytes in 16 bits).
constexpr DWORD kWin32LongestPath = 32768;

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr int64_t kWin32EpochOffset100ns = 116444736000000000LL;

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

}  // namespace

namespace {

HMODULE Win32OwnModule()
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&Win32OwnModule), &self))
        return nullptr;
    return self;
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

WText DirectoryPart(const WText& path)
{
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == WText::npos) return {};
    return path.substr(0, separator + 1);
}

// The directory part ends in a separator, and the name is joined to it with
// one more: the form in which the load-failure line shows the path to
// applications, two separators in a row, which the loader folds into one.
// A path in the "\\?\" form is handed to the file system as it is,
// unfolded: there the name follows the directory's own separator.
WText SiblingPath(const WText& modulePath, const Olun_WChar* name)
{
    const WText directory = DirectoryPart(modulePath);
    if (directory.empty()) return {};
    const bool verbatim = modulePath.size() >= 4 && modulePath[0] == L'\\' && modulePath[1] == L'\\' &&
                          modulePath[2] == L'?' && modulePath[3] == L'\\';
    return directory + (verbatim ? L"" : L"\\") + name;
}

WText SiblingLibraryPath(const Olun_WChar* name) { return SiblingPath(OwnModulePath(), name); }

WText PipeClientLibraryPath() { return SiblingLibraryPath(L"MekraPipeVarClient64U_MT.dll"); }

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

int64_t SystemTime100ns()
{
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const uint64_t since1601 = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>(since1601) - kWin32EpochOffset100ns;
}

void Pause(uint32_t milliseconds) { Sleep(milliseconds); }

namespace {

// This module's own image, taken while it is being loaded.
const HMODULE g_ownModule = Win32OwnModule();

// Gives this module's TLS callbacks the calling thread's DLL_THREAD_DETACH,
// as the loader does when a thread ends: the runtimes linked into this
// library (winpthreads, the C++ runtime's thread_local destructors) free
// what they keep for the thread, a duplicated thread handle, an event and
// some memory with winpthreads. A worker whose last reference unloads this
// library would otherwise keep them for good, since the loader no longer
// knows the library by the time the thread ends. Called as the thread's
// last use of those runtimes.
void Win32DetachFromThisModule()
{
    char* const base = reinterpret_cast<char*>(g_ownModule);
    if (base == nullptr) return;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (entry.VirtualAddress == 0) return;
    const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + entry.VirtualAddress);
    // The list of callbacks is an address, relocated with the image.
    const auto* callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
    for (; callback != nullptr && *callback != nullptr; ++callback) (*callback)(base, DLL_THREAD_DETACH, nullptr);
}

struct Win32Start {
    Thread::Body body;
    void* argument;
    Module pin;
};

// The body, then the thread's end: FreeLibraryAndExitThread gives back the
// pin and ends the thread inside the system, so that nothing of this library
// runs after the reference that may have been its last.
DWORD WINAPI Win32ThreadMain(void* raw)
{
    const Win32Start start = *static_cast<Win32Start*>(raw);
    delete static_cast<Win32Start*>(raw);
    start.body(start.argument);
    if (start.pin == nullptr) return 0;
    Win32DetachFromThisModule();
    FreeLibraryAndExitThread(static_cast<HMODULE>(start.pin), 0);
}

// The stack the program's own threads get (its image's reserve), or
// kLeastStackBytes where that is smaller. Zero: the program's default.
SIZE_T Win32StackBytes()
{
    const auto* base = reinterpret_cast<const char*>(GetModuleHandleW(nullptr));
    if (base == nullptr) return Thread::kLeastStackBytes;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->OptionalHeader.SizeOfStackReserve < Thread::kLeastStackBytes ? Thread::kLeastStackBytes : 0;
}

}  // namespace

struct Thread::Native {
    HANDLE handle = nullptr;
    DWORD id = 0;
};

Thread::~Thread()
{
    if (native_ != nullptr && native_->handle != nullptr) CloseHandle(native_->handle);
    delete native_;
}

bool Thread::Start(Body body, void* argument, Module pin)
{
    if (native_ == nullptr) native_ = new (std::nothrow) Native;
    if (native_ == nullptr || body == nullptr) return false;
    auto* start = new (std::nothrow) Win32Start{body, argument, pin};
    if (start == nullptr) return false;
    DWORD id = 0;
    const HANDLE handle = CreateThread(nullptr, Win32StackBytes(), &Win32ThreadMain, start,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (handle == nullptr) {
        delete start;
        return false;
    }
    // The thread before this one has ended or is ending; its handle was kept
    // only to tell it apart and to end it by force.
    if (native_->handle != nullptr) CloseHandle(native_->handle);
    native_->handle = handle;
    native_->id = id;
    return true;
}

bool Thread::IsCurrent() const { return native_ != nullptr && native_->id == GetCurrentThreadId(); }

void Thread::ForceEnd()
{
    if (native_ != nullptr && native_->handle != nullptr) TerminateThread(native_->handle, 1);
}

void EndAbandonedThread() { ExitThread(1); }

}  // namespace olun::plat
