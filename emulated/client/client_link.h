// The client half of a channel, shared by both stand-in libraries: one I/O
// thread that connects to the emulator, greets it, reads its messages and,
// when the link breaks or cannot be made, tries again after a backoff.
#ifndef OLUN_EMULATED_CLIENT_CLIENT_LINK_H
#define OLUN_EMULATED_CLIENT_CLIENT_LINK_H

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "wire/wire.h"

namespace olun::emu {

inline constexpr const char kStatusChannelName[] = "\\\\.\\pipe\\Tamb_Status";
inline constexpr const char kPipeChannelName[] = "\\\\.\\pipe\\Tamb_PC_SDK";

// Set to anything but "" or "0", the stand-ins also write their log lines
// (why they cannot connect, what they refuse) to standard error, since the
// SDK discards what they report to it. Read by the stand-ins only, when a
// link starts.
inline constexpr const char kVerboseVariable[] = "OLUN_EMU_VERBOSE";

// The outgoing buffer of each connection: two of the largest frames.
inline constexpr size_t kOutgoingCapacity = 2 * wire::kMaxFrame;

// Log levels handed to LinkEvents::OnLinkLog.
enum LinkLogLevel { kLinkInfo = 1, kLinkWarning = 2, kLinkError = 3 };

// Called on the link's I/O thread, never two at a time, never after Stop
// has returned; OnLinkLog also on a thread whose Send was refused.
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

    // Puts `message` in the connection's outgoing buffer when the link is
    // up; what the server takes at once goes out before Send returns, the
    // rest follows from the I/O thread. Never waits for the server. False
    // when the link is down, the message cannot be encoded (a text over its
    // limit: logged), the buffer has no room for it (a server that does not
    // read: logged once per connection), or the stream failed (the link
    // then breaks and reconnects). Any thread.
    bool Send(const wire::MessageView& message);
    bool Send(const wire::Message& message) { return Send(wire::View(message)); }

    bool IsConnected() const;

    // Hands a line to OnLinkLog and, when kVerboseVariable asks for it,
    // writes it to standard error. Any thread.
    void Log(int level, int line, const std::string& text) const;

    struct State;

    // The I/O thread. On Windows one of the system's own, not of
    // winpthreads (linked into each stand-in): starting or joining one of
    // its threads takes its global lock, and the event that lock makes the
    // first time two threads meet on it stays in the process once the
    // library is unloaded; joining also leaves a record of the caller's
    // thread, the application's, behind.
    class IoThread {
    public:
        IoThread() = default;
        IoThread(const IoThread&) = delete;
        IoThread& operator=(const IoThread&) = delete;
        ~IoThread() { End(); }

        // False when no thread could be made.
        bool Start(std::shared_ptr<State> state, std::string endpointName);
        bool Running() const;
        // Waits for the thread's end, unless it is the caller's own, which
        // then ends on its own.
        void End();

    private:
#if defined(_WIN32)
        void* handle_ = nullptr;
#else
        std::thread thread_;
#endif
    };

private:
    LinkEvents* const events_;
    const wire::Role role_;
    std::atomic<bool> verbose_{false};
    std::shared_ptr<State> state_;
    IoThread thread_;
};

}  // namespace olun::emu

#endif
