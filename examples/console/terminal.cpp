#include "terminal.h"

#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "Olun_PC_SDK.h"
#include "wide_text.h"

namespace console {

namespace {

void WriteAll(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void PrintLine(const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Cuts `text` to `columns` characters (UTF-8 sequences counted as one).
std::string Fit(const std::string& text, size_t columns)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == columns) return text.substr(0, i);
        ++count;
    }
    return text;
}

std::string Pad(std::string text, size_t columns)
{
    size_t count = 0;
    for (const char ch : text) count += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    if (count < columns) text.append(columns - count, ' ');
    return text;
}

std::string ValueOf(const Model& model, const char* code)
{
    const StatusRow* row = model.Row(code);
    if (row == nullptr || !row->value) return "-";
    return row->value->empty() ? std::string("(empty)") : Visible(*row->value);
}

const char kBold[] = "\x1b[1m";
const char kDim[] = "\x1b[2m";
const char kReset[] = "\x1b[0m";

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

void PlainView::OnNote(const Model&, const std::string& text)
{
    PrintLine(text);
}

// ---------------------------------------------------------------------------

// The alternate screen keeps the shell's scrollback as it was.
LiveView::LiveView()
{
    WriteAll("\x1b[?1049h\x1b[H\x1b[2J");
}

LiveView::~LiveView()
{
    WriteAll("\x1b[?25h\x1b[?1049l");
}

void LiveView::AddMessage(std::string text)
{
    messages_.push_back(std::move(text));
    while (messages_.size() > 16) messages_.pop_front();
    dirty_ = true;
}

void LiveView::OnEvent(const Model&, const Event&, const StatusRow*)
{
    dirty_ = true;
}

void LiveView::OnCommand(const Model&, const std::string& line, const Outcome& outcome)
{
    if (outcome.result) AddMessage("> " + line + "   " + Describe(outcome));
    else if (outcome.lines.size() == 1) AddMessage("> " + line + "   " + outcome.lines[0]);
    else if (!line.empty()) AddMessage("> " + line);
    if (outcome.lines.size() > 1) {
        for (const std::string& text : outcome.lines) AddMessage("  " + text);
    }
    lastBlock_ = 1 + (outcome.lines.size() > 1 ? outcome.lines.size() : 0);
}

void LiveView::OnNote(const Model&, const std::string& text)
{
    AddMessage(text);
    lastBlock_ = 1;
}

void LiveView::OnInput(const std::string& input)
{
    input_ = input;
    dirty_ = true;
}

void LiveView::Refresh(const Model& model)
{
    if (!dirty_) return;
    dirty_ = false;
    winsize size{};
    size_t width = 80, height = 24;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        width = size.ws_col;
        height = size.ws_row;
    }

    std::vector<std::string> lines;
    const char* session = "closed";
    switch (model.session()) {
    case Model::Session::kClosed: session = "closed"; break;
    case Model::Session::kOpen: session = "open"; break;
    case Model::Session::kPipeFailed: session = "open, pipe link not started (Olun_Init -2)"; break;
    }
    const char* pipe = "-";
    switch (model.pipe()) {
    case Model::Pipe::kUnknown: pipe = "-"; break;
    case Model::Pipe::kConnected: pipe = "connected"; break;
    case Model::Pipe::kNotConnected: pipe = "not connected"; break;
    }
    lines.push_back(std::string(kBold) + "Olun console" + kReset + "   SDK " + ToUtf8(Olun_SDKVersion()) + " (" +
                    std::to_string(Olun_Version()) + ")   type help");
    lines.push_back("Session  " + std::string(session) + "   pipe: " + pipe);
    lines.push_back(Pad("FPS      " + ValueOf(model, "2005"), 30) + "Battery  " + ValueOf(model, "2102"));
    lines.push_back(Pad("Server   state " + ValueOf(model, "2105"), 30) + "version " + ValueOf(model, "2007") +
                    "   connect type " + ValueOf(model, "2006"));
    lines.push_back(Pad("HMD      " + ValueOf(model, "2004"), 30) + "ready " + ValueOf(model, "2003") +
                    "   graphic info " + ValueOf(model, "2001"));
    lines.push_back(std::string(kBold) + "Answers" + kReset + "  set (3001-3003)" + std::string(22, ' ') +
                    "get (3011-3013)");
    const char* const kAnswers[][3] = {{"hmd", "3001", "3011"}, {"right", "3002", "3012"}, {"left", "3003", "3013"}};
    for (const auto& answer : kAnswers) {
        lines.push_back("  " + Pad(answer[0], 7) + Pad(ValueOf(model, answer[1]), 37) + ValueOf(model, answer[2]));
    }

    // What is left goes to the command results and the log, the prompt last.
    // The results of the last command (help's list) get room first; the log
    // keeps at least three lines.
    const size_t fixed = lines.size() + 2 /* headings */ + 1 /* prompt */;
    const size_t room = height > fixed ? height - fixed : 0;
    const size_t logMin = std::min<size_t>(room, 3);
    const size_t wanted = std::max(lastBlock_, room / 2);
    const size_t resultRows = std::min({messages_.size(), wanted, room - logMin});
    const size_t logRows = room - resultRows;

    lines.push_back(std::string(kBold) + "Commands" + kReset);
    for (size_t i = 0; i < resultRows; ++i) {
        const size_t first = messages_.size() > resultRows ? messages_.size() - resultRows : 0;
        lines.push_back(first + i < messages_.size() ? "  " + messages_[first + i] : std::string());
    }
    lines.push_back(std::string(kBold) + "Log" + kReset);
    const auto& log = model.logLines();
    for (size_t i = 0; i < logRows; ++i) {
        const size_t first = log.size() > logRows ? log.size() - logRows : 0;
        lines.push_back(first + i < log.size() ? std::string(kDim) + "  " + Visible(log[first + i]) + kReset
                                               : std::string());
    }

    std::string frame = "\x1b[?25l\x1b[H";
    for (const std::string& line : lines) {
        // Escape sequences take no columns; only the plain lines can overflow.
        frame += line.find('\x1b') == std::string::npos ? Fit(line, width) : line;
        frame += "\x1b[K\r\n";
    }
    const std::string prompt = "> ";
    const size_t inputRoom = width > prompt.size() + 1 ? width - prompt.size() - 1 : 0;
    std::string shown = input_;
    size_t count = 0;
    for (const char ch : shown) count += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    while (count > inputRoom && !shown.empty()) {
        size_t cut = 1;
        while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) ++cut;
        shown.erase(0, cut);
        --count;
    }
    frame += std::string(kBold) + prompt + kReset + shown + "\x1b[K\x1b[J\x1b[?25h";
    WriteAll(frame);
}

// ---------------------------------------------------------------------------

RawInput::RawInput()
{
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawInput::~RawInput()
{
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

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
