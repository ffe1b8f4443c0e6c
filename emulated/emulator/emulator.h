// The streaming-server emulator: serves the status channel and the variable
// pipe, acts on what arrives, runs the commands it is given, and reports
// everything as typed events (events.h), printed as JSON lines. Built from
// three parts: the channel server
// (channel_server.h), the server model (server_model.h) and the script
// runner (script_runner.h), of which it runs one for its input, one for the
// control panel's commands and one for a recording that plays (play). A
// play reads only a recording: a sample, or a regular file each of whose
// lines is a command; anything else is refused with a reason that shows
// nothing of what the file holds.
#ifndef OLUN_EMULATED_EMULATOR_EMULATOR_H
#define OLUN_EMULATED_EMULATOR_EMULATOR_H

#include <functional>
#include <memory>
#include <string>

#include "emulator/channel_server.h"
#include "emulator/events.h"
#include "emulator/script_runner.h"
#include "emulator/server_model.h"

namespace olun::emu {

struct EmulatorOptions {
    ModelOptions model;
    ServerOptions server;
    RunnerOptions script;
    // A second queue of commands, beside the input's, for the control panel
    // (Submit): a long command of the one does not hold up the other.
    bool panelCommands = false;
};

struct EmulatorHooks {
    // On a command thread, once a quit command has run.
    std::function<void()> onQuit;
    // On the command thread, once the input's queued lines have room again
    // after HasRoom said no.
    std::function<void()> onRoom;
};

// What the emulator stands at now, for a look from outside.
struct EmulatorState {
    ModelState model;
    bool down = false;
    bool stalled = false;
    std::string playing;  // the recording that plays, or empty
    double speed = 1.0;
    bool loop = false;
};

class Emulator {
public:
    // `sink` takes every event, from any thread: each but event::Sent one
    // at a time, in turn (events.h). It outlives the emulator.
    Emulator(EmulatorOptions options, EventSink& sink, EmulatorHooks hooks = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Opens both endpoints, reports them ready and starts the periodic
    // reports and the command threads; false with `*error`.
    bool Open(std::string* error);

    // Queues a command line of the input; they run in order on the command
    // thread.
    void Push(const std::string& line);
    // Whether the queued lines leave room for more: the reader of the input
    // waits for onRoom when not, so that a command that takes long (sleep,
    // down, wait-client) holds back the input rather than piling it up.
    bool HasRoom() const;
    // The command lines have ended (--loop plays them again).
    void EndOfInput();

    // Any thread: queues a line on the panel's queue; `answer` takes its ack
    // or error line. False when that queue is full (or there is none).
    bool Submit(const std::string& line, Answer answer);

    // Any thread.
    EmulatorState State() const;
    // Any thread: one more event, in turn with the emulator's own.
    void Report(const Event& event);

    // Any thread: ends the blocking commands that run now (down, sleep,
    // wait-client) and runs no further one.
    void Quit();
    // Quit, then ends the periodic reports and closes every connection and
    // both endpoints. Not on a command thread.
    void Close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The sample recordings of examples/recordings/, built in: play finds one by
// that path ("examples/recordings/startup.olun") where no such file is.
std::vector<std::string> SampleRecordings();

}  // namespace olun::emu

#endif
