#include "emulator/events.h"

#include <type_traits>

#include "emulator/json.h"

namespace olun::emu {
namespace {

const char* ChannelName(Channel channel) { return channel == Channel::kStatus ? "status" : "pipe"; }

const char* KindName(wire::ValueKind kind)
{
    switch (kind) {
    case wire::ValueKind::kBool: return "bool";
    case wire::ValueKind::kInt: return "int";
    case wire::ValueKind::kText: break;
    }
    return "text";
}

}  // namespace

std::optional<std::string> OutputLine(const Event& event, size_t longest)
{
    JsonLine line(longest);
    return std::visit(
        [&](const auto& e) -> std::optional<std::string> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Ready>) {
                line.Add("event", "ready").Add("dir", e.dir).Add("status", e.status).Add("pipe", e.pipe);
            } else if constexpr (std::is_same_v<T, event::Down>) {
                line.Add("event", "down");
            } else if constexpr (std::is_same_v<T, event::Up>) {
                line.Add("event", "up");
            } else if constexpr (std::is_same_v<T, event::Connected>) {
                line.Add("channel", ChannelName(e.channel)).Add("event", "connected").Add("id", e.id);
            } else if constexpr (std::is_same_v<T, event::Stalled>) {
                line.Add("channel", ChannelName(e.channel)).Add("event", "stalled").Add("id", e.id);
            } else if constexpr (std::is_same_v<T, event::Disconnected>) {
                line.Add("channel", ChannelName(e.channel))
                    .Add("event", "disconnected")
                    .Add("id", e.id)
                    .Add("reason", e.reason);
            } else if constexpr (std::is_same_v<T, event::Refused>) {
                line.Add("channel", ChannelName(e.channel)).Add("event", "refused");
                if (e.id) line.Add("id", *e.id);
                line.Add("reason", e.reason);
            } else if constexpr (std::is_same_v<T, event::Malformed>) {
                line.Add("channel", ChannelName(e.channel))
                    .Add("event", "malformed")
                    .Add("id", e.id)
                    .Add("reason", e.reason);
            } else if constexpr (std::is_same_v<T, event::Received>) {
                const wire::Message& m = e.message;
                line.Add("channel", ChannelName(e.channel))
                    .Add("op", e.channel == Channel::kStatus ? "command" : "set")
                    .Add("id", e.id)
                    .Add("name", m.name)
                    .Add("type", KindName(m.kind));
                switch (m.kind) {
                case wire::ValueKind::kBool: line.Add("value", m.boolValue); break;
                case wire::ValueKind::kInt: line.Add("value", m.intValue); break;
                case wire::ValueKind::kText: line.Add("value", m.text); break;
                }
                line.Add("flag", m.flag);
            } else if constexpr (std::is_same_v<T, event::Sent>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, event::Ack>) {
                line.Add("event", "ack").Add("command", e.command);
            } else if constexpr (std::is_same_v<T, event::Error>) {
                line.Add("event", "error").Add("command", e.command).Add("reason", e.reason);
            } else if constexpr (std::is_same_v<T, event::HelpLine>) {
                return e.text;
            } else if constexpr (std::is_same_v<T, event::Playing>) {
                line.Add("event", "playing").Add("file", e.file).Add("speed", e.speed).Add("loop", e.loop);
            } else if constexpr (std::is_same_v<T, event::Played>) {
                line.Add("event", "played").Add("file", e.file).Add("stopped", e.stopped);
            } else if constexpr (std::is_same_v<T, event::PanelListens>) {
                line.Add("event", "panel").Add("url", e.url);
            } else {
                static_assert(std::is_same_v<T, event::Quit>, "an event without its line");
                line.Add("event", "quit");
            }
            return line.str();
        },
        event);
}

LinePrinter::LinePrinter(std::function<void(const std::string& line)> write) : write_(std::move(write)) {}

void LinePrinter::Report(const Event& event)
{
    if (const std::optional<std::string> line = OutputLine(event)) write_(*line);
}

void EventSinks::Add(EventSink& sink) { sinks_.push_back(&sink); }

void EventSinks::Report(const Event& event)
{
    for (EventSink* sink : sinks_) sink->Report(event);
}

}  // namespace olun::emu
