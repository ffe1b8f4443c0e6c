// olun-console --record FILE: writes what reached the application as a
// script that olun-emulator --script FILE plays back (docs/emulator.md,
// "Recordings"). Status entries become status or var steps under the
// server's names, with the time between them as sleep steps; the pipe
// link's "Not Connect" and "Connect Ready" become a down step; log lines and
// the commands the console ran become comments.
#ifndef OLUN_CONSOLE_RECORDER_H
#define OLUN_CONSOLE_RECORDER_H

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "event_queue.h"

namespace console {

class Recorder {
public:
    using Clock = std::chrono::steady_clock;

    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates or empties `path` and writes the head; times count from here.
    // False with `*error` when the file cannot be written.
    bool Open(const std::string& path, std::string* error);

    // Main thread, in the order the events were delivered.
    void OnEvent(const Event& event);
    // A command line that began at `began` and what it did, as a comment.
    void OnCommand(const std::string& line, const std::string& what, Clock::time_point began);
    // Written to the file at once, so that a console that is killed leaves
    // everything up to its last event.
    void Flush();

    // Ends a pending outage, writes the last pause and closes the file;
    // false when anything could not be written.
    bool Close();

    // The escaped form of a name or value in the emulator's script language:
    // printable ASCII only, so that every unit comes back exactly.
    static std::string Escape(std::u16string_view text, bool isName);

private:
    int64_t Since(Clock::time_point at) const;
    void Step(int64_t ms, const std::string& line);
    void Comment(int64_t ms, const std::string& text);
    void EndOutage(int64_t ms);

    FILE* file_ = nullptr;
    bool failed_ = false;
    Clock::time_point start_;
    int64_t written_ = 0;        // where the steps so far end, ms since the start
    bool statusWaited_ = false;  // a wait-client for each channel before its first step
    bool pipeWaited_ = false;
    bool pipeUp_ = false;                 // Connect Ready or a pipe entry since the last outage
    std::string lastName_;                // of the last status or var step
    std::optional<int64_t> outageSince_;  // Not Connect, and no sign of the server yet
};

// With --record FILE, the recording that both ways of running feed; null
// otherwise.
extern Recorder* recording;

// Hand an event or a command that ran to the recording, if there is one.
void Record(const Event& event);
void Record(const std::string& line, const Outcome& outcome, Recorder::Clock::time_point began);

}  // namespace console

#endif
