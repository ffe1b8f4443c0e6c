// A client of one of the emulator's channels that records what arrives:
// "up", "down", and "NAME=VALUE" for each status entry or variable.
#ifndef OLUN_TESTS_EMULATED_LINK_RECORDER_H
#define OLUN_TESTS_EMULATED_LINK_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_link.h"
#include "wire/wire.h"

namespace olun::emu {

class LinkRecorder : public LinkEvents {
public:
    explicit LinkRecorder(wire::Role role = wire::Role::kStatusViewer) : link_(this, role)
    {
        link_.Start(role == wire::Role::kStatusViewer ? kStatusChannelName : kPipeChannelName);
    }
    ~LinkRecorder() override { link_.Stop(); }

    // Waits for an event at index `from` or later that begins with `entry`;
    // its index in `*at`.
    bool WaitFor(const std::string& entry, size_t from = 0, size_t* at = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return grew_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (size_t i = from; i < events_.size(); ++i) {
                if (events_[i].rfind(entry, 0) == 0) {
                    if (at) *at = i;
                    return true;
                }
            }
            return false;
        });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void Add(std::string e)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        grew_.notify_all();
    }
    void OnLinkUp() override { Add("up"); }
    void OnLinkDown() override { Add("down"); }
    void OnLinkLog(int, int, const std::string&) override {}
    void OnLinkMessage(const wire::Message& m) override
    {
        std::string value;
        switch (m.kind) {
        case wire::ValueKind::kBool: value.push_back(m.boolValue ? '1' : '0'); break;
        case wire::ValueKind::kInt: value = std::to_string(m.intValue); break;
        case wire::ValueKind::kText: value = wire::ToUtf8(m.text); break;
        }
        if (m.type == wire::MessageType::kStatus) value = wire::ToUtf8(m.text);
        if (m.type == wire::MessageType::kStatus || m.type == wire::MessageType::kVariable)
            Add(wire::ToUtf8(m.name) + "=" + value);
    }

    std::mutex mutex_;
    std::condition_variable grew_;
    std::vector<std::string> events_;
    ClientLink link_;
};

}  // namespace olun::emu

#endif
