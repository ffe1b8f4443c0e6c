// How the console shows what happens: plain lines (output not a terminal,
// and the tour) or a live view that redraws in place on a terminal, with
// the line being typed on a prompt at the bottom.
#ifndef OLUN_CONSOLE_TERMINAL_H
#define OLUN_CONSOLE_TERMINAL_H

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "console.h"

namespace console {

class View {
public:
    virtual ~View() = default;
    // `row` is the model's row of a status event, null for a log line.
    virtual void OnEvent(const Model& model, const Event& event, const StatusRow* row) = 0;
    virtual void OnCommand(const Model& model, const std::string& line, const Outcome& outcome) = 0;
    virtual void OnNote(const Model& model, const std::string& text) = 0;
    // The line being typed changed (live view only).
    virtual void OnInput(const std::string& /*input*/) {}
    // After a batch of calls above: bring the screen up to date.
    virtual void Refresh(const Model& /*model*/) {}
};

// One line per event: "status 2005 FPS 60", "log [TambPipeClient]...\n".
class PlainView final : public View {
public:
    // `echo`: repeat each command line, for input that a terminal does not echo.
    explicit PlainView(bool echo) : echo_(echo) {}
    void OnEvent(const Model& model, const Event& event, const StatusRow* row) override;
    void OnCommand(const Model& model, const std::string& line, const Outcome& outcome) override;
    void OnNote(const Model& model, const std::string& text) override;

private:
    bool echo_;
};

class LiveView final : public View {
public:
    LiveView();
    ~LiveView() override;
    void OnEvent(const Model& model, const Event& event, const StatusRow* row) override;
    void OnCommand(const Model& model, const std::string& line, const Outcome& outcome) override;
    void OnNote(const Model& model, const std::string& text) override;
    void OnInput(const std::string& input) override;
    void Refresh(const Model& model) override;

private:
    void AddMessage(std::string text);

    std::deque<std::string> messages_;
    std::string input_;
    size_t lastBlock_ = 0;  // messages added by the last command
    bool dirty_ = true;
};

// Assembles command lines from the bytes read from standard input. In raw
// mode it also edits: Backspace, Ctrl-U (clear), escape sequences ignored.
class LineEditor {
public:
    explicit LineEditor(bool raw) : raw_(raw) {}
    // Calls `onLine` for every completed line; returns false on Ctrl-D on an
    // empty line (raw mode).
    bool Feed(const char* bytes, size_t count, const std::function<void(const std::string&)>& onLine);
    const std::string& pending() const { return line_; }

private:
    bool raw_;
    std::string line_;
    int escape_ = 0;  // 0 none, 1 after ESC, 2 inside a CSI sequence
};

// Text of one command's outcome: "Olun_EnablePassthrough() = 1".
std::string Describe(const Outcome& outcome);

// The live view's screen for a terminal of `width` columns and `height`
// rows: at most `height` lines, none wider than `width` (escape sequences
// take no columns), the header first and the prompt with `input` last.
// `messages` are the command results, `lastBlock` how many of them the
// last command added; `now` decides whether the no-answer hint shows.
std::vector<std::string> LiveFrame(const Model& model, const std::deque<std::string>& messages, size_t lastBlock,
                                   const std::string& input, size_t width, size_t height, WallClock::time_point now);

// Columns `text` takes on a terminal: escape sequences take none.
size_t Columns(const std::string& text);

}  // namespace console

#endif
