// Plays the emulator's commands: takes the lines of a script, a recording or
// standard input in order, runs each against the server model and the
// channel server, reports its ack or error (events.h), keeps a script's timing
// (sleep and down at --speed) and plays it again with --loop. Parsing a line
// is script.h's.
//
// Threads: the runner's own command thread runs every command, one at a
// time, so that a blocking one (down, sleep, wait-client) holds up only the
// commands after it; Push and EndOfInput come from the thread that reads the
// input (or the control panel's threads), Quit and Cancel from any thread.
// The emulator runs several runners side by side: one for its input, one for
// the control panel, one for a recording that plays.
#ifndef OLUN_EMULATED_EMULATOR_SCRIPT_RUNNER_H
#define OLUN_EMULATED_EMULATOR_SCRIPT_RUNNER_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/channel_server.h"
#include "emulator/events.h"
#include "emulator/script.h"
#include "emulator/server_model.h"

namespace olun::emu {

struct RunnerOptions {
    double speed = 1.0;      // sleep and down take MS / speed
    bool loop = false;       // play the lines again once the input has ended
    bool quitAtEnd = false;  // run a quit once the input has ended (after the loop, when it stops)
    // What the lines waiting to run may hold: their bytes and kLineCost for
    // each. Past it HasRoom is false, so that input is read no faster than
    // its commands run.
    size_t queueLimit = 1024 * 1024;
    // The runner ends once the input has ended and every line has run (a
    // recording that plays beside the other commands).
    bool endAtEnd = false;
};

// Takes the answer to one line: its ack or error line (OutputLine), or empty
// for a blank line or a comment. On the command thread.
using Answer = std::function<void(const std::string& line)>;

// Plays a recording beside the commands (play, stop). On a command thread;
// an error text, or empty.
class Player {
public:
    virtual std::string Play(const std::string& file, double speed, bool loop) = 0;
    virtual std::string StopPlaying() = 0;

protected:
    ~Player() = default;
};

struct RunnerHooks {
    std::function<void()> onQuit;  // a quit command has run
    std::function<void()> onRoom;  // HasRoom says yes again, after it said no
    std::function<void()> onEnd;   // with endAtEnd: the runner has run its last line
    Player* player = nullptr;      // runs play and stop; without one they are refused
};

class ScriptRunner {
public:
    // `model`, `server`, `events` and the player outlive the runner; the
    // hooks run on the command thread.
    ScriptRunner(RunnerOptions options, ServerModel& model, ChannelServer& server, EventSink& events,
                 RunnerHooks hooks = {});
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // What one waiting line costs beside its bytes (RunnerOptions::queueLimit).
    static constexpr size_t kLineCost = 64;

    // Starts the command thread; false when no thread could be made.
    bool Start();
    // Queues one line; lines run in the order they came. Queued whatever
    // HasRoom says: the caller keeps to the limit. `answer`, when given,
    // takes the line's answer.
    void Push(const std::string& line, Answer answer = {});
    // Queues it only while HasRoom; false when not.
    bool TryPush(const std::string& line, Answer answer);
    // Whether the waiting lines are within the limit. Once they were not,
    // onRoom runs when they are down to half of it.
    bool HasRoom() const;
    // No more lines will come.
    void EndOfInput();
    // Ends the command that runs now (sleep, down, wait-client; a down comes
    // back up), drops the lines that wait and ends the runner, without
    // answering them or what was cut short.
    void Cancel();
    // Ends the command that runs now (a sleep, a down's wait) at once and
    // runs no further one; the channel server's waits end through its own
    // Quit.
    void Quit();
    // Quit (after Cancel: not), and waits for the command thread. Not on the
    // command thread.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {
        std::string line;
        Answer answer;
    };

    void CommandLoop();
    // Runs one line and reports its ack or error; false for quit.
    bool Run(const std::string& line, const Answer& answer);
    // Runs a parsed command; an error text, or empty.
    std::string Execute(const ScriptCommand& cmd);
    void Sleep(int64_t ms);
    // A recorded time at the chosen speed.
    Clock::duration Scaled(int64_t ms) const;

    const RunnerOptions options_;
    ServerModel& model_;
    ChannelServer& server_;
    EventSink& events_;
    const RunnerHooks hooks_;

    // Queues a line and counts its cost. mutex_ held.
    void Enqueue(std::string line, Answer answer = {});

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // lines, the end of input or quit
    bool quit_ = false;
    std::atomic<bool> cancelled_{false};  // also read under the channel server's lock
    std::deque<Pending> lines_;
    size_t queued_ = 0;  // the cost of lines_
    bool full_ = false;  // queued_ reached the limit since onRoom last ran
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
