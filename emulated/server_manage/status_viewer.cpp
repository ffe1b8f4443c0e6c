// Stand-in server-management library: the status viewer, a client of the
// emulator's status channel. It reports every status entry to its host and
// forwards commands to the server.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "client/client_link.h"
#include "client/wide.h"
#include "vendor/TambServerManageAPI.h"

namespace olun::emu {
namespace {

class StatusViewer final : public CTambStatusViewer, private LinkEvents {
public:
    StatusViewer() : link_(this, wire::Role::kStatusViewer) {}
    ~StatusViewer() { link_.Stop(); }

    void* DeletingDestructor(uint32_t flags) override { return EndVendorObject(this, flags); }

    // The host may be swapped while the I/O thread reports: the swap waits
    // for a report in progress, and later reports go to the new host. The
    // lock is recursive so that a host may call SetHost from OnStatus.
    // The viewer connects once it has a host to report to, so that the
    // entries sent on connection reach it.
    int32_t SetHost(CTambStatusViewerHost* host) override
    {
        {
            std::lock_guard<std::recursive_mutex> lock(hostMutex_);
            host_ = host;
        }
        if (host && !linkStarted_.exchange(true) && !link_.Start(kStatusChannelName)) {
            linkStarted_ = false;
            return 0;
        }
        return 1;
    }

    int32_t IsConnected() override { return link_.IsConnected() ? 1 : 0; }

    int32_t SendCommandBool(const Olun_WChar* name, bool value, int32_t flag) override
    {
        if (!name) return 0;
        return Send(wire::BoolValueView(wire::MessageType::kCommand, WideView(name, wire::kMaxNameUnits), value, flag));
    }

    int32_t SendCommandInt(const Olun_WChar* name, int32_t value, int32_t flag) override
    {
        if (!name) return 0;
        return Send(wire::IntValueView(wire::MessageType::kCommand, WideView(name, wire::kMaxNameUnits), value, flag));
    }

    int32_t SendCommandText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag) override
    {
        if (!name || !text) return 0;
        return Send(wire::TextValueView(wire::MessageType::kCommand, WideView(name, wire::kMaxNameUnits),
                                        WideView(text), flag));
    }

private:
    int32_t Send(const wire::MessageView& message) { return link_.Send(message) ? 1 : 0; }

    void OnLinkUp() override {}
    void OnLinkDown() override {}
    // The host has no log; the link writes its lines to standard error when
    // asked to (kVerboseVariable).
    void OnLinkLog(int, int, const std::string&) override {}

    void OnLinkMessage(const wire::Message& message) override
    {
        if (message.type != wire::MessageType::kStatus) return;
        std::lock_guard<std::recursive_mutex> lock(hostMutex_);
        if (host_) host_->OnStatus(AsOlunText(message.name), AsOlunText(message.text));
    }

    std::recursive_mutex hostMutex_;
    CTambStatusViewerHost* host_ = nullptr;
    std::atomic<bool> linkStarted_{false};
    ClientLink link_;
};

}  // namespace
}  // namespace olun::emu

extern "C" TAMB_SERVER_MANAGE_API CTambStatusViewer* CreateStatusViewer()
{
    // Lets a test see what its host does with a factory that makes none.
    const char* none = getenv("OLUN_EMU_NO_VIEWER");
    if (none != nullptr && strcmp(none, "1") == 0) return nullptr;
    try {
        return new olun::emu::StatusViewer();
    } catch (...) {
        return nullptr;
    }
}
