// The streaming-server emulator: serves the status channel and the variable
// pipe, acts on what arrives, runs the commands it is given, and reports
// everything as JSON lines. Built from three parts: the channel server
// (channel_server.h), the server model (server_model.h) and the script
// runner (script_runner.h).
#ifndef OLUN_EMULATED_EMULATOR_EMULATOR_H
#define OLUN_EMULATED_EMULATOR_EMULATOR_H

#include <functional>
#include <memory>
#include <string>

#include "emulator/channel_server.h"
#include "emulator/json.h"
#include "emulator/script_runner.h"
#include "emulator/server_model.h"

namespace olun::emu {

struct EmulatorOptions {
    ModelOptions model;
    ServerOptions server;
    RunnerOptions script;
};

class Emulator {
public:
    // `sink` takes every output line, one at a time, from any thread.
    // `onQuit` runs on the command thread once a quit command has run;
    // `onRoom` there too, once the queued command lines have room again
    // after HasRoom said no.
    Emulator(EmulatorOptions options, LineSink sink, std::function<void()> onQuit = {},
             std::function<void()> onRoom = {});
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Opens both endpoints, prints the ready line and starts the periodic
    // reports and the command thread; false with `*error`.
    bool Open(std::string* error);

    // Queues a command line; they run in order on the command thread.
    void Push(const std::string& line);
    // Whether the queued lines leave room for more: the reader of the input
    // waits for `onRoom` when not, so that a command that takes long (sleep,
    // down, wait-client) holds back the input rather than piling it up.
    bool HasRoom() const;
    // The command lines have ended (--loop plays them again).
    void EndOfInput();

    // Any thread: ends the blocking command that runs now (down, sleep,
    // wait-client) and runs no further one.
    void Quit();
    // Quit, then ends the periodic reports and closes every connection and
    // both endpoints. Not on the command thread.
    void Close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace olun::emu

#endif
