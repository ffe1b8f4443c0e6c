// Win32: the worker's thread. Why it holds the DLL and how it gives it back:
// docs/windows-internals.md, "The worker thread and the DLL".
#include <windows.h>

#include <new>

#include "platform/thread.h"
#include "platform/win32/own_module_win32.h"

namespace olun::plat {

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
    if (start.body(start.argument) != Thread::kGiveBack || start.pin == nullptr) return 0;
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

bool Thread::Join(uint32_t milliseconds)
{
    if (native_ == nullptr || native_->handle == nullptr) return true;
    if (WaitForSingleObject(native_->handle, milliseconds) != WAIT_OBJECT_0) return false;
    CloseHandle(native_->handle);
    native_->handle = nullptr;
    return true;
}

bool Thread::IsCurrent() const { return native_ != nullptr && native_->id == GetCurrentThreadId(); }

void Thread::ForceEnd()
{
    if (native_ != nullptr && native_->handle != nullptr) TerminateThread(native_->handle, 1);
}

// The event object itself is the Native.
Event::Event() : native_(reinterpret_cast<Native*>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}
Event::~Event()
{
    if (native_ != nullptr) CloseHandle(reinterpret_cast<HANDLE>(native_));
}
void Event::Set()
{
    if (native_ != nullptr) SetEvent(reinterpret_cast<HANDLE>(native_));
}
void Event::Reset()
{
    if (native_ != nullptr) ResetEvent(reinterpret_cast<HANDLE>(native_));
}
bool Event::Wait(uint32_t milliseconds)
{
    return native_ != nullptr && WaitForSingleObject(reinterpret_cast<HANDLE>(native_), milliseconds) == WAIT_OBJECT_0;
}

void EndAbandonedThread() { ExitThread(1); }

}  // namespace olun::plat
