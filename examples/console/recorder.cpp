#include "recorder.h"

#include <errno.h>
#include <string.h>

#include "Olun_PC_SDK_codes.h"
#include "script_text.h"
#include "terminal.h"
#include "wide_text.h"

namespace console {

using olun::script::EscapeText;

namespace {

// How each status code reaches the application: through the status channel
// (a status step) or through the pipe (a var step), under the server's name.
struct Source {
    const char* code;
    bool pipe;
    const char* name;
};

#define OLUN_CONSOLE_SOURCE(NAME, Name, number, server, numeric) {#number, !OLUN_STATUS_IS_FROM_VIEWER(number), server},
const Source kSources[] = {OLUN_STATUS_LIST(OLUN_CONSOLE_SOURCE)};
#undef OLUN_CONSOLE_SOURCE

const char kConnectReady[] = "[TambPipeClient] Connect Ready \n";
const char kNotConnect[] = "[TambPipeClient] Not Connect \n";

// A client that replays a recording may connect late; the step waits for it
// rather than send into the void.
const char kWaitStatus[] = "wait-client status 60000";
const char kWaitPipe[] = "wait-client pipe 60000";

std::u16string Units(const std::basic_string<Olun_WChar>& text) { return std::u16string(text.begin(), text.end()); }

std::u16string Units(std::string_view utf8)
{
    const WideText wide = ToWide(utf8);
    return std::u16string(wide.begin(), wide.end());
}

}  // namespace

Recorder* recording = nullptr;

void Record(const Event& event)
{
    if (recording != nullptr) recording->OnEvent(event);
}

void Record(const std::string& line, const Outcome& outcome, Recorder::Clock::time_point began)
{
    if (recording == nullptr) return;
    recording->OnCommand(line,
                         outcome.result          ? Describe(outcome)
                         : outcome.lines.empty() ? ""
                                                 : outcome.lines[0],
                         began);
    recording->Flush();
}

Recorder::~Recorder()
{
    if (file_ != nullptr) fclose(file_);
}

bool Recorder::Open(const std::string& path, std::string* error)
{
    file_ = fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    start_ = Clock::now();
    fputs(
        "# Olun session: what reached the application, recorded by olun-console --record.\n"
        "# Play it back with olun-emulator --script FILE [--speed X] [--loop].\n"
        "# \"# N ms\" comments are log lines and commands, N the time since the start.\n"
        "greeting off\n"
        "periodic off\n",
        file_);
    Flush();
    if (failed_) *error = "cannot write " + path + ": " + strerror(errno);
    return !failed_;
}

std::string Recorder::Escape(std::u16string_view text, bool isName) { return EscapeText(text, isName); }

int64_t Recorder::Since(Clock::time_point at) const
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start_).count();
    return ms < 0 ? 0 : ms;
}

void Recorder::Step(int64_t ms, const std::string& line)
{
    if (ms > written_) {
        fprintf(file_, "sleep %lld\n", static_cast<long long>(ms - written_));
        written_ = ms;
    }
    fputs(line.c_str(), file_);
    fputc('\n', file_);
}

void Recorder::Comment(int64_t ms, const std::string& text)
{
    fprintf(file_, "# %lld ms %s\n", static_cast<long long>(ms), text.c_str());
}

// The server was away from the pipe's Not Connect until `ms`, the first sign
// of it again. A pipe that broke alone looks the same from here, so it is
// played back as the server away for as long.
void Recorder::EndOutage(int64_t ms)
{
    if (!outageSince_) return;
    const int64_t since = *outageSince_;
    outageSince_.reset();
    Step(since, "down " + std::to_string(ms > since ? ms - since : 0));
    if (ms > written_) written_ = ms;
    statusWaited_ = pipeWaited_ = false;
    lastName_.clear();
}

void Recorder::OnEvent(const Event& event)
{
    if (file_ == nullptr) return;
    const int64_t ms = Since(event.delivered);
    if (event.kind == Event::Kind::kLog) {
        Comment(ms, "log " + Escape(Units(event.wide), false));
        if (event.text == kConnectReady) {
            EndOutage(ms);
            pipeUp_ = true;
        } else if (event.text == kNotConnect && pipeUp_ && !outageSince_) {
            pipeUp_ = false;
            outageSince_ = ms;
        }
        return;
    }
    const Source* source = nullptr;
    for (const Source& s : kSources)
        if (event.code == s.code) source = &s;
    if (source == nullptr) {
        Comment(ms, "status " + Escape(Units(event.code), true) + "=" + Escape(Units(event.wide), false) +
                        " (a code this console does not know)");
        return;
    }
    EndOutage(ms);
    bool& waited = source->pipe ? pipeWaited_ : statusWaited_;
    if (!waited) {
        Step(ms, source->pipe ? kWaitPipe : kWaitStatus);
        waited = true;
    }
    if (source->pipe) pipeUp_ = true;
    // The SDK hands over only the newest of two values of one name that wait for
    // its worker together. Both came here, so on playback too the second
    // follows the first by at least a millisecond.
    const int64_t at = source->name == lastName_ && ms <= written_ ? written_ + 1 : ms;
    lastName_ = source->name;
    Step(at, std::string(source->pipe ? "var " : "status ") + Escape(Units(source->name), true) + "=" +
                 Escape(Units(event.wide), false));
}

void Recorder::OnCommand(const std::string& line, const std::string& what, Clock::time_point began)
{
    if (file_ == nullptr) return;
    Comment(Since(began), "> " + Escape(Units(line), false) + (what.empty() ? "" : "   " + what));
}

void Recorder::Flush()
{
    if (file_ != nullptr && (fflush(file_) != 0 || ferror(file_))) failed_ = true;
}

bool Recorder::Close()
{
    if (file_ == nullptr) return !failed_;
    const int64_t end = Since(Clock::now());
    EndOutage(end);
    if (end > written_) fprintf(file_, "sleep %lld\n", static_cast<long long>(end - written_));
    Comment(end, "end of the recording");
    Flush();
    if (fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

}  // namespace console
