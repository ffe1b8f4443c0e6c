// A client of one of the emulator's channels whose link events are recorded
// as events: "up", "down", and "NAME=VALUE" for each status entry or
// variable.
#ifndef OLUN_TESTS_EMULATED_LINK_RECORDER_H
#define OLUN_TESTS_EMULATED_LINK_RECORDER_H

#include <string>
#include <vector>

#include "client/client_link.h"
#include "recorder.h"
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
        return record_.WaitFor(testing::Recorder::StartsWith(entry), from, at);
    }
    size_t Count() { return record_.Count(); }
    std::vector<std::string> Events() { return record_.Records(); }

private:
    void OnLinkUp() override { record_.AddEvent("up"); }
    void OnLinkDown() override { record_.AddEvent("down"); }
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
            record_.AddEvent(wire::ToUtf8(m.name) + "=" + value);
    }

    // Declared before the link, so that it outlives the link's thread.
    testing::Recorder record_;
    ClientLink link_;
};

}  // namespace olun::emu

#endif
