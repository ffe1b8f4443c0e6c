// The console's OS seam on Windows. The wakeup is a manual-reset event. A
// console in key mode is waited on as it is, and read as key events; any
// other standard input (a pipe, a file, a console that edits its own lines)
// cannot be waited on together with an event, so one reader thread reads it
// and hands each chunk over through two events. Output to a console goes as
// UTF-16 (WriteConsoleW), anywhere else as the UTF-8 bytes. The SDK's wide
// texts are wchar_t here, so the console's codec (wide_text.h) converts the
// console API's texts too.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include "os.h"
#include "wide_text.h"

namespace console::os {

namespace {

bool Win32IsConsole(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool Win32IsHighSurrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

void (*g_win32OnQuit)(int) = nullptr;

// Runs on a thread the system starts for it.
BOOL WINAPI Win32OnControl(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // 130 as for SIGINT, which is what scripts that run the console
        // under a POSIX shell (or Wine) look for.
        if (g_win32OnQuit != nullptr) g_win32OnQuit(130);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// ---------------------------------------------------------------------------

struct Wakeup::Native {
    HANDLE event = nullptr;
};

Wakeup::~Wakeup()
{
    if (native_ == nullptr) return;
    CloseHandle(native_->event);
    delete native_;
}

bool Wakeup::Open()
{
    if (native_ != nullptr) return true;
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return false;
    native_ = new Native{event};
    return true;
}

void Wakeup::Raise() const
{
    if (native_ != nullptr) SetEvent(native_->event);
}

void Wakeup::Clear() const
{
    if (native_ != nullptr) ResetEvent(native_->event);
}

// ---------------------------------------------------------------------------

struct Input::Native {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool console = false;
    bool keys = false;          // a console read as key events, on the main thread
    wchar_t highSurrogate = 0;  // key mode: the first half of a pair, until the second comes

    // Without key mode: the reader thread's hand-over.
    HANDLE chunkReady = nullptr;  // auto reset: `chunk` holds what was read, empty at the end
    HANDLE chunkTaken = nullptr;  // auto reset: the reader may read again
    std::string chunk;
    bool readerStarted = false;

    // The reader thread. It may stay blocked in ReadFile after the console
    // is done with its input; it touches nothing but this Native, which is
    // then left to it.
    void ReadChunks()
    {
        WideText pending;  // a console's high surrogate at the end of a read
        for (;;) {
            std::string got;
            if (console) {
                wchar_t units[1024];
                DWORD count = 0;
                if (ReadConsoleW(handle, units, static_cast<DWORD>(std::size(units)), &count, nullptr) && count > 0) {
                    pending.append(units, count);
                    wchar_t held = 0;
                    if (Win32IsHighSurrogate(pending.back())) {
                        held = pending.back();
                        pending.pop_back();
                    }
                    got = ToUtf8(pending.c_str());
                    pending.assign(held != 0 ? 1 : 0, held);
                    // Ctrl-Z at the start of a line ends a console's input,
                    // as the C runtime reads it.
                    if (!got.empty() && got[0] == '\x1a') got.clear();
                    // Only a high surrogate came: read on.
                    if (got.empty() && held != 0) continue;
                }
            } else {
                char bytes[4096];
                DWORD count = 0;
                if (ReadFile(handle, bytes, sizeof bytes, &count, nullptr) && count > 0) got.assign(bytes, count);
            }
            chunk = std::move(got);
            const bool ended = chunk.empty();
            SetEvent(chunkReady);
            if (ended) return;
            WaitForSingleObject(chunkTaken, INFINITE);
        }
    }
};

Input::Input(bool keys) : native_(new Native)
{
    Native& d = *native_;
    d.handle = GetStdHandle(STD_INPUT_HANDLE);
    d.console = Win32IsConsole(d.handle);
    d.keys = keys && d.console;
    if (d.keys) return;
    d.chunkReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    d.chunkTaken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (d.chunkReady == nullptr || d.chunkTaken == nullptr) return;
    try {
        std::thread([&d] { d.ReadChunks(); }).detach();
        d.readerStarted = true;
    } catch (...) {
        // No thread: the input reads as ended at once.
        SetEvent(d.chunkReady);
    }
}

Input::~Input()
{
    // The reader may be blocked in ReadFile for good: leave it its Native.
    if (native_->readerStarted) return;
    for (HANDLE h : {native_->chunkReady, native_->chunkTaken})
        if (h != nullptr) CloseHandle(h);
    delete native_;
}

bool Input::Read(std::string* bytes)
{
    Native& d = *native_;
    if (!d.keys) {
        if (d.chunkReady == nullptr || d.chunkTaken == nullptr || d.chunk.empty()) return false;
        bytes->append(d.chunk);
        SetEvent(d.chunkTaken);
        return true;
    }
    DWORD count = 0;
    if (!GetNumberOfConsoleInputEvents(d.handle, &count)) return false;
    if (count == 0) return true;
    INPUT_RECORD records[64];
    DWORD got = 0;
    if (!ReadConsoleInputW(d.handle, records, std::min<DWORD>(count, 64), &got)) return false;
    WideText units;
    if (d.highSurrogate != 0) units.push_back(std::exchange(d.highSurrogate, 0));
    for (DWORD i = 0; i < got; ++i) {
        // A size change, focus or mouse event adds nothing: that Wait
        // returned is what redraws the view.
        if (records[i].EventType != KEY_EVENT || !records[i].Event.KeyEvent.bKeyDown) continue;
        const wchar_t unit = records[i].Event.KeyEvent.uChar.UnicodeChar;
        // Arrows and function keys have no character; Escape starts no
        // sequence here, so it is dropped before LineEditor waits for one.
        if (unit == 0 || unit == 0x1b) continue;
        units.append(std::max<WORD>(records[i].Event.KeyEvent.wRepeatCount, 1), unit);
    }
    if (!units.empty() && Win32IsHighSurrogate(units.back())) {
        d.highSurrogate = units.back();
        units.pop_back();
    }
    bytes->append(ToUtf8(units.c_str()));
    return true;
}

Ready Wait(const Wakeup& wakeup, Input* input, std::optional<std::chrono::milliseconds> timeout)
{
    Ready ready;
    HANDLE handles[2] = {wakeup.native_->event, nullptr};
    DWORD count = 1;
    if (input != nullptr) {
        const Input::Native& d = *input->native_;
        handles[1] = d.keys ? d.handle : d.chunkReady;
        if (handles[1] == nullptr) {
            // Nothing to wait on: Read says that the input has ended.
            ready.input = true;
            return ready;
        }
        count = 2;
    }
    DWORD ms = INFINITE;
    if (timeout) ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INFINITE - 1));
    const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, ms);
    if (waited == WAIT_FAILED) {
        ready.failed = true;
        return ready;
    }
    if (waited == WAIT_TIMEOUT) return ready;
    // The wakeup is manual reset and stays set; an auto-reset chunkReady
    // that the wait took is counted here, and one it did not take is taken
    // by this look, so that either way Read follows.
    ready.woken = WaitForSingleObject(handles[0], 0) == WAIT_OBJECT_0;
    ready.input = count == 2 && (waited == WAIT_OBJECT_0 + 1 || WaitForSingleObject(handles[1], 0) == WAIT_OBJECT_0);
    return ready;
}

// ---------------------------------------------------------------------------

bool InputIsTerminal() { return Win32IsConsole(GetStdHandle(STD_INPUT_HANDLE)); }

bool OutputIsTerminal() { return Win32IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

void Write(std::string_view utf8)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    if (Win32IsConsole(out)) {
        const WideText units = ToWide(utf8);
        size_t done = 0;
        while (done < units.size()) {
            DWORD n = 0;
            const DWORD part = static_cast<DWORD>(std::min<size_t>(units.size() - done, 16 * 1024));
            if (!WriteConsoleW(out, units.data() + done, part, &n, nullptr) || n == 0) return;
            done += n;
        }
        return;
    }
    size_t done = 0;
    while (done < utf8.size()) {
        DWORD n = 0;
        const DWORD part = static_cast<DWORD>(std::min<size_t>(utf8.size() - done, 1024 * 1024));
        if (!WriteFile(out, utf8.data() + done, part, &n, nullptr) || n == 0) return;
        done += n;
    }
}

bool TerminalSize(size_t* columns, size_t* rows)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (width <= 0 || height <= 0) return false;
    *columns = static_cast<size_t>(width);
    *rows = static_cast<size_t>(height);
    return true;
}

