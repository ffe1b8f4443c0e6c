// Win32 backend of the SDK's OS seam.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

bool OwnModuleIsMainProgram() { return Win32OwnModule() == GetModuleHandleW(nullptr); }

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

namespace {

// Functions of the system that this library hands to the system to call
// later, when this library may be gone: their addresses in the system's own
// DLLs (through the import table or GetProcAddress), never a stub of this
// library. The APC routines are called with one to three pointer-sized
// arguments in registers (x64), so a function of one argument may stand for
// one of three.
using Win32ApcRoutine = void(NTAPI*)(void*, void*, void*);
using Win32QueueApc = LONG(NTAPI*)(HANDLE thread, Win32ApcRoutine routine, void* first, void* second, void* third);

template <typename Function>
Win32ApcRoutine Win32AsApcRoutine(Function function)
{
    return reinterpret_cast<Win32ApcRoutine>(reinterpret_cast<void (*)()>(function));
}

// ntdll's NtQueueApcThread: the call under QueueUserAPC, with three
// arguments for the routine instead of one (a status callback takes two).
// ntdll is never unloaded, so the address stays good.
Win32QueueApc Win32QueueApcFunction()
{
    return reinterpret_cast<Win32QueueApc>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueueApcThread")));
}

// Queues ExitThread(0) as a user APC to `thread`: the thread ends at its
// next alertable wait or, not started yet, before its start routine runs.
bool Win32QueueExit(HANDLE thread)
{
    return QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(&ExitThread)), thread, 0) != 0;
}

// The thread whose start is being watched, and whether the loader has taken
// it through this library's thread-attach notification: the thread id
// shifted left by one, bit 0 set once attached. A thread blocked in the
// loader's start-up (waiting for the loader lock that an unload holds) has
// not been attached, and runs a user APC queued to it before its start
// routine; one that has been attached may already be inside this library.
// One word for the process: a second thread started meanwhile overwrites
// it, and the first then counts as attached, the safe reading.
std::atomic<uint64_t> g_watchedStart{0};

// This module's base address, as the loader hands it to the TLS callbacks
// (first with DLL_PROCESS_ATTACH), for Win32DetachFromThisModule.
std::atomic<void*> g_ownBase{nullptr};

void NTAPI Win32TlsCallback(void* module, DWORD reason, void*)
{
    g_ownBase.store(module, std::memory_order_relaxed);
    if (reason != DLL_THREAD_ATTACH) return;
    uint64_t starting = static_cast<uint64_t>(GetCurrentThreadId()) << 1;
    g_watchedStart.compare_exchange_strong(starting, starting | 1);
}

bool Win32StartIsWatched(DWORD threadId) { return g_watchedStart.load() == static_cast<uint64_t>(threadId) << 1; }

}  // namespace

}  // namespace olun::plat

// The loader calls the TLS callbacks of every module for each thread that
// starts, under the loader lock, before the thread's start routine.
#if defined(_MSC_VER)
#  pragma comment(linker, "/INCLUDE:_tls_used")
#  pragma section(".CRT$XLY", long, read)
extern "C" __declspec(allocate(".CRT$XLY")) const PIMAGE_TLS_CALLBACK olunTlsCallback = &olun::plat::Win32TlsCallback;
#else
extern "C" {
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK olunTlsCallback = &olun::plat::Win32TlsCallback;
}
#endif

