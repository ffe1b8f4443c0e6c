/*
 * Runs the accept loops and per-connection sessions behind the two channels. An accept thread
 * turns a new stream into a Connection and starts a session thread, which checks the hello, sends
 * the greeting and then passes decoded messages to the model and its answers back to that client.
 * Other threads reach clients through Broadcast and SendRaw, which share each connection's send
 * lock with the session. Closing is cooperative: a stream is interrupted, its session thread marks
 * itself done, and Reap joins and removes it. Locks nest as control_, then mutex_, or a
 * connection's sendMutex, then mutex_; no sendMutex is taken while mutex_ is held.
 */
#include "emulator/channel_server.h"

#include <atomic>
#include <thread>

#include "client/client_link.h"
#include "emulator/json.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits one frame's write. Broadcasts go from client to client on the calling thread, so three
// clients that do not read can hold one up for about three seconds.
constexpr int kWriteTimeoutMs = 1000;
// Longer than kWriteTimeoutMs, so a session thread caught in a blocked write has time to fail and
// finish before DropNow stops waiting for it.
constexpr auto kDropWait = 5s;

const char* KindName(wire::ValueKind kind)
{
    switch (kind) {
    case wire::ValueKind::kBool: return "bool";
    case wire::ValueKind::kInt: return "int";
    case wire::ValueKind::kText: break;
    }
    return "text";
}

}  // namespace

// Shared between the channel's list and the copies Greeted hands out, so a sender can still hold
// one that Reap has taken off the list. The session thread has just a plain pointer, which holds
// because Reap joins the thread before it erases the entry.
struct ChannelServer::Connection {
    // Unique over both channels, since they draw on the same counter.
    int id = 0;
    std::shared_ptr<ep::Stream> stream;
    std::thread thread;
    bool stalled = false;  // accepted during a stall: no thread, never answered
    std::mutex sendMutex;  // one frame at a time; held from the hello until the greeting is sent
    std::atomic<bool> greeted{false};
    std::atomic<bool> announced{false};  // its connected line is out
    // Set under mutex_ as the session thread's last use of the connection; from then on Reap may
    // join the thread.
    std::atomic<bool> done{false};
    // How the first failed write ended: kClosed when the client had closed
    // its end, which makes the end the client's own.
    std::atomic<ep::IoStatus> writeEnd{ep::IoStatus::kOk};

    // Waits for the send lock, so the caller must not hold sendMutex already; code that does, such
    // as the greeting, uses SendLocked.
    void Send(const wire::Message& message)
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        SendLocked(message);
    }

    void SendBytes(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        SendBytesLocked(bytes);
    }

    // sendMutex held. A message that cannot be encoded is skipped and the connection stays open.
    void SendLocked(const wire::Message& message)
    {
        const auto bytes = wire::Encode(message);
        if (bytes) SendBytesLocked(*bytes);
    }

    void SendBytesLocked(const std::vector<uint8_t>& bytes)
    {
        // A client that does not read is cut off rather than waited for.
        const ep::IoStatus result = stream->Write(bytes.data(), bytes.size(), kWriteTimeoutMs);
        if (result == ep::IoStatus::kOk) return;
        ep::IoStatus none = ep::IoStatus::kOk;
        // Succeeds only while writeEnd is still kOk, so the first failure is kept: if a write ends
        // with kClosed and a later one with another status, the session still sees kClosed.
        writeEnd.compare_exchange_strong(none, result);
        // Wakes the session thread out of its read. That thread alone ends the connection; a
        // failing writer leaves the list and `done` to it.
        stream->Interrupt();
    }
};

// The listener and accept thread exist only between Listen and Unlisten; the rest of the state
// stays through a down and an up.
struct ChannelServer::ChannelState {
    Channel which;
    const char* label;
    const char* endpoint;
    wire::Role role;
    std::unique_ptr<ep::Listener> listener;
    std::thread acceptThread;
    std::vector<std::shared_ptr<Connection>> connections;  // guarded by mutex_
};

ChannelServer::ChannelServer(ServerOptions options, ServerModel& model, LineSink print, SentSink sent)
    : options_(options), model_(model), print_(std::move(print)), sent_(std::move(sent)),
      status_(new ChannelState{Channel::kStatus, "status", kStatusChannelName, wire::Role::kStatusViewer, {}, {}, {}}),
      pipe_(new ChannelState{Channel::kPipe, "pipe", kPipeChannelName, wire::Role::kPipeClient, {}, {}, {}})
{
}

