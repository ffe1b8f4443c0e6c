// The pipe variable link: loads the pipe-variable client library from this
// library's own folder, runs one client on the server's named pipe, and turns
// the variables the server changes into status entries of the hub.
#ifndef OLUN_LINKS_TAMB_PIPE_CLIENT_H
#define OLUN_LINKS_TAMB_PIPE_CLIENT_H

#include <stdint.h>

#include <atomic>

#include "hub/hub.h"
#include "links/counted_slot.h"
#include "platform/module.h"
#include "vendor/MekraPipeVarClient.h"

namespace olun {

// How the link's log lines are posted: under the process's log posting
// rule, which drops a line while no log callback is registered. `format`
// formats as FormatMessageText does. One left null drops its lines.
struct LogPoster {
    void (*line)(const Olun_WChar* line) = nullptr;
    void (*format)(const Olun_WChar* format, ...) = nullptr;
};

// The table continues the host's (slots 0-4, seen by the client) with slot 5
// DoStart, 6 DoRelease, 7-8 ReservedOperation1-2, 9 SetVariableBool,
// 10 ReservedOperation3, 11 SetVariableText, 12 GetVariable, as Visual C++
// lays it out on every compiler (vendor/VendorObject.h).
class TambPipeClient : public CMekraPipeVarClientHost {
public:
    static constexpr int32_t kVariableBufferSize = 4096;

    // Changed variables become status entries of `hub`; the log lines go
    // through `logPoster`. The hub outlives the link.
    TambPipeClient(CTambStatusViewerHostA& hub, LogPoster logPoster);
    // Ends the object only: a running client is not stopped and the library
    // stays loaded (Olun_Release does that; at unload the loader lock forbids
    // waiting for the client's threads).
    ~TambPipeClient() {}

    TambPipeClient(const TambPipeClient&) = delete;
    TambPipeClient& operator=(const TambPipeClient&) = delete;

    // Notifications from the client, on any thread.
    void OnLog(int32_t first, int32_t second, const Olun_WChar* format, va_list arguments) override;
    void OnVariableChanged(const Olun_WChar* name, int32_t typeCode) override;
    void OnConnectionChanged(int32_t state) override;

    // 0 when the client started, -2 otherwise (one log line names the step).
    virtual int32_t DoStart();
    virtual void DoRelease();
    virtual int32_t ReservedOperation1() { return 0; }
    virtual int32_t ReservedOperation2() { return 0; }
    // The two SetVariable forms, under a name each; call them as SetVariable.
    // 1 when handed to the client, 0 when the link is not usable.
    virtual int32_t SetVariableBool(const Olun_WChar* name, bool value, int32_t flag);
    virtual int32_t ReservedOperation3() { return 0; }
    virtual int32_t SetVariableText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag);
    virtual int32_t GetVariable(const Olun_WChar* name, Olun_WChar* buffer, int32_t capacity);

    int32_t SetVariable(const Olun_WChar* name, bool value, int32_t flag) { return SetVariableBool(name, value, flag); }
    int32_t SetVariable(const Olun_WChar* name, const Olun_WChar* text, int32_t flag)
    {
        return SetVariableText(name, text, flag);
    }

private:
    friend struct TambPipeClientInspector;  // the tests' look at the connection state

    template <typename Value>
    int32_t SetVariableOf(const Olun_WChar* name, Value value, int32_t flag);
    // Stops and destroys the client and unloads the library, without the
    // DoRelease lines; DoStart calls it when a client is still running.
    void ReleaseClient();
    // A use of the client when the link is usable: started and connected.
    CountedSlot<CMekraPipeVarClient>::Use UsableClient();

    CTambStatusViewerHostA& hub;
    const LogPoster logPoster;
    // Written only by DoStart and DoRelease, which the application calls
    // from one thread at a time.
    plat::Module module = nullptr;
    // The client. Commands on any thread and the client's own notifications
    // call it through a counted use, no lock held, so that a client that
    // reports inside its own operation, or waits there for a thread that
    // reports, finds nothing of ours taken. DoRelease closes the slot and
    // waits for the uses in progress before it stops and destroys the client.
    CountedSlot<CMekraPipeVarClient> client;
    // Set once the client's Start has returned: a client reports its
    // connection from its own thread while Start may still be running, and
    // commands wait for the end of Start (notifications do not).
    std::atomic<bool> clientStarted{false};
    std::atomic<bool> connected{false};
};

}  // namespace olun

#endif
