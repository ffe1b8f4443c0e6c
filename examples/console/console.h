// The console's model of the session (what the SDK last reported) and its
// commands. Everything here runs on the main thread; events come in through
// the EventQueue.
#ifndef OLUN_CONSOLE_CONSOLE_H
#define OLUN_CONSOLE_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "event_queue.h"

namespace console {

// One row per status code the SDK delivers (OLUN_STATUS_LIST).
struct StatusRow {
    const char* code;
    const char* name;  // one word, for plain output lines: the code's C name without its prefix
    bool viewer;       // comes through the status viewer, not the pipe link
    std::optional<std::string> value;
    uint64_t updates = 0;
    uint64_t session = 0;  // the session the value came in
};

// What one command did, for the views and for the tour's checks.
struct Outcome {
    std::string call;                  // "Olun_EnablePassthrough()"
    std::optional<int32_t> result;     // the export's result, if one was called
    std::optional<int32_t> readValue;  // Olun_GetStatusValueInt's value, when found
    std::vector<std::string> lines;    // text to show (help, errors)
    bool quit = false;
};

// What the console knows of one of the SDK's two channels to the server.
// Olun_Init's 0 says only that the pipe client started: the pipe link is up
// once its "Connect Ready" line came, the status viewer once its first
// status entry came. The status viewer reports no loss of its server, so
// its `last` time is what shows that it went quiet.
struct Channel {
    enum class State { kNoSession, kNotStarted, kWaiting, kConnected, kNotConnected };
    State state = State::kNoSession;
    WallClock::time_point since{};
    WallClock::time_point last{};  // the last entry that came on it
};

// What the console saw over all its sessions, for the summary it prints
// when it quits.
struct Tally {
    uint64_t entries = 0;   // status entries delivered
    uint64_t lines = 0;     // log lines delivered
    uint64_t commands = 0;  // command lines the user gave
    uint64_t dropped = 0;   // events the console fell behind on
    // The pipe link's time between its "Connect Ready" and its end (its
    // "Not Connect" line or the session's close), in sessions that ended.
    WallClock::duration connected{};
};

class Model {
public:
    Model();

    // Updates the model from one event; returns the row of a status event,
    // or null for a log line or a code the console does not know.
    const StatusRow* Apply(const Event& event);

    const std::vector<StatusRow>& rows() const { return rows_; }
    const StatusRow* Row(const std::string& code) const;
    const std::deque<std::string>& logLines() const { return log_; }

    enum class Session { kClosed, kOpen, kPipeFailed };
    Session session() const { return session_; }
    // `now`: when Olun_Init was called, for a session that opens.
    void SetSession(Session session, WallClock::time_point now = WallClock::now());

    const Channel& pipe() const { return pipe_; }
    const Channel& viewer() const { return viewer_; }

    const Tally& tally() const { return tally_; }
    void CountCommand() { ++tally_.commands; }
    void CountDropped(size_t count) { tally_.dropped += count; }
    // The pipe link's connected time up to `now`, its current stretch included.
    WallClock::duration Connected(WallClock::time_point now) const;

    // A value that came before the current session (or the session closed):
    // the SDK delivers nothing once Olun_Release forgot the callbacks.
    bool Stale(const StatusRow& row) const;

    // A channel of the open session that has waited, or been without its
    // server, for kSilence.
    bool Silent(WallClock::time_point now) const;
    // When Silent will hold unless something arrives; none when no channel
    // is waiting or the hint for this wait was given.
    std::optional<WallClock::time_point> HintDue() const;
    // True once for each wait that lasts kSilence: the caller shows HintLines.
    bool TakeHint(WallClock::time_point now);

    static constexpr size_t kLogKept = 200;
    static constexpr std::chrono::seconds kSilence{3};

private:
    bool InSession(const Event& event) const;
    void Enter(Channel& channel, Channel::State state, WallClock::time_point at);

    std::vector<StatusRow> rows_;
    std::deque<std::string> log_;
    Channel pipe_;
    Channel viewer_;
    Tally tally_;
    Session session_ = Session::kClosed;
    uint64_t serial_ = 0;
    WallClock::time_point opened_{};
    bool hintGiven_ = false;
};

// What to check when nothing answers: which channel waits, then one line
// per thing to check.
std::vector<std::string> HintLines(const Model& model);

// The line the console prints when it quits, e.g. "Session summary: 12.0 s,
// pipe link connected 9.8 s; 57 status entries, 9 log lines, 3 commands."
// `ran`: how long the console ran.
std::string SummaryText(const Model& model, WallClock::duration ran, WallClock::time_point now);

// "15:32:07", local time.
std::string ClockText(WallClock::time_point at);

// Parses and runs one command line against the SDK.
Outcome RunCommand(Model& model, const std::string& line);

// The help text, one line per entry.
std::vector<std::string> HelpLines();

}  // namespace console

#endif