ChannelServer::~ChannelServer() { Close(); }

// kBoth passes both tests and gives status, then pipe; kStatus passes only the first and kPipe
// only the second.
std::vector<ChannelServer::ChannelState*> ChannelServer::Channels(Channel which)
{
    std::vector<ChannelState*> out;
    if (which != Channel::kPipe) out.push_back(status_.get());
    if (which != Channel::kStatus) out.push_back(pipe_.get());
    return out;
}

// --- life cycle ----------------------------------------------------------

bool ChannelServer::Open(std::string* error)
{
    const std::string dir = ep::EndpointDirectory(error);
    if (dir.empty()) return false;
    endpointLock_ = ep::LockEndpoints(error);
    if (!endpointLock_) return false;
    if (!Listen(error)) return false;
    std::string ignored;
    // Printed once both listeners exist, so whoever reads the line can connect to either channel.
    print_(JsonLine()
               .Add("event", "ready")
               .Add("dir", dir)
               .Add("status", ep::EndpointLocation(kStatusChannelName, &ignored))
               .Add("pipe", ep::EndpointLocation(kPipeChannelName, &ignored))
               .str());
    return true;
}

void ChannelServer::Close()
{
    std::lock_guard<std::mutex> turn(control_);
    // Listening ends before the connections are dropped; the other way round, a client accepted in
    // between would outlive the drop. The endpoint lock goes last, when nothing here listens any
    // more.
    Unlisten();
    DropNow(Channel::kBoth);
    endpointLock_.reset();
}

bool ChannelServer::Listen(std::string* error)
{
    // Both listeners are made before any thread starts, so when the second fails, Unlisten has
    // just the first to close and no thread to join.
    for (ChannelState* ch : Channels(Channel::kBoth)) {
        ch->listener = ep::Listen(ch->endpoint, error);
        if (!ch->listener) {
            Unlisten();
            return false;
        }
    }
    for (ChannelState* ch : Channels(Channel::kBoth))
        ch->acceptThread = std::thread(&ChannelServer::AcceptLoop, this, ch);
    return true;
}

// Copes with a channel that is half open or not open at all. The listener is destroyed only after
// the join, because the accept thread is using it. Call it without mutex_: the accept thread may
// need that lock before it can see the interrupt.
void ChannelServer::Unlisten()
{
    for (ChannelState* ch : Channels(Channel::kBoth)) {
        if (ch->listener) ch->listener->Interrupt();
        if (ch->acceptThread.joinable()) ch->acceptThread.join();
        ch->listener.reset();
    }
}

void ChannelServer::GoDown()
{
    std::lock_guard<std::mutex> turn(control_);
    // Counts nested downs. Two GoDown calls take downs_ to 2 and only the first closes anything;
    // the first ComeUp brings it to 1 and returns, the second reaches 0 and listens again.
    if (downs_++ > 0) return;
    Unlisten();
    DropNow(Channel::kBoth);
    print_(JsonLine().Add("event", "down").str());
}

bool ChannelServer::ComeUp(std::string* error)
{
    std::lock_guard<std::mutex> turn(control_);
    // Nothing to reopen, either because the server is not down or because another down is still in
    // force; both count as success.
    if (downs_ == 0 || --downs_ > 0) return true;
    if (!Listen(error)) return false;
    print_(JsonLine().Add("event", "up").str());
    return true;
}

bool ChannelServer::IsDown() const
{
    // GoDown, ComeUp, Drop and Stall hold this lock for their whole run, so the call can wait for
    // one of them to finish.
    std::lock_guard<std::mutex> turn(control_);
    return downs_ > 0;
}

bool ChannelServer::IsStalled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stall_;
}

void ChannelServer::Stall(bool on)
{
    std::lock_guard<std::mutex> turn(control_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the drop, so that no connection accepted under the old setting is left out of
        // it.
        stall_ = on;
    }
    DropNow(Channel::kBoth);
}

void ChannelServer::Drop(Channel which)
{
    std::lock_guard<std::mutex> turn(control_);
    DropNow(which);
}

