// The console's model of the session (what the SDK last reported) and its
// commands. Everything here runs on the main thread; events come in through
// the EventQueue.
#ifndef OLUN_CONSOLE_CONSOLE_H
#define OLUN_CONSOLE_CONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "event_queue.h"

namespace console {

// One row per status code the SDK delivers.
struct StatusRow {
    const char* code;
    const char* name;   // one word, for plain output lines
    const char* label;  // for the live view
    bool numeric;       // readable with Olun_GetStatusValueInt
    const char* channel;
    std::optional<std::string> value;
    uint64_t updates = 0;
};

// What one command did, for the views and for the tour's checks.
struct Outcome {
    std::string call;                 // "Olun_EnablePassthrough()"
    std::optional<int32_t> result;    // the export's result, if one was called
    std::optional<int32_t> readValue; // Olun_GetStatusValueInt's value, when found
    std::vector<std::string> lines;   // text to show (help, errors)
    bool quit = false;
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

    enum class Pipe { kUnknown, kConnected, kNotConnected };
    Pipe pipe() const { return pipe_; }

    enum class Session { kClosed, kOpen, kPipeFailed };
    Session session() const { return session_; }
    void SetSession(Session session);

    static constexpr size_t kLogKept = 200;

private:
    std::vector<StatusRow> rows_;
    std::deque<std::string> log_;
    Pipe pipe_ = Pipe::kUnknown;
    Session session_ = Session::kClosed;
};

// Parses and runs one command line against the SDK.
Outcome RunCommand(Model& model, const std::string& line);

// The help text, one line per entry.
std::vector<std::string> HelpLines();

}  // namespace console

#endif
