// The parts of EmulatorProcess that are the same on every OS.
#include "emulator_process.h"

#include <stdio.h>

#include <filesystem>

#include "os_helpers.h"

namespace olun::testing {

namespace {

constexpr const char kDirVariable[] = "OLUN_EMU_DIR";

}  // namespace

// The sockets "pipe-Tamb_Status" and "pipe-Tamb_PC_SDK" must fit in the
// folder on POSIX.
constexpr size_t kLongestDir = LongestEndpointDir(sizeof "Tamb_PC_SDK" - 1);

bool EmulatorProcess::UsePrivateDir(const std::string& dir)
{
    // Only a folder made here belongs to this object; the destructor deletes it and leaves a given
    // one in place.
    ownsDir_ = dir.empty();
    // The limit comes to 107 - 6 - 11 = 90 bytes: a 90-byte folder, the 6 of "/pipe-" and the 11
    // of "Tamb_PC_SDK" just fill a socket path.
    dir_ = ownsDir_ ? MakeTempDir("olun-emu-test", kLongestDir) : dir;
    if (dir_.empty()) {
        Failed("cannot make a private folder for the emulator");
        return false;
    }
    // Read before the variable is overwritten, so the destructor can restore it; an unset variable
    // stays nullopt and compares unequal to every folder. When it names `dir_` already, neither
    // this method nor the destructor writes it, which is what lets several objects share one
    // folder.
    previousDir_ = GetEnv(kDirVariable);
    if (previousDir_ != dir_) SetEnv(kDirVariable, dir_);
    return true;
}

bool EmulatorProcess::Start()
{
    {
        // Cleared before Spawn, because the new reader writes these fields as soon as it runs.
        // `lines_` is kept on purpose: it spans all runs.
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = false;
        errorOutput_.clear();
        error_.clear();
    }
    // After a restart the ready line of the earlier run is still in `lines_`. With 12 lines
    // collected so far, the search starts at index 12 and can only find the new one.
    const size_t from = LineCount();
    if (!Spawn()) {
        Failed("cannot start " + executable_);
        return false;
    }
    if (WaitForLine("{\"event\":\"ready\"", kDefaultTimeout, from)) return true;
    bool ended;
    {
        // WaitForLine returns false both for a time-out and for an ended output; the flag tells
        // them apart for the message.
        std::lock_guard<std::mutex> lock(mutex_);
        ended = ended_;
    }
    Failed(ended ? "the emulator ended before it was ready"
                 : "no ready line within " + std::to_string(kDefaultTimeout.count()) + " ms");
    return false;
}

void EmulatorProcess::MarkEnded()
{
    {
        // Set under the mutex, so that a waiter cannot miss the change between testing `ended_`
        // and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    grew_.notify_all();
}

// Reap joins the reading threads, so `errorOutput_` is complete afterwards. It has to come before
// the lock: those threads take `mutex_` themselves, and joining them while holding it would
// deadlock. After a failed Spawn there is no process and `why` stands alone.
void EmulatorProcess::Failed(const std::string& why)
{
    // What it wrote may still be on its way while the process ends.
    if (pid_ > 0) Reap(false);
    std::lock_guard<std::mutex> lock(mutex_);
    std::string said = errorOutput_;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    error_ = said.empty() ? why : why + ": " + said;
    fprintf(stderr, "EmulatorProcess: %s\n", error_.c_str());
}

EmulatorProcess::~EmulatorProcess()
{
    // The emulator has to be gone before its folder is removed. After Kill this does nothing.
    Reap(false);
    if (dir_.empty()) return;
    if (ownsDir_) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    if (previousDir_ == dir_) return;
    if (previousDir_)
        SetEnv(kDirVariable, *previousDir_);
    else
        UnsetEnv(kDirVariable);
}

// Puts a backslash before quotes and backslashes and copies other bytes unchanged: a"b becomes
// "a\"b", outer quotes included.
std::string JsonQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Runs on the reader thread. Chunks may break anywhere: "ab\ncd" followed by "e\n" gives the lines
// "ab" and "cde". Text with no newline after it never becomes a line.
void EmulatorProcess::Collect(const char* data, size_t size, std::string* pending)
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != '\n') {
            pending->push_back(data[i]);
            continue;
        }
        // Text-mode output on Windows ends its lines with "\r\n".
        if (!pending->empty() && pending->back() == '\r') pending->pop_back();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(std::move(*pending));
        }
        // A moved-from string has unspecified content, so it is emptied before the next line is
        // gathered.
        pending->clear();
        grew_.notify_all();
    }
}

void EmulatorProcess::Kill() { Reap(true); }

bool EmulatorProcess::Restart()
{
    // Joins the old reader before Start clears `ended_`; otherwise its late MarkEnded could end
    // the new run's wait.
    Reap(true);
    ready_ = Start();
    return ready_;
}

std::vector<std::string> EmulatorProcess::Lines() const
{
    // The result is a copy, since the reader may append to `lines_` as soon as the lock is
    // released.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t EmulatorProcess::LineCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

bool EmulatorProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout, size_t from,
                                  std::string* found)
{
    return WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout, from,
                       found);
}

// The matcher is called with `mutex_` held, so it must not call Lines, LineCount or another method
// that locks it.
bool EmulatorProcess::WaitForLine(const Matcher& matcher, std::chrono::milliseconds timeout, size_t from,
                                  std::string* found)
{
    // One deadline covers the whole wait; unrelated lines that keep arriving do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = from;
    for (;;) {
        for (; next < lines_.size(); ++next) {
            if (matcher(lines_[next])) {
                if (found) *found = lines_[next];
                return true;
            }
        }
        // No more lines come from an emulator whose output has ended.
        if (ended_) return false;
        // Waiting releases the mutex so that the reader can add lines. If some arrived just as the
        // time ran out, they are still examined before giving up.
        if (grew_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) return false;
    }
}

bool EmulatorProcess::Command(const std::string& command, std::chrono::milliseconds timeout)
{
    // Counted before sending: a quick answer is not missed, and the ack of an earlier identical
    // command is not taken for this one.
    const size_t from = LineCount();
    if (!Send(command)) return false;
    const std::string quoted = "\"command\":" + JsonQuoted(command);
    std::string line;
    // An error line for this command ends the wait too, so a refused command fails at once instead
    // of using up the time-out.
    if (!WaitForLine(
            [&](const std::string& l) {
                return l.find(quoted) != std::string::npos && (l.find("\"event\":\"ack\"") != std::string::npos ||
                                                               l.find("\"event\":\"error\"") != std::string::npos);
            },
            timeout, from, &line))
        return false;
    return line.find("\"event\":\"ack\"") != std::string::npos;
}

}  // namespace olun::testing
