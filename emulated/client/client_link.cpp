#include "client/client_link.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "transport/endpoint.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace olun::emu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The wait between attempts doubles from the first value up to the second: 50, 100, 200, 400, 800,
// then 1000 ms, since 1600 is cut to the limit.
constexpr auto kFirstBackoff = 50ms;
constexpr auto kLongestBackoff = 1000ms;
// For the whole greeting, however the server's hello is cut into pieces.
constexpr auto kHandshakeTimeout = 3000ms;

}  // namespace

struct ClientLink::State {
    LinkEvents* events = nullptr;
    wire::Role role = wire::Role::kServer;
    bool verbose = false;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Set under `mutex`, for the waits on `wake`; read without it too, after
    // every message the session hands on.
    std::atomic<bool> stop{false};
    bool connected = false;
    // The connection's stream while the I/O thread has one; it is not
    // destroyed before this is cleared, under `mutex`.
    ep::Stream* stream = nullptr;
    // Cleared for each new connection, which limits the full-buffer warning to one per connection.
    bool fullReported = false;
};

namespace {

using State = ClientLink::State;

bool Stopped(const State& state) { return state.stop.load(); }

const char* LibraryName(wire::Role role)
{
    return role == wire::Role::kStatusViewer ? "TambServerManageAPI" : "MekraPipeVarClient";
}

void Report(LinkEvents* events, wire::Role role, bool verbose, int level, int line, const std::string& text)
{
    events->OnLinkLog(level, line, text);
    // One call, so that the lines of two threads do not mix.
    if (verbose) fprintf(stderr, "[%s] %s\n", LibraryName(role), text.c_str());
}

void Report(const State& state, int level, int line, const std::string& text)
{
    Report(state.events, state.role, state.verbose, level, line, text);
}

// The untyped pointer must be to a wire::MessageView, and `out` must have room for the EncodedSize
// of that same view.
void FillFrame(uint8_t* out, const void* message)
{
    wire::EncodeInto(*static_cast<const wire::MessageView*>(message), out);
}

// A size of 0 marks a message that cannot be encoded, so it is turned away before it reaches the
// stream.
bool QueueMessage(ep::Stream& stream, const wire::Message& message)
{
    const wire::MessageView view = wire::View(message);
    const size_t size = wire::EncodedSize(view);
    return size != 0 && stream.Queue(size, &FillFrame, &view) == ep::IoStatus::kOk;
}

// Lets go of a held lock for the life of the guard, and takes it again.
class Unlocked {
public:
    // The lock must be held on entry; unlocking one that is not owned throws std::system_error.
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
};

// How one connection ended.
struct SessionEnd {
    enum class Kind {
        kStopped,      // Stop was called
        kNoLink,       // the greeting did not complete: no link was made
        kServerLeft,   // the link was up; the server went away or closed it
        kServerFault,  // the link was up; the server broke the protocol
    };
    Kind kind = Kind::kStopped;
    std::string detail;  // why, for the log; empty for kStopped
};

// One connection from greeting to break.
SessionEnd LinkSession(State& state, ep::Stream& stream)
{
    const SessionEnd stopped{SessionEnd::Kind::kStopped, {}};
    if (!QueueMessage(stream, wire::Hello(state.role)))
        return Stopped(state) ? stopped : SessionEnd{SessionEnd::Kind::kNoLink, "cannot send the greeting"};

    // Fixed once, not renewed by each read: if a first piece of the hello arrives after 1200 ms,
    // the next read gets about 1800 ms, not another 3000.
    const Clock::time_point greetingDeadline = Clock::now() + kHandshakeTimeout;
    wire::Decoder decoder;
    uint8_t buffer[4096];
    bool greeted = false;
    // Before the greeting a broken link is no link at all.
    const auto ended = [&](SessionEnd::Kind kind, std::string detail) {
        return SessionEnd{greeted ? kind : SessionEnd::Kind::kNoLink, std::move(detail)};
    };
    for (;;) {
        // Once greeted, a read waits without limit, so an idle server is no error; Stop ends the
        // wait through Interrupt.
        int timeoutMs = -1;
        if (!greeted) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(greetingDeadline - Clock::now());
            // The clamp matters because a deadline already passed would give a negative number,
            // and -1 means no time limit.
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        size_t got = 0;
        const ep::IoStatus status = stream.Read(buffer, sizeof buffer, &got, timeoutMs);
        // Send also interrupts the stream when queueing fails. Only an interrupt with the stop
        // flag set counts as a stop; the other falls through and ends the session as a lost
        // connection.
        if (status == ep::IoStatus::kInterrupted && Stopped(state)) return stopped;
        if (status == ep::IoStatus::kTimedOut)
            return {SessionEnd::Kind::kNoLink, "the server did not complete the greeting within 3 s"};
        if (status != ep::IoStatus::kOk)
            return ended(SessionEnd::Kind::kServerLeft, std::string("connection ") + ep::IoStatusName(status));
        decoder.Feed(std::span<const uint8_t>(buffer, got));
        wire::Message message;
        // One read can carry several frames or part of one, so the decoder is drained until it
        // asks for more bytes.
        for (;;) {
            const auto result = decoder.Next(&message);
            if (result == wire::Decoder::kNeedMore) break;
            if (result == wire::Decoder::kError) {
                // The result is ignored, as the session ends whether or not the server gets this
                // message.
                QueueMessage(stream, wire::ErrorMessage(wire::FromUtf8("malformed frame: " + decoder.error())));
                return ended(SessionEnd::Kind::kServerFault, "malformed frame from the server: " + decoder.error());
            }
            if (message.type == wire::MessageType::kError)
                return ended(SessionEnd::Kind::kServerLeft,
                             "the server closed the link: " + wire::ToUtf8(message.text));
            if (!greeted) {
                const std::string refused = wire::CheckHello(message, wire::Role::kServer);
                if (!refused.empty()) {
                    QueueMessage(stream, wire::ErrorMessage(wire::FromUtf8(refused)));
                    return {SessionEnd::Kind::kNoLink, refused};
                }
                {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    // Checked under the same lock that sets `connected`; otherwise a Stop in
                    // between would clear the flag and this would raise it again.
                    if (state.stop) return stopped;
                    state.connected = true;
                }
                greeted = true;
                // Comes after `connected` is set, because Send refuses messages until then. The
                // host may call Stop in here, hence the check that follows.
                state.events->OnLinkUp();
                if (Stopped(state)) return stopped;
                continue;
            }
            if (message.type == wire::MessageType::kHello)
                return ended(SessionEnd::Kind::kServerFault, "the server greeted twice");
            state.events->OnLinkMessage(message);
            if (Stopped(state)) return stopped;
        }
    }
}

std::unique_ptr<ep::Stream> Dial(const std::string& name, std::string* error)
{
    std::unique_ptr<ep::Stream> stream = ep::Connect(name, error);
    if (stream && !stream->QueueOutput(kOutgoingCapacity)) {
        stream.reset();
        *error = "no memory for the outgoing buffer";
    }
    return stream;
}

// Holds the state's lock but while it connects, runs a session, reports or
// calls the host.
void LinkThread(std::shared_ptr<State> state, std::string name)
{
    auto backoff = std::chrono::milliseconds(kFirstBackoff);
    // Why the last attempts got no link: a cause is reported when it
    // changes, not at every retry.
    std::string lastCause;
    const auto reportCause = [&](const std::string& cause) {
        if (cause == lastCause) return;
        lastCause = cause;
        Report(*state, kLinkInfo, __LINE__, "cannot connect to " + name + ", will retry: " + cause);
    };
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stop) {
        std::string error;
        std::unique_ptr<ep::Stream> stream;
        {
            Unlocked unlocked(lock);
            stream = Dial(name, &error);
        }
        if (state->stop) break;
        if (!stream) {
            Unlocked unlocked(lock);
            reportCause(error);
        } else {
            state->stream = stream.get();
            state->fullReported = false;
            SessionEnd end;
            {
                Unlocked unlocked(lock);
                end = LinkSession(*state, *stream);
            }
            state->stream = nullptr;
            state->connected = false;
            if (state->stop) break;
            Unlocked unlocked(lock);
            stream.reset();
            if (end.kind == SessionEnd::Kind::kNoLink) {
                reportCause(end.detail);
            } else {
                Report(*state, kLinkWarning, __LINE__, "link to " + name + " ended: " + end.detail);
                // A server that greets and then breaks the protocol would
                // otherwise be redialled at the shortest delay for ever.
                if (end.kind != SessionEnd::Kind::kServerFault) backoff = kFirstBackoff;
                lastCause.clear();
                if (!Stopped(*state)) state->events->OnLinkDown();
            }
        }
        state->wake.wait_for(lock, backoff, [&] { return state->stop.load(); });
        backoff = std::min(backoff * 2, std::chrono::milliseconds(kLongestBackoff));
    }
}

