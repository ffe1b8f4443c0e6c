// Runs bin/olun-emulator as a child process for a test: a fresh private
// endpoint directory, its output lines collected, commands sent to its
// standard input.
//
// The constructor points OLUN_EMU_DIR of this process at the emulator's
// directory, so stand-in libraries used by the test find it; the
// destructor puts the old value back. One EmulatorProcess at a time per
// process, made before any stand-in and destroyed after them; several only
// when they share one directory that OLUN_EMU_DIR names already.
//
// An emulator that does not start makes the constructor return as soon as
// it exits, with its reason in error() (also written to standard error).
#ifndef OLUN_TESTS_SUPPORT_EMULATOR_PROCESS_H
#define OLUN_TESTS_SUPPORT_EMULATOR_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace olun::testing {

class EmulatorProcess {
public:
    using Matcher = std::function<bool(const std::string& line)>;
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    // Starts the emulator with `arguments` (for instance {"--quiet"}) and
    // waits for its ready line or its end; see ready(). `executable`
    // defaults to the emulator of this build. `dir`: run in this existing
    // directory instead of a new private one, and leave it in place.
    explicit EmulatorProcess(std::vector<std::string> arguments = {}, std::string executable = {},
                             std::string dir = {});
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    bool ready() const { return ready_; }
    // Why the last start failed: what the emulator wrote to standard error,
    // or what the test support could not do.
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // Output lines so far, of every run of the emulator, in order.
    std::vector<std::string> Lines() const;
    size_t LineCount() const;

    // Waits until a line at index `from` or later contains `text` (or
    // satisfies `matcher`); true and the line in `*found` when one does.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = kDefaultTimeout, size_t from = 0,
                     std::string* found = nullptr);
    bool WaitForLine(const Matcher& matcher, std::chrono::milliseconds timeout = kDefaultTimeout, size_t from = 0,
                     std::string* found = nullptr);

    // Writes one command line to the emulator's standard input.
    bool Send(const std::string& command);
    // Sends `command` and waits for its ack: true on ack, false on an
    // error line or time-out.
    bool Command(const std::string& command, std::chrono::milliseconds timeout = kDefaultTimeout);

    // Ends the emulator at once (SIGKILL; TerminateProcess on Windows); its
    // endpoints stay behind as a dead server's would (POSIX).
    void Kill();
    // Kill, then start again in the same directory; true once it is ready.
    bool Restart();

private:
    // Makes the private endpoint folder (or takes `dir`) and points
    // OLUN_EMU_DIR at it.
    bool UsePrivateDir(const std::string& dir);
    // Starts the emulator and waits for its ready line, or its end.
    bool Spawn();
    bool Start();
    // Called by the reader when the emulator's output has ended.
    void MarkEnded();
    // The start has failed: `error_` from `why` and the emulator's errors.
    void Failed(const std::string& why);
    void Reap(bool force);
    // Adds the complete lines of a chunk of the emulator's output; `pending`
    // keeps a line's start until its end arrives.
    void Collect(const char* data, size_t size, std::string* pending);

    std::string executable_;
    std::vector<std::string> arguments_;
    std::string dir_;
    bool ownsDir_ = false;
    std::optional<std::string> previousDir_;
    std::string error_;
    bool ready_ = false;
    pid_t pid_ = -1;
#if defined(_WIN32)
    void* process_ = nullptr;  // HANDLE of the running emulator
    void* input_ = nullptr;    // HANDLE: the write end of its standard input
    std::thread errorReader_;  // reads its standard error
#else
    int input_ = -1;
#endif
    std::thread reader_;

    mutable std::mutex mutex_;
    std::condition_variable grew_;
    std::vector<std::string> lines_;
    bool ended_ = false;       // the output of the current run has ended
    std::string errorOutput_;  // the current run's standard error (its start)
};

// The text of a JSON string as the emulator writes it (for matching).
std::string JsonQuoted(const std::string& text);

}  // namespace olun::testing

#endif
