// The application side of a session test: callbacks that record what the
// worker delivers, and waits on what they recorded (never sleeps).
#ifndef OLUN_TESTS_RELIABILITY_SESSION_RECORDER_H
#define OLUN_TESTS_RELIABILITY_SESSION_RECORDER_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Olun_PC_SDK.h"
#include "hub/wtext.h"

namespace olun::reliability {

// Widens byte by byte without decoding, so the input should be ASCII; a two-byte UTF-8 character
// would come out as two units.
inline WText W(const std::string& s) { return WText(s.begin(), s.end()); }

inline std::string Narrow(const WText& s)
{
    std::string out;
    // Lossy on purpose of staying printable: each unit from 0x80 up becomes one '?', so the length
    // in units is kept.
    for (Olun_WChar c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

const WText kConnectReady = W("[TambPipeClient] Connect Ready \n");
const WText kNotConnect = W("[TambPipeClient] Not Connect \n");

// Both lists only grow, so counts and waits also cover entries from earlier sessions in the same
// process. To wait for a new occurrence, ask for a higher total: if CountLines gives 1, wait for
// 2.
class SessionRecorder {
public:
    static SessionRecorder& Get()
    {
        static SessionRecorder* r = new SessionRecorder;  // the worker may outlive the test
        return *r;
    }
    static void OLUN_CALL Status(const Olun_WChar* code, const Olun_WChar* value)
    {
        SessionRecorder& r = Get();
        std::lock_guard<std::mutex> lock(r.mutex_);
        // Stores copies of both texts, so the record does not depend on the callback's pointers
        // after it returns.
        r.statuses_.emplace_back(code, value);
        r.changed_.notify_all();
    }
    static void OLUN_CALL Log(const Olun_WChar* line)
    {
        SessionRecorder& r = Get();
        std::lock_guard<std::mutex> lock(r.mutex_);
        r.lines_.emplace_back(line);
        r.changed_.notify_all();
    }

    size_t CountLines(const WText& line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
    }
    bool WaitForLineCount(const WText& line, size_t n, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first wait, so lines that arrived earlier count and
        // may end the call at once. False means the total was still below n at the timeout.
        return changed_.wait_for(lock, timeout, [&] {
            return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line)) >= n;
        });
    }
    bool WaitForStatus(const WText& code, const WText& value, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            // Code and value must match within one entry, which may be any recorded one, not just
            // the latest.
            return std::find(statuses_.begin(), statuses_.end(), std::make_pair(code, value)) != statuses_.end();
        });
    }
    template <typename Pred>
    bool WaitForStatusWhere(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate gets a code and value pair and runs with the mutex held, so it must not
        // call this recorder's locking methods.
        return changed_.wait_for(lock, timeout, [&] { return std::any_of(statuses_.begin(), statuses_.end(), pred); });
    }
    std::vector<std::pair<WText, WText>> Statuses()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    std::string Summary()
    {
        // Trying the lock instead of waiting for it lets a caller get a report even while another
        // thread holds the recorder.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return "  recorder: lock held\n";
        std::string out = "  recorder: " + std::to_string(statuses_.size()) + " status entries, " +
                          std::to_string(lines_.size()) + " log lines; last lines:\n";
        // The size is compared first because the subtraction is unsigned and would wrap below 5.
        // With 7 lines it prints indexes 2 to 6, with 3 lines all of them.
        for (size_t k = lines_.size() > 5 ? lines_.size() - 5 : 0; k < lines_.size(); ++k)
            out += "    " + Narrow(lines_[k]) + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<WText, WText>> statuses_;
    std::vector<WText> lines_;
};

}  // namespace olun::reliability

#endif
