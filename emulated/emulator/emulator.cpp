#include "emulator/emulator.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "emulator/embedded.h"
#include "emulator/script.h"

namespace olun::emu {
namespace {

// A recording is read whole before it plays.
constexpr size_t kLargestRecording = 16 * 1024 * 1024;
// As the console does with its input.
constexpr size_t kLongestLine = 64 * 1024;
// The panel's queue: its requests wait for their answers, so it is short.
constexpr size_t kPanelQueue = 256 * 1024;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(end - start > kLongestLine ? "line-longer-than-64KiB" : text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The text of the recording `file`: a sample built in under that name where
// no such file is, or a regular file of at most 16 MiB each of whose lines
// is a command (or blank, or a comment). Anything else is refused with a
// reason that tells nothing of what it holds, since a play may come from
// the control panel, whose pages see every line: a file that is not a
// recording is never played line by line into error lines.
bool LoadRecording(const std::string& file, std::string* text, std::string* error)
{
    std::error_code failed;
    const auto type = std::filesystem::status(file, failed).type();
    if (failed) {
        if (const EmbeddedFile* sample = kSampleRecordings.Find(file)) {
            *text = std::string(sample->text());
            return true;
        }
        *error = "cannot open " + file + ": " + failed.message();
        return false;
    }
    // Not a directory, a device, a pipe (whose opening would wait for a writer).
    if (type != std::filesystem::file_type::regular) {
        *error = file + " is not a recording: not a regular file";
        return false;
    }
    FILE* in = fopen(file.c_str(), "rb");
    if (in == nullptr) {
        *error = "cannot open " + file + ": " + strerror(errno);
        return false;
    }
    text->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0 && text->size() <= kLargestRecording) text->append(buffer, n);
    const bool unread = ferror(in) != 0;
    const int why = errno;
    fclose(in);
    if (unread) {
        *error = "cannot read " + file + ": " + strerror(why);
        return false;
    }
    if (text->size() > kLargestRecording) {
        *error = file + " is larger than 16 MiB";
        return false;
    }
    size_t number = 0;
    for (const std::string& line : Lines(*text)) {
        ++number;
        std::string ignored;
        if (!ParseScriptLine(line, &ignored)) {
            *error = file + " is not a recording: line " + std::to_string(number) + " is not a command";
            return false;
        }
    }
    return true;
}

}  // namespace

// The three parts, wired: the model broadcasts through the channel server,
// the channel server hands the model what clients send, the runners drive
// both; every event of every part goes out through one lock, but what was
// sent, which comes from the sending thread (channel_server.h).
struct Emulator::Impl final : Player, EventSink {
    Impl(EmulatorOptions o, EventSink& s, EmulatorHooks h)
        : options(o), sink(s), hooks(std::move(h)),
          model(options.model, [this](Channel which, const wire::Message& m) { server.Broadcast(which, m); }),
          server(options.server, model, *this),
          runner(options.script, model, server, *this, RunnerHooks{hooks.onQuit, hooks.onRoom, {}, this})
    {
    }

    void Report(const Event& event) override
    {
        if (std::holds_alternative<event::Sent>(event)) return sink.Report(event);
        std::lock_guard<std::mutex> lock(printMutex);
        sink.Report(event);
    }

    std::string Play(const std::string& file, double speed, bool loop) override;
    std::string StopPlaying() override;
    // A recording that played to its end.
    void Ended(uint64_t generation);
    // Stops the recording that plays; false when none does. Turn held.
    bool StopPlayback(bool quitting);

    const EmulatorOptions options;
    EventSink& sink;
    const EmulatorHooks hooks;
    std::mutex printMutex;
    ServerModel model;
    ChannelServer server;
    ScriptRunner runner;
    std::unique_ptr<ScriptRunner> panelRunner;