bool VerboseAsked()
{
    const char* value = getenv(kVerboseVariable);
    return value && *value && strcmp(value, "0") != 0;
}

#if defined(_WIN32)
struct IoThreadStart {
    std::shared_ptr<ClientLink::State> state;
    std::string name;
};

DWORD WINAPI IoThreadMain(void* raw)
{
    std::unique_ptr<IoThreadStart> start(static_cast<IoThreadStart*>(raw));
    LinkThread(std::move(start->state), std::move(start->name));
    return 0;
}
#endif

}  // namespace

#if defined(_WIN32)
bool ClientLink::IoThread::Start(std::shared_ptr<State> state, std::string endpointName)
{
    auto* start = new IoThreadStart{std::move(state), std::move(endpointName)};
    handle_ = CreateThread(nullptr, 0, &IoThreadMain, start, 0, nullptr);
    if (handle_ == nullptr) delete start;
    return handle_ != nullptr;
}

bool ClientLink::IoThread::Running() const { return handle_ != nullptr; }

void ClientLink::IoThread::End()
{
    if (handle_ == nullptr) return;
    if (GetThreadId(handle_) != GetCurrentThreadId()) WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
}
#else
bool ClientLink::IoThread::Start(std::shared_ptr<State> state, std::string endpointName)
{
    thread_ = std::thread(LinkThread, std::move(state), std::move(endpointName));
    return true;
}

