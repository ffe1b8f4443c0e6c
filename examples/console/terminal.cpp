#include "terminal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Olun_PC_SDK.h"
#include "os.h"
#include "wide_text.h"

namespace console {

namespace {

void PrintLine(std::string text)
{
    text.push_back('\n');
    os::Write(text);
}

}  // namespace

// Columns taken by `text`: a UTF-8 sequence counts as one, an escape
// sequence (ESC [ ... final byte) as none.
size_t Columns(const std::string& text)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            while (i + 1 < text.size() && !(text[i + 1] >= 0x40 && text[i + 1] <= 0x7E && text[i + 1] != '[')) ++i;
            ++i;
            continue;
        }
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
    }
    return count;
}

namespace {

const char kReset[] = "\x1b[0m";

// Cuts `text` to `columns` columns as Columns counts them; a cut line that
// held an escape sequence ends with a reset, so no attribute leaks.
std::string Fit(const std::string& text, size_t columns)
{
    size_t count = 0;
    bool styled = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            styled = true;
            while (i + 1 < text.size() && !(text[i + 1] >= 0x40 && text[i + 1] <= 0x7E && text[i + 1] != '[')) ++i;
            ++i;
            continue;
        }
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == columns) return text.substr(0, i) + (styled ? kReset : "");
        ++count;
    }
    return text;
}

std::string Pad(std::string text, size_t columns)
{
    const size_t count = Columns(text);
    if (count < columns) text.append(columns - count, ' ');
    return text;
}

const char kBold[] = "\x1b[1m";
const char kDim[] = "\x1b[2m";

// A value that came before the current session is dimmed; the two that
// change all the time say so in words too, so that a frame rate shown after
// Olun_Release is not taken for a live one.
std::string ValueOf(const Model& model, const char* code, bool sayStale = false)
{
    const StatusRow* row = model.Row(code);
    if (row == nullptr || !row->value) return "-";
    std::string text = row->value->empty() ? std::string("(empty)") : Visible(*row->value);
    if (!model.Stale(*row)) return text;
    return kDim + text + (sayStale ? " (stale)" : "") + kReset;
}

std::string ChannelText(const Channel& channel, bool viewer)
{
    const std::string since = " since " + ClockText(channel.since);
    switch (channel.state) {
    case Channel::State::kNoSession: return "no session (type init)";
    case Channel::State::kNotStarted: return "not started: Olun_Init gave -2 (see Log)";
    case Channel::State::kWaiting: return "waiting for the server" + since;
    case Channel::State::kNotConnected: return "not connected" + since;
    case Channel::State::kConnected:
        return "connected" + since + (viewer ? ", last entry " + ClockText(channel.last) : std::string());
    }
    return {};
}

}  // namespace

std::string Describe(const Outcome& outcome)
{
    std::string text = outcome.call + " = " + std::to_string(*outcome.result);
    if (outcome.readValue) text += ", value " + std::to_string(*outcome.readValue);
    return text;
}

// ---------------------------------------------------------------------------

void PlainView::OnEvent(const Model&, const Event& event, const StatusRow* row)
{
    if (event.kind == Event::Kind::kLog) {
        PrintLine("log " + Visible(event.text));
    } else {
        PrintLine("status " + event.code + " " + (row != nullptr ? row->name : "?") + " " + Visible(event.text));
    }
}

void PlainView::OnCommand(const Model&, const std::string& line, const Outcome& outcome)
{
    if (echo_) PrintLine("> " + line);
    if (outcome.result) PrintLine("result " + Describe(outcome));
    for (const std::string& text : outcome.lines) PrintLine(text);
}

void PlainView::OnNote(const Model&, const std::string& text) { PrintLine(text); }

// ---------------------------------------------------------------------------

// The alternate screen keeps the shell's scrollback as it was.
LiveView::LiveView() { os::Write("\x1b[?1049h\x1b[H\x1b[2J"); }

