// The emulator's transport: listens on the status channel and the variable
// pipe, accepts and greets clients, reads their frames and hands what they
// send to the server model, and sends what the model and the commands send.
// It reports every connection's life (connected, disconnected, refused,
// malformed, stalled), what each client sent and what it sent them
// (events.h).
//
// Threads: one accept thread per channel and one thread per accepted
// connection, all of the server's own; the command threads (Broadcast, Drop,
// GoDown, ComeUp, Stall, SendRaw, WaitClient: the emulator has one for its
// input, one for the control panel and one for a recording that plays) and
// the model's report thread (Broadcast) at the same time. Drop, GoDown,
// ComeUp and Stall take their turns.
#ifndef OLUN_EMULATED_EMULATOR_CHANNEL_SERVER_H
#define OLUN_EMULATED_EMULATOR_CHANNEL_SERVER_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/events.h"
#include "emulator/script.h"
#include "emulator/server_model.h"
#include "transport/endpoint.h"
#include "wire/wire.h"

namespace olun::emu {

struct ServerOptions {
    int greetingTimeoutMs = 5000;  // for the whole greeting of a client, however it trickles in
    size_t maxConnections = 32;    // per channel; past it a client is refused at once
};

class ChannelServer {
public:
    // `model` and `events` outlive the server. The server reports with its
    // own lock held at times, and what it sent (event::Sent) on the sending
    // thread with a connection's send lock held: `events` takes no lock of
    // the server's.
    ChannelServer(ServerOptions options, ServerModel& model, EventSink& events);
    ~ChannelServer();
    ChannelServer(const ChannelServer&) = delete;
    ChannelServer& operator=(const ChannelServer&) = delete;

    // Takes the endpoint lock, listens on both channels and reports it
    // ready; false with `*error`.
    bool Open(std::string* error);
    // Stops listening, closes every connection, lets go of the lock.
    void Close();

    // To every greeted client of `which` (kStatus or kPipe).
    void Broadcast(Channel which, const wire::Message& message);
    // These bytes as they are, to every greeted client of `which`.
    void SendRaw(Channel which, const std::vector<uint8_t>& bytes);

    // Closes the connections of `which` (stalled ones too) and waits until
    // their threads have reported the disconnection.
    void Drop(Channel which);
    // Closes both endpoints and all connections (event::Down), and opens
    // the endpoints again (event::Up; false with `*error`). Two downs at once
    // (from two command threads) are one: the server comes back with the
    // last ComeUp.
    void GoDown();
    bool ComeUp(std::string* error);
    // While on, connections are accepted and never answered; either way the
    // connections there are now are dropped.
    void Stall(bool on);

    // Until a client of `which` is greeted and reported connected:
    // true, or false after `timeout`, once Quit was called or once
    // `cancelled` (read under the server's lock) says so after a Nudge.
    bool WaitClient(Channel which, std::chrono::milliseconds timeout, const std::function<bool()>& cancelled = {});
    // Any thread: WaitClient looks at its `cancelled` again.
    void Nudge();
    // Any thread: ends WaitClient at once, now and later.
    void Quit();

    bool IsDown() const;
    bool IsStalled() const;

private:
    struct ChannelState;
    struct Connection;

    bool Listen(std::string* error);
    void Unlisten();
    void AcceptLoop(ChannelState* ch);
    void Reap(ChannelState& ch);
    void Serve(ChannelState* ch, Connection* c);
    std::string ServeSession(ChannelState& ch, Connection& c);
    std::string CheckGreeting(ChannelState& ch, const wire::Message& m, uint16_t version);
    std::string Refuse(ChannelState& ch, Connection& c, bool malformed, const std::string& reason);
    std::vector<std::shared_ptr<Connection>> Greeted(ChannelState& ch);
    std::vector<ChannelState*> Channels(Channel which);

    // Drop with the control turn held.
    void DropNow(Channel which);
    void Sent(Channel which, const wire::Message& message) const { events_.Report(event::Sent{which, message}); }

    const ServerOptions options_;
    ServerModel& model_;
    EventSink& events_;

    // One of Drop, GoDown, ComeUp, Stall and Close at a time; taken before mutex_.
    mutable std::mutex control_;
    int downs_ = 0;  // downs not yet come back from; guarded by control_

    mutable std::mutex mutex_;  // taken before the emulator's print lock when both are held
    std::condition_variable changed_;
    bool quit_ = false;
    bool stall_ = false;
    int nextId_ = 1;
    std::unique_ptr<ep::EndpointLock> endpointLock_;
    std::unique_ptr<ChannelState> status_;
    std::unique_ptr<ChannelState> pipe_;
};

}  // namespace olun::emu

#endif
