// The client half of a channel, shared by both stand-in libraries: one I/O
// thread that connects to the emulator, greets it, reads its messages and,
// when the link breaks or cannot be made, tries again after a backoff.
#ifndef OLUN_EMULATED_CLIENT_CLIENT_LINK_H
#define OLUN_EMULATED_CLIENT_CLIENT_LINK_H

#include <memory>
#include <string>
#include <thread>

#include "wire/wire.h"

namespace olun::emu {

inline constexpr const char kStatusChannelName[] = "\\\\.\\pipe\\Tamb_Status";
inline constexpr const char kPipeChannelName[] = "\\\\.\\pipe\\Tamb_PC_SDK";

// Log levels handed to LinkEvents::OnLinkLog.
enum LinkLogLevel { kLinkInfo = 1, kLinkWarning = 2, kLinkError = 3 };

// Called on the link's I/O thread, never two at a time, never after Stop
// has returned.
class LinkEvents {
public:
    virtual ~LinkEvents() = default;
    virtual void OnLinkUp() = 0;
    virtual void OnLinkDown() = 0;
    virtual void OnLinkMessage(const wire::Message& message) = 0;
    virtual void OnLinkLog(int level, int line, const std::string& text) = 0;
};

class ClientLink {
public:
    ClientLink(LinkEvents* events, wire::Role role) : events_(events), role_(role) {}
    ClientLink(const ClientLink&) = delete;
    ClientLink& operator=(const ClientLink&) = delete;
    ~ClientLink() { Stop(); }

    // Starts the I/O thread for `endpointName`; false when it already runs
    // or no thread could be made.
    bool Start(const std::string& endpointName);

    // Ends the I/O thread: a blocked read, a connection attempt or a backoff
    // wait ends at once. No event follows once Stop has returned. Called on
    // the I/O thread itself (from inside an event), it lets the thread end
    // on its own once that event returns.
    void Stop();

    // Sends `message` when the link is up; false when it is down, the
    // message cannot be encoded, or the write fails (the link then breaks
    // and reconnects). Any thread.
    bool Send(const wire::Message& message);

    bool IsConnected() const;

    struct State;

private:
    LinkEvents* const events_;
    const wire::Role role_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace olun::emu

#endif
