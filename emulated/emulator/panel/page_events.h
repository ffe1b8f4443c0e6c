// What the control panel's pages are told as it happens: each page's live
// stream (server-sent events: the snapshot it starts from, then the feed's
// entries and the emulator's state), and the answers to the commands it
// sends.
//
// Threads: the panel's request threads; Close from the one that stops the
// panel.
#ifndef OLUN_EMULATED_EMULATOR_PANEL_PAGE_EVENTS_H
#define OLUN_EMULATED_EMULATOR_PANEL_PAGE_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "emulator/emulator.h"
#include "emulator/panel/panel_feed.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace olun::emu {

// The pages' live streams, at most `pages` at once: a new one takes the
// place of the oldest.
class PageStreams {
public:
    // `feed` and `emulator` outlive the streams.
    PageStreams(PanelFeed& feed, Emulator& emulator, size_t pages);

    // Answers `response` with a new stream; it ends once the feed closes,
    // when it gives up its place, or when its page falls behind the feed.
    void Serve(httplib::Response& response);

private:
    struct Stream;

    std::shared_ptr<Stream> Open();
    void Close(const std::shared_ptr<Stream>& stream);
    std::string StateJson() const;

    PanelFeed& feed_;
    Emulator& emulator_;
    const size_t pages_;
    std::mutex mutex_;
    std::list<std::shared_ptr<Stream>> streams_;  // oldest first, none evicted
    uint64_t next_ = 1;
};

// The answers the POSTs of commands wait for: a command's ack or error line
// is its POST's response when it comes within `waitMs`; else the POST is
// answered 202 and the line follows on the pages' streams.
class CommandAnswers {
public:
    // `emulator` outlives the answers.
    CommandAnswers(Emulator& emulator, int waitMs);

    // Queues `line` on the emulator's queue for the panel and answers
    // `response`; 503 when that queue is full.
    void Run(const std::string& line, httplib::Response& response);
    // Ends every wait, now and later.
    void Close();

private:
    struct Shared;

    Emulator& emulator_;
    const int waitMs_;
    // Shared with the commands that carry them, which may run after the
    // request has given up waiting.
    const std::shared_ptr<Shared> shared_;
};

}  // namespace olun::emu

#endif
