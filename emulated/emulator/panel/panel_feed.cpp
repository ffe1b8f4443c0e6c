/*
 * Keeps what the emulator reports in two forms under one mutex: a ring of numbered entries that
 * the streams follow, and a view (values, charts, clients, recent lines and errors) that a page
 * opens with. Report formats an event before taking the lock, then updates view and ring in one
 * hold, so the number Snapshot gives matches what it contains. A stream then calls WaitAfter with
 * the last number it has seen. The ring drops its oldest entries past its bounds, so a slow page
 * falls behind instead of holding up the reports.
 */
#include "emulator/panel/panel_feed.h"

#include <charconv>
#include <chrono>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "emulator/json.h"

namespace olun::emu {
namespace {

// In the order written: the snapshot's fields as the page reads them.
using Json = nlohmann::ordered_json;

// What one wait hands a stream at most: entries, and bytes (at least one entry).
constexpr size_t kBatch = 1024;
// Tested before an entry is added, so the last one of a batch may go past it.
constexpr size_t kBatchBytes = 256 * 1024;
// Longer texts are never numbers for the charts.
constexpr size_t kLongestNumber = 64;

std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The index into channels_, whose order AddSent and Snapshot share: 0 for status, 1 for pipe. Any
// other value, such as kBoth, gives -1 and has no view.
int ChannelIndex(Channel channel) { return channel == Channel::kStatus ? 0 : channel == Channel::kPipe ? 1 : -1; }

// The whole text must be the number: "59.9" passes, while "59.9 ", "+5" and an empty text do not,
// as from_chars skips no spaces and takes no plus sign.
bool Number(const std::u16string& text, double* out)
{
    const std::string s = wire::ToUtf8(text);
    const char* end = s.data() + s.size();
    const auto [at, ec] = std::from_chars(s.data(), end, *out);
    return !s.empty() && ec == std::errc() && at == end;
}

// `text` cut to its first `limit` code units and a mark of its length, when
// longer, never between the two halves of a pair.
std::u16string_view Cut(std::u16string_view text, size_t limit, std::u16string* cut)
{
    // The result views either `text` itself or *cut, so both must live as long as it is used.
    if (text.size() <= limit) return text;
    size_t end = limit;
    // A first half (D800 to DBFF) as the last unit kept would lose its second: with a limit of 10
    // and such a unit at index 9, 9 units are kept.
    if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
    *cut = std::u16string(text.substr(0, end)) + u"\u2026 (" + wire::FromUtf8(std::to_string(text.size())) +
           u" code units in all)";
    return *cut;
}

// The items are JSON already and go in as they are. The comma left at the end means that another
// member must follow, which Snapshot sees to.
void Append(std::string& out, const char* key, const std::deque<std::string>& items)
{
    out += '"';
    out += key;
    out += "\":[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    out += "],";
}

void Append(std::string& out, const char* key, const std::deque<std::pair<int64_t, double>>& points)
{
    Json list = Json::array();
    for (auto& [t, v] : points) list.push_back(Json::array({t, v}));
    out += '"';
    out += key;
    out += "\":" + Dump(list) + ",";
}

}  // namespace

PanelFeed::PanelFeed(FeedLimits limits) : limits_(limits) {}

int64_t PanelFeed::Now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Adds the item, then drops the oldest until both bounds hold. An item larger than the byte bound
// by itself is dropped too, which leaves the list empty. mutex_ held.
void PanelFeed::Keep(Texts& list, std::string item, FeedLimits::Bound bound)
{
    list.bytes += item.size() + kEntryCost;
    list.items.push_back(std::move(item));
    while (!list.items.empty() && (list.items.size() > bound.entries || list.bytes > bound.bytes)) {
        list.bytes -= list.items.front().size() + kEntryCost;
        list.items.pop_front();
    }
}

// Gives the entry the next number and trims the ring from its front, so the numbers in it have no
// gaps; WaitAfter relies on that to index it. A number is used up even when its entry is too large
// to stay. mutex_ held.
void PanelFeed::Push(const char* event, std::string data)
{
    ringBytes_ += data.size() + kEntryCost;
    ring_.push_back(Entry{++seq_, event, std::move(data)});
    while (!ring_.empty() && (ring_.size() > limits_.ring.entries || ringBytes_ > limits_.ring.bytes)) {
        ringBytes_ -= ring_.front().data.size() + kEntryCost;
        ring_.pop_front();
    }
}

