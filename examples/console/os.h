// What the console needs of the operating system beyond the C++ standard
// library: its terminal (standard input and output) and the hand-off of
// events from the SDK's worker thread to the main thread. One backend per OS
// implements it (posix/, win32/); the build picks the folder, and nothing
// else in the console tests for the OS.
#ifndef OLUN_CONSOLE_OS_H
#define OLUN_CONSOLE_OS_H

#include <stddef.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace console::os {

class Wakeup;
class Input;

struct Ready {
    bool woken = false;   // the wakeup was raised
    bool input = false;   // Input::Read has something, or the end
    bool failed = false;  // the wait itself failed: do not wait again
};

// Blocks until `wakeup` is raised, `input` (unless null) is ready, a signal
// arrives (POSIX), or `timeout` passes (none: no time-out).
Ready Wait(const Wakeup& wakeup, Input* input, std::optional<std::chrono::milliseconds> timeout);

// A flag that any thread raises and the main thread waits on, together
// with its input. Raises before a wait count as one.
class Wakeup {
public:
    Wakeup() = default;
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // False when the OS gave none; until it succeeds, Raise and Clear do
    // nothing and Wait must not be called.
    bool Open();
    // Any thread, and a signal handler: it neither locks nor allocates.
    void Raise() const;
    // Main thread, before it takes what the raises announced: a raise that
    // comes after Clear wakes the next wait.
    void Clear() const;

    struct Native;  // the backend's

private:
    friend Ready Wait(const Wakeup&, Input*, std::optional<std::chrono::milliseconds>);
    Native* native_ = nullptr;
};

// Standard input, as a pipe, a file or a terminal.
class Input {
public:
    // `keys`: each key as it is typed, for the live view (TerminalMode's
    // EnterKeyMode); otherwise lines as the terminal edits them, or the bytes
    // of a pipe or file.
    explicit Input(bool keys);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Once Wait reported input: appends what there is, UTF-8, possibly
    // nothing. In key mode the editing keys come as LineEditor's control
    // characters (Enter \r, Backspace \b, Ctrl-U, Ctrl-D). False at the end
    // of the input, or when it cannot be read.
    bool Read(std::string* bytes);

    struct Native;  // the backend's

private:
    friend Ready Wait(const Wakeup&, Input*, std::optional<std::chrono::milliseconds>);
    Native* native_ = nullptr;
};

bool InputIsTerminal();
bool OutputIsTerminal();

// Writes all of `utf8` to standard output; on a console as its characters.
void Write(std::string_view utf8);

// The terminal's columns and rows; false, leaving both as they are, when
// standard output is no terminal.
bool TerminalSize(size_t* columns, size_t* rows);

// The terminal as the console wants it, for as long as this lives; then as
// it was.
class TerminalMode {
public:
    TerminalMode();
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

    // Standard output is a terminal that takes the escape sequences of a VT
    // terminal (colours, the live view's redraws).
    bool escapes() const { return escapes_; }

    // The live view's input: keys come one by one, without echo; Ctrl-C
    // still ends the program.
    void EnterKeyMode();

    struct Saved;  // the backend's

private:
    bool escapes_ = false;
    Saved* saved_ = nullptr;
};

// Calls `onQuit` on Ctrl-C and the requests to end (POSIX: SIGINT, SIGTERM,
// SIGHUP; Windows: the console's control events) and `onResize` when the
// terminal changed its size (POSIX: SIGWINCH; a Windows console reports it
// to Input in key mode instead, which makes Wait return). Both run in a
// signal handler or on a thread of their own: they may set a lock-free
// atomic and raise a Wakeup, nothing else. `exitStatus` is what a program
// that ends for the request exits with, as shells expect: 128 + the
// signal's number on POSIX (130 for Ctrl-C), 130 for every control event
// on Windows.
void HandleSignals(void (*onQuit)(int exitStatus), void (*onResize)());

// `at` in local time; false when the OS cannot tell.
bool LocalTime(time_t at, tm* local);

}  // namespace console::os

#endif
