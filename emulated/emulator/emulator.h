// The streaming-server emulator: serves the status channel and the variable
// pipe, acts on what arrives, and reports everything as JSON lines.
#ifndef OLUN_EMULATED_EMULATOR_EMULATOR_H
#define OLUN_EMULATED_EMULATOR_EMULATOR_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "emulator/script.h"

namespace olun::emu {

struct EmulatorOptions {
    bool greeting = true;   // status entries and Battery on connect
    bool periodic = true;   // FPS and Battery reports
    int fpsIntervalMs = 1000;
    int batteryIntervalMs = 10000;
    uint32_t seed = 1;
    int greetingTimeoutMs = 5000;  // for the whole greeting of a client, however it trickles in
    size_t maxConnections = 32;    // per channel; past it a client is refused at once
};

// Receives every output line, whole, from any thread; lines never overlap.
using LineSink = std::function<void(const std::string& line)>;

class Emulator {
public:
    Emulator(EmulatorOptions options, LineSink sink);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Opens both endpoints and prints the ready line; false with `*error`.
    bool Open(std::string* error);

    // Runs one script command and prints its ack or error line. Blocking
    // commands (down, sleep, wait-client) end early once Quit is called.
    // Returns false for quit.
    bool Run(const std::string& line);

    // Any thread: ends blocking commands and periodic reports; Close then
    // shuts everything down.
    void Quit();
    bool QuitRequested() const;
    void Close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace olun::emu

#endif