bool ClientLink::IoThread::Running() const { return thread_.joinable(); }

void ClientLink::IoThread::End()
{
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}
#endif

bool ClientLink::Start(const std::string& endpointName)
{
    if (thread_.Running()) return false;
    auto state = std::make_shared<State>();
    state->events = events_;
    state->role = role_;
    state->verbose = VerboseAsked();
    verbose_ = state->verbose;
    try {
        if (!thread_.Start(state, endpointName)) return false;
    } catch (...) {
        return false;
    }
    state_ = std::move(state);
    return true;
}

void ClientLink::Stop()
{
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        state_->connected = false;
        if (state_->stream) state_->stream->Interrupt();
    }
    state_->wake.notify_all();
    thread_.End();
    state_.reset();
}

// True means the frame was queued, not that the server has read it.
bool ClientLink::Send(const wire::MessageView& message)
{
    State* const state = state_.get();
    if (!state) return false;
    const size_t size = wire::EncodedSize(message);
    if (size == 0) {
        const bool nameFits = message.name.size() <= wire::kMaxNameUnits;
        Log(kLinkError, __LINE__,
            std::string("not sent: ") + (nameFits
                                             ? "a text over " + std::to_string(wire::kMaxTextUnits) + " code units"
                                             : "a name over " + std::to_string(wire::kMaxNameUnits) + " code units"));
        return false;
    }
    ep::IoStatus queued;
    bool reportFull = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // The stream is published before the greeting completes, so `connected` is tested too;
        // this keeps callers' messages from going out ahead of the handshake.
        if (!state->connected || !state->stream) return false;
        // Queued under the mutex because the link thread clears the pointer under it before
        // destroying the stream.
        queued = state->stream->Queue(size, &FillFrame, &message);
        if (queued == ep::IoStatus::kFull) {
            reportFull = !state->fullReported;
            state->fullReported = true;
        } else if (queued != ep::IoStatus::kOk) {
            // A peer that does not take our bytes is treated as gone.
            state->stream->Interrupt();
        }
    }
    // Reported only after the mutex is released, since this calls the host.
    if (reportFull)
        Report(*state, kLinkWarning, __LINE__,
               "the server reads nothing and the outgoing buffer of " + std::to_string(kOutgoingCapacity) +
                   " bytes is full: sends are refused until it reads (told once per connection)");
    return queued == ep::IoStatus::kOk;
}

bool ClientLink::IsConnected() const
{
    std::shared_ptr<State> state = state_;
    if (!state) return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->connected;
}

// Uses the object's own members, not State, so it needs neither the mutex nor a running link.
void ClientLink::Log(int level, int line, const std::string& text) const
{
    Report(events_, role_, verbose_.load(), level, line, text);
}

}  // namespace olun::emu
