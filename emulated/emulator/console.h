// The emulator's console: command lines from a script file or standard
// input, and the termination signals, in one wait.
#ifndef OLUN_EMULATED_EMULATOR_CONSOLE_H
#define OLUN_EMULATED_EMULATOR_CONSOLE_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace olun::emu {

class Console {
public:
    enum End { kInputEnded, kSignal, kWoken };

    // Takes over SIGINT, SIGTERM and SIGCONT (POSIX: and keeps the terminal
    // from stopping a background emulator); call before any thread is started.
    Console();
    ~Console();

    // Reads from `scriptPath`, or standard input when it is empty.
    bool Open(const std::string& scriptPath, std::string* error);
    // Reads the lines of `text` (a script built into the program), as those
    // of a script file.
    bool OpenText(std::string_view text, std::string* error);

    // Hands every line to `onLine` until the input ends, a signal arrives or
    // Wake is called. While `hasRoom` says no, reads nothing more and waits
    // for Room (signals and Wake still end the wait).
    End ReadLines(const std::function<void(const std::string&)>& onLine, const std::function<bool()>& hasRoom = {});

    // After the input has ended: waits for a signal or Wake.
    End WaitForEnd();

    // Any thread.
    void Wake();
    // Any thread: the lines handed over have room for more again.
    void Room();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace olun::emu

#endif
