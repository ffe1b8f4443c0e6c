#include "emulator/emulator.h"

#include <mutex>

namespace olun::emu {

// The three parts, wired: the model broadcasts through the channel server,
// the channel server hands the model what clients send, the runner drives
// both; every line of every part goes out through one lock.
struct Emulator::Impl {
    Impl(EmulatorOptions options, LineSink s, std::function<void()> onQuit, std::function<void()> onRoom)
        : sink(std::move(s)),
          model(options.model, [this](Channel which, const wire::Message& m) { server.Broadcast(which, m); }),
          server(options.server, model, [this](const std::string& line) { Print(line); }),
          runner(
              options.script, model, server, [this](const std::string& line) { Print(line); }, std::move(onQuit),
              std::move(onRoom))
    {
    }

    void Print(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(printMutex);
        sink(line);
    }

    const LineSink sink;
    std::mutex printMutex;
    ServerModel model;
    ChannelServer server;
    ScriptRunner runner;
};

Emulator::Emulator(EmulatorOptions options, LineSink sink, std::function<void()> onQuit, std::function<void()> onRoom)
    : impl_(std::make_unique<Impl>(options, std::move(sink), std::move(onQuit), std::move(onRoom)))
{
}

Emulator::~Emulator() { Close(); }

bool Emulator::Open(std::string* error)
{
    if (!impl_->server.Open(error)) return false;
    if (!impl_->model.StartReports() || !impl_->runner.Start()) {
        *error = "no thread for the emulator";
        return false;
    }
    return true;
}

void Emulator::Push(const std::string& line) { impl_->runner.Push(line); }

bool Emulator::HasRoom() const { return impl_->runner.HasRoom(); }

void Emulator::EndOfInput() { impl_->runner.EndOfInput(); }

void Emulator::Quit()
{
    impl_->runner.Quit();
    impl_->server.Quit();
}

void Emulator::Close()
{
    Quit();
    impl_->runner.Stop();
    impl_->model.StopReports();
    impl_->server.Close();
}

}  // namespace olun::emu