void ChannelServer::DropNow(Channel which)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (ChannelState* ch : Channels(which)) {
        for (auto it = ch->connections.begin(); it != ch->connections.end();) {
            (*it)->stream->Interrupt();
            // A stalled connection has no session thread to report its end or mark it done, so its
            // line is printed and its entry removed here.
            if ((*it)->stalled) {
                const int id = (*it)->id;
                it = ch->connections.erase(it);
                lock.unlock();
                print_(JsonLine()
                           .Add("channel", ch->label)
                           .Add("event", "disconnected")
                           .Add("id", id)
                           .Add("reason", "dropped by the emulator")
                           .str());
                lock.lock();
            } else {
                ++it;
            }
        }
    }
    // The wait releases mutex_, which the session threads need to mark themselves done. If the
    // time runs out, the Reap below takes those that have finished and the others stay listed for
    // a later Reap.
    changed_.wait_for(lock, kDropWait, [&] {
        for (ChannelState* ch : Channels(which))
            for (auto& c : ch->connections)
                if (!c->done.load()) return false;
        return true;
    });
    for (ChannelState* ch : Channels(which)) Reap(*ch);
}

bool ChannelServer::WaitClient(Channel which, std::chrono::milliseconds timeout, const std::function<bool()>& cancelled)
{
    // Anything but kStatus means the pipe here, kBoth included.
    ChannelState& ch = which == Channel::kStatus ? *status_ : *pipe_;
    const auto announced = [&] {
        for (auto& c : ch.connections)
            if (c->announced.load() && !c->done.load()) return true;
        return false;
    };
    std::unique_lock<std::mutex> lock(mutex_);
    // Ends early on a quit or a cancellation too, so the result is worked out again below: a
    // client that is present then still gives true.
    changed_.wait_for(lock, timeout, [&] { return quit_ || announced() || (cancelled && cancelled()); });
    return announced();
}

void ChannelServer::Nudge()
{
    {
        // The empty locked block closes a gap: a waiter has either not yet tested its condition or
        // is already waiting, so the notification cannot fall between the two. Whatever
        // `cancelled` reads must be changed before this call.
        std::lock_guard<std::mutex> lock(mutex_);
    }
    changed_.notify_all();
}

void ChannelServer::Quit()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
}

// --- sending -------------------------------------------------------------

std::vector<std::shared_ptr<ChannelServer::Connection>> ChannelServer::Greeted(ChannelState& ch)
{
    // Copies the pointers so that mutex_ is free again before the slow writes start; a client that
    // does not read then holds up neither accepting nor other sessions' bookkeeping.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& c : ch.connections)
        if (c->greeted.load() && !c->done.load()) out.push_back(c);
    return out;
}

// Encodes once for all clients. The sink hears of the message once, even when no client is
// connected, and not at all when it cannot be encoded.
void ChannelServer::Broadcast(Channel which, const wire::Message& message)
{
    const auto bytes = wire::Encode(message);
    if (!bytes) return;
    Sent(which, message);
    SendRaw(which, *bytes);
}

// Bypasses both the encoder and the sink, so the bytes need not form a valid frame. A client still
// being greeted gets them after its greeting, because SendBytes waits for the send lock.
void ChannelServer::SendRaw(Channel which, const std::vector<uint8_t>& bytes)
{
    for (auto& c : Greeted(which == Channel::kStatus ? *status_ : *pipe_)) c->SendBytes(bytes);
}

// --- serving -------------------------------------------------------------