void PanelFeed::Report(const Event& event)
{
    if (const auto* sent = std::get_if<event::Sent>(&event))
        AddSent(sent->channel, sent->message);
    else
        AddLine(event);
}

void PanelFeed::AddLine(const Event& event)
{
    const int64_t now = Now();
    // A long line is kept with its long texts cut, as JSON still.
    const auto* help = std::get_if<event::HelpLine>(&event);
    const std::string line = help != nullptr ? CutText(help->text, limits_.text) : *OutputLine(event, limits_.text);
    std::string data = Dump(Json{{"t", now}, {"text", line}});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        // Track and Keep take copies of `data`, so Push, which moves it away, comes last.
        Track(event, data, now);
        Keep(lines_, data, limits_.lines);
        Push("line", std::move(data));
    }
    changed_.notify_all();
}

// What an event (its line's entry `data`) changes in the view a page opens
// with. mutex_ held.
void PanelFeed::Track(const Event& event, const std::string& data, int64_t now)
{
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Received>) {
                Keep(timeline_, data, limits_.timeline);
            } else if constexpr (std::is_same_v<T, event::Error>) {
                Keep(errors_, data, limits_.errors);
            } else if constexpr (std::is_same_v<T, event::Connected> || std::is_same_v<T, event::Stalled> ||
                                 std::is_same_v<T, event::Disconnected> || std::is_same_v<T, event::Refused> ||
                                 std::is_same_v<T, event::Malformed>) {
                const int index = ChannelIndex(e.channel);
                // Leaves the visitor only; AddLine still keeps the line and pushes it.
                if (index < 0) return;
                ChannelView& ch = channels_[index];
                if constexpr (std::is_same_v<T, event::Connected>) {
                    ch.clients[e.id] = now;
                } else if constexpr (std::is_same_v<T, event::Stalled>) {
                    // A stalled client stays among the clients as well; its disconnection clears
                    // both.
                    ch.stalled[e.id] = now;
                } else if constexpr (std::is_same_v<T, event::Disconnected>) {
                    ch.clients.erase(e.id);
                    ch.stalled.erase(e.id);
                } else {
                    (std::is_same_v<T, event::Refused> ? ch.refused : ch.malformed) += 1;
                    ch.lastRefused = CutText(e.reason, limits_.text);
                    Keep(errors_, data, limits_.errors);
                }
            }
        },
        event);
}

void PanelFeed::AddSent(Channel which, const wire::Message& m)
{
    if (which == Channel::kBoth) return;
    const int64_t now = Now();
    const bool status = which == Channel::kStatus;
    JsonLine line;
    line.Add("t", now).Add("channel", status ? "status" : "pipe").Add("name", m.name);
    double number = 0;
    bool numeric = false;
    // A message of type kStatus counts as text whatever its kind says.
    if (m.type == wire::MessageType::kStatus || m.kind == wire::ValueKind::kText) {
        std::u16string cut;
        line.Add("type", "text").Add("value", Cut(m.text, limits_.text, &cut));
        // Too long a text is not converted at all, and `number` is read only when this is true.
        numeric = m.text.size() <= kLongestNumber && Number(m.text, &number);
    } else if (m.kind == wire::ValueKind::kBool) {
        line.Add("type", "bool").Add("value", m.boolValue);
    } else {
        line.Add("type", "int").Add("value", static_cast<int64_t>(m.intValue));
        number = m.intValue;
        numeric = true;
    }
    std::string data = line.str();
    const std::string name = wire::ToUtf8(m.name);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        KeepValue(channels_[status ? 0 : 1], name, data);
        // Two values are charted: FPS of the status channel and Battery of the pipe. A text "59.9"
        // for FPS adds a point; one that is no number still replaces the kept value but adds none.
        auto* series = status && name == "FPS" ? &fps_ : !status && name == "Battery" ? &battery_ : nullptr;
        if (series != nullptr && numeric) {
            series->emplace_back(now, number);
            while (series->size() > limits_.points) series->pop_front();
        }
        Push("sent", std::move(data));
    }
    changed_.notify_all();
}

