/*
 * Turns the feed's entries into each page's event stream, and a command's callback into the
 * response of the POST that sent it. Serve registers a stream and hands cpp-httplib a provider,
 * which is called over and over on the request thread: the first call writes the snapshot, later
 * ones sleep in the feed until there is something to send. Eviction sets a flag on the stream and
 * wakes the feed, where its provider sleeps. Run holds its request thread until the emulator's
 * callback, the time limit or Close ends the wait.
 */
#include "emulator/panel/page_events.h"

#include <atomic>
#include <condition_variable>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "emulator/panel/http_server.h"

namespace olun::emu {
namespace {

using Json = nlohmann::json;

}  // namespace

// One page's live stream.
struct PageStreams::Stream {
    uint64_t id = 0;
    // Atomic, since Open sets it under this class's mutex_ while the provider reads it under the
    // feed's.
    std::atomic<bool> evicted{false};
};

PageStreams::PageStreams(PanelFeed& feed, Emulator& emulator, size_t pages)
    : feed_(feed), emulator_(emulator), pages_(pages)
{
}

std::string PageStreams::StateJson() const
{
    const EmulatorState s = emulator_.State();
    Json j = {{"fps", s.model.fps},
              {"serverState", s.model.serverState},
              {"connectType", s.model.connectType},
              {"wireVersion", s.model.wireVersion},
              {"greeting", s.model.greeting},
              {"periodic", s.model.periodic},
              {"down", s.down},
              {"stalled", s.stalled},
              {"playing", s.playing},
              {"speed", s.speed},
              {"loop", s.loop}};
    // Json sorts its keys, so equal states give equal text, which Serve counts on to tell a
    // change. Bytes that are not UTF-8 are replaced, where dump would throw by default.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::shared_ptr<PageStreams::Stream> PageStreams::Open()
{
    auto stream = std::make_shared<Stream>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream->id = next_++;
        // The page opened longest ago gives up its place (it is told, and
        // does not come back by itself): a page closed without a word holds
        // none for long.
        while (streams_.size() >= pages_) {
            // Dropping it from the list does not destroy it: its provider still holds a reference
            // and has yet to read the flag. With 4 pages allowed and 4 open, one goes and the new
            // one makes 4 again.
            streams_.front()->evicted = true;
            streams_.pop_front();
        }
        streams_.push_back(stream);
    }
    // After the flag is set, so that an evicted stream asleep in WaitAfter tests it again, and
    // after mutex_ is let go, so that the two locks are not nested.
    feed_.Wake();
    return stream;
}

// Runs when cpp-httplib releases the provider, however the stream ended. For an evicted stream,
// already off the list, it does nothing.
void PageStreams::Close(const std::shared_ptr<Stream>& stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.remove(stream);
}

// Server-sent events: first the snapshot a page starts from, then every
// entry of the feed as it comes, and the emulator's state when a line may
// have changed it.
void PageStreams::Serve(httplib::Response& res)
{
    struct Cursor {
        bool started = false;
        uint64_t seq = 0;
        std::string state;
    };
    auto stream = Open();
    auto cursor = std::make_shared<Cursor>();
    res.set_header("X-Accel-Buffering", "no");
    // The provider outlives this call, so it shares ownership of the stream and the cursor, which
    // carries the place reached from one call to the next.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, cursor](size_t, httplib::DataSink& sink) {
            std::string out;
            if (!cursor->started) {
                cursor->started = true;
                cursor->state = StateJson();
                Json names = Json::array();
                for (const std::string& name : SampleRecordings()) names.push_back(name);
                const std::string extra = "\"state\":" + cursor->state + ",\"recordings\":" + names.dump() +
                                          ",\"panel\":{\"pages\":" + std::to_string(pages_) + "}";
                // Snapshot sets the cursor to the last entry it covers, so the first wait asks for
                // the one after it.
                out = "retry: 2000\nevent: snapshot\ndata: " + feed_.Snapshot(extra, &cursor->seq) + "\n\n";
                return sink.write(out.data(), out.size());
            }
            std::vector<PanelFeed::Entry> entries;
            const auto waited = feed_.WaitAfter(
                cursor->seq, [&] { return stream->evicted.load(); }, &entries);
            if (waited != PanelFeed::kEntries) {
                // Closed: the emulator ends. Behind: the page starts over from a snapshot.
                if (waited == PanelFeed::kStopped) out = "event: evicted\ndata: {}\n\n";
                if (waited == PanelFeed::kBehind) out = "event: reset\ndata: {}\n\n";
                // For kClosed `out` is still empty, and the stream ends without an event.
                if (!out.empty()) sink.write(out.data(), out.size());
                sink.done();
                return true;
            }
            bool lines = false;
            for (const PanelFeed::Entry& e : entries) {
                out += "id: " + std::to_string(e.seq) + "\nevent: " + e.event + "\ndata: " + e.data + "\n\n";
                cursor->seq = e.seq;
                // Only the feed's "line" events start with an l; a batch of "sent" ones alone
                // skips reading the state.
                lines = lines || e.event[0] == 'l';
            }
            if (lines) {
                std::string state = StateJson();
                if (state != cursor->state) {
                    out += "event: state\ndata: " + state + "\n\n";
                    cursor->state = std::move(state);
                }
            }
            return sink.write(out.data(), out.size());
        },
        [this, stream](bool) { Close(stream); });
}

struct CommandAnswers::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
};

CommandAnswers::CommandAnswers(Emulator& emulator, int waitMs)
    : emulator_(emulator), waitMs_(waitMs), shared_(std::make_shared<Shared>())
{
}

void CommandAnswers::Run(const std::string& line, httplib::Response& res)
{
    struct Slot {
        bool done = false;
        std::string text;
    };
    auto slot = std::make_shared<Slot>();
    auto hub = shared_;
    // The callback captures the hub and the slot, not `this` or `res`, as it may run after the
    // request has been answered 202.
    const bool queued = emulator_.Submit(line, [hub, slot](const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(hub->mutex);
            slot->done = true;
            slot->text = text;
        }
        // All waiting requests share this condition, so waking just one could wake the wrong one.
        hub->changed.notify_all();
    });
    if (!queued) return Refuse(res, 503, "the panel's commands are queued up: try again once they have run");
    std::unique_lock<std::mutex> lock(hub->mutex);
    // The condition is tested before sleeping, so an answer that came between Submit and the lock
    // is not missed.
    hub->changed.wait_for(lock, std::chrono::milliseconds(waitMs_), [&] { return slot->done || hub->closing; });
    // Tested before anything else, so an answer that is in goes out even while closing.
    if (slot->done) {
        res.set_content(slot->text, "application/json");
        return;
    }
    // The command waits behind a long one of the panel's (down, sleep, wait-client):
    // its answer follows on the event stream.
    res.status = 202;
    res.set_content(Json{{"event", "queued"}, {"command", line}}.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json");
}

void CommandAnswers::Close()
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->closing = true;
    }
    shared_->changed.notify_all();
}

}  // namespace olun::emu