void ChannelServer::AcceptLoop(ChannelState* ch)
{
    for (;;) {
        std::unique_ptr<ep::Stream> stream;
        std::string reason;
        const ep::IoStatus result = ch->listener->Accept(&stream, &reason);
        // The only way out of the loop; other failures are reported and accepting goes on.
        if (result == ep::IoStatus::kInterrupted) return;
        if (result != ep::IoStatus::kOk) {
            print_(JsonLine().Add("channel", ch->label).Add("event", "refused").Add("reason", reason).str());
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->stream = std::move(stream);
        std::unique_lock<std::mutex> lock(mutex_);
        // Frees the places of ended connections before the count: with a cap of 32, 32 entries of
        // which one is done become 31, and the newcomer is let in.
        Reap(*ch);
        if (ch->connections.size() >= options_.maxConnections) {
            lock.unlock();
            const std::string why = "too many connections: " + std::to_string(options_.maxConnections) + " on the " +
                                    ch->label + " channel already";
            print_(JsonLine().Add("channel", ch->label).Add("event", "refused").Add("reason", why).str());
            // Told without waiting: a client that does not read learns it from the close.
            const auto bytes = wire::Encode(wire::ErrorMessage(wire::FromUtf8(why)));
            if (bytes) c->stream->Write(bytes->data(), bytes->size(), 0);
            continue;
        }
        c->id = nextId_++;
        if (stall_) {
            // Keeps its place under the cap until a drop removes it, since Reap passes over
            // stalled entries.
            c->stalled = true;
            ch->connections.push_back(c);
            lock.unlock();
            print_(JsonLine().Add("channel", ch->label).Add("event", "stalled").Add("id", c->id).str());
            continue;
        }
        try {
            // Started with mutex_ held: Serve needs that lock to mark the connection done, so even
            // a session that ends at once finds its entry already in the list.
            c->thread = std::thread(&ChannelServer::Serve, this, ch, c.get());
            ch->connections.push_back(c);
        } catch (...) {
            lock.unlock();
            print_(JsonLine().Add("channel", ch->label).Add("event", "refused").Add("reason", "no thread").str());
        }
    }
}

// Joins and forgets the connections whose threads have ended. mutex_ held.
void ChannelServer::Reap(ChannelState& ch)
{
    auto& list = ch.connections;
    for (auto it = list.begin(); it != list.end();) {
        // Joining under mutex_ does not deadlock: `done` is set inside Serve's last locked block,
        // so a thread seen as done needs the lock no more.
        if ((*it)->done.load() && !(*it)->stalled) {
            (*it)->thread.join();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

void ChannelServer::Serve(ChannelState* ch, Connection* c)
{
    const std::string why = ServeSession(*ch, *c);
    {
        // Done as its line goes out: whoever has read the line finds its place under the cap free.
        std::lock_guard<std::mutex> lock(mutex_);
        // A client that leaves before it is greeted had no connected line, so it gets no
        // disconnected line either.
        if (c->greeted.load())
            print_(JsonLine()
                       .Add("channel", ch->label)
                       .Add("event", "disconnected")
                       .Add("id", c->id)
                       .Add("reason", why)
                       .str());
        c->done.store(true);
    }
    changed_.notify_all();
}

// Takes the send lock through Send, so it must be called without it. Hands the reason back so that
// ServeSession can return it as the end of the session.
std::string ChannelServer::Refuse(ChannelState& ch, Connection& c, const char* event, const std::string& reason)
{
    print_(JsonLine().Add("channel", ch.label).Add("event", event).Add("id", c.id).Add("reason", reason).str());
    c.Send(wire::ErrorMessage(wire::FromUtf8(reason)));
    return reason;
}

// One connection from its first byte to its end; why it ended.
std::string ChannelServer::ServeSession(ChannelState& ch, Connection& c)
{
    // Lives as long as the session: a frame split over two reads is completed by the second, and
    // the inner loop below empties a read that brought several.
    wire::Decoder decoder;
    uint8_t buffer[4096];
    // One deadline for the whole greeting: a client that sends it a byte at a time
    // must not hold a connection for ever.
    const auto greetingDeadline = Clock::now() + std::chrono::milliseconds(options_.greetingTimeoutMs);
    for (;;) {
        int timeoutMs = -1;
        if (!c.greeted.load()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(greetingDeadline - Clock::now()).count();
            // With the default 5000 ms, a client whose first bytes come after 3000 ms has 2000 ms
            // left for the rest. At 0 the read is skipped and counts as timed out. Once greeted,
            // the client has no deadline and the value stays -1.
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
        size_t got = 0;
        const ep::IoStatus r = timeoutMs == 0 ? ep::IoStatus::kTimedOut
                                              : c.stream->Read(buffer, sizeof buffer, &got, timeoutMs);
        // A write that found the client gone interrupts the read too: the
        // end is still the client's.
        if (r == ep::IoStatus::kInterrupted)
            return c.writeEnd.load() == ep::IoStatus::kClosed ? "closed by the client" : "dropped by the emulator";
        if (r == ep::IoStatus::kTimedOut) {
            print_(JsonLine()
                       .Add("channel", ch.label)
                       .Add("event", "refused")
                       .Add("id", c.id)
                       .Add("reason", "no greeting in time")
                       .str());
            return "no greeting in time";
        }
        if (r == ep::IoStatus::kClosed) return "closed by the client";
        if (r != ep::IoStatus::kOk) return std::string("read ") + ep::IoStatusName(r);
        decoder.Feed(std::span<const uint8_t>(buffer, got));
        wire::Message m;
        for (;;) {
            const auto result = decoder.Next(&m);
            if (result == wire::Decoder::kNeedMore) break;
            if (result == wire::Decoder::kError)
                return Refuse(ch, c, "malformed", "malformed frame: " + decoder.error());
            // Tested before the greeting check, so a client may give its reason for leaving even
            // as its first message.
            if (m.type == wire::MessageType::kError) return "the client closed the link: " + wire::ToUtf8(m.text);
            if (!c.greeted.load()) {
                // Read once, so that the version checked is also the one the hello announces.
                const uint16_t version = model_.WireVersion();
                const std::string why = CheckGreeting(ch, m, version);
                if (!why.empty()) return Refuse(ch, c, "refused", why);
                {
                    // The client may act as soon as it reads the hello, so the connection
                    // counts as greeted before the hello goes out. What another thread sends it
                    // meanwhile waits for the send lock: it follows the greeting, never precedes it.
                    std::lock_guard<std::mutex> send(c.sendMutex);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        c.greeted.store(true);
                    }
                    c.SendLocked(wire::Hello(wire::Role::kServer, version));
                    // Asked for after `greeted` is set and with the send lock held: a broadcast
                    // made from now on includes this client and waits behind the greeting, so it
                    // is not missed between the two. It may repeat something the greeting already
                    // carried.
                    for (const wire::Message& entry : model_.Greeting(ch.which)) {
                        Sent(ch.which, entry);
                        c.SendLocked(entry);
                    }
                }
                changed_.notify_all();
                print_(JsonLine().Add("channel", ch.label).Add("event", "connected").Add("id", c.id).str());
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Set only after the connected line is printed, so what a WaitClient caller
                    // prints next comes after that line.
                    c.announced.store(true);
                }
                changed_.notify_all();
                // Back to the decoder, not to the read: the client's first command may have
                // arrived in the same bytes as its hello.
                continue;
            }
            // A viewer sends commands, a pipe client sets variables.
            const bool status = ch.which == Channel::kStatus;
            // A second hello ends up here as well and closes the connection as malformed.
            if (m.type != (status ? wire::MessageType::kCommand : wire::MessageType::kSet))
                return Refuse(ch, c, "malformed",
                              status ? "unexpected message on the status channel" : "unexpected message on the pipe");
            PrintReceived(ch, c, m, status ? "command" : "set");
            for (const wire::Message& answer : model_.Receive(ch.which, m)) {
                Sent(ch.which, answer);
                // Locks for each answer, so a broadcast from another thread may land between two
                // of them.
                c.Send(answer);
            }
        }
    }
}

// Empty means accepted. The version is compared before the role, so a client wrong in both is told
// of the version.
std::string ChannelServer::CheckGreeting(ChannelState& ch, const wire::Message& m, uint16_t version)
{
    if (m.type != wire::MessageType::kHello) return "the first message is not a hello";
    if (m.version != version)
        return "protocol version mismatch: the server speaks version " + std::to_string(version) +
               ", the client version " + std::to_string(m.version);
    if (m.role != ch.role) return std::string("a ") + wire::RoleName(m.role) + " on the " + ch.label + " channel";
    return {};
}

void ChannelServer::PrintReceived(ChannelState& ch, Connection& c, const wire::Message& m, const char* op)
{
    JsonLine line;
    line.Add("channel", ch.label).Add("op", op).Add("id", c.id).Add("name", m.name).Add("type", KindName(m.kind));
    // The value is added with the type its kind names, so a bool or an int does not appear as
    // text.
    switch (m.kind) {
    case wire::ValueKind::kBool: line.Add("value", m.boolValue); break;
    case wire::ValueKind::kInt: line.Add("value", m.intValue); break;
    case wire::ValueKind::kText: line.Add("value", m.text); break;
    }
    line.Add("flag", m.flag);
    print_(line.str());
}

}  // namespace olun::emu