// ---------------------------------------------------------------------------

struct TerminalMode::Saved {
    HANDLE output = nullptr;
    DWORD outputMode = 0;
    bool outputSaved = false;
    HANDLE input = nullptr;
    DWORD inputMode = 0;
    bool inputSaved = false;
};

TerminalMode::TerminalMode() : saved_(new Saved)
{
    Saved& s = *saved_;
    s.output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!Win32IsConsole(s.output) || !GetConsoleMode(s.output, &s.outputMode)) return;
    s.outputSaved = true;
    escapes_ = SetConsoleMode(s.output, s.outputMode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

TerminalMode::~TerminalMode()
{
    Saved& s = *saved_;
    if (s.outputSaved) SetConsoleMode(s.output, s.outputMode);
    if (s.inputSaved) SetConsoleMode(s.input, s.inputMode);
    delete saved_;
}

// Key events are read whatever the mode; the mode keeps the console from
// echoing and editing, and Ctrl-C a control event. The live view writes
// lines as wide as the console and relies on the cursor staying in the last
// column, as on a VT terminal, hence DISABLE_NEWLINE_AUTO_RETURN (which
// also makes a line feed move down only: the view ends its lines with \r\n).
void TerminalMode::EnterKeyMode()
{
    Saved& s = *saved_;
    if (s.inputSaved) return;
    DWORD mode = 0;
    if (escapes_ && GetConsoleMode(s.output, &mode)) SetConsoleMode(s.output, mode | DISABLE_NEWLINE_AUTO_RETURN);
    s.input = GetStdHandle(STD_INPUT_HANDLE);
    if (!Win32IsConsole(s.input) || !GetConsoleMode(s.input, &s.inputMode)) return;
    s.inputSaved = SetConsoleMode(s.input, ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT) != 0;
}

// ---------------------------------------------------------------------------

void HandleSignals(void (*onQuit)(int), void (* /*onResize*/)())
{
    g_win32OnQuit = onQuit;
    SetConsoleCtrlHandler(&Win32OnControl, TRUE);
}

bool LocalTime(time_t at, tm* local) { return localtime_s(local, &at) == 0; }

}  // namespace console::os
