/*
 * Turns SDK events into a picture of the current session and typed lines into SDK calls. Events go
 * through Apply, which fills the status rows and moves the two channels; RunCommand opens and
 * closes sessions through SetSession. Both change a channel's state through Enter, which keeps the
 * start times and the hint flag that Silent, HintDue and TakeHint work from. An event counts for a
 * channel when a session is open and the event is no older than its opening, so init has to pass
 * the time from before its SDK call. The text functions read the model and change nothing.
 */
#include "console.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sstream>

#include "Olun_PC_SDK.h"
#include "Olun_PC_SDK_codes.h"
#include "os.h"
#include "wide_text.h"

namespace console {

// Makes one StatusRow per list entry. The code is kept as text (#number) because events carry it
// as text; the empty braces leave the value unset until the first entry comes.
#define OLUN_CONSOLE_ROW(NAME, Name, number, server, numeric) {#number, #NAME, OLUN_STATUS_IS_FROM_VIEWER(number), {}},
Model::Model() : rows_{OLUN_STATUS_LIST(OLUN_CONSOLE_ROW)} {}
#undef OLUN_CONSOLE_ROW

// Returned pointers stay good for the model's lifetime, since rows_ is filled in the constructor
// and never resized. An unknown code gives null.
const StatusRow* Model::Row(const std::string& code) const
{
    for (const StatusRow& row : rows_) {
        if (code == row.code) return &row;
    }
    return nullptr;
}

// Gives back the row so that the caller can show it without a second search. A status code that is
// not in the list still counts as an entry but changes no row.
const StatusRow* Model::Apply(const Event& event)
{
    // Counted before any session check, so late entries are in the summary too.
    ++(event.kind == Event::Kind::kLog ? tally_.lines : tally_.entries);
    if (event.kind == Event::Kind::kLog) {
        // The pipe link reports its connection as a log line, nothing else.
        if (InSession(event)) {
            // The match is exact, down to the blank and the newline at the end of the line; a
            // changed wording would leave the pipe link waiting.
            if (event.text == "[TambPipeClient] Connect Ready \n") Enter(pipe_, Channel::State::kConnected, event.at);
            if (event.text == "[TambPipeClient] Not Connect \n") Enter(pipe_, Channel::State::kNotConnected, event.at);
        }
        log_.push_back(event.text);
        // One line is added per call, so dropping one is enough to hold the log at kLogKept.
        if (log_.size() > kLogKept) log_.pop_front();
        return nullptr;
    }
    for (StatusRow& row : rows_) {
        if (event.code == row.code) {
            row.value = event.text;
            ++row.updates;
            row.session = serial_;
            if (InSession(event)) {
                // Battery and the parameter answers come through the pipe;
                // only the others show that the status viewer has a server.
                Channel& channel = row.viewer ? viewer_ : pipe_;
                // Has an effect on the first entry alone; later ones find the viewer connected,
                // and `since` keeps the time of the first.
                if (row.viewer) Enter(viewer_, Channel::State::kConnected, event.at);
                channel.last = event.at;
            }
            return &row;
        }
    }
    return nullptr;
}

// An entry that was on its way when the session closed, or when this one
// opened, says nothing about this session's channels.
bool Model::InSession(const Event& event) const { return session_ != Session::kClosed && event.at >= opened_; }

void Model::Enter(Channel& channel, Channel::State state, WallClock::time_point at)
{
    // A repeated report must not restart `since`: a second "Not Connect" line one second after the
    // first would otherwise put off the hint by that second.
    if (channel.state == state) return;
    // Leaving kConnected is the one moment a stretch is added to the tally. The wall clock can be
    // set back, hence the check that the end is after the start.
    if (&channel == &pipe_ && channel.state == Channel::State::kConnected && at > channel.since)
        tally_.connected += at - channel.since;
    channel.state = state;
    channel.since = at;
    // A new wait earns a new hint. The flag is shared, so either channel's wait sets it up again.
    if (state == Channel::State::kWaiting || state == Channel::State::kNotConnected) hintGiven_ = false;
}

void Model::SetSession(Session session, WallClock::time_point now)
{
    // The link's connected time ends with its session.
    Enter(pipe_, Channel::State::kNoSession, now);
    session_ = session;
    // Fresh channels also forget `last`. This has to come after Enter has added the connected
    // time, which it takes from the old `since`.
    pipe_ = Channel{};
    viewer_ = Channel{};
    if (session == Session::kClosed) return;
    // The new number makes the values of earlier sessions stale without touching their rows.
    ++serial_;
    opened_ = now;
    // When the pipe client did not start there is nothing to wait for; kNotStarted keeps the pipe
    // out of the silence check while the viewer still waits.
    Enter(pipe_, session == Session::kOpen ? Channel::State::kWaiting : Channel::State::kNotStarted, now);
    Enter(viewer_, Channel::State::kWaiting, now);
}

// With 5 s in the tally and a stretch that began 4.8 s before `now`, the result is 9.8 s. The
// tally itself is not changed, so this can be asked repeatedly.
WallClock::duration Model::Connected(WallClock::time_point now) const
{
    WallClock::duration total = tally_.connected;
    if (pipe_.state == Channel::State::kConnected && now > pipe_.since) total += now - pipe_.since;
    return total;
}

bool Model::Stale(const StatusRow& row) const
{
    // A row without a value is not stale, just empty. The closed case needs its own test because
    // closing leaves serial_ as it was.
    return row.value && (session_ == Session::kClosed || row.session != serial_);
}

namespace {

bool Waits(const Channel& channel)
{
    return channel.state == Channel::State::kWaiting || channel.state == Channel::State::kNotConnected;
}

}  // namespace

bool Model::Silent(WallClock::time_point now) const
{
    if (session_ == Session::kClosed) return false;
    for (const Channel* channel : {&pipe_, &viewer_}) {
        if (Waits(*channel) && now - channel->since >= kSilence) return true;
    }
    return false;
}

// The earlier deadline wins: a viewer waiting since 10 s and a pipe lost at 12 s give 13 s. Once
// the hint is given this is empty, and the main loop waits without a timeout instead of waking at
// once for a time already past.
std::optional<WallClock::time_point> Model::HintDue() const
{
    std::optional<WallClock::time_point> due;
    if (session_ == Session::kClosed || hintGiven_) return due;
    for (const Channel* channel : {&pipe_, &viewer_}) {
        if (Waits(*channel) && (!due || channel->since + kSilence < *due)) due = channel->since + kSilence;
    }
    return due;
}

bool Model::TakeHint(WallClock::time_point now)
{
    if (hintGiven_ || !Silent(now)) return false;
    hintGiven_ = true;
    return true;
}

// Meant to be called right after TakeHint returned true; it does not check that a channel waits. A
// lost pipe link is named before a waiting viewer, and when the pipe did not start, the first line
// names the viewer.
std::vector<std::string> HintLines(const Model& model)
{
    const std::string seconds = std::to_string(Model::kSilence.count()) + " s";
    const bool pipeWaits = model.pipe().state == Channel::State::kWaiting;
    const bool pipeLost = model.pipe().state == Channel::State::kNotConnected;
    const bool viewerWaits = model.viewer().state == Channel::State::kWaiting;
    std::string first;
    if (pipeLost) {
        first = "The pipe link has had no server for " + seconds + ".";
    } else {
        first = std::string("Nothing from the ") +
                (pipeWaits && viewerWaits ? "pipe link or the status viewer"
                 : pipeWaits              ? "pipe link (no \"Connect Ready\")"
                                          : "status viewer (no status entry)") +
                " in " + seconds + ".";
    }
    const char* folder = getenv("OLUN_EMU_DIR");
    const char* verbose = getenv("OLUN_EMU_VERBOSE");
    return {
        first,
        "Is olun-emulator (or the streaming server) running?",
        std::string("Does it use this OLUN_EMU_DIR? ") +
            (folder != nullptr && *folder != 0 ? folder : "(not set here)"),
        "Did it take that folder? (see its error output)",
        // The stand-in libraries know why they cannot connect (no endpoint,
        // a folder other users may write to, ...) and say it only when asked.
        verbose != nullptr && *verbose != 0 && strcmp(verbose, "0") != 0
            ? "OLUN_EMU_VERBOSE is set: the stand-ins' reason is on standard error."
            : "For the exact reason run the console with OLUN_EMU_VERBOSE=1 (the stand-ins say it on standard "
              "error).",
    };
}

namespace {

std::string Seconds(WallClock::duration time)
{
    // Cuts off rather than rounds: 9870 ms are 98 tenths, shown as "9.8 s".
    const long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(time).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string Count(uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string SummaryText(const Model& model, WallClock::duration ran, WallClock::time_point now)
{
    const Tally& tally = model.tally();
    const WallClock::duration connected = model.Connected(now);
    std::string text =
        "Session summary: " + Seconds(ran) + ", pipe link " +
        (connected > WallClock::duration::zero() ? "connected " + Seconds(connected) : std::string("never connected")) +
        "; " + Count(tally.entries, "status entry", "status entries") + ", " +
        Count(tally.lines, "log line", "log lines") + ", " + Count(tally.commands, "command", "commands");
    if (tally.dropped != 0) text += ", " + Count(tally.dropped, "event", "events") + " dropped";
    return text + ".";
}

std::string ClockText(WallClock::time_point at)
{
    const time_t seconds = WallClock::to_time_t(at);
    tm local{};
    // Stays as it is when the local time cannot be had, so columns keep their width.
    char text[16] = "--:--:--";
    if (os::LocalTime(seconds, &local)) strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Kept by hand beside RunCommand: a new command needs a line here too. The spellings
// "anti-recoil", "exit" and "?" work without being listed.
std::vector<std::string> HelpLines()
{
    return {
        "passthrough on|off        Olun_EnablePassthrough / Olun_DisablePassthrough",
        "antirecoil on|off         Olun_EnableAntiRecoilMode / Olun_DisableAntiRecoilMode",
        "set hmd|right|left TEXT   Olun_QuorSetParameters, e.g. set hmd brightness=80;ipd=63",
        "get hmd|right|left [TEXT] Olun_QuorGetParameters, e.g. get hmd brightness;ipd",
        "                          (a number instead of hmd|right|left is passed as it is)",
        "eye                       Olun_TriggerEyeCalibration",
        "value CODE                Olun_GetStatusValueInt, e.g. value 2005",
        "release                   Olun_Release (forgets the callbacks)",
        "init                      registers the callbacks again, then Olun_Init",
        "help                      this list",
        "quit                      Olun_Release and leave (also Ctrl-D)",
    };
}

namespace {

std::optional<int32_t> ParseDevice(const std::string& word)
{
    if (word == "hmd") return OLUN_DEVICE_HMD;
    if (word == "right") return OLUN_DEVICE_RIGHT_CONTROLLER;
    if (word == "left") return OLUN_DEVICE_LEFT_CONTROLLER;
    // strtol would turn an empty word into 0 with nothing left over, and a missing device would
    // pass as device 0.
    if (word.empty()) return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would reject
    // a good number.
    errno = 0;
    const long number = strtol(word.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || number < INT32_MIN || number > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(number);
}

// The rest of the line after `count` words, leading blanks removed.
std::string Rest(const std::string& line, int count)
{
    // For "set hmd  ipd=63" and count 2, `at` goes 0, 3, 4, 7 and then to 9, where the text
    // begins. Blanks inside and after the text are kept.
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos) return {};
        at = line.find_first_of(" \t", at);
        if (at == std::string::npos) return {};
    }
    at = line.find_first_not_of(" \t", at);
    return at == std::string::npos ? std::string() : line.substr(at);
}

// The SDK call is made as the argument, before this body runs. The result is set here in each
// case, which is what lets RunCommand dereference it unchecked.
Outcome Called(std::string call, int32_t result)
{
    Outcome outcome;
    outcome.call = std::move(call);
    outcome.result = result;
    return outcome;
}

Outcome Error(std::string text)
{
    Outcome outcome;
    outcome.lines.push_back(std::move(text));
    return outcome;
}

}  // namespace

// Missing words stay empty strings, and words beyond those a command reads are ignored. A blank
// line gives an empty Outcome without calling the SDK.
Outcome RunCommand(Model& model, const std::string& line)
{
    std::istringstream words(line);
    std::string verb, arg;
    words >> verb >> arg;
    if (verb.empty()) return {};

    if (verb == "passthrough" || verb == "antirecoil" || verb == "anti-recoil") {
        const bool passthrough = verb == "passthrough";
        if (arg == "on") {
            return passthrough ? Called("Olun_EnablePassthrough()", Olun_EnablePassthrough())
                               : Called("Olun_EnableAntiRecoilMode()", Olun_EnableAntiRecoilMode());
        }
        if (arg == "off") {
            return passthrough ? Called("Olun_DisablePassthrough()", Olun_DisablePassthrough())
                               : Called("Olun_DisableAntiRecoilMode()", Olun_DisableAntiRecoilMode());
        }
        return Error(verb + " on|off");
    }
    if (verb == "set" || verb == "get") {
        const std::optional<int32_t> device = ParseDevice(arg);
        if (!device) return Error(verb + " hmd|right|left TEXT");
        // Taken from the line itself, as reading by words would stop at the first blank in the
        // text. "get 7 ipd" is shown as Olun_QuorGetParameters(7, "ipd"); with no text the SDK
        // gets an empty string.
        const std::string parameters = Rest(line, 2);
        const WideText wide = ToWide(parameters);
        const std::string shown =
            std::string("(").append(std::to_string(*device)).append(", \"").append(parameters).append("\")");
        return verb == "set" ? Called("Olun_QuorSetParameters" + shown, Olun_QuorSetParameters(*device, wide.c_str()))
                             : Called("Olun_QuorGetParameters" + shown, Olun_QuorGetParameters(*device, wide.c_str()));
    }
    if (verb == "eye") return Called("Olun_TriggerEyeCalibration()", Olun_TriggerEyeCalibration());
    if (verb == "value") {
        if (arg.empty()) return Error("value CODE, e.g. value 2005");
        const WideText code = ToWide(arg);
        int32_t number = 0;
        Outcome outcome = Called("Olun_GetStatusValueInt(\"" + arg + "\")",
                                 Olun_GetStatusValueInt(code.c_str(), &number));
        // On other results `number` may still be the 0 it started with, which must not pass for a
        // value read.
        if (*outcome.result == 1) outcome.readValue = number;
        return outcome;
    }
    if (verb == "release" || verb == "quit" || verb == "exit") {
        Outcome outcome = Called("Olun_Release()", Olun_Release());
        // The session closes whatever Olun_Release returned. Release and quit differ just in the
        // flag that ends the main loop.
        model.SetSession(Model::Session::kClosed);
        outcome.quit = verb != "release";
        return outcome;
    }
    if (verb == "init") {
        // Olun_Release forgot the callbacks; without them the session's
        // status entries and log lines would not be delivered.
        EventQueue::Register();
        // Taken before the call, because the worker thread may report while Olun_Init is still
        // running; with a later time those events, "Connect Ready" among them, would count as
        // older than the session.
        const WallClock::time_point start = WallClock::now();
        Outcome outcome = Called("Olun_Init()", Olun_Init());
        model.SetSession(*outcome.result == 0 ? Model::Session::kOpen : Model::Session::kPipeFailed, start);
        return outcome;
    }
    if (verb == "help" || verb == "?") {
        Outcome outcome;
        outcome.lines = HelpLines();
        return outcome;
    }
    return Error("unknown command \"" + verb + "\"; type help");
}

}  // namespace console