// The last value of `name`, within the channel's bound. mutex_ held.
void PanelFeed::KeepValue(ChannelView& channel, const std::string& name, std::string data)
{
    const size_t cost = name.size() + data.size() + kEntryCost;
    const auto kept = channel.values.find(name);
    if (kept != channel.values.end()) {
        // The old value's cost comes off before the test. With a bound of 1000, 990 in use, 100 of
        // it the old value's, and a new cost of 150, 890 + 150 is too much: the name is removed
        // and 890 stay in use.
        channel.valueBytes -= name.size() + kept->second.size() + kEntryCost;
        if (channel.valueBytes + cost > limits_.names.bytes) {
            channel.values.erase(kept);
            return;
        }
        kept->second = std::move(data);
    } else {
        // Past the bounds a new name is left out rather than pushing out a kept one. Its message
        // still reaches the open pages through the ring.
        if (channel.values.size() >= limits_.names.entries || channel.valueBytes + cost > limits_.names.bytes) return;
        channel.values.emplace(name, std::move(data));
    }
    channel.valueBytes += cost;
}

size_t PanelFeed::Bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t bytes = ringBytes_ + timeline_.bytes + errors_.bytes + lines_.bytes;
    for (const ChannelView& ch : channels_) bytes += ch.valueBytes;
    // sizeof does not evaluate fps_[0], so an empty series is no problem.
    return bytes + (fps_.size() + battery_.size()) * sizeof(fps_[0]);
}

std::string PanelFeed::Snapshot(const std::string& extra, uint64_t* seq) const
{
    // One hold for the number and the whole view: an entry added later has a higher number, so a
    // stream that goes on from *seq neither misses nor repeats one.
    std::lock_guard<std::mutex> lock(mutex_);
    *seq = seq_;
    std::string out = "{\"seq\":" + std::to_string(seq_) + ",\"now\":" + std::to_string(Now()) + ",\"channels\":{";
    for (int i = 0; i < 2; ++i) {
        const ChannelView& ch = channels_[i];
        Json clients = Json::array(), stalled = Json::array();
        for (auto& [id, since] : ch.clients) clients.push_back(Json{{"id", id}, {"since", since}});
        for (auto& [id, since] : ch.stalled) stalled.push_back(Json{{"id", id}, {"since", since}});
        Json view = {{"clients", clients},
                     {"stalled", stalled},
                     {"refused", ch.refused},
                     {"malformed", ch.malformed},
                     {"lastRefused", ch.lastRefused}};
        out += std::string(i == 0 ? "\"status\":" : ",\"pipe\":") + Dump(view);
    }
    out += "},\"values\":[";
    // Shared by both channels, whose values form one list, so the comma between the last of one
    // and the first of the other comes out right.
    bool first = true;
    for (const ChannelView& ch : channels_)
        for (auto& [name, data] : ch.values) {
            if (!first) out += ',';
            first = false;
            out += data;
        }
    out += "],";
    Append(out, "fps", fps_);
    Append(out, "battery", battery_);
    Append(out, "timeline", timeline_.items);
    Append(out, "errors", errors_.items);
    Append(out, "lines", lines_.items);
    // Each Append left a comma, so a member has to follow: `extra`, which is members without their
    // braces, or a filler.
    out += extra.empty() ? std::string("\"end\":true}") : extra + "}";
    return out;
}

PanelFeed::Wait PanelFeed::WaitAfter(uint64_t seq, const std::function<bool()>& stop, std::vector<Entry>* out) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // `stop` runs with mutex_ held, so it must not call back into the feed.
    changed_.wait(lock, [&] { return closed_ || (stop && stop()) || seq_ > seq; });
    if (closed_) return kClosed;
    if (stop && stop()) return kStopped;
    // Entry seq + 1 has been dropped. With 11 to 20 in the ring, a reader at 9 needs 10 and is
    // behind, while one at 10 is not. The ring is empty here when the newest entry was too large
    // to stay.
    if (ring_.empty() || ring_.front().seq > seq + 1) return kBehind;
    out->clear();
    size_t bytes = 0;
    // The numbers run without gaps, so the distance from the front is the index: after 14, with 11
    // in front, it starts at 15 - 11 = 4.
    for (size_t i = static_cast<size_t>(seq + 1 - ring_.front().seq);
         i < ring_.size() && out->size() < kBatch && (out->empty() || bytes < kBatchBytes); ++i) {
        out->push_back(ring_[i]);
        bytes += ring_[i].data.size();
    }
    return kEntries;
}

void PanelFeed::Wake()
{
    {
        // What `stop` reads is changed outside this mutex. Taking it waits out a reader that has
        // tested its condition but is not asleep yet, which would otherwise miss the notification.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    changed_.notify_all();
}

void PanelFeed::Close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing here sets it back: later reports are dropped, and later waits return kClosed at
        // once.
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace olun::emu
