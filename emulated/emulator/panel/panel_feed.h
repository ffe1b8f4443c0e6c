// What the control panel's pages are shown: the emulator's output lines and
// what it sent to its clients, kept in a ring for the pages' live streams,
// and what a page that opens starts from (each channel's clients, the last
// value of every status entry and variable, FPS and Battery over the last
// hour, the application's commands, the error lines). It learns all of it
// from the emulator's events (events.h): a sink of its own beside the one
// that prints them.
//
// Threads: Report comes from the emulator (with its print lock and at times
// the channel server's lock held; event::Sent from whichever thread sends);
// the panel's request threads read. The feed's own lock is taken last of
// all and held only inside these calls.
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

#include "emulator/events.h"
#include "emulator/script.h"
#include "wire/wire.h"

namespace olun::emu {

// What the feed keeps, each list bounded both in entries and in bytes (of
// its JSON texts, and kEntryCost for each entry), since one text may be a
// million code units. A list past either bound lets go of its oldest
// entries. Together they bound what a page opens with (Snapshot): about
// 2.4 MiB with these.
struct FeedLimits {
    struct Bound {
        size_t entries;
        size_t bytes;
    };
    Bound ring{16384, 4 << 20};       // for the live streams
    Bound timeline{1000, 512 << 10};  // commands and variables of the application
    Bound errors{200, 256 << 10};
    Bound lines{500, 512 << 10};  // output lines a page opens with
    // Last values, per channel: a name past the bound is not kept, and a
    // kept one whose new value does not fit is let go.
    Bound names{1000, 512 << 10};
    size_t points = 3600;  // of FPS and of Battery
    // A text longer than this (bytes of an output line's strings, code
    // units of a value sent) is kept and shown cut to it, with a mark.
    size_t text = 4096;
};

class PanelFeed final : public EventSink {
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

    // An event's output line is an entry "line", and may change what a page
    // opens with; what was sent is an entry "sent".
    void Report(const Event& event) override;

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

    // What the feed holds, in bytes as its bounds count them.
    size_t Bytes() const;

    // What one entry costs beside its text (FeedLimits).
    static constexpr size_t kEntryCost = 64;

    static int64_t Now();

private:
    // Texts kept within a bound, oldest first.
    struct Texts {
        std::deque<std::string> items;
        size_t bytes = 0;
    };

    struct ChannelView {
        std::map<int, int64_t> clients;  // id -> connected since
        std::map<int, int64_t> stalled;  // id -> accepted during a stall since
        int refused = 0;
        int malformed = 0;
        std::string lastRefused;
        std::map<std::string, std::string> values;  // name -> its last sent entry
        size_t valueBytes = 0;                      // of `values`, names and entries
    };

    void AddLine(const Event& event);
    void AddSent(Channel which, const wire::Message& message);
    void Push(const char* event, std::string data);
    void Track(const Event& event, const std::string& data, int64_t now);
    void KeepValue(ChannelView& channel, const std::string& name, std::string data);
    static void Keep(Texts& list, std::string item, FeedLimits::Bound bound);

    const FeedLimits limits_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool closed_ = false;
    uint64_t seq_ = 0;  // of the last entry
    std::deque<Entry> ring_;
    size_t ringBytes_ = 0;
    ChannelView channels_[2];  // status, pipe
    std::deque<std::pair<int64_t, double>> fps_;
    std::deque<std::pair<int64_t, double>> battery_;
    Texts timeline_;
    Texts errors_;
    Texts lines_;
};

}  // namespace olun::emu

#endif
