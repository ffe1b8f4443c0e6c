#include "client/client_link.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/endpoint.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 50ms;
constexpr auto kLongestBackoff = 1000ms;
constexpr int kHandshakeTimeoutMs = 3000;
constexpr int kWriteTimeoutMs = 1000;

}  // namespace

struct ClientLink::State {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool connected = false;
    std::shared_ptr<ep::Stream> stream;
};

namespace {

using State = ClientLink::State;

bool Stopped(State& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.stop;
}

bool WriteMessage(ep::Stream& stream, const wire::Message& message, int timeoutMs)
{
    const auto bytes = wire::Encode(message);
    return bytes && stream.Write(bytes->data(), bytes->size(), timeoutMs) == ep::IoStatus::kOk;
}

// One connection from greeting to break. Returns why it ended, or empty when
// it ended because of Stop. `*faulty` tells a server that broke the protocol
// after the greeting from one that went away.
std::string LinkSession(State& state, ep::Stream& stream, LinkEvents* events, wire::Role role, bool* wasUp,
                        bool* faulty)
{
    *wasUp = false;
    *faulty = false;
    if (!WriteMessage(stream, wire::Hello(role), kWriteTimeoutMs))
        return Stopped(state) ? std::string() : "cannot send the greeting";

    wire::Decoder decoder;
    uint8_t buffer[4096];
    bool greeted = false;
    for (;;) {
        size_t got = 0;
        const ep::IoStatus status = stream.Read(buffer, sizeof buffer, &got, greeted ? -1 : kHandshakeTimeoutMs);
        if (status == ep::IoStatus::kInterrupted && Stopped(state)) return {};
        if (status == ep::IoStatus::kTimedOut) return "the server did not answer the greeting";
        if (status != ep::IoStatus::kOk) return std::string("connection ") + ep::IoStatusName(status);
        decoder.Feed(std::span<const uint8_t>(buffer, got));
        wire::Message message;
        for (;;) {
            const auto result = decoder.Next(&message);
            if (result == wire::Decoder::kNeedMore) break;
            if (result == wire::Decoder::kError) {
                *faulty = true;
                WriteMessage(stream, wire::ErrorMessage(wire::FromUtf8("malformed frame: " + decoder.error())), 100);
                return "malformed frame from the server: " + decoder.error();
            }
            if (message.type == wire::MessageType::kError)
                return "the server closed the link: " + wire::ToUtf8(message.text);
            if (!greeted) {
                const std::string refused = wire::CheckHello(message, wire::Role::kServer);
                if (!refused.empty()) {
                    WriteMessage(stream, wire::ErrorMessage(wire::FromUtf8(refused)), 100);
                    return refused;
                }
                greeted = true;
                {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    if (state.stop) return {};
                    state.connected = true;
                }
                *wasUp = true;
                events->OnLinkUp();
                if (Stopped(state)) return {};
                continue;
            }
            if (message.type == wire::MessageType::kHello) {
                *faulty = true;
                return "the server greeted twice";
            }
            events->OnLinkMessage(message);
            if (Stopped(state)) return {};
        }
    }
}

void LinkThread(std::shared_ptr<State> state, LinkEvents* events, wire::Role role, std::string name)
{
    auto backoff = std::chrono::milliseconds(kFirstBackoff);
    std::string lastError;
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stop) {
        lock.unlock();
        std::string error;
        std::shared_ptr<ep::Stream> stream = ep::Connect(name, &error);
        lock.lock();
        if (state->stop) break;
        if (stream) {
            state->stream = stream;
            lock.unlock();
            bool wasUp = false;
            bool faulty = false;
            std::string why = LinkSession(*state, *stream, events, role, &wasUp, &faulty);
            lock.lock();
            state->stream.reset();
            state->connected = false;
            if (state->stop) break;
            lock.unlock();
            events->OnLinkLog(kLinkWarning, __LINE__, "link to " + name + " ended: " + why);
            if (wasUp) {
                // A server that greets and then breaks the protocol would
                // otherwise be redialled at the shortest delay for ever.
                if (!faulty) backoff = kFirstBackoff;
                lastError.clear();
                if (!Stopped(*state)) events->OnLinkDown();
            }
            lock.lock();
        } else if (error != lastError) {
            // A server that stays away is reported once, not at every retry.
            lastError = error;
            lock.unlock();
            events->OnLinkLog(kLinkInfo, __LINE__, "cannot connect, will retry: " + error);
            lock.lock();
        }
        state->wake.wait_for(lock, backoff, [&] { return state->stop; });
        backoff = std::min(backoff * 2, std::chrono::milliseconds(kLongestBackoff));
    }
}

}  // namespace

bool ClientLink::Start(const std::string& endpointName)
{
    if (thread_.joinable()) return false;
    auto state = std::make_shared<State>();
    try {
        thread_ = std::thread(LinkThread, state, events_, role_, endpointName);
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
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    state_.reset();
}

bool ClientLink::Send(const wire::Message& message)
{
    std::shared_ptr<State> state = state_;
    if (!state) return false;
    const auto bytes = wire::Encode(message);
    if (!bytes) return false;
    std::shared_ptr<ep::Stream> stream;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->connected) return false;
        stream = state->stream;
    }
    if (!stream) return false;
    if (stream->Write(bytes->data(), bytes->size(), kWriteTimeoutMs) != ep::IoStatus::kOk) {
        // A peer that does not take our bytes is treated as gone.
        stream->Interrupt();
        return false;
    }
    return true;
}

bool ClientLink::IsConnected() const
{
    std::shared_ptr<State> state = state_;
    if (!state) return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->connected;
}

}  // namespace olun::emu