namespace olun::plat {

// The end of a thread cannot be awaited through its handle while the library
// is being unloaded: static destructors run inside DllMain, under the loader
// lock, and a thread that ends needs that lock to finish exiting, so its
// handle is signalled only after FreeLibrary is over. The body's end is
// reported instead through `ended`, which the thread sets as its very last
// action; the wait takes the first of `ended` and the handle, the handle
// being the one that is signalled when the process exits (every other thread
// is gone by the time DllMain runs for that) or when the hub is destroyed
// outside an unload.
//
// The thread ends on its own, through ExitThread, never by force: before it
// sets `ended` it queues ExitThread to itself as a user APC, and it sets
// `ended` with SignalObjectAndWait in an alertable wait on its own handle,
// one system call, in which the APC runs. After `ended`, the thread never
// runs another instruction of this library: ExitThread waits for the loader
// lock, inside the system, until FreeLibrary is over, and then ends the
// thread as a return would, with its stack and the system's bookkeeping
// freed (a thread ended by TerminateThread keeps its stack under Wine,
// about 3 MiB per load and unload).
//
// A thread made while the library is being loaded (the hub is built inside
// DllMain) cannot start before the loader lock is free. If FreeLibrary comes
// first, it holds the lock itself and the thread never starts: `entry`
// settles which side goes first, so that a thread whose body never began is
// ended at once instead of being waited for in vain. Such a thread is made
// suspended and watched (g_watchedStart) before it is let go: while the
// loader has not attached it, it is still in the system's start-up code and
// gets ExitThread as an APC, which it runs before its start routine; once
// attached it may be at the first instructions of Win32ThreadMain, and only
// TerminateThread is safe.
struct Thread::Native {
    enum Entry { kNotEntered, kEntered, kClaimed };
    HANDLE handle = nullptr;
    HANDLE ended = nullptr;  // manual reset
    DWORD id = 0;
    Body body = nullptr;
    void* argument = nullptr;
    std::atomic<int> entry{kNotEntered};
    bool exitQueued = false;  // written before `ended` is set, read after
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

// Gives this module's TLS callbacks the calling thread's DLL_THREAD_DETACH,
// as the loader does when a thread ends: the runtimes linked into this
// library (winpthreads, the C++ runtime's thread_local destructors) free
// what they keep for the thread, a duplicated thread handle, an event and
// some memory with winpthreads. A worker that ends after this library has
// been unloaded would otherwise keep them for good, since the loader no
// longer knows the library by then. Called as the thread's last use of
// those runtimes.
void Win32DetachFromThisModule()
{
    char* const base = static_cast<char*>(g_ownBase.load(std::memory_order_relaxed));
    if (base == nullptr) return;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (entry.VirtualAddress == 0) return;
    const auto* tls = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + entry.VirtualAddress);
    // The list of callbacks is an address, relocated with the image.
    const auto* callback = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(tls->AddressOfCallBacks);
    for (; callback != nullptr && *callback != nullptr; ++callback) {
        if (*callback != &Win32TlsCallback) (*callback)(base, DLL_THREAD_DETACH, nullptr);
    }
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
    Win32DetachFromThisModule();
    // The ExitThread that ends this thread, delivered by the wait below. A
    // wait on its own handle never ends by itself; should the APC not be
    // queued (no memory), the waiter ends the thread instead.
    native->exitQueued = Win32QueueExit(GetCurrentThread());
    SignalObjectAndWait(native->ended, GetCurrentThread(), INFINITE, native->exitQueued ? TRUE : FALSE);
    return 0;
}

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
    native->handle = CreateThread(nullptr, 0, &Win32ThreadMain, native, CREATE_SUSPENDED, &native->id);
    if (native->handle == nullptr) {
        Win32Free(native);
        return false;
    }
    g_watchedStart.store(static_cast<uint64_t>(native->id) << 1);
    ResumeThread(native->handle);
    native_ = native;
    return true;
}

