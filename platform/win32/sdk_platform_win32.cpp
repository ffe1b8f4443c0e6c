// Win32 backend of the SDK's OS seam.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "platform/platform.h"

namespace olun::plat {

static_assert(sizeof(Olun_WChar) == sizeof(WCHAR), "wide texts are the OS's own");

namespace {

// The length the library's own path may have, terminator included.
constexpr DWORD kWin32ModulePathCapacity = 260;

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

WText Win32ResolveOwnPath()
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&Win32ResolveOwnPath), &self))
        return {};
    wchar_t buffer[kWin32ModulePathCapacity];
    const DWORD length = GetModuleFileNameW(self, buffer, kWin32ModulePathCapacity);
    // A full buffer means the path was cut short (and, on old systems, not
    // even terminated): a truncated path would name some other file.
    if (length == 0 || length >= kWin32ModulePathCapacity) return {};
    return WText(buffer, length);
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

// The directory part ends in a separator and the name begins with one, the
// form in which the load-failure line shows the path to applications; the
// loader folds the two separators into one.
WText PipeClientLibraryPath() { return DirectoryPart(OwnModulePath()) + L"\\MekraPipeVarClient64U_MT.dll"; }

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

// The end of a thread cannot be awaited through its handle while the library
// is being unloaded: static destructors run inside DllMain, under the loader
// lock, and a thread that returns needs that lock to finish exiting, so its
// handle is signalled only after FreeLibrary is over. The body's end is
// reported instead through `ended`, which the thread sets as its very last
// action; the wait takes the first of `ended` and the handle, the handle
// being the one that is signalled when the process exits (every other thread
// is gone by the time DllMain runs for that).
//
// A thread made while the library is being loaded (the hub is built inside
// DllMain) cannot start before the loader lock is free. If FreeLibrary comes
// first, it holds the lock itself and the thread never starts: `entry`
// settles which side goes first, so that a thread whose body never began is
// ended at once instead of being waited for in vain.
struct Thread::Native {
    enum Entry { kNotEntered, kEntered, kClaimed };
    HANDLE handle = nullptr;
    HANDLE ended = nullptr;  // manual reset
    Body body = nullptr;
    void* argument = nullptr;
    std::atomic<int> entry{kNotEntered};
};

namespace {

// The first use of the C++ threading runtime on a new thread (winpthreads,
// linked into this library) sets the thread up with the runtime, and that
// asks the loader for the loader lock. Done before the thread counts as
// entered, so that a FreeLibrary that comes meanwhile, holding the lock,
// ends the thread at once rather than after the grace time; whatever runtime
// state the thread leaves behind goes away with this library's copy of it.
void Win32WarmUpThreadRuntime()
{
    std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::condition_variable condition;
    condition.notify_one();
}

DWORD WINAPI Win32ThreadMain(void* raw)
{
    auto* native = static_cast<Thread::Native*>(raw);
    Win32WarmUpThreadRuntime();
    int expected = Thread::Native::kNotEntered;
    if (!native->entry.compare_exchange_strong(expected, Thread::Native::kEntered)) {
        // Given up on before it began: the waiter is ending this thread.
        ExitThread(0);
    }
    native->body(native->argument);
    // Setting `ended` and parking are one system call. Once `ended` is set
    // the library may be unmapped at any moment (the waiting thread is in
    // FreeLibrary), so this thread must never run another instruction of it:
    // a plain SetEvent followed by a return would leave the epilogue of this
    // function and the return into it to chance, and a waiting thread woken
    // with a priority boost can win that race on one core. Parked inside the
    // kernel (a wait on its own handle, which never ends by itself, and not
    // alertable, so that no APC can bring it back here), the thread is taken
    // out by Win32EndParkedThread.
    SignalObjectAndWait(native->ended, GetCurrentThread(), INFINITE, FALSE);
    return 0;
}

// Ends a thread parked at the end of Win32ThreadMain, with exit code 0. It
// holds no lock and sits in a kernel wait, so ending it from outside loses
// nothing. (Ending it through an ExitThread APC instead was seen under Wine
// to bring the thread back from its wait into this library after unloading.)
void Win32EndParkedThread(HANDLE thread) { TerminateThread(thread, 0); }

void Win32Free(Thread::Native* native)
{
    if (native->handle != nullptr) CloseHandle(native->handle);
    if (native->ended != nullptr) CloseHandle(native->ended);
    delete native;
}

}  // namespace

Thread::~Thread()
{
    // A thread never waited for is left running with its Native; only the
    // hub owns one, and it always waits.
    if (native_ != nullptr) {
        CloseHandle(native_->handle);
        native_ = nullptr;
    }
}

bool Thread::Start(Body body, void* argument)
{
    if (native_ != nullptr || body == nullptr) return false;
    auto* native = new (std::nothrow) Native;
    if (native == nullptr) return false;
    native->body = body;
    native->argument = argument;
    native->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (native->ended == nullptr) {
        Win32Free(native);
        return false;
    }
    native->handle = CreateThread(nullptr, 0, &Win32ThreadMain, native, 0, nullptr);
    if (native->handle == nullptr) {
        Win32Free(native);
        return false;
    }
    native_ = native;
    return true;
}

bool Thread::WaitForEnd(uint32_t milliseconds)
{
    if (native_ == nullptr) return true;
    int expected = Native::kNotEntered;
    if (native_->entry.compare_exchange_strong(expected, Native::kClaimed)) {
        // The body never began and now never will; the thread is still in
        // the system's start-up code (or at the first instructions of
        // Win32ThreadMain), holding nothing.
        TerminateThread(native_->handle, 0);
        if (WaitForSingleObject(native_->handle, milliseconds) != WAIT_OBJECT_0) {
            CloseHandle(native_->handle);  // the Native is left to it
            native_ = nullptr;
            return true;
        }
        Win32Free(native_);
        native_ = nullptr;
        return true;
    }
    const HANDLE waits[2] = {native_->handle, native_->ended};
    const DWORD result = WaitForMultipleObjects(2, waits, FALSE, milliseconds);
    if (result == WAIT_OBJECT_0 + 1) {
        Win32EndParkedThread(native_->handle);
    } else if (result != WAIT_OBJECT_0) {
        return false;  // still running, or the wait failed: the caller forces
    }
    // The thread no longer reads its Native: it is gone, or parked with the
    // two handles it needed already in the kernel's hands.
    Win32Free(native_);
    native_ = nullptr;
    return true;
}

void Thread::ForceEnd()
{
    if (native_ == nullptr) return;
    TerminateThread(native_->handle, 1);
    // Termination completes asynchronously; until it has, the thread might
    // still reach the end of its body and read its Native. Free it only once
    // the thread is known to be gone (a terminated thread needs no loader
    // lock to finish), else leave it: a few bytes and two handles.
    if (WaitForSingleObject(native_->handle, 1000) == WAIT_OBJECT_0) {
        Win32Free(native_);
    } else {
        CloseHandle(native_->handle);
    }
    native_ = nullptr;
}

void EndAbandonedThread() { ExitThread(1); }

}  // namespace olun::plat
