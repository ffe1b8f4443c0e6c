// The emulated server's behaviour, without any transport: what it greets a
// client with, what a command or a pipe variable makes it do, the device
// parameters it stores, its state (frame rate, battery, server state, wire
// version) and its periodic FPS and Battery reports.
//
// Threads: the channel server's connection threads (Greeting, Receive), the
// command thread (the setters) and the model's own report thread, all at
// once. Everything the model sends to more than one client goes out through
// the Broadcast function it is given, called with none of the model's state
// locked, so that it may take the channel server's locks.
#ifndef OLUN_EMULATED_EMULATOR_SERVER_MODEL_H
#define OLUN_EMULATED_EMULATOR_SERVER_MODEL_H

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/script.h"
#include "wire/wire.h"

namespace olun::emu {

struct ModelOptions {
    bool greeting = true;  // status entries and Battery on connect
    bool periodic = true;  // FPS and Battery reports
    int fpsIntervalMs = 1000;
    int batteryIntervalMs = 10000;
    uint32_t seed = 1;  // of the FPS variation
};

// What the model stands at now, for a look from outside.
struct ModelState {
    int fps = 0;  // 0: the reports vary around 72
    int battery = 100;
    int serverState = 1;
    int connectType = 1;
    uint16_t wireVersion = wire::kVersion;
    bool greeting = true;
    bool periodic = true;
};

// Sends `message` to every greeted client of one channel (kStatus or kPipe).
using Broadcast = std::function<void(Channel which, const wire::Message& message)>;

class ServerModel {
public:
    ServerModel(ModelOptions options, Broadcast broadcast);
    ~ServerModel();
    ServerModel(const ServerModel&) = delete;
    ServerModel& operator=(const ServerModel&) = delete;

    // --- for the channel server ---------------------------------------

    // The protocol version asked of clients and announced in the hello.
    uint16_t WireVersion() const;
    // What a client greeted on `which` gets after the hello, in order.
    std::vector<wire::Message> Greeting(Channel which) const;
    // Acts on a command of a status viewer (`from` kStatus) or a set of a
    // pipe client (kPipe); returns the answers for that client alone.
    std::vector<wire::Message> Receive(Channel from, const wire::Message& message);

    // --- for the commands ---------------------------------------------

    void SendStatus(const std::u16string& name, const std::u16string& value);
    // Into the variable table, which every pipe client gets on connect,
    // and to every pipe client now.
    void SetVariable(wire::Message variable);
    // Each is sent now, and is what later reports and greetings hold.
    void SetFps(int fps);
    void SetBattery(int level);
    void SetServerState(int state);
    void SetConnectType(int type);
    void SetWireVersion(uint16_t version);
    // Whether clients greeted from now on get the greeting entries and the
    // variable table.
    void SetGreeting(bool on);
    void SetPeriodic(bool on);

    ModelState State() const;

    // --- the periodic reports -----------------------------------------

    // Starts the report thread; false when no thread could be made.
    bool StartReports();
    // Ends it and waits for it. Any thread but the report thread.
    void StopReports();

private:
    void ReportLoop();
    // Takes a value with `take` (mutex_ held) and sends it with `send`, in
    // turn with every other report: a value set by a command is never
    // followed by an older one computed before it.
    void Report(const std::function<int()>& take, const std::function<void(int)>& send);
    void SendBattery(int level);
    std::string SetParameters(const std::string& device, const std::string& text);
    std::string GetParameters(const std::string& device, const std::string& text);

    const ModelOptions options_;
    const Broadcast broadcast_;

    std::mutex reportTurn_;  // one report or setter at a time; taken before mutex_
    mutable std::mutex mutex_;
    std::condition_variable changed_;  // stopReports_ or periodic_ changed
    bool stopReports_ = false;
    bool periodic_;
    bool greeting_;          // the greeting entries for viewers on connect
    bool pushTable_ = true;  // the variable table for pipe clients on connect
    uint16_t wireVersion_ = wire::kVersion;
    int battery_ = 100;
    int fps_ = 0;  // 0: around 72
    int serverState_ = 1;
    int connectType_ = 1;
    std::mt19937 rng_;
    std::map<wire::Text, wire::Message> variables_;                         // pushed to every pipe client
    std::map<std::string, std::map<std::string, std::string>> parameters_;  // device -> name -> value
    std::thread reportThread_;
};

}  // namespace olun::emu

#endif
