// Plays the emulator's commands: takes the lines of a script, a recording or
// standard input in order, runs each against the server model and the
// channel server, prints its ack or error line, keeps a script's timing
// (sleep and down at --speed) and plays it again with --loop. Parsing a line
// is script.h's.
//
// Threads: the runner's own command thread runs every command, one at a
// time, so that a blocking one (down, sleep, wait-client) holds up only the
// commands after it; Push and EndOfInput come from the thread that reads the
// input, Quit from any thread.
#ifndef OLUN_EMULATED_EMULATOR_SCRIPT_RUNNER_H
#define OLUN_EMULATED_EMULATOR_SCRIPT_RUNNER_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/channel_server.h"
#include "emulator/json.h"
#include "emulator/script.h"
#include "emulator/server_model.h"

namespace olun::emu {

struct RunnerOptions {
    double speed = 1.0;      // sleep and down take MS / speed
    bool loop = false;       // play the lines again once the input has ended
    bool quitAtEnd = false;  // run a quit once the input has ended (after the loop, when it stops)
};

class ScriptRunner {
public:
    // `model`, `server` and `print` outlive the runner; `onQuit` runs on
    // the command thread once a quit command has run.
    ScriptRunner(RunnerOptions options, ServerModel& model, ChannelServer& server, LineSink print,
                 std::function<void()> onQuit);
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Starts the command thread; false when no thread could be made.
    bool Start();
    // Queues one line; lines run in the order they came.
    void Push(const std::string& line);
    // No more lines will come.
    void EndOfInput();
    // Ends the command that runs now (a sleep, a down's wait) at once and
    // runs no further one; the channel server's waits end through its own
    // Quit.
    void Quit();
    // Quit, and waits for the command thread. Not on the command thread.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;

    void CommandLoop();
    // Runs one line and prints its ack or error; false for quit.
    bool Run(const std::string& line);
    // Runs a parsed command; an error text, or empty.
    std::string Execute(const ScriptCommand& cmd);
    void Sleep(int64_t ms);
    // A recorded time at the chosen speed.
    Clock::duration Scaled(int64_t ms) const;

    const RunnerOptions options_;
    ServerModel& model_;
    ChannelServer& server_;
    const LineSink print_;
    const std::function<void()> onQuit_;

    std::mutex mutex_;
    std::condition_variable changed_;  // lines, the end of input or quit
    bool quit_ = false;
    std::deque<std::string> lines_;
    bool inputEnded_ = false;
    bool loop_;
    std::vector<std::string> played_;  // with --loop: the script, for the next round
    // Sleeps follow on from `timeline_` rather than from when they start,
    // so that the time the commands between them take does not add up.
    bool keepTime_ = false;
    Clock::time_point timeline_;
    std::thread thread_;
};

}  // namespace olun::emu

#endif
