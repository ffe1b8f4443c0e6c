// What the control panel's pages are shown: the emulator's output lines and
// what it sent to its clients, kept in a ring for the pages' live streams,
// and what a page that opens starts from (each channel's clients, the last
// value of every status entry and variable, FPS and Battery over the last
// hour, the application's commands, the error lines).
//
// Threads: AddLine comes from the emulator's output sink (with the print
// lock and at times the channel server's lock held), AddSent from whichever
// thread sends; the panel's request threads read. The feed's own lock is
// taken last of all and held only inside these calls.
#ifndef OLUN_EMULATED_EMULATOR_PANEL_PANEL_FEED_H
#define OLUN_EMULATED_EMULATOR_PANEL_PANEL_FEED_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "emulator/script.h"
#include "wire/wire.h"

namespace olun::emu {

struct FeedLimits {
    size_t ring = 16384;     // entries kept for the live streams
    size_t points = 3600;    // of FPS and of Battery
    size_t timeline = 1000;  // commands and variables of the application
    size_t errors = 200;
    size_t lines = 500;   // output lines a page opens with
    size_t names = 1000;  // last values, per channel; later names are not kept
};

class PanelFeed {
public:
    // One entry of a live stream: `event` "line" (an output line, data
    // {"t":MS,"text":LINE}) or "sent" (data {"t":MS,"channel":C,"name":N,
    // "type":T,"value":V}); MS since 1970.
    struct Entry {
        uint64_t seq;
        const char* event;
        std::string data;
    };

    explicit PanelFeed(FeedLimits limits = {});

    void AddLine(const std::string& line);
    void AddSent(Channel which, const wire::Message& message);

    // What a page opens with, as one JSON object with `extra` (members,
    // without braces) at its end, and the seq of the last entry it holds.
    std::string Snapshot(const std::string& extra, uint64_t* seq) const;

    enum Wait { kEntries, kStopped, kClosed, kBehind };
    // Waits for entries after `seq` and hands them over (a bounded batch).
    // kStopped once `stop` says so (after a Wake), kClosed after Close,
    // kBehind when the ring has let go of entries after `seq`.
    Wait WaitAfter(uint64_t seq, const std::function<bool()>& stop, std::vector<Entry>* out) const;
    // Every WaitAfter looks at its `stop` again.
    void Wake();
    // Ends every wait, now and later.
    void Close();

    static int64_t Now();

private:
    struct ChannelView {
        std::map<int, int64_t> clients;  // id -> connected since
        std::map<int, int64_t> stalled;  // id -> accepted during a stall since
        int refused = 0;
        int malformed = 0;
        std::string lastRefused;
        std::map<std::string, std::string> values;  // name -> its last sent entry
    };

    void Push(const char* event, std::string data);
    void Track(const std::string& data, int64_t now, const std::string& line);
    static void Keep(std::deque<std::string>& list, std::string item, size_t limit);

    const FeedLimits limits_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool closed_ = false;
    uint64_t seq_ = 0;  // of the last entry
    std::deque<Entry> ring_;
    ChannelView channels_[2];  // status, pipe
    std::deque<std::pair<int64_t, double>> fps_;
    std::deque<std::pair<int64_t, double>> battery_;
    std::deque<std::string> timeline_;
    std::deque<std::string> errors_;
    std::deque<std::string> lines_;
};

}  // namespace olun::emu

#endif