LiveView::~LiveView() { os::Write("\x1b[?25h\x1b[?1049l"); }

void LiveView::AddMessage(std::string text)
{
    messages_.push_back(std::move(text));
    while (messages_.size() > 16) messages_.pop_front();
    dirty_ = true;
}

void LiveView::OnEvent(const Model&, const Event&, const StatusRow*) { dirty_ = true; }

void LiveView::OnCommand(const Model&, const std::string& line, const Outcome& outcome)
{
    if (outcome.result)
        AddMessage("> " + line + "   " + Describe(outcome));
    else if (outcome.lines.size() == 1)
        AddMessage("> " + line + "   " + outcome.lines[0]);
    else if (!line.empty())
        AddMessage("> " + line);
    if (outcome.lines.size() > 1) {
        for (const std::string& text : outcome.lines) AddMessage("  " + text);
    }
    lastBlock_ = 1 + (outcome.lines.size() > 1 ? outcome.lines.size() : 0);
}

void LiveView::OnNote(const Model&, const std::string& text)
{
    size_t count = 0;
    for (size_t at = 0; at <= text.size(); ++count) {
        const size_t end = std::min(text.find('\n', at), text.size());
        AddMessage(text.substr(at, end - at));
        at = end + 1;
    }
    lastBlock_ = count;
}

void LiveView::OnInput(const std::string& input)
{
    input_ = input;
    dirty_ = true;
}

std::vector<std::string> LiveFrame(const Model& model, const std::deque<std::string>& messages, size_t lastBlock,
                                   const std::string& input, size_t width, size_t height, WallClock::time_point now)
{
    std::vector<std::string> lines;
    const char* session = model.session() == Model::Session::kClosed ? "closed" : "open";
    lines.push_back(std::string(kBold) + "Olun console" + kReset + "   SDK " + ToUtf8(Olun_SDKVersion()) + " (" +
                    std::to_string(Olun_Version()) + ")   session " + session);
    lines.push_back("Pipe     " + ChannelText(model.pipe(), false));
    lines.push_back("Viewer   " + ChannelText(model.viewer(), true));
    if (model.Silent(now))
        lines.push_back(std::string(kBold) + "! No answer: is the server running? See below." + kReset);
    lines.push_back(Pad("FPS      " + ValueOf(model, "2005", true), 30) + "Battery  " + ValueOf(model, "2102", true));
    lines.push_back(Pad("Server   state " + ValueOf(model, "2105") + "  connect " + ValueOf(model, "2006"), 30) +
                    "version " + ValueOf(model, "2007"));
    lines.push_back(Pad("HMD      " + ValueOf(model, "2004"), 30) + "ready " + ValueOf(model, "2003") +
                    "  graphic info " + ValueOf(model, "2001"));

    // The header above stays whole as long as the terminal has room for it
    // and the prompt. Below it the answers come only with room for one
    // command result and two log lines besides, and what is left goes to the
    // command results and the log. The results of the last command (help's
    // list, the no-answer hint) get room first; the log keeps at least one
    // line then, three otherwise.
    const size_t height1 = std::max<size_t>(height, 1);
    if (lines.size() > height1 - 1) lines.resize(height1 - 1);
    size_t rest = height1 - 1 - lines.size();
    if (rest >= 4 + 2 + 1 + 2) {
        lines.push_back(std::string(kBold) + "Answers" + kReset + "  set (3001-3003)" + std::string(22, ' ') +
                        "get (3011-3013)");
        const char* const kAnswers[][3] = {{"hmd", "3001", "3011"},
                                           {"right", "3002", "3012"},
                                           {"left", "3003", "3013"}};
        for (const auto& answer : kAnswers) {
            lines.push_back("  " + Pad(answer[0], 7) + Pad(ValueOf(model, answer[1]), 37) + ValueOf(model, answer[2]));
        }
        rest -= 4;
    }
    if (rest == 1 && !messages.empty()) {
        lines.push_back("  " + messages.back());
    } else if (rest >= 2) {
        const size_t room = rest - 2;
        const size_t logMin = std::min<size_t>(room, lastBlock > 1 ? 1 : 3);
        const size_t wanted = std::max(lastBlock, room / 2);
        const size_t resultRows = std::min({messages.size(), wanted, room - logMin});
        const size_t logRows = room - resultRows;

        lines.push_back(std::string(kBold) + "Commands" + kReset);
        const size_t first = messages.size() > resultRows ? messages.size() - resultRows : 0;
        for (size_t i = 0; i < resultRows; ++i) lines.push_back("  " + messages[first + i]);
        lines.push_back(std::string(kBold) + "Log" + kReset);
        const auto& log = model.logLines();
        const size_t firstLog = log.size() > logRows ? log.size() - logRows : 0;
        for (size_t i = 0; i < logRows; ++i) {
            lines.push_back(firstLog + i < log.size() ? std::string(kDim) + "  " + Visible(log[firstLog + i]) + kReset
                                                      : std::string());
        }
    }
    for (std::string& line : lines) line = Fit(line, width);

    // The prompt shows the end of a line longer than the terminal, and
    // leaves the last column free for the cursor.
    const std::string prompt = "> ";
    const size_t inputRoom = width > prompt.size() + 1 ? width - prompt.size() - 1 : 0;
    std::string shown = input;
    size_t count = Columns(shown);
    while (count > inputRoom && !shown.empty()) {
        size_t cut = 1;
        while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) ++cut;
        shown.erase(0, cut);
        --count;
    }
    lines.push_back(Fit(std::string(kBold) + prompt + kReset + shown, width));
    return lines;
}