    // One play or stop at a time (the input and the panel may ask together);
    // taken before playMutex.
    std::mutex playTurn;
    mutable std::mutex playMutex;
    std::unique_ptr<ScriptRunner> playback;
    uint64_t generation = 0;  // of the recording that plays
    bool reported = true;     // its played line is out
    std::string playingFile;
    double playingSpeed = 1.0;
    bool playingLoop = false;
};

std::string Emulator::Impl::Play(const std::string& file, double speed, bool loop)
{
    std::string text, error;
    if (!LoadRecording(file, &text, &error)) return error;
    std::lock_guard<std::mutex> turn(playTurn);
    StopPlayback(false);
    RunnerOptions o;
    o.speed = speed;
    o.loop = loop;
    o.queueLimit = SIZE_MAX;  // bounded by the recording's size
    o.endAtEnd = true;
    uint64_t id;
    ScriptRunner* started;
    {
        std::lock_guard<std::mutex> lock(playMutex);
        id = ++generation;
        playback = std::make_unique<ScriptRunner>(o, model, server, *this,
                                                  RunnerHooks{hooks.onQuit, {}, [this, id] { Ended(id); }, nullptr});
        started = playback.get();
        reported = false;
        playingFile = file;
        playingSpeed = speed;
        playingLoop = loop;
        Report(event::Playing{file, speed, loop});
    }
    for (const std::string& line : Lines(text)) started->Push(line);
    started->EndOfInput();
    if (!started->Start()) {
        std::lock_guard<std::mutex> lock(playMutex);
        reported = true;
        return "no thread for the recording";
    }
    return {};
}

void Emulator::Impl::Ended(uint64_t id)
{
    std::lock_guard<std::mutex> lock(playMutex);
    if (id != generation || reported) return;
    reported = true;
    Report(event::Played{playingFile, false});
}

bool Emulator::Impl::StopPlayback(bool quitting)
{
    std::unique_ptr<ScriptRunner> stopping;
    bool wasPlaying;
    std::string file;
    {
        std::lock_guard<std::mutex> lock(playMutex);
        stopping = std::move(playback);
        wasPlaying = stopping && !reported;
        reported = true;
        file = playingFile;
    }
    if (!stopping) return false;
    // Quitting: the emulator closes, a down stays down. Else a down comes back.
    if (quitting)
        stopping->Quit();
    else
        stopping->Cancel();
    stopping->Stop();
    if (wasPlaying && !quitting) Report(event::Played{file, true});
    return wasPlaying;
}

std::string Emulator::Impl::StopPlaying()
{
    std::lock_guard<std::mutex> turn(playTurn);
    return StopPlayback(false) ? std::string() : "nothing is playing";
}

Emulator::Emulator(EmulatorOptions options, EventSink& sink, EmulatorHooks hooks)
    : impl_(std::make_unique<Impl>(options, sink, std::move(hooks)))
{
}

Emulator::~Emulator() { Close(); }

bool Emulator::Open(std::string* error)
{
    Impl& d = *impl_;
    if (!d.server.Open(error)) return false;
    if (d.options.panelCommands) {
        RunnerOptions o;
        o.queueLimit = kPanelQueue;
        d.panelRunner = std::make_unique<ScriptRunner>(o, d.model, d.server, d,
                                                       RunnerHooks{d.hooks.onQuit, {}, {}, &d});
    }
    if (!d.model.StartReports() || !d.runner.Start() || (d.panelRunner && !d.panelRunner->Start())) {
        *error = "no thread for the emulator";
        return false;
    }
    return true;
}

void Emulator::Push(const std::string& line) { impl_->runner.Push(line); }

bool Emulator::HasRoom() const { return impl_->runner.HasRoom(); }

void Emulator::EndOfInput() { impl_->runner.EndOfInput(); }

bool Emulator::Submit(const std::string& line, Answer answer)
{
    return impl_->panelRunner && impl_->panelRunner->TryPush(line, std::move(answer));
}

void Emulator::Report(const Event& event) { impl_->Report(event); }

EmulatorState Emulator::State() const
{
    EmulatorState state;
    state.model = impl_->model.State();
    state.down = impl_->server.IsDown();
    state.stalled = impl_->server.IsStalled();
    std::lock_guard<std::mutex> lock(impl_->playMutex);
    if (impl_->playback && !impl_->reported) {
        state.playing = impl_->playingFile;
        state.speed = impl_->playingSpeed;
        state.loop = impl_->playingLoop;
    }
    return state;
}

void Emulator::Quit()
{
    impl_->runner.Quit();
    if (impl_->panelRunner) impl_->panelRunner->Quit();
    {
        std::lock_guard<std::mutex> lock(impl_->playMutex);
        if (impl_->playback) impl_->playback->Quit();
    }
    impl_->server.Quit();
}

void Emulator::Close()
{
    Quit();
    impl_->runner.Stop();
    if (impl_->panelRunner) impl_->panelRunner->Stop();
    {
        // A play that was under way as the runners stopped has started its recording.
        std::lock_guard<std::mutex> turn(impl_->playTurn);
        impl_->StopPlayback(true);
    }
    impl_->model.StopReports();
    impl_->server.Close();
}

std::vector<std::string> SampleRecordings()
{
    std::vector<std::string> names;
    for (size_t i = 0; i < kSampleRecordings.count; ++i) names.push_back(kSampleRecordings.files[i].name);
    return names;
}

}  // namespace olun::emu
