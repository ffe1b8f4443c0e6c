// What the emulator reports: one struct for each kind of event, handed to
// an EventSink as it happens. Each kind but Sent is one output line
// (OutputLine: one JSON object, or a line of the help as it is), which the
// LinePrinter prints; the control panel's feed (panel/panel_feed.h) reads
// the same events to keep what its pages are shown.
//
// An event refers to the texts of whoever reports it: valid while Report
// runs, so that a sink that keeps one keeps a copy.
#ifndef OLUN_EMULATED_EMULATOR_EVENTS_H
#define OLUN_EMULATED_EMULATOR_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "emulator/script.h"
#include "wire/wire.h"

namespace olun::emu {
namespace event {

// The channel server. `channel` is kStatus or kPipe; `id` the connection's.
struct Ready {  // both endpoints listen
    std::string dir;
    std::string status;  // the endpoints' paths
    std::string pipe;
};
struct Down {};
struct Up {};
struct Connected {  // a client was greeted
    Channel channel;
    int id;
};
struct Stalled {  // accepted during a stall, and never answered
    Channel channel;
    int id;
};
struct Disconnected {
    Channel channel;
    int id;
    std::string reason;
};
struct Refused {  // another user, too many, a bad greeting
    Channel channel;
    std::optional<int> id;  // none when refused as it was accepted
    std::string reason;
};
struct Malformed {  // a bad frame; the connection is closed
    Channel channel;
    int id;
    std::string reason;
};
// What a client sent: a viewer's command on the status channel, a pipe
// client's set on the pipe.
struct Received {
    Channel channel;
    int id;
    const wire::Message& message;
};
// A message the server sent: a broadcast once, a greeting entry or an
// answer for the one client it goes to. No output line.
struct Sent {
    Channel channel;
    const wire::Message& message;
};

// The script runners.
struct Ack {
    std::string command;  // the line as it came, without its trailing blanks
};
struct Error {
    std::string command;
    std::string reason;
};
struct HelpLine {  // one line of the commands' help, printed as it is
    std::string text;
};

// A recording that plays (play, stop).
struct Playing {
    std::string file;
    double speed;
    bool loop;
};
struct Played {
    std::string file;
    bool stopped;  // by stop or by another play, rather than at its end
};

// The program.
struct PanelListens {  // --panel: the control panel serves at `url`
    std::string url;
};
struct Quit {};

}  // namespace event

using Event = std::variant<event::Ready, event::Down, event::Up, event::Connected, event::Stalled, event::Disconnected,
                           event::Refused, event::Malformed, event::Received, event::Sent, event::Ack, event::Error,
                           event::HelpLine, event::Playing, event::Played, event::PanelListens, event::Quit>;

// Takes what the emulator reports, from any thread. The emulator hands
// every event but Sent in turn, one at a time (its print lock held, at
// times the channel server's lock too); Sent comes from the thread that
// sends, with that connection's send lock held, beside the others.
class EventSink {
public:
    virtual void Report(const Event& event) = 0;

protected:
    ~EventSink() = default;
};

// The output line of `event`, nothing for Sent. With `longest`, every text
// of the line longer than that many bytes (of UTF-8) is written cut to it,
// with a mark of its length (json.h).
std::optional<std::string> OutputLine(const Event& event, size_t longest = SIZE_MAX);

// Hands each event's output line to `write`: standard output, for the
// emulator.
class LinePrinter final : public EventSink {
public:
    explicit LinePrinter(std::function<void(const std::string& line)> write);
    void Report(const Event& event) override;

private:
    const std::function<void(const std::string& line)> write_;
};

// Hands every event to each of its sinks, in the order they were added.
class EventSinks final : public EventSink {
public:
    // `sink` outlives this.
    void Add(EventSink& sink);
    void Report(const Event& event) override;

private:
    std::vector<EventSink*> sinks_;
};

}  // namespace olun::emu

#endif
