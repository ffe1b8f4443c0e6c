#include "emulator/script_runner.h"

#include <string.h>

#include <utility>

namespace olun::emu {

ScriptRunner::ScriptRunner(RunnerOptions options, ServerModel& model, ChannelServer& server, EventSink& events,
                           RunnerHooks hooks)
    : options_(options), model_(model), server_(server), events_(events), hooks_(std::move(hooks)), loop_(options.loop)
{
}

ScriptRunner::~ScriptRunner() { Stop(); }

bool ScriptRunner::Start()
{
    try {
        thread_ = std::thread(&ScriptRunner::CommandLoop, this);
    } catch (...) {
        return false;
    }
    return true;
}

void ScriptRunner::Enqueue(std::string line, Answer answer)
{
    // The size has to be read before the line is moved from, and CommandLoop subtracts the same
    // sum when it takes the line out. A 10-byte line counts as 74.
    queued_ += line.size() + kLineCost;
    if (queued_ >= options_.queueLimit) full_ = true;
    lines_.push_back(Pending{std::move(line), std::move(answer)});
}

void ScriptRunner::Push(const std::string& line, Answer answer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Enqueue(line, std::move(answer));
        // Kept under the same lock as the queueing because CommandLoop may clear loop_ in between.
        // The answer is not kept, so a repeated round only prints.
        if (loop_) played_.push_back(line);
    }
    changed_.notify_all();
}

bool ScriptRunner::TryPush(const std::string& line, Answer answer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Check and append share one lock, so two producers cannot both take the last room. The
        // check ignores the new line's size: at 1048570 of 1048576 a 100-byte line still goes in
        // and brings the cost to 1048734.
        if (queued_ >= options_.queueLimit) return false;
        Enqueue(line, std::move(answer));
        if (loop_) played_.push_back(line);
    }
    changed_.notify_all();
    return true;
}

bool ScriptRunner::HasRoom() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_ < options_.queueLimit;
}

void ScriptRunner::EndOfInput()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inputEnded_ = true;
        // Queued as an ordinary line, so it runs after everything already waiting. With a loop
        // there is no such end yet; CommandLoop adds the quit itself if it gives the loop up.
        if (options_.quitAtEnd && !loop_) Enqueue("quit");
    }
    changed_.notify_all();
}

void ScriptRunner::Quit()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
}

void ScriptRunner::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        // The dropped entries take their answer callbacks with them uncalled. The cost must go to
        // zero in the same step, or HasRoom would count lines that are gone.
        lines_.clear();
        queued_ = 0;
    }
    changed_.notify_all();
    server_.Nudge();  // a wait-client looks at cancelled_ again
}

void ScriptRunner::Stop()
{
    // Cancelled, it ends by itself, and the command cut short finishes as
    // Cancel says (a down comes back up): a quit now would keep it down.
    if (!cancelled_) Quit();
    // Not joinable when Start never made a thread or an earlier Stop has joined it, so the
    // destructor may follow an explicit Stop.
    if (thread_.joinable()) thread_.join();
}

void ScriptRunner::CommandLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    bool roundTakesTime = false;
    bool idle = true;  // the queue ran empty since the last command
    for (;;) {
        changed_.wait(lock, [&] {
            return quit_ || cancelled_ || !lines_.empty() || (inputEnded_ && (loop_ || options_.endAtEnd));
        });
        if (quit_ || cancelled_) return;
        if (lines_.empty() && !loop_) {
            lock.unlock();
            if (hooks_.onEnd) hooks_.onEnd();
            return;
        }
        if (lines_.empty()) {
            // A round of the script without a pause would repeat as fast as the
            // clients can take it.
            if (!roundTakesTime) {
                events_.Report(event::Error{"--loop", "the script has no sleep or down, so it is played once"});
                loop_ = false;
                if (options_.quitAtEnd) Enqueue("quit");
                continue;
            }
            for (const std::string& again : played_) Enqueue(again);
            roundTakesTime = false;
        } else if (idle) {
            // Lines that were queued together keep their timing; one typed
            // later starts from when it came.
            keepTime_ = true;
            timeline_ = Clock::now();
        }
        const std::string line = std::move(lines_.front().line);
        const Answer answer = std::move(lines_.front().answer);
        lines_.pop_front();
        queued_ -= line.size() + kLineCost;
        // Room again: the reader of the input may go on (half the limit, so
        // that it is not woken for every line).
        const bool room = full_ && queued_ <= options_.queueLimit / 2;
        if (room) full_ = false;
        const bool loop = loop_;
        lock.unlock();
        if (room && hooks_.onRoom) hooks_.onRoom();
        if (loop) {
            std::string ignored;
            const auto command = ParseScriptLine(line, &ignored);
            if (command && (command->kind == ScriptCommand::kSleep || command->kind == ScriptCommand::kDown) &&
                command->number > 0)
                roundTakesTime = true;
        }
        const bool goOn = Run(line, answer);
        lock.lock();
        idle = lines_.empty();
        if (!goOn) {
            lock.unlock();
            if (hooks_.onQuit) hooks_.onQuit();
            return;
        }
    }
}