void LiveView::Refresh(const Model& model)
{
    if (!dirty_) return;
    dirty_ = false;
    size_t width = 80, height = 24;
    os::TerminalSize(&width, &height);
    const std::vector<std::string> lines = LiveFrame(model, messages_, lastBlock_, input_, width, height,
                                                     WallClock::now());
    // Each line is cleared before it is written: a line as wide as the
    // terminal leaves the cursor on its last column, where clearing after it
    // would erase that column. No line is wider or the frame taller than the
    // terminal, so nothing scrolls the header away.
    std::string frame = "\x1b[?25l\x1b[H";
    for (size_t i = 0; i + 1 < lines.size(); ++i) frame += "\x1b[K" + lines[i] + "\r\n";
    frame += "\x1b[K" + lines.back() + "\x1b[J\x1b[?25h";
    os::Write(frame);
}

// ---------------------------------------------------------------------------

bool LineEditor::Feed(const char* bytes, size_t count, const std::function<void(const std::string&)>& onLine)
{
    for (size_t i = 0; i < count; ++i) {
        const char ch = bytes[i];
        if (!raw_) {
            if (ch == '\n') {
                if (!line_.empty() && line_.back() == '\r') line_.pop_back();
                onLine(std::exchange(line_, {}));
            } else if (line_.size() < 4096) {
                line_ += ch;
            }
            continue;
        }
        if (escape_ == 1) {
            escape_ = ch == '[' || ch == 'O' ? 2 : 0;
            continue;
        }
        if (escape_ == 2) {
            if (ch >= 0x40 && ch <= 0x7E) escape_ = 0;
            continue;
        }
        switch (ch) {
        case '\x1b': escape_ = 1; break;
        case '\r':
        case '\n': onLine(std::exchange(line_, {})); break;
        case '\x7f':
        case '\b':
            // Remove one UTF-8 character.
            while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xC0) == 0x80) line_.pop_back();
            if (!line_.empty()) line_.pop_back();
            break;
        case '\x15': line_.clear(); break;
        case '\x04':
            if (line_.empty()) return false;
            break;
        default:
            if ((static_cast<unsigned char>(ch) >= 0x20 || ch == '\t') && line_.size() < 4096) line_ += ch;
        }
    }
    return true;
}

}  // namespace console
