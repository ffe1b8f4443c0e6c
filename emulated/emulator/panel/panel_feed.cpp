#include "emulator/panel/panel_feed.h"

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "emulator/json.h"

namespace olun::emu {
namespace {

// In the order written: a line that is cut keeps its fields' order.
using Json = nlohmann::ordered_json;

// What one wait hands a stream at most: entries, and bytes (at least one entry).
constexpr size_t kBatch = 1024;
constexpr size_t kBatchBytes = 256 * 1024;
// Longer texts are never numbers for the charts.
constexpr size_t kLongestNumber = 64;

std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

int ChannelIndex(const std::string& name) { return name == "status" ? 0 : name == "pipe" ? 1 : -1; }

bool Number(const std::u16string& text, double* out)
{
    const std::string s = wire::ToUtf8(text);
    const char* end = s.data() + s.size();
    const auto [at, ec] = std::from_chars(s.data(), end, *out);
    return !s.empty() && ec == std::errc() && at == end;
}

// `text` cut to its first `limit` bytes (at a character's start) and a mark
// of its length, when longer.
void Cut(std::string& text, size_t limit)
{
    if (text.size() <= limit) return;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    const size_t length = text.size();
    text.resize(end);
    text += "\u2026 (" + std::to_string(length) + " bytes in all)";
}

// The same for every string in `json`; whether one was cut.
bool CutStrings(Json& json, size_t limit)
{
    bool cut = false;
    if (json.is_string() && json.get_ref<const std::string&>().size() > limit) {
        Cut(json.get_ref<std::string&>(), limit);
        cut = true;
    } else if (json.is_structured()) {
        for (Json& item : json) cut = CutStrings(item, limit) || cut;
    }
    return cut;
}

// The same in code units, never between the two halves of a pair.
std::u16string_view Cut(std::u16string_view text, size_t limit, std::u16string* cut)
{
    if (text.size() <= limit) return text;
    size_t end = limit;
    if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
    *cut = std::u16string(text.substr(0, end)) + u"\u2026 (" + wire::FromUtf8(std::to_string(text.size())) +
           u" code units in all)";
    return *cut;
}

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

void PanelFeed::Keep(Texts& list, std::string item, FeedLimits::Bound bound)
{
    list.bytes += item.size() + kEntryCost;
    list.items.push_back(std::move(item));
    while (!list.items.empty() && (list.items.size() > bound.entries || list.bytes > bound.bytes)) {
        list.bytes -= list.items.front().size() + kEntryCost;
        list.items.pop_front();
    }
}

void PanelFeed::Push(const char* event, std::string data)
{
    ringBytes_ += data.size() + kEntryCost;
    ring_.push_back(Entry{++seq_, event, std::move(data)});
    while (!ring_.empty() && (ring_.size() > limits_.ring.entries || ringBytes_ > limits_.ring.bytes)) {
        ringBytes_ -= ring_.front().data.size() + kEntryCost;
        ring_.pop_front();
    }
}

void PanelFeed::AddLine(const std::string& line)
{
    const int64_t now = Now();
    // A long line is kept with its long texts cut, as JSON still when it was.
    Json j = Json::parse(line, nullptr, false);
    std::string shown;
    if (line.size() > limits_.text) {
        if (j.is_discarded()) {
            shown = line;
            Cut(shown, limits_.text);
        } else if (CutStrings(j, limits_.text)) {
            shown = Dump(j);
        }
    }
    std::string data = Dump(Json{{"t", now}, {"text", shown.empty() ? line : shown}});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        Track(j, data, now);
        Keep(lines_, data, limits_.lines);
        Push("line", std::move(data));
    }
    changed_.notify_all();
}

// What an output line (`j`, parsed and cut) changes in the view a page opens
// with. mutex_ held.
void PanelFeed::Track(const Json& j, const std::string& data, int64_t now)
{
    if (!j.is_object()) return;  // help text; a line with a lone surrogate is shown but not tracked
    const std::string event = j.value("event", "");
    const std::string op = j.value("op", "");
    const int index = ChannelIndex(j.value("channel", ""));
    const int id = j.contains("id") && j["id"].is_number_integer() ? j["id"].get<int>() : 0;
    if (!op.empty()) {
        Keep(timeline_, data, limits_.timeline);
        return;
    }
    if (event == "error") {
        Keep(errors_, data, limits_.errors);
        return;
    }
    if (index < 0) return;
    ChannelView& ch = channels_[index];
    if (event == "connected") {
        ch.clients[id] = now;
    } else if (event == "stalled") {
        ch.stalled[id] = now;
    } else if (event == "disconnected") {
        ch.clients.erase(id);
        ch.stalled.erase(id);
    } else if (event == "refused" || event == "malformed") {
        (event == "refused" ? ch.refused : ch.malformed) += 1;
        ch.lastRefused = j.value("reason", "");
        Keep(errors_, data, limits_.errors);
    }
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
    if (m.type == wire::MessageType::kStatus || m.kind == wire::ValueKind::kText) {
        std::u16string cut;
        line.Add("type", "text").Add("value", Cut(m.text, limits_.text, &cut));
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
        channel.valueBytes -= name.size() + kept->second.size() + kEntryCost;
        if (channel.valueBytes + cost > limits_.names.bytes) {
            channel.values.erase(kept);
            return;
        }
        kept->second = std::move(data);
    } else {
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
    return bytes + (fps_.size() + battery_.size()) * sizeof(fps_[0]);
}

std::string PanelFeed::Snapshot(const std::string& extra, uint64_t* seq) const
{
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
    out += extra.empty() ? std::string("\"end\":true}") : extra + "}";
    return out;
}

PanelFeed::Wait PanelFeed::WaitAfter(uint64_t seq, const std::function<bool()>& stop, std::vector<Entry>* out) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || (stop && stop()) || seq_ > seq; });
    if (closed_) return kClosed;
    if (stop && stop()) return kStopped;
    if (ring_.empty() || ring_.front().seq > seq + 1) return kBehind;
    out->clear();
    size_t bytes = 0;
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
        std::lock_guard<std::mutex> lock(mutex_);
    }
    changed_.notify_all();
}

void PanelFeed::Close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace olun::emu
