// The emulator's console on Windows. Standard input may be a pipe, a file or
// a console, none of which can be waited on together with events, so one
// reader thread reads it and hands each chunk over through two events; the
// console's control events (Ctrl+C, Ctrl+Break, closing the window) stand
// for the termination signals.
#include <windows.h>

#include <string.h>

#include <algorithm>
#include <thread>

#include "emulator/console.h"

namespace olun::emu {

namespace {

constexpr size_t kLongestLine = 64 * 1024;

// Set by the control handler, which runs on a thread of its own.
HANDLE g_win32Signal = nullptr;

BOOL WINAPI Win32OnControl(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        SetEvent(g_win32Signal);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

struct Console::Impl {
    HANDLE input = INVALID_HANDLE_VALUE;
    bool ownInput = false;
    HANDLE wake = nullptr;        // manual reset
    HANDLE chunkReady = nullptr;  // auto reset: `chunk` holds `chunkSize` bytes (0: input ended)
    HANDLE chunkTaken = nullptr;  // auto reset: the reader may read again
    HANDLE room = nullptr;        // auto reset: the commands have room for more lines
    char chunk[4096];
    DWORD chunkSize = 0;
    bool readerStarted = false;
    std::string pending;
    bool discarding = false;  // inside a line that is too long
    bool fromText = false;    // the input is `text`, not a handle
    std::string text;
    size_t textRead = 0;

    // The next chunk of the input; 0 at its end.
    DWORD ReadChunk()
    {
        if (fromText) {
            const size_t n = std::min(sizeof chunk, text.size() - textRead);
            memcpy(chunk, text.data() + textRead, n);
            textRead += n;
            return static_cast<DWORD>(n);
        }
        DWORD got = 0;
        if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr)) got = 0;
        return got;
    }

    // The reader stays blocked in ReadFile when the console ends first; it
    // touches nothing but this Impl, which is then left to it.
    void Read()
    {
        for (;;) {
            const DWORD got = ReadChunk();
            chunkSize = got;
            SetEvent(chunkReady);
            if (got == 0) return;
            WaitForSingleObject(chunkTaken, INFINITE);
        }
    }
};

Console::Console() : impl_(std::make_unique<Impl>())
{
    if (g_win32Signal == nullptr) g_win32Signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&Win32OnControl, TRUE);
    impl_->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->chunkReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    impl_->chunkTaken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    impl_->room = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

Console::~Console()
{
    SetConsoleCtrlHandler(&Win32OnControl, FALSE);
    if (impl_->readerStarted) {
        // The reader may be blocked in ReadFile for good: leave it its Impl.
        (void)impl_.release();
        return;
    }
    if (impl_->ownInput) CloseHandle(impl_->input);
    for (HANDLE h : {impl_->wake, impl_->chunkReady, impl_->chunkTaken, impl_->room})
        if (h != nullptr) CloseHandle(h);
}

bool Console::Open(const std::string& scriptPath, std::string* error)
{
    Impl& d = *impl_;
    if (g_win32Signal == nullptr || d.wake == nullptr || d.chunkReady == nullptr || d.chunkTaken == nullptr ||
        d.room == nullptr) {
        *error = "cannot set up the console's events";
        return false;
    }
    if (scriptPath.empty()) {
        d.input = GetStdHandle(STD_INPUT_HANDLE);
        return true;
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, scriptPath.c_str(), -1, nullptr, 0);
    std::wstring path(size > 0 ? static_cast<size_t>(size) : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, scriptPath.c_str(), -1, path.data(), size);
    d.input = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (d.input == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + scriptPath + ": error " + std::to_string(GetLastError());
        return false;
    }
    d.ownInput = true;
    return true;
}

bool Console::OpenText(std::string_view text, std::string* error)
{
    Impl& d = *impl_;
    if (g_win32Signal == nullptr || d.wake == nullptr || d.chunkReady == nullptr || d.chunkTaken == nullptr ||
        d.room == nullptr) {
        *error = "cannot set up the console's events";
        return false;
    }
    d.text = std::string(text);
    d.fromText = true;
    return true;
}

Console::End Console::ReadLines(const std::function<void(const std::string&)>& onLine,
                                const std::function<bool()>& hasRoom)
{
    Impl& d = *impl_;
    if (!d.fromText && (d.input == INVALID_HANDLE_VALUE || d.input == nullptr)) return kInputEnded;
    if (!d.readerStarted) {
        std::thread([&d] { d.Read(); }).detach();
        d.readerStarted = true;
    }
    for (;;) {
        // A full queue: wait for room rather than take the next chunk. A Room
        // that came before this check only makes the wait return at once.
        const bool full = hasRoom && !hasRoom();
        const HANDLE waits[3] = {g_win32Signal, d.wake, full ? d.room : d.chunkReady};
        const DWORD waited = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (waited == WAIT_OBJECT_0) return kSignal;
        if (waited == WAIT_OBJECT_0 + 1) return kWoken;
        if (waited != WAIT_OBJECT_0 + 2) return kInputEnded;
        if (full) continue;
        const DWORD n = d.chunkSize;
        if (n == 0) {
            if (!d.pending.empty() && !d.discarding) onLine(d.pending);
            d.pending.clear();
            return kInputEnded;
        }
        for (DWORD i = 0; i < n; ++i) {
            const char c = d.chunk[i];
            if (c == '\n') {
                if (!d.pending.empty() && d.pending.back() == '\r') d.pending.pop_back();
                if (!d.discarding) onLine(d.pending);
                d.pending.clear();
                d.discarding = false;
            } else if (!d.discarding) {
                d.pending.push_back(c);
                if (d.pending.size() > kLongestLine) {
                    d.pending.clear();
                    d.discarding = true;
                    onLine("line-longer-than-64KiB");
                }
            }
        }
        SetEvent(d.chunkTaken);
    }
}

Console::End Console::WaitForEnd()
{
    const HANDLE waits[2] = {g_win32Signal, impl_->wake};
    return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 ? kSignal : kWoken;
}

void Console::Wake() { SetEvent(impl_->wake); }

void Console::Room() { SetEvent(impl_->room); }

}  // namespace olun::emu