bool ScriptRunner::Run(const std::string& line, const Answer& answer)
{
    std::string error;
    const auto command = ParseScriptLine(line, &error);
    std::string shown = line;
    while (!shown.empty() && (shown.back() == '\r' || shown.back() == ' ')) shown.pop_back();
    auto say = [&](const Event& event) {
        events_.Report(event);
        if (answer) answer(*OutputLine(event));
    };
    if (!command) {
        say(event::Error{shown, error});
        return true;
    }
    if (command->kind == ScriptCommand::kNothing) {
        if (answer) answer({});
        return true;
    }
    error = Execute(*command);
    // Cut short by Cancel: neither done nor failed.
    if (cancelled_) return true;
    switch (command->kind) {
    // These wait for clients rather than for the clock: the next sleep counts from their end.
    case ScriptCommand::kDown:
    case ScriptCommand::kDrop:
    case ScriptCommand::kStall:
    case ScriptCommand::kResume:
    case ScriptCommand::kWaitClient: {
        std::lock_guard<std::mutex> lock(mutex_);
        timeline_ = Clock::now();
        break;
    }
    default: break;
    }
    if (!error.empty())
        say(event::Error{shown, error});
    else
        say(event::Ack{shown});
    return command->kind != ScriptCommand::kQuit;
}

// Computed in double so that fractions survive: 5 ms at speed 2 is 2.5 ms. The speed is a divisor
// and must be above zero.
ScriptRunner::Clock::duration ScriptRunner::Scaled(int64_t ms) const
{
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(static_cast<double>(ms) / options_.speed));
}

void ScriptRunner::Sleep(int64_t ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // If the commands since timeline_ took 30 ms, a sleep of 1000 waits only 970. When the planned
    // end has already passed, the wait returns at once and the script catches up over the next
    // sleeps.
    const Clock::time_point until = (keepTime_ ? timeline_ : Clock::now()) + Scaled(ms);
    changed_.wait_until(lock, until, [&] { return quit_ || cancelled_; });
    if (keepTime_) timeline_ = until;
}

std::string ScriptRunner::Execute(const ScriptCommand& cmd)
{
    const wire::Text& name = cmd.wideName;
    switch (cmd.kind) {
    case ScriptCommand::kNothing:
    case ScriptCommand::kQuit: return {};
    case ScriptCommand::kStatus: model_.SendStatus(name, cmd.wideValue); return {};
    case ScriptCommand::kVarText:
        model_.SetVariable(wire::TextValue(wire::MessageType::kVariable, name, cmd.wideValue, 0));
        return {};
    case ScriptCommand::kVarBool:
        model_.SetVariable(wire::BoolValue(wire::MessageType::kVariable, name, cmd.flag, 0));
        return {};
    case ScriptCommand::kVarInt:
        model_.SetVariable(wire::IntValue(wire::MessageType::kVariable, name, static_cast<int32_t>(cmd.number), 0));
        return {};
    case ScriptCommand::kFps: model_.SetFps(static_cast<int>(cmd.number)); return {};
    case ScriptCommand::kServerState: model_.SetServerState(static_cast<int>(cmd.number)); return {};
    case ScriptCommand::kConnectType: model_.SetConnectType(static_cast<int>(cmd.number)); return {};
    case ScriptCommand::kBattery: model_.SetBattery(static_cast<int>(cmd.number)); return {};
    case ScriptCommand::kHelp:
        for (const char* at = kScriptHelp; *at != 0;) {
            const char* end = strchr(at, '\n');
            if (end == nullptr) end = at + strlen(at);
            events_.Report(event::HelpLine{std::string(at, end)});
            at = *end == '\n' ? end + 1 : end;
        }
        return {};
    case ScriptCommand::kDrop: server_.Drop(cmd.channel); return {};
    case ScriptCommand::kDown: {
        server_.GoDown();
        {
            // Quitting: the emulator closes anyway. Cancelled: the server comes back now.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, Scaled(cmd.number), [&] { return quit_ || cancelled_; });
            if (quit_) return {};
        }
        std::string error;
        if (!server_.ComeUp(&error)) return "cannot come back: " + error;
        return {};
    }
    case ScriptCommand::kStall: server_.Stall(true); return {};
    case ScriptCommand::kResume: server_.Stall(false); return {};
    case ScriptCommand::kRaw: server_.SendRaw(cmd.channel, cmd.bytes); return {};
    case ScriptCommand::kWireVersion: model_.SetWireVersion(static_cast<uint16_t>(cmd.number)); return {};
    case ScriptCommand::kGreeting: model_.SetGreeting(cmd.flag); return {};
    case ScriptCommand::kPeriodic: model_.SetPeriodic(cmd.flag); return {};
    case ScriptCommand::kWaitClient:
        // Acknowledged after the client's connected line, never before it.
        if (server_.WaitClient(cmd.channel, std::chrono::milliseconds(cmd.number),
                               [this] { return cancelled_.load(); }))
            return {};
        return "no " + std::string(cmd.channel == Channel::kStatus ? "status" : "pipe") + " client within " +
               std::to_string(cmd.number) + " ms";
    case ScriptCommand::kSleep: Sleep(cmd.number); return {};
    case ScriptCommand::kPlay:
        if (hooks_.player == nullptr) return "not inside a recording that plays";
        return hooks_.player->Play(cmd.value, cmd.speed, cmd.flag);
    case ScriptCommand::kStop:
        if (hooks_.player == nullptr) return "not inside a recording that plays";
        return hooks_.player->StopPlaying();
    }
    return {};
}

}  // namespace olun::emu