bool Thread::WaitForEnd(uint32_t milliseconds, bool* bodyRan)
{
    if (bodyRan != nullptr) *bodyRan = true;
    if (native_ == nullptr) return true;
    int expected = Native::kNotEntered;
    if (native_->entry.compare_exchange_strong(expected, Native::kClaimed)) {
        if (bodyRan != nullptr) *bodyRan = false;
        // The body never began and now never will. A thread the loader has
        // not attached yet ends through an APC before its start routine;
        // one it has attached is ended by force, holding nothing (it is in
        // the system's start-up code or at the first instructions of
        // Win32ThreadMain, which end it as well once they see the claim).
        const bool queued = Win32StartIsWatched(native_->id) && Win32QueueExit(native_->handle);
        if (!queued) TerminateThread(native_->handle, 0);
        // Still not attached once the APC is queued: it ends before its start
        // routine and never reads its Native. Otherwise it may read it until
        // it has ended, which needs no loader lock when ended by force.
        if ((queued && Win32StartIsWatched(native_->id)) ||
            WaitForSingleObject(native_->handle, milliseconds) == WAIT_OBJECT_0) {
            Win32Free(native_);
        } else {
            CloseHandle(native_->handle);  // the Native is left to it
        }
        native_ = nullptr;
        return true;
    }
    const HANDLE waits[2] = {native_->handle, native_->ended};
    const DWORD result = WaitForMultipleObjects(2, waits, FALSE, milliseconds);
    if (result == WAIT_OBJECT_0 + 1) {
        // In its last wait, about to end through ExitThread; parked for
        // good if the APC could not be queued.
        if (!native_->exitQueued) TerminateThread(native_->handle, 0);
    } else if (result != WAIT_OBJECT_0) {
        return false;  // still running, or the wait failed: the caller forces
    }
    // The thread no longer reads its Native: it is gone, or in its last wait
    // with the two handles it needed already in the kernel's hands.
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

bool Thread::IsCurrent() const { return native_ != nullptr && native_->id == GetCurrentThreadId(); }

void Thread::Detach()
{
    if (native_ == nullptr) return;
    // The thread ends inside a foreign call and never comes back to
    // Win32ThreadMain, which alone reads its Native.
    Win32Free(native_);
    native_ = nullptr;
}

void EndAbandonedThread() { ExitThread(1); }

// A call queues the callback to this very thread as a user APC and delivers
// it at once, in SleepEx's alertable wait: the system's APC dispatcher calls
// the callback, and the callback returns into the dispatcher, which goes on
// with the next APC queued to the thread, if any, before the wait returns.
// While this library is unloaded from inside the callback (FreeLibrary
// there), EndThreadWhenCallReturns queues ExitThread: the dispatcher runs it
// as soon as the callback has returned, after FreeLibrary is over, and the
// thread ends there instead of coming back into the unmapped library.
// Each call costs three system calls (queue, wait, the dispatcher's return).
struct ForeignCalls::Native {
    Win32QueueApc queue = nullptr;
    bool inCall = false;
};

ForeignCalls::~ForeignCalls() { delete native_; }

bool ForeignCalls::Setup()
{
    if (native_ != nullptr) return true;
    if (OwnModuleIsMainProgram()) return false;
    const Win32QueueApc queue = Win32QueueApcFunction();
    if (queue == nullptr) return false;
    native_ = new (std::nothrow) Native;
    if (native_ == nullptr) return false;
    native_->queue = queue;
    return true;
}

// Nothing of the thread's own is needed.
bool ForeignCalls::Prepare() { return native_ != nullptr; }

namespace {

bool Win32CallThroughApc(ForeignCalls::Native* native, Win32ApcRoutine routine, const void* first, const void* second)
{
    if (native == nullptr || native->inCall) return false;
    if (native->queue(GetCurrentThread(), routine, const_cast<void*>(first), const_cast<void*>(second), nullptr) < 0)
        return false;
    native->inCall = true;
    SleepEx(INFINITE, TRUE);  // returns once the queued APCs have run
    native->inCall = false;
    return true;
}

}  // namespace

void ForeignCalls::Call(LogCallback callback, const Olun_WChar* line)
{
    if (!Win32CallThroughApc(native_, Win32AsApcRoutine(callback), line, nullptr)) callback(line);
}

void ForeignCalls::Call(StatusCallback callback, const Olun_WChar* code, const Olun_WChar* value)
{
    if (!Win32CallThroughApc(native_, Win32AsApcRoutine(callback), code, value)) callback(code, value);
}

bool ForeignCalls::InCall() const { return native_ != nullptr && native_->inCall; }

void ForeignCalls::EndThreadWhenCallReturns()
{
    if (!InCall()) return;
    Win32QueueExit(GetCurrentThread());
    // The loader's thread-detach comes after this library is gone.
    Win32DetachFromThisModule();
}

}  // namespace olun::plat
